#pragma once

#include "core/report/run_estimate.hpp"
#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// What a report says about the run besides its files.
struct RunInfo {
    std::string model;
    std::string source_lang;
    std::string target_lang;
    std::string input_dir;
    std::string output_dir;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point finished;
};

// The JSON report of a run that returned a results record; `price` null when
// the model's price is unknown (cost_usd is then null). With interfaces first
// (once the run chose what the conversions carry) it has `interfaces` and each
// file's `interface_requests`; a report of any other run is as it always was.
[[nodiscard]] std::string build_report(const RunInfo& info, const MigrationResults& results, const ModelInfo* price);

// The same report for a dry run: each file with its planned status ("send",
// "resumed", "skipped", "error") and estimated tokens; no request is counted.
// With interfaces first it has `interfaces` and `interface_requests` as above.
[[nodiscard]] std::string build_plan_report(const RunInfo& info, const RunEstimate& estimate, const ModelInfo* price);

// Writes a report whole: a temporary file beside it, then renamed over it. A
// FileError names the report, never the temporary file.
void write_report(const std::filesystem::path& path, const std::string& text);

// Why a report could not be written to `path` (its folder is missing or not
// writable, or `path` is a folder), checked before a run sends anything;
// nothing when it can be. `what` and `option` name the file and its setting
// (the import graph is checked the same way).
[[nodiscard]] std::optional<std::string> report_path_problem(const std::filesystem::path& path,
                                                             std::string_view what = "report",
                                                             std::string_view option = "--report");

// The folders a run reads and writes, for the check below.
struct SideFilePlaces {
    std::string input_dir;
    std::string output_dir;
    std::string target_extension; // of the converted files
};

// Why a file written beside the run (the report, the import graph) must not
// go to `path`, which it replaces whole: a link, device or pipe (replaced, not
// written through), anything inside the input folder, the output folder
// itself, or a place in it where a converted file or the run's own files
// (.migration_*) may stand. Nothing when it may. `what` names the file.
[[nodiscard]] std::optional<std::string> side_file_problem(const std::filesystem::path& path,
                                                           const SideFilePlaces& places, std::string_view what);

// "Tokens: input 1200, output 340, cache read 0, cache write 0; cost $0.0087 at
// the prices of 2026-08-01", or "...; unknown price for MODEL".
// `batched` is the part of `usage` billed at the batch discount; when any is,
// the cost says "(batch)".
[[nodiscard]] std::string usage_line(const TokenUsage& usage, const std::string& model, const ModelTable& table,
                                     const TokenUsage& batched = {});

// UTC as 2026-12-15T10:00:00Z.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

} // namespace quorvane
