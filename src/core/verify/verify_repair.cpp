/*
 * Runs a build command and, while it fails with errors that name converted files, has those files
 * repaired and runs it again. One VerifyStep object carries the state of the whole step: its run()
 * loop hands each failed run's output to the diagnostics reader, sends one repair per named file
 * to a worker pool, and handles the replies on the calling thread. A target is known by its index
 * in the given list, which ties together diagnostics, tallies, repair counts and verdicts. At the
 * end conclude() turns the last run and those counts into the outcome, which verify_summary_line()
 * can put into one line.
 */
#include "core/verify/verify_repair.hpp"

#include "core/base/errors.hpp"
#include "core/convert/request_pool.hpp"
#include "core/tree/file_io.hpp"
#include "core/verify/build_diagnostics.hpp"
#include "core/verify/command_runner.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Good for one call of run(), which moves outcome_ out at its end. The object keeps references to
// the caller's arguments and must not outlive them; verify_and_repair() uses it as a temporary
// within one expression.
class VerifyStep {
public:
    // A job count below 1 is raised to 1, so 0 or -3 still gives the pool one worker. The log path
    // is set here because run_once() writes to it, and the per-target vectors get their full size
    // now because later code indexes them without growing them.
    VerifyStep(const VerifySettings& settings, const std::string& output_dir, const std::vector<VerifyTarget>& targets,
               int jobs, const VerifyPorts& ports)
        : settings_(settings), output_dir_(output_dir), targets_(targets), jobs_(std::max(1, jobs)), ports_(ports),
          reader_(output_dir, output_names(targets)), tallies_(targets.size()), repaired_(targets.size(), 0) {
        outcome_.summary.command = settings.command;
        outcome_.summary.log_path = (fs::path(output_dir) / VERIFY_LOG_FILENAME).string();
        outcome_.targets.resize(targets.size());
    }

    // With rounds set to 2 and errors that differ each time, the command runs, is repaired, runs,
    // is repaired, and runs a third time before the limit ends the loop. With rounds set to 0 it
    // runs once and nothing is repaired.
    VerifyOutcome run() {
        std::optional<BuildDiagnostics> previous;
        BuildDiagnostics last;
        CommandResult result;
        for (;;) {
            log("Verify: running " + settings_.command + " in " + output_dir_ +
                    (rounds_ > 0 ? " (after repair round " + std::to_string(rounds_) + ")" : ""),
                "info");
            try {
                result = run_once();
            } catch (const FileError& failure) {
                // A failed write of the log does not get here, since run_once() handles that
                // itself. The text kept here makes conclude() set other_errors.
                outcome_.summary.failure = failure.what();
                log(std::string("Verify: ") + failure.what(), "error");
                // Drops what an earlier run left in result, so that its exit status is not
                // reported for this one.
                result = CommandResult{};
                break;
            }
            if (result.cancelled) {
                outcome_.summary.cancelled = true;
                log("Verify: the command was stopped by the interrupt", "warning");
                break;
            }
            if (result.passed()) {
                log("Verify: the command passed", "success");
                break;
            }
            last = reader_.read(result.output, ports_.cancel_check);
            // The reader was given the same cancel check, so its diagnostics are not acted on once
            // a cancel is seen.
            if (cancelled()) {
                outcome_.summary.cancelled = true;
                break;
            }
            log("Verify: the command failed (" + failure_text(result) + "); it names " +
                    std::to_string(last.by_file.size()) + " converted file(s)",
                "warning");
            if (last.by_file.empty()) {
                log("Verify: nothing to repair: its errors name no converted file (see " + outcome_.summary.log_path +
                        ")",
                    "warning");
                break;
            }
            // Tested after the run, so the last allowed round is still followed by a run that
            // judges it.
            if (rounds_ >= settings_.rounds) {
                break;
            }
            // previous is set only when a round is about to start, so this compares the errors
            // before that round with those after it. On the first failure there is nothing to
            // compare with.
            if (previous && *previous == last) {
                log("Verify: the errors are the same as before the last repair round; stopping", "warning");
                break;
            }
            previous = last;
            // Counted before the round begins, so its log line starts at 1 and a round cut short
            // is counted too.
            ++rounds_;
            repair_round(last);
            if (outcome_.repairs_ended) {
                break; // the last run's verdicts stand; rerunning would change nothing
            }
            if (cancelled()) {
                outcome_.summary.cancelled = true;
                break;
            }
        }
        conclude(result, last);
        return std::move(outcome_);
    }

private:
    // Keeps the order of the targets, so that the keys of by_file can serve as indexes into
    // targets_.
    static std::vector<std::string> output_names(const std::vector<VerifyTarget>& targets) {
        std::vector<std::string> names;
        names.reserve(targets.size());
        for (const VerifyTarget& target : targets) {
            names.push_back(target.output_rel);
        }
        return names;
    }

