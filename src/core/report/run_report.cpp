/*
 * Turns a finished run or a dry-run estimate into indented JSON text, and turns token usage and
 * output paths into short messages for the user. Both report builders start from one shared
 * header, append run-wide sections and a per-file array, and close with totals, using the same
 * helpers so that their keys match. Building returns only a string; putting it on disk is a
 * separate step through a temporary file. The path checks return a sentence about the problem or
 * nothing, and write nothing themselves.
 */
#include "core/report/run_report.hpp"

#include "core/base/errors.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <unistd.h>

namespace quorvane {
namespace {

using Report = nlohmann::ordered_json;

// Both builders append to this object, and ordered_json prints keys in insertion order, so these
// fields stand first in the report.
Report header(const RunInfo& info) {
    // nlohmann::json reads the braces as an object because every element is a pair that starts
    // with a string; one element of another shape would turn the whole value into an array.
    return {
        {"model", info.model},
        {"source_lang", info.source_lang},
        {"target_lang", info.target_lang},
        {"input_dir", info.input_dir},
        {"output_dir", info.output_dir},
        {"started", utc_timestamp(info.started)},
        {"finished", utc_timestamp(info.finished)},
    };
}

// A missing key is appended at the end, so the place of the call decides where the four counts
// stand in the object.
void add_tokens(Report& object, const TokenUsage& usage) {
    object["input_tokens"] = usage.input_tokens;
    object["output_tokens"] = usage.output_tokens;
    object["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
    object["cache_read_input_tokens"] = usage.cache_read_input_tokens;
}

// An optional that holds an empty string stays "" in the report; null is kept for the absent
// value.
Report text_or_null(const std::optional<std::string>& text) {
    return text ? Report(*text) : Report(nullptr);
}

// Reports name files in UTF-8; a name that is not becomes U+FFFD where it is not.
std::string dump(const Report& report) {
    return report.dump(2, ' ', false, Report::error_handler_t::replace) + "\n";
}

// A null exit_status means that no status was recorded, which a reader must be able to tell from a
// status of 0.
Report verify_section(const VerifySummary& verify) {
    return {
        {"command", verify.command},
        {"rounds", verify.rounds},
        {"passed", verify.passed},
        {"exit_status", verify.exit_status ? Report(*verify.exit_status) : Report(nullptr)},
        {"timed_out", verify.timed_out},
        {"interrupted", verify.cancelled},
        {"repaired", verify.repaired},
        {"failing", verify.failing},
    };
}

// A source file's imports; null for a project file or a copy, which have none.
Report imports_or_null(const std::string& role, const std::vector<std::string>& imports) {
    if (role != "source" && role != "priority") {
        return nullptr;
    }
    // A source that imports nothing gives an empty array here, which stays distinct from the null
    // above.
    return imports;
}

// Interfaces first: the mode the conversions went by, its budget and the
// project block's tokens.
Report interfaces_section(InterfaceMode mode, int budget, std::int64_t block_tokens) {
    return {{"mode", std::string(interface_mode_name(mode))}, {"budget", budget}, {"block_tokens", block_tokens}};
}

} // namespace

std::string build_report(const RunInfo& info, const MigrationResults& results, const ModelInfo* price) {
    Report report = header(info);
    Report files = Report::array();
    for (const FileOutcome& outcome : results.files) {
        Report file = {
            {"path", outcome.path},
            {"role", outcome.role},
            {"status", outcome.status},
            {"output", text_or_null(outcome.output)},
            {"message", text_or_null(outcome.message)},
            {"encoding", outcome.encoding.empty() ? Report() : Report(outcome.encoding)},
            {"requests", outcome.requests},
        };
        if (results.interfaces) {
            file["interface_requests"] = outcome.interface_requests;
        }
        add_tokens(file, outcome.usage);
        // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
        file["seconds"] = std::round(outcome.seconds * 1000.0) / 1000.0;
        file["verify"] = text_or_null(outcome.verify);
        file["repair_requests"] = outcome.repair_requests;
        file["batch_id"] = text_or_null(outcome.batch_id);
        // Without a graph (stopped while it was read) no file's imports are known.
        file["imports"] = results.import_graph ? imports_or_null(outcome.role, outcome.imports) : Report(nullptr);
        files.push_back(std::move(file));
    }
    // The file list is built first but attached last, so that the run-wide sections are printed
    // ahead of it.
    report["verify"] = results.verify ? verify_section(*results.verify) : Report(nullptr);
    if (const std::optional<InterfaceChoice>& choice = results.interfaces) {
        report["interfaces"] = interfaces_section(choice->mode, choice->budget, choice->block_tokens);
    }
    report["files"] = std::move(files);
    // The token totals are taken from the run's own usage record, not added up from the file
    // objects above.
    Report totals = {{"files", results.files.size()}};
    add_tokens(totals, results.usage);
    // The model table is loaded only when a price is known, because the conditional evaluates just
    // one branch.
    totals["cost_usd"] = price ? Report(rounded_dollars(cost_with_batches(results.usage, results.batch_usage, *price,
                                                                          load_model_table().batch_discount)))
                               : Report(nullptr);
    report["totals"] = std::move(totals);
    return dump(report);
}

std::string build_plan_report(const RunInfo& info, const RunEstimate& estimate, const ModelInfo* price) {
    Report report = header(info);
    report["dry_run"] = true;
    if (const std::optional<InterfacesEstimate>& planned = estimate.interfaces) {
        report["interfaces"] = interfaces_section(planned->mode, planned->budget, planned->block_tokens);
    }
    Report files = Report::array();
    for (const PlannedStep& step : estimate.files) {
        // A step in error gets a null output whatever its output field holds, and an empty message
        // becomes null instead of "".
        Report file = {{"path", step.path},
                       {"role", step.role},
                       {"status", step.status},
                       {"output", step.status == "error" ? Report(nullptr) : Report(step.output)},
                       {"message", step.message.empty() ? Report(nullptr) : Report(step.message)},
                       {"requests", step.requests}};
        if (estimate.interfaces) {
            file["interface_requests"] = step.interface_requests;
        }
        // The estimate has a range but the report has one number, so the high end is used: a step
        // of 400 to 900 output tokens is reported as 900. The cache counts stay 0.
        add_tokens(file, {step.input_tokens, step.output_high, 0, 0});
        file["seconds"] = 0;
        file["imports"] = imports_or_null(step.role, step.imports);
        files.push_back(std::move(file));
    }
    report["files"] = std::move(files);
    Report totals = {{"files", estimate.files.size()}};
    // The same usage that add_cost_lines prices for the upper end of its estimated cost, so the
    // report and the printed plan rest on the same figures.
    const TokenUsage high{estimate.input_tokens, estimate.output_high, 0, 0};
    add_tokens(totals, high);
    totals["cost_usd"] = price ? Report(rounded_dollars(cost_of(high, *price))) : Report(nullptr);
    report["totals"] = std::move(totals);
    return dump(report);
}

void write_report(const std::filesystem::path& path, const std::string& text) {
    // It must share the target's folder, since a rename cannot cross file systems: out/report.json
    // goes through out/.report.json.quorvane-tmp.
    const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".quorvane-tmp");
    try {
        replace_file(path, temp, text, true);
    } catch (const FileError& error) {
        // The temporary file is ours, not the user's: name the report instead.
        std::string message = error.what();
        const std::string temp_name = temp.string();
        for (auto at = message.find(temp_name); at != std::string::npos; at = message.find(temp_name, at)) {
            message.replace(at, temp_name.size(), path.string());
            // The search goes on behind the inserted path, so the loop moves forward and ends
            // whatever the path contains.
            at += path.string().size();
        }
        throw FileError(message);
    }
}

std::optional<std::string> report_path_problem(const std::filesystem::path& path, std::string_view what,
                                               std::string_view option) {
    namespace fs = std::filesystem;
    // The error_code overloads keep the checks from throwing; a query that fails counts as false.
    std::error_code error;
    const std::string named = "The " + std::string(what) + " " + path.string();
    if (fs::is_directory(path, error)) {
        return named + " is a folder; name a file for " + std::string(option) + ".";
    }
    // A bare name such as report.json has an empty parent path, which would fail the existence
    // test below, so the current folder stands in for it.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!fs::exists(folder, error)) {
        return named + " cannot be written: the folder " + folder.string() + " does not exist.";
    }
    if (!fs::is_directory(folder, error)) {
        return named + " cannot be written: " + folder.string() + " is not a folder.";
    }
    // The folder's rights are tested, not the file's: adding or renaming an entry needs write and
    // search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return named + " cannot be written: the folder " + folder.string() + " is not writable.";
    }
    return std::nullopt;
}

