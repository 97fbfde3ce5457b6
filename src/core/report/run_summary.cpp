/*
 * Words a dry-run estimate or the results of a run as lines of text and leaves printing them to
 * the caller. The dry-run side goes through plan_lines, which fixes the order of the lines and
 * calls the local helpers for the wording of files, interfaces and cost. The functions for a real
 * run read its results and return either nothing or the warnings that apply. No state is kept
 * between calls, but two functions look at the disk: one reads a batch record from the output
 * folder, the other asks whether the input and output folders are the same.
 */
#include "core/report/run_summary.hpp"

#include "core/base/errors.hpp"
#include "core/batch/batch_record.hpp"
#include "core/report/run_report.hpp"
#include "core/run/setting_names.hpp"
#include "core/service/message_batches.hpp"
#include "core/text/encoding_detect.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace quorvane {
namespace {

using Kind = SummaryLine::Kind;

// Callers with a single figure pass it twice: 500 and 500 give "~500", while 400 and 900 give
// "~400 to ~900".
std::string tokens_text(std::int64_t low, std::int64_t high) {
    return low == high ? "~" + std::to_string(low) : "~" + std::to_string(low) + " to ~" + std::to_string(high);
}

// The separator depends on whether any text has been added, not on the position, so empty items at
// the start leave no stray separator: ".c" and ".h" with ", " give ".c, .h".
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

// The number counts from 1. A step to send reads, for example, "[3/12] a.c (source) → a.rs: send,
// ~900 input tokens, ~400 to ~800 output tokens".
std::string step_line(std::size_t number, std::size_t total, const PlannedStep& step) {
    std::ostringstream out;
    out << "[" << number << "/" << total << "] " << step.path << " (" << step.role << ")";
    // Returns before the arrow, so the output of a failing step is not shown; build_plan_report
    // gives null for it in the same case.
    if (step.status == "error") {
        out << ": would fail: " << step.message;
        return out.str();
    }
    out << " \u2192 " << step.output << ": ";
    if (step.status == "send") {
        out << (step.interface_requests > 0 ? "send, its interface first, " : "send, ")
            << tokens_text(step.input_tokens, step.input_tokens) << " input tokens, "
            << tokens_text(step.output_low, step.output_high) << " output tokens";
    } else {
        if (step.status == "copy") {
            out << "copy as it is, nothing sent";
        } else if (step.status == "resumed") {
            out << (step.role == "copy" ? "resumed (already copied)" : "resumed (already converted)");
        } else {
            // Any status not named above ends up here, so a new one would be shown as skipped
            // until it gets its own branch. Without a message the reason given is an empty file.
            out << "skipped (" << (step.message.empty() ? std::string("empty file") : step.message) << ")";
        }
    }
    return out.str();
}

// What the interface pass sends, and what each conversion carries.
std::string interfaces_line(const InterfacesEstimate& interfaces) {
    std::string line = "Interfaces: " + std::to_string(interfaces.requests) + " request(s) first, " +
                       tokens_text(interfaces.input_tokens, interfaces.input_tokens) + " input tokens, " +
                       tokens_text(interfaces.output_low, interfaces.output_high) + " output tokens";
    if (interfaces.kept > 0) {
        line += ", " + std::to_string(interfaces.kept) + " kept from an earlier run";
    }
    const std::string block = tokens_text(interfaces.block_tokens, interfaces.block_tokens);
    const std::string budget = std::to_string(interfaces.budget);
    // The same block_tokens figure is worded in two ways: as the size that each conversion carries
    // when all interfaces go along, and as an upper limit in any other mode, where the block
    // depends on what a file imports.
    if (interfaces.mode == InterfaceMode::all) {
        line += "; each conversion carries all of them (" + block + " tokens, within the " + budget + "-token budget)";
    } else {
        line += "; each conversion carries those of the files it imports, nearest first, up to the " + budget +
                "-token budget (" + block + " tokens at most)";
    }
    // These conversions are already in the planned count, so the real run may send fewer requests
    // than the plan says.
    if (interfaces.may_resume > 0) {
        line += "; " + std::to_string(interfaces.may_resume) +
                " conversion(s) counted as sent were converted from the same text before and are resumed if the "
                "interfaces they carry come back unchanged";
    }
    return line;
}

// Appends the plain price range, the range with the prompt cache, the batch range if asked for,
// and last a warning for models that think by default. It needs a known price; plan_lines calls it
// only behind its null check.
void add_cost_lines(std::vector<SummaryLine>& lines, const RunEstimate& estimate, const FolderRunArgs& args,
                    const std::string& model, const ModelInfo& price, const ModelTable& models,
                    const SettingNames& names) {
    // The braces fill TokenUsage in the order input, output, cache write, cache read. The two ends
    // of the range differ only in output tokens.
    const double low = cost_of({estimate.input_tokens, estimate.output_low, 0, 0}, price);
    const double high = cost_of({estimate.input_tokens, estimate.output_high, 0, 0}, price);
    lines.push_back({Kind::info, "Estimated cost: " + format_dollars(low) + " to " + format_dollars(high) +
                                     " at the prices of " + models.taken + " for " + model});
    // With the cache, the input is split into three parts: tokens sent plainly, tokens written to
    // the cache and tokens read from it. The output is the same as in the uncached estimate.
    const TokenUsage cached{estimate.cached_plain_input, estimate.output_low, estimate.cache_write_tokens,
                            estimate.cache_read_tokens};
    const double cached_low = cost_of(cached, price);
    const double cached_high = cost_of(
        {cached.input_tokens, estimate.output_high, cached.cache_creation_input_tokens, cached.cache_read_input_tokens},
        price);
    // The difference is taken between the two low ends, which have the same output, so it comes
    // from the input alone. If plain input costs 0.50 and cached 0.42, the line says that 0.08 is
    // saved; with 0.55 cached it says 0.05 more. The test keeps a negative amount from being
    // printed.
    lines.push_back(
        {Kind::info,
         "With " + std::string(names.prompt_cache) + ": " + format_dollars(cached_low) + " to " +
             format_dollars(cached_high) + " (" +
             tokens_text(estimate.cache_write_tokens, estimate.cache_write_tokens) + " tokens written to the cache, " +
             tokens_text(estimate.cache_read_tokens, estimate.cache_read_tokens) + " read), " +
             (low - cached_low >= 0 ? "saving " + format_dollars(low - cached_low)
                                    : format_dollars(cached_low - low) + " more: too little is shared to pay off")});
    if (args.batch) {
        // Each batched file's first request at the batch price; the estimate
        // counts its continuations so too, which they are not.
        TokenUsage batched_low;
        TokenUsage batched_high;
        std::size_t batched_files = 0;
        std::size_t batched_interfaces = 0; // a round of their own, before the conversions'
        for (const PlannedStep& step : estimate.files) {
            // Priority files are sent alone before the batch, so their conversions take no place
            // in it.
            const bool converted = step.status == "send" && step.role != "priority";
            batched_files += converted ? 1 : 0;
            batched_interfaces += step.interface_requests > 0 ? 1 : 0;
            // A step's tokens are added once even if it counts in both rounds, since its estimate
            // is a single figure. A step that needs only an interface request comes in through the
            // second condition.
            if (converted || step.interface_requests > 0) {
                batched_low += {step.input_tokens, step.output_low, 0, 0};
                batched_high += {step.input_tokens, step.output_high, 0, 0};
            }
        }
        // Rounds up in integer arithmetic. With a limit of 100, 250 requests give 349 / 100 = 3
        // batches, and no requests give 99 / 100 = 0.
        const auto batches_of = [](std::size_t requests) {
            return (requests + MAX_BATCH_REQUESTS - 1) / MAX_BATCH_REQUESTS;
        };
        // The rounds are rounded up separately because they cannot share a batch: one interface
        // request and one conversion make two batches, not one.
        const std::size_t batches = batches_of(batched_files) + batches_of(batched_interfaces);
        const double discount = models.batch_discount;
        // cost_with_batches takes the whole usage first and the batched part second, so priority
        // conversions that are missing from the second are still in the total.
        lines.push_back(
            {Kind::info, "With --batch: " + std::to_string(batched_files + batched_interfaces) + " request(s) in " +
                             std::to_string(batches) + " batch(es); " +
                             format_dollars(cost_with_batches({estimate.input_tokens, estimate.output_low, 0, 0},
                                                              batched_low, price, discount)) +
                             " to " +
                             format_dollars(cost_with_batches({estimate.input_tokens, estimate.output_high, 0, 0},
                                                              batched_high, price, discount)) +
                             (estimate.interfaces ? " (batch); the interfaces' batch first, then the conversions'"
                                                  : " (batch); the priority files go alone, first")});
    }
    if (price.thinks_by_default) {
        lines.push_back({Kind::warning, model +
                                            " thinks before it answers: its thinking is billed as output tokens and "
                                            "is not in this estimate"});
    }
}

} // namespace