    std::string failure_text(const CommandResult& result) const {
        if (result.timed_out) {
            return "timed out after " + std::to_string(settings_.timeout_seconds) + " s";
        }
        return "exit status " + (result.exit_status ? std::to_string(*result.exit_status) : std::string("unknown"));
    }

    // Why a failed run names nothing to repair, in words a user can act on.
    std::string unnamed_failure_text(const CommandResult& result) const {
        if (result.timed_out) {
            return "the command timed out before naming a converted file";
        }
        if (result.exit_status == 127) {
            return "the shell did not find the command (exit status 127)";
        }
        if (result.exit_status == 126) {
            return "the command could not be run (exit status 126: not executable)";
        }
        return "its errors name no converted file";
    }

    CommandResult run_once() {
        ShellCommand shell_job;
        shell_job.command = settings_.command;
        shell_job.working_dir = output_dir_;
        shell_job.timeout = std::chrono::seconds(settings_.timeout_seconds);
        shell_job.cancel_check = ports_.cancel_check;
        // The reader may get this much output, while the log written below keeps a shorter cut of
        // the same result.
        shell_job.output_limit = VERIFY_READ_LIMIT;
        // The key, and the endpoint's address that may hold credentials: nothing a build needs.
        shell_job.drop_environment.assign(SERVICE_SECRETS.begin(), SERVICE_SECRETS.end());
        CommandResult result = run_command(shell_job);
        // Room is left for the lines that say what was cut and that it timed out.
        std::string kept = keep_ends(result.output, COMMAND_OUTPUT_LIMIT - 256, result.output_bytes);
        if (result.timed_out) {
            // Added to the log text alone: result.output, which the reader parses, stays as it
            // was. The newline test puts the note on a line of its own.
            kept += (kept.empty() || kept.back() == '\n' ? "" : "\n") + failure_text(result) + "\n";
        }
        try {
            replace_file(outcome_.summary.log_path, kept, false);
        } catch (const FileError& error) {
            // A log that cannot be written costs no more than this warning; the result is still
            // returned and judged.
            log(std::string("Verify: the command's output could not be kept: ") + error.what(), "warning");
        }
        return result;
    }

    // One request per named file, in processing order; the replies are written here, on this thread.
    void repair_round(const BuildDiagnostics& diagnostics) {
        log("Verify: repair round " + std::to_string(rounds_) + " of at most " + std::to_string(settings_.rounds) +
                ": " + std::to_string(diagnostics.by_file.size()) + " file(s)",
            "info");
        RequestPool pool(jobs_);
        const RequestPool::EventHandler handle = [this](std::deque<PoolEvent>& batch) { settle(batch); };
        for (const auto& [target, text] : diagnostics.by_file) {
            // Replies may be settled during this wait, so the test after it can see a failure that
            // has just ended the repairs.
            pool.wait_for_free_worker(handle);
            if (outcome_.repairs_ended || cancelled()) {
                break;
            }
            log("  Repair: " + targets_[target].output_rel, "info");
            // The text is captured by reference from the diagnostics held by run(), which stay
            // unchanged until this round has drained. The tally's address stays valid because
            // tallies_ is not resized after construction.
            pool.submit(target, [this, target = target, &text](const RequestHooks& pool_hooks) {
                RequestHooks hooks = pool_hooks;
                hooks.tally = &tallies_[target];
                return ports_.repair(target, text, hooks);
            });
            // The flag outlives the round, so at most one repair in the whole step is waited for
            // in this way, whether or not it succeeds.
            if (!cache_warmed_ && ports_.warms_cache && ports_.warms_cache(target)) {
                cache_warmed_ = true;
                pool.drain(handle); // the cache entry exists once this reply is in
            }
        }
        // Also reached after the break above: requests already sent still use this object and the
        // round's texts, so they must finish before the round returns.
        pool.drain(handle);
    }