std::optional<std::string> side_file_problem(const std::filesystem::path& path, const SideFilePlaces& places,
                                             std::string_view what) {
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string named = "The " + std::string(what) + " " + path.string();
    // symlink_status does not follow links, so a link to a plain file is still seen as a link. A
    // path where nothing exists passes, and so does a folder, for which report_path_problem has
    // its own message.
    const auto status = fs::symlink_status(path, error);
    if (!error && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
        // Replaced by a rename, a link, device or pipe would be gone, not written through.
        return named + " is a link, a device or a pipe; name a plain file.";
    }
    // The file may not exist yet: weakly_canonical resolves links in the part that does and
    // normalizes the rest, so paths that are spelled differently can be compared.
    const auto resolved = [](const fs::path& at) {
        std::error_code ignored;
        return fs::weakly_canonical(fs::absolute(at, ignored), ignored);
    };
    const fs::path file = resolved(path);
    // An empty folder setting leaves nothing to compare with, so its check is skipped; the same
    // goes for the output folder below.
    if (!places.input_dir.empty() && is_within(file, resolved(places.input_dir))) {
        return named + " is inside the input folder, which is never written; name a file outside it.";
    }
    if (places.output_dir.empty()) {
        return std::nullopt;
    }
    const fs::path output = resolved(places.output_dir);
    if (file == output) {
        return named + " is the output folder; name a file.";
    }
    const std::string name = file.filename().string();
    // extension() includes the dot, so target_extension must have it too. With .rs as the target,
    // out/notes.rs is refused and out/report.json passes.
    const bool could_be_output = name.starts_with(".migration_") ||
                                 (!places.target_extension.empty() &&
                                  lower_ascii(file.extension().string()) == lower_ascii(places.target_extension));
    if (is_within(file, output) && could_be_output) {
        return named + " could replace a converted file or the run's own files in the output folder; name "
                       "another file.";
    }
    return std::nullopt;
}

std::string usage_line(const TokenUsage& usage, const std::string& model, const ModelTable& table,
                       const TokenUsage& batched) {
    std::string line = "Tokens: input " + std::to_string(usage.input_tokens) + ", output " +
                       std::to_string(usage.output_tokens) + ", cache read " +
                       std::to_string(usage.cache_read_input_tokens) + ", cache write " +
                       std::to_string(usage.cache_creation_input_tokens) + "; ";
    if (const ModelInfo* price = table.find(model)) {
        // This decides only the "(batch)" tag; the cost takes the same path with or without a
        // batched part.
        const bool any_batched = batched != TokenUsage{};
        return line + "cost " + format_dollars(cost_with_batches(usage, batched, *price, table.batch_discount)) +
               (any_batched ? " (batch)" : "") + " at the prices of " + table.taken;
    }
    return line + "unknown price for " + model;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, while gmtime would share one static result between
    // threads.
    gmtime_r(&seconds, &utc);
    char buffer[32];
    // The text takes 20 characters for a four-digit year, well within the buffer. strftime returns
    // the length without the closing null, or 0 if the text did not fit, which gives an empty
    // string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, length);
}

} // namespace quorvane