// Builds the whole plan as a list, and a step in error does not end it: that step gets a line of
// kind error and the rest follows. Apart from the batch record it works from its arguments alone.
std::vector<SummaryLine> plan_lines(const RunEstimate& estimate, const FolderRunArgs& args, const std::string& model,
                                    const ModelInfo* price, const ModelTable& models, bool has_key) {
    const SettingNames names = setting_names(args);
    std::vector<SummaryLine> lines;
    const std::size_t total = estimate.files.size();
    for (std::size_t i = 0; i < total; ++i) {
        lines.push_back({estimate.files[i].status == "error" ? Kind::error : Kind::info,
                         step_line(i + 1, total, estimate.files[i])});
    }
    if (estimate.import_graph) {
        lines.push_back({Kind::info, imports_summary_line(*estimate.import_graph)});
    }
    // An empty text is a blank line between the file list and the totals, so a front end must
    // accept a line without text.
    lines.push_back({Kind::info, ""});
    if (estimate.interfaces) {
        lines.push_back({Kind::info, interfaces_line(*estimate.interfaces)});
    }
    lines.push_back({Kind::info, "Planned: " + std::to_string(estimate.requests) + " request(s), " +
                                     tokens_text(estimate.input_tokens, estimate.input_tokens) + " input tokens, " +
                                     tokens_text(estimate.output_low, estimate.output_high) + " output tokens"});
    // The null check also guards the dereference in the call. Without a price the cache and batch
    // lines are left out as well, since both are about cost.
    if (price != nullptr) {
        add_cost_lines(lines, estimate, args, model, *price, models, names);
    } else {
        lines.push_back({Kind::info, "Estimated cost: unknown price for " + model});
    }
    for (const std::string& warning : estimate.warnings) {
        lines.push_back({Kind::warning, warning});
    }
    // A dry run can be planned without a key, so this is a warning and the lines below still
    // follow.
    if (!has_key) {
        lines.push_back(
            {Kind::warning, std::string("no API key is set: the real run would stop at once; ") + names.give_key});
    }
    // Loading the record can throw StateError. Catching it here turns the error into one more
    // warning; otherwise it would discard all the lines collected so far.
    try {
        if (const std::optional<BatchRecord> pending = load_batch_record(args.output_dir)) {
            const std::string held = "The output folder holds batch " + pending->batch_id + " (" +
                                     std::to_string(pending->entries.size()) + " request(s), submitted " +
                                     pending->submitted + "), not collected yet: ";
            // The advice depends on the front end: a window user is told about the start button by
            // its label and sent to the command line, while others read only about the options.
            lines.push_back(
                {Kind::warning,
                 held + (args.audience == Audience::window
                             ? "\"" + args.window_labels.start + "\"" +
                                   " stops before sending anything; collect it on the command line with --batch "
                                   "(those requests are paid for already), or cancel it there with --batch-cancel"
                             : "a run with --batch collects those already paid for instead of sending them; a run "
                               "without --batch stops before sending anything")});
        }
    } catch (const StateError& damaged) {
        lines.push_back({Kind::warning, damaged.what()});
    }
    // An empty command means that no verify step is set. The line only describes the step; nothing
    // is run here.
    if (!args.verify.command.empty()) {
        lines.push_back({Kind::info, "Verify: after the conversion, " + args.verify.command + " would run in " +
                                         args.output_dir + " (time-out " + std::to_string(args.verify.timeout_seconds) +
                                         " s), with up to " + std::to_string(args.verify.rounds) +
                                         " repair round(s) of the files its errors name; their requests are not "
                                         "in this estimate"});
    }
    return lines;
}

