#pragma once

#include "core/base/callbacks.hpp"
#include "core/convert/migrator.hpp"
#include "core/verify/verify_records.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr int MAX_VERIFY_ROUNDS = 10;
inline constexpr int MAX_VERIFY_TIMEOUT = 86400;
// The last run's output, in the output folder; never a source of any run.
inline constexpr const char* VERIFY_LOG_FILENAME = ".migration_verify.log";
// How much of the command's output is read for the files it names (its log
// keeps COMMAND_OUTPUT_LIMIT): a large build's errors may stand in its middle.
inline constexpr std::size_t VERIFY_READ_LIMIT = 16 * 1024 * 1024;

// One output the build command may name.
struct VerifyTarget {
    std::string output_rel; // below the output folder, '/' between parts
    std::string path;       // its file's path below the input folder, as reports name it
};

// What the verify step needs from the run that made the outputs.
struct VerifyPorts {
    // On a worker thread: the corrected code of target `target`, given the
    // command's diagnostics of it; throws when there is none.
    std::function<std::string(std::size_t target, const std::string& diagnostics, const RequestHooks& hooks)> repair;
    // On the caller's thread: replaces the target's output; throws when it
    // cannot, and the output then stays as it was.
    std::function<void(std::size_t target, const std::string& code)> write;
    // On the caller's thread, before `write`: whether `code` is the target's
    // output as its repair was asked with it. Then nothing is written, and the
    // repair is told as one that changed nothing. Optional.
    std::function<bool(std::size_t target, const std::string& code)> is_unchanged;
    LogCallback on_log;
    CancelCheck cancel_check;
    int retry_limit = MAX_RETRIES; // for the retry lines of the log
    // Whether the repair of `target` writes the prompt cache's entry that the
    // others then read: the first such repair goes alone, the rest after its reply.
    std::function<bool(std::size_t target)> warms_cache;
    // Whether a failed repair shows that every later one would fail the same
    // way (a refused key): no further repair is sent and the command is not rerun.
    std::function<bool(const std::exception_ptr& failure)> ends_repairs;
};

// What became of one target.
struct TargetVerdict {
    std::optional<std::string> verify; // "passed", "repaired", "failing", "unnamed"; nothing when interrupted
    int repair_requests = 0;
    TokenUsage usage;
    std::string first_diagnostic;
};

struct VerifyOutcome {
    VerifySummary summary;
    std::vector<TargetVerdict> targets; // one per target, in its order
    bool repairs_ended = false;         // a failure every repair would share stopped them
};

// Runs the command in the output folder; while it fails naming targets,
// repairs those (up to `jobs` at once) and runs it again, at most
// `settings.rounds` times. Stops early when it passes, names no target, or
// reports the same as before the last round. Keeps each run's output in
// VERIFY_LOG_FILENAME. A command that cannot be started is a FileError.
[[nodiscard]] VerifyOutcome verify_and_repair(const VerifySettings& settings, const std::string& output_dir,
                                              const std::vector<VerifyTarget>& targets, int jobs,
                                              const VerifyPorts& ports);

// "Verify: passed", "Verify: passed after 2 repair round(s), 3 file(s) repaired",
// "Verify: still failing after 3 repair round(s), 2 file(s) named[, and errors that name no file]".
[[nodiscard]] std::string verify_summary_line(const VerifySummary& summary);

} // namespace quorvane