    void settle(std::deque<PoolEvent>& batch) {
        while (!batch.empty()) {
            PoolEvent event = std::move(batch.front());
            batch.pop_front();
            const std::string& name = targets_[event.slot].output_rel;
            if (event.kind == PoolEvent::Kind::retry) {
                log(retry_log_line(event.retry_number, ports_.retry_limit, event.wait_seconds,
                                   name + ": " + event.error_text),
                    "warning");
                continue;
            }
            // Stops new requests and the rerun, but replies to requests already sent are still
            // settled and written.
            if (event.error && ports_.ends_repairs && ports_.ends_repairs(event.error)) {
                outcome_.repairs_ended = true;
            }
            try {
                // Rethrown so that a failed repair and a failed write end in the same handler,
                // which logs the message and goes on with the batch.
                if (event.error) {
                    std::rethrow_exception(event.error);
                }
                if (ports_.is_unchanged && ports_.is_unchanged(event.slot, event.converted)) {
                    log("  = Unchanged: " + name + ": the repair returned the file as it was", "warning");
                    continue;
                }
                ports_.write(event.slot, event.converted);
                // Comes after the write, so a write that throws leaves the count as it was. An
                // unchanged reply does not get this far either, and so earns no "repaired"
                // verdict.
                ++repaired_[event.slot];
                log("  \u2713 Repaired: " + name, "success");
            } catch (const std::exception& error) {
                log("  \u2717 Repair failed: " + name + ": " + error.what() + " (the output is unchanged)", "error");
            }
        }
    }

    void conclude(const CommandResult& result, const BuildDiagnostics& last) {
        VerifySummary& summary = outcome_.summary;
        summary.rounds = rounds_;
        summary.passed = !summary.cancelled && result.passed();
        summary.exit_status = result.exit_status;
        summary.timed_out = result.timed_out;
        summary.other_errors = !summary.passed && !summary.cancelled && (last.other_errors || !summary.failure.empty());
        for (std::size_t target = 0; target < targets_.size(); ++target) {
            TargetVerdict& verdict = outcome_.targets[target];
            // Filled in before the cancel test, so an interrupted step still reports the requests
            // and tokens it used.
            verdict.repair_requests = tallies_[target].requests;
            verdict.usage = tallies_[target].usage;
            if (summary.cancelled) {
                continue;
            }
            // After a pass, last still holds the errors of the failing run before it, so it is not
            // searched. When the repairs ended early, a file written in the final round is still
            // found here and counts as failing, because no run has checked it since.
            const auto named = summary.passed ? last.by_file.end() : last.by_file.find(target);
            if (named != last.by_file.end()) {
                verdict.verify = "failing";
                verdict.first_diagnostic = last.headline.at(target);
                summary.failing.push_back(targets_[target].path);
            } else if (repaired_[target] > 0) {
                // Its repair was written and the last run has nothing against it,
                // even if the command still fails on other files.
                verdict.verify = "repaired";
                summary.repaired.push_back(targets_[target].path);
            } else {
                // A target is "unnamed" when the command still fails, its errors do not name the
                // file and no repair of it was written; this does not show that the file is right.
                verdict.verify = summary.passed ? "passed" : "unnamed";
            }
        }
    }

    bool cancelled() const { return ports_.cancel_check && ports_.cancel_check(); }

    void log(const std::string& message, const char* tag) const {
        if (ports_.on_log) {
            ports_.on_log(message, tag);
        }
    }

    const VerifySettings& settings_;
    const std::string& output_dir_;
    const std::vector<VerifyTarget>& targets_;
    const int jobs_;
    const VerifyPorts& ports_;
    const DiagnosticsReader reader_;
    std::vector<RequestTally> tallies_; // by target, over every round; workers write their own
    bool cache_warmed_ = false;         // a repair that writes the prompt cache's entry has been answered
    std::vector<int> repaired_;         // repairs written, by target
    int rounds_ = 0;
    VerifyOutcome outcome_;
};

} // namespace

VerifyOutcome verify_and_repair(const VerifySettings& settings, const std::string& output_dir,
                                const std::vector<VerifyTarget>& targets, int jobs, const VerifyPorts& ports) {
    return VerifyStep(settings, output_dir, targets, jobs, ports).run();
}

// The cancel is tested before the result, so an interrupted step does not read as a failed one. A
// failing command with no rounds allowed gives "still failing after 0 repair round(s)".
std::string verify_summary_line(const VerifySummary& summary) {
    const std::string rounds = std::to_string(summary.rounds) + " repair round(s)";
    if (summary.cancelled) {
        return "Verify: interrupted after " + rounds;
    }
    if (summary.passed) {
        if (summary.rounds == 0) {
            return "Verify: passed";
        }
        return "Verify: passed after " + rounds + ", " + std::to_string(summary.repaired.size()) + " file(s) repaired";
    }
    return "Verify: still failing after " + rounds + ", " + std::to_string(summary.failing.size()) + " file(s) named" +
           (summary.other_errors ? ", and errors that name no file" : "");
}

} // namespace quorvane