std::optional<std::string> decoding_warning(const FileOutcome& file, const FolderRunArgs& args) {
    const std::string& encoding = args.encoding;
    const std::string give_encoding = setting_names(args).give_encoding;
    if (file.replaced == 0) {
        return std::nullopt;
    }
    const std::string count = std::to_string(file.replaced);
    // The setting itself names no encoding in this case, so the message takes the one detected for
    // the file. Otherwise it names the encoding that the user set.
    if (encoding == AUTO_ENCODING) {
        return file.path + ": " + count + " byte sequence(s) did not decode in " + file.encoding +
               " (detected for it) and were sent as U+FFFD; if you know its encoding, " + give_encoding;
    }
    return file.path + ": " + count + " byte sequence(s) are not " + encoding +
           " and were sent as U+FFFD; if the file has another encoding, " + give_encoding;
}

std::vector<std::string> run_warnings(const MigrationResults& results, const FolderRunArgs& args) {
    const SettingNames names = setting_names(args);
    std::vector<std::string> warnings;
    // Any role other than "ecosystem" counts, copies included. any_of gives false for an empty
    // list, so a run that found no files at all is covered too.
    const bool any_source = std::any_of(results.files.begin(), results.files.end(),
                                        [](const FileOutcome& file) { return file.role != "ecosystem"; });
    // A run stopped while the tree was walked has no files, and no verdict on them.
    if (!any_source && !(results.files.empty() && stopped_early(results))) {
        // Exclusions and .gitignore rules are mentioned only when they are in use, because either
        // may be the reason that nothing matched.
        warnings.push_back("No file in " + args.input_dir + " has a " + args.source_lang + " extension (" +
                           joined(args.source_extensions, ", ") + ")" +
                           (args.exclude.empty() ? "" : " once " + std::string(names.exclude) + " left files out") +
                           (args.use_gitignore ? "; files the tree's .gitignore rules leave out do not count (" +
                                                     std::string(names.no_gitignore) + ")"
                                               : ""));
    }
    // Said when they happened too; repeated here, where the run's outcome is read.
    warnings.insert(warnings.end(), results.warnings.begin(), results.warnings.end());
    // equivalent compares the folders themselves and not their spelling, so a link or a relative
    // path to the same place is recognised. If the query fails, for instance because a folder is
    // missing, it returns false and no warning is added.
    std::error_code error;
    if (std::filesystem::equivalent(args.input_dir, args.output_dir, error)) {
        warnings.push_back("The output folder is the input folder: the converted files stand beside the sources");
    }
    return warnings;
}

