#pragma once

#include "core/models.hpp"
#include "core/run_estimate.hpp"
#include "core/run_records.hpp"

#include <chrono>
#include <filesystem>
#include <string>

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
// the model's price is unknown (cost_usd is then null).
[[nodiscard]] std::string build_report(const RunInfo& info, const MigrationResults& results, const ModelInfo* price);

// The same report for a dry run: each file with its planned status ("send",
// "resumed", "skipped", "error") and estimated tokens; no request is counted.
[[nodiscard]] std::string build_plan_report(const RunInfo& info, const RunEstimate& estimate, const ModelInfo* price);

// Writes a report whole: a temporary file beside it, then renamed over it.
void write_report(const std::filesystem::path& path, const std::string& text);

// "Tokens: input 1200, output 340, cache read 0, cache write 0; cost $0.0087 at
// the prices of 2026-08-01", or "...; unknown price for MODEL".
[[nodiscard]] std::string usage_line(const TokenUsage& usage, const std::string& model, const ModelTable& table);

// Dollars with four decimals, the same in every locale.
[[nodiscard]] std::string format_dollars(double dollars);

// UTC as 2026-12-15T10:00:00Z.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

} // namespace quorvane
