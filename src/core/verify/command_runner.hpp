#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvane {

// Bytes kept of a command's output: its first and last halves when it wrote more.
inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 1024 * 1024;

// One shell command: `/bin/sh -c command` in `working_dir`, standard input
// from /dev/null, standard output and error captured together, in a process
// group of its own so that it can be ended with every process it started.
struct ShellCommand {
    std::string command;
    std::string working_dir;
    std::chrono::milliseconds timeout{std::chrono::seconds(900)};
    // Between SIGTERM and SIGKILL when the command is ended.
    std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};
    // Names removed from the environment the command inherits.
    std::vector<std::string> drop_environment{"ANTHROPIC_API_KEY"};
    // Polled while the command runs; true ends it as a time-out does.
    std::function<bool()> cancel_check;
    std::size_t output_limit = COMMAND_OUTPUT_LIMIT;
};

struct CommandResult {
    // The shell's exit status; 128 + N when signal N ended it; nothing when
    // the command timed out or was cancelled.
    std::optional<int> exit_status;
    bool timed_out = false;
    bool cancelled = false;
    // What it wrote, at most `output_limit` bytes: beyond that its first and
    // last halves around a line saying how many bytes were cut.
    std::string output;
    std::size_t output_bytes = 0; // everything it wrote
    std::chrono::milliseconds elapsed{0};

    [[nodiscard]] bool passed() const { return exit_status == 0; }
};

// Runs the command to its end, its time-out or its cancellation; when ended,
// its whole process group gets SIGTERM, then SIGKILL after the grace, and no
// process of it is left when this returns. A command that cannot be started
// (no such working folder, no /bin/sh) is a FileError.
[[nodiscard]] CommandResult run_command(const ShellCommand& shell_job);

// `text` cut as a command's output is kept: its first and last halves within
// `limit` bytes around a line saying how many of `total` bytes were cut.
[[nodiscard]] std::string keep_ends(std::string_view text, std::size_t limit, std::size_t total);

// The process group of the command running now, 0 when none: a last-resort
// stop (a signal handler) may end it with kill(-group, SIGKILL).
[[nodiscard]] pid_t running_command_group() noexcept;

// The variables that reach the service (its key, token and address, which may
// hold a gateway's password): never handed to a command.
inline constexpr std::array<const char*, 3> SERVICE_SECRETS = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                               "ANTHROPIC_BASE_URL"};

// Readies this process to run commands that may run code the model wrote: the
// values of `names` are overwritten where the start-up environment holds them
// (what /proc/PID/environ shows) and kept for getenv in a private copy; the
// process becomes non-dumpable, so neither /proc/PID/mem nor ptrace reads that
// copy; SIGCHLD goes back to its default, so every command's status is had.
void shield_process_for_commands(std::span<const char* const> names);

} // namespace quorvane