std::vector<SummaryLine> verify_failure_lines(const MigrationResults& results) {
    // A cancelled check gave no verdict, so it is not reported as a failure. The test for a
    // missing summary must come first, as the others dereference it.
    if (!results.verify || results.verify->passed || results.verify->cancelled) {
        return {};
    }
    const VerifySummary& verify = *results.verify;
    std::vector<SummaryLine> lines;
    for (const FileOutcome& file : results.files) {
        if (file.verify == "failing") {
            lines.push_back({Kind::verify, file.path + ": " + file.first_diagnostic});
        }
    }
    // Added even when no file was marked as failing, so a failed command is never passed over. A
    // time-out takes precedence over an exit status: with both set, the line says "it timed out".
    lines.push_back({Kind::error, "The verify command still fails (" +
                                      (verify.timed_out     ? std::string("it timed out")
                                       : verify.exit_status ? "exit status " + std::to_string(*verify.exit_status)
                                                            : std::string("no exit status")) +
                                      "); its whole output is in " + verify.log_path});
    return lines;
}

// Only the last detail is looked at for a cancellation. The emptiness test has to come before
// back(), which is undefined on an empty container. run_warnings relies on this to stay quiet
// about missing sources when a run ended before it had any files.
bool stopped_early(const MigrationResults& results) {
    return !results.stop_reason.empty() || (!results.details.empty() && results.details.back().status == "CANCELLED");
}

} // namespace quorvane
