#pragma once

#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"
#include "core/verify/verify_repair.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane {

// The repair request of one of the run's files: its original exactly as its
// conversion read it, its output as it stands now, and the instructions and
// context its conversion had. The output is read only while it is a plain file
// inside the output folder (`output_real` is that folder resolved).
[[nodiscard]] RepairPrompt run_repair_prompt(const FolderRunArgs& args, const PlannedFile& file,
                                             const std::filesystem::path& output_real,
                                             const std::vector<ContextSnippet>& context,
                                             const std::string& diagnostics);

// After the run: the verify command checks every output the run has (converted
// or resumed), what it names is repaired, and each verdict, its repair requests
// and their tokens go into the file's outcome; `results.verify` holds the
// summary. The ports' `repair` and `write` take the file's place in the plan.
// Entries of the state are not touched, so a repaired file still resumes.
void verify_run_outputs(const FolderRunArgs& args, const RunPlan& plan, int jobs, const VerifyPorts& ports,
                        MigrationResults& results);

} // namespace quorvane
