#pragma once

#include "core/report/run_estimate.hpp"
#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One line a front end shows about a run; the kind picks its prefix or colour.
struct SummaryLine {
    enum class Kind { info, warning, error, verify };
    Kind kind = Kind::info;
    std::string text;
};

// The dry run's story after its heading: each planned file, with interfaces
// first the interface pass and what each conversion carries, the totals (both
// passes), the cost estimate
// (with the prompt cache and, with `args.batch`, batches), a pending batch in
// the output folder, the verify step, and the warnings. `has_key`: whether a
// real run would have an API key.
[[nodiscard]] std::vector<SummaryLine> plan_lines(const RunEstimate& estimate, const FolderRunArgs& args,
                                                  const std::string& model, const ModelInfo* price,
                                                  const ModelTable& models, bool has_key);

// What a settled file's decoding lost ("path: 2 byte sequence(s) are not utf-8 ..."); nothing when it lost nothing.
[[nodiscard]] std::optional<std::string> decoding_warning(const FileOutcome& file, const FolderRunArgs& args);

// The run-wide warnings after a run: no file of the source language, the run's
// own warnings (also logged when they happened), an output folder that is the input folder.
[[nodiscard]] std::vector<std::string> run_warnings(const MigrationResults& results, const FolderRunArgs& args);

// A still-failing verify command: one `verify` line per file it names ("path:
// first error line"), then one `error` line naming the log. Nothing otherwise.
[[nodiscard]] std::vector<SummaryLine> verify_failure_lines(const MigrationResults& results);

// Cancelled, or ended early by a failure every later file would share.
[[nodiscard]] bool stopped_early(const MigrationResults& results);

} // namespace quorvane
