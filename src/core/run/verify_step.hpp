#pragma once

#include "core/convert/migrator.hpp"
#include "core/run/run_imports.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"
#include "core/verify/verify_repair.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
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

// At most this many tokens of imported files go with one repair, however
// large the model's window: a repair is paid for on every round.
inline constexpr std::int64_t IMPORTED_CONTEXT_LIMIT = 100000;

// The current conversions of the files that the file at `slot` imports, as a
// repair carries them: only outputs the run has (converted or resumed) that
// are still plain files inside the output folder and not in `context` already
// (a priority file); the largest left out first until the rest fit in
// `budget_tokens`. Nothing without context.
[[nodiscard]] std::vector<ContextSnippet> imported_context(const FolderRunArgs& args, const RunPlan& plan,
                                                           const RunImports& imports, const MigrationResults& results,
                                                           const std::filesystem::path& output_real, std::size_t slot,
                                                           std::int64_t budget_tokens,
                                                           const std::vector<ContextSnippet>& context = {});

// What the verify step of a run needs from the run itself.
struct RunVerifyPorts {
    // Replaces the file's output through the run's guarded write.
    std::function<void(std::size_t slot, const std::string& code)> write;
    // Whether a failed repair shows that every later one would fail the same way.
    std::function<bool(const std::exception_ptr& failure)> ends_repairs;
    // Interfaces first: the interface pieces the file's conversion carried, which its repairs carry too.
    std::function<InterfacePieces(std::size_t slot)> interfaces = {};
};

// The verify step of a run: each repair is the file's repair prompt sent
// through the migrator, with the context its conversion had (unchanged while
// repairs run); the first repair that carries that context goes alone when the
// prompt cache is on. Returns whether the step was cancelled.
bool verify_folder_run(const Migrator& migrator, const FolderRunArgs& args, const RunPlan& plan,
                       const RunImports& imports, const std::filesystem::path& output_real,
                       const std::vector<ContextSnippet>& context, int jobs, const RunVerifyPorts& run_ports,
                       MigrationResults& results);

} // namespace quorvane
