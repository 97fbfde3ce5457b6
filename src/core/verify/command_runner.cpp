#include "core/verify/command_runner.hpp"

#include "core/base/errors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Read by a signal handler, so it must never take a lock.
std::atomic<pid_t> running_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// How often the deadline and the cancel check are looked at.
constexpr milliseconds TICK{50};
// How often a group being ended is looked at.
constexpr milliseconds END_TICK{20};
// How long output is still read after the shell exited while something it
// started in the background holds the pipe open.
constexpr milliseconds LINGER{1500};
// How long processes get to vanish after SIGKILL; only one stuck in the
// kernel takes that long, and we would rather return than hang on it.
constexpr milliseconds KILL_WAIT{5000};

std::string system_message(int error) {
    return std::strerror(error);
}

// Whether a process of the group is still running. Zombies do not count: the
// shell's we reap ourselves, but orphans of a container whose first process
// never reaps would look alive for ever to kill(-group, 0).
bool group_alive(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return ::kill(-group, 0) == 0 || errno == EPERM;
    }
    bool alive = false;
    while (!alive) {
        errno = 0;
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string path = std::string(entry->d_name) + "/stat";
        const int fd = ::openat(::dirfd(proc), path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue; // gone meanwhile
        }
        std::array<char, 512> stat{};
        ssize_t got = 0;
        do {
            got = ::read(fd, stat.data(), stat.size() - 1);
        } while (got < 0 && errno == EINTR);
        ::close(fd);
        if (got <= 0) {
            continue;
        }
        // "pid (comm) state ppid pgrp ...": the name may hold spaces and ')'.
        const std::string_view text(stat.data(), static_cast<std::size_t>(got));
        const auto close_paren = text.rfind(')');
        if (close_paren == std::string_view::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (std::sscanf(stat.data() + close_paren + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) {
            continue;
        }
        alive = pgrp == group && state != 'Z' && state != 'X';
    }
    ::closedir(proc);
    return alive;
}

// The parent's environment without the dropped names.
std::vector<char*> child_environment(const std::vector<std::string>& drop) {
    std::vector<char*> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(drop.begin(), drop.end(), name) == drop.end()) {
            result.push_back(*entry);
        }
    }
    result.push_back(nullptr);
    return result;
}

// The first and last halves of a stream of any length, in bounded memory.
class OutputKeeper {
public:
    explicit OutputKeeper(std::size_t limit) : head_cap_(limit / 2), tail_cap_(limit - limit / 2) {}

    void add(const char* data, std::size_t size) {
        total_ += size;
        const std::size_t to_head = std::min(size, head_cap_ - head_.size());
        head_.append(data, to_head);
        data += to_head;
        size -= to_head;
        if (size == 0 || tail_cap_ == 0) {
            return;
        }
        if (size >= tail_cap_) {
            tail_.assign(data + (size - tail_cap_), tail_cap_);
            tail_start_ = 0;
            return;
        }
        if (tail_.size() < tail_cap_) {
            tail_.reserve(tail_cap_);
            const std::size_t to_fill = std::min(size, tail_cap_ - tail_.size());
            tail_.append(data, to_fill);
            data += to_fill;
            size -= to_fill;
        }
        while (size > 0) { // full: overwrite the oldest bytes
            const std::size_t run = std::min(size, tail_cap_ - tail_start_);
            std::memcpy(tail_.data() + tail_start_, data, run);
            tail_start_ = (tail_start_ + run) % tail_cap_;
            data += run;
            size -= run;
        }
    }

    [[nodiscard]] std::size_t total() const { return total_; }
    // What the bytes added stood for, when they were themselves cut from more.
    void stand_for(std::size_t total) { total_ = std::max(total_, total); }

    [[nodiscard]] std::string take() {
        std::string tail = tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
        if (total_ <= head_cap_ + tail_cap_) {
            return std::move(head_) + tail;
        }
        head_.resize(head_end(head_));
        tail.erase(0, tail_begin(tail));
        const std::size_t cut = total_ - head_.size() - tail.size();
        std::string result = std::move(head_);
        if (!result.empty() && result.back() != '\n') {
            result += '\n';
        }
        result += "... " + std::to_string(cut) + " bytes of output cut here ...\n";
        result += tail;
        return result;
    }

private:
    static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // Where to end the head: after a line near its end, else not inside a
    // UTF-8 sequence.
    static std::size_t head_end(const std::string& head) {
        const std::size_t newline = head.rfind('\n');
        if (newline != std::string::npos && head.size() - (newline + 1) <= head.size() / 4) {
            return newline + 1;
        }
        std::size_t lead = head.size();
        while (lead > 0 && head.size() - lead < 4 && continuation(head[lead - 1])) {
            --lead;
        }
        if (lead == 0) {
            return head.size();
        }
        const auto byte = static_cast<unsigned char>(head[lead - 1]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return head.size() - (lead - 1) < length ? lead - 1 : head.size();
    }

    // Where to start the tail: at a line near its start, else at a character.
    static std::size_t tail_begin(const std::string& tail) {
        const std::size_t newline = tail.find('\n');
        if (newline != std::string::npos && newline + 1 <= tail.size() / 4) {
            return newline + 1;
        }
        std::size_t begin = 0;
        while (begin < tail.size() && begin < 3 && continuation(tail[begin])) {
            ++begin;
        }
        return begin;
    }

    std::size_t head_cap_;
    std::size_t tail_cap_;
    std::string head_;
    std::string tail_; // a ring once full; tail_start_ is its oldest byte
    std::size_t tail_start_ = 0;
    std::size_t total_ = 0;
};

// Every process the command starts inherits this variable, with a value of
// its run's own, unless it clears its environment: so one that left the
// command's session and group (setsid, a daemon) is still found and ended.
constexpr const char* COMMAND_MARKER = "QUORVANE_COMMAND";

std::string new_marker() {
    std::random_device random;
    static constexpr char digits[] = "0123456789abcdef";
    std::string marker(24, '0');
    for (std::size_t i = 0; i < marker.size(); i += 8) {
        std::uint32_t bits = random();
        for (std::size_t j = i; j < i + 8; ++j) {
            marker[j] = digits[bits & 0xf];
            bits >>= 4;
        }
    }
    return marker;
}

// Whether process `pid` (a name below /proc) still runs with this marker.
bool carries_marker(int proc_fd, const char* pid, const std::string& entry) {
    const std::string path = std::string(pid) + "/environ";
    const int fd = ::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false; // gone, or not ours
    }
    std::string environment;
    std::array<char, 16 * 1024> buffer{};
    for (ssize_t got = 0; environment.size() < (1u << 20);) {
        got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        environment.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = environment.find('\0', at);
        const std::size_t length = (end == std::string::npos ? environment.size() : end) - at;
        if (std::string_view(environment).substr(at, length) == entry) {
            return true;
        }
        at += length + 1;
    }
    return false;
}

// Kills what is left of a command that ended: any process still carrying
// its marker. Looks again until none is left (one may fork as it dies), for
// a second at most.
void end_marked_processes(const std::string& marker) {
    const std::string entry = std::string(COMMAND_MARKER) + "=" + marker;
    const auto until = Clock::now() + std::chrono::seconds(1);
    do {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) {
            return;
        }
        bool found = false;
        while (const dirent* process = ::readdir(proc)) {
            if (process->d_name[0] < '1' || process->d_name[0] > '9') {
                continue;
            }
            if (carries_marker(::dirfd(proc), process->d_name, entry)) {
                ::kill(static_cast<pid_t>(std::atol(process->d_name)), SIGKILL);
                found = true;
            }
        }
        ::closedir(proc);
        if (!found) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < until);
}

// The spawned shell and its pipe. Whatever way run_command leaves, the group
// is ended, the shell reaped and the pipe closed.
class Child {
public:
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) { running_group.store(pid_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) { // only when an exception is leaving: no grace
            ::kill(-pid_, SIGKILL);
            (void)reap();
        }
        close_pipe();
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool at_eof() const { return fd_ < 0; }

    // Whether the shell has exited. It stays a zombie until reap(), so its
    // pid, which is the group's id, cannot be reused while we signal it.
    [[nodiscard]] bool shell_exited() {
        if (exited_) {
            return true;
        }
        siginfo_t info{};
        int result = 0;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (result < 0 && errno == EINTR);
        exited_ = result < 0 || info.si_pid == pid_; // ECHILD: nothing left to wait for
        return exited_;
    }

    // Reads what arrives within `wait`; returns at once when output came.
    void pump(OutputKeeper& output, milliseconds wait) {
        if (fd_ < 0) {
            std::this_thread::sleep_for(wait);
            return;
        }
        pollfd poll_fd{fd_, POLLIN, 0};
        const int ready = ::poll(&poll_fd, 1, static_cast<int>(wait.count()));
        if (ready <= 0) {
            return; // time passed, or EINTR: the caller looks again
        }
        read_once(output);
    }

    // Takes what is in the pipe now, without waiting for its writers: one
    // that left the group could keep it open for ever.
    void drain(OutputKeeper& output) {
        for (int round = 0; round < 64 && fd_ >= 0; ++round) {
            pollfd poll_fd{fd_, POLLIN, 0};
            if (::poll(&poll_fd, 1, 0) <= 0) {
                return;
            }
            read_once(output);
        }
    }

    // SIGTERM, up to `grace` for the group to go, then SIGKILL; output is read
    // meanwhile so that nobody blocks on a full pipe.
    void end_group(OutputKeeper& output, milliseconds grace) {
        if (!group_alive(pid_)) {
            return;
        }
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT); // a stopped process gets SIGTERM only once it runs again
        if (wait_gone(output, grace)) {
            return;
        }
        ::kill(-pid_, SIGKILL);
        (void)wait_gone(output, KILL_WAIT, true);
    }

    // The shell's wait status; nothing when it cannot be had (SIGCHLD
    // ignored by whoever started this program): never a success by default.
    std::optional<int> reap() {
        // Forgotten before the shell is reaped, so that a last-resort kill
        // never reaches a group whose number was given out again.
        pid_t expected = pid_;
        running_group.compare_exchange_strong(expected, 0);
        int status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        reaped_ = true;
        return result == pid_ ? std::optional<int>(status) : std::nullopt;
    }

private:
    void read_once(OutputKeeper& output) {
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            output.add(buffer_.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
            close_pipe(); // every writer is gone
        }
    }

    bool wait_gone(OutputKeeper& output, milliseconds limit, bool repeat_kill = false) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            pump(output, END_TICK);
            if (!group_alive(pid_)) {
                return true;
            }
            if (repeat_kill) { // children forked as the first SIGKILL went out
                ::kill(-pid_, SIGKILL);
            }
        }
        return !group_alive(pid_);
    }

    void close_pipe() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_;
    int fd_;
    bool exited_ = false;
    bool reaped_ = false;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// posix_spawn's attribute and file action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};

    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

[[noreturn]] void throw_start_error(const ShellCommand& shell_job, const std::string& reason) {
    throw FileError("Could not run the command `" + shell_job.command + "`" +
                    (shell_job.working_dir.empty() ? "" : " in " + shell_job.working_dir) + ": " + reason + ".");
}

// Starts the shell in a group of its own; returns its pid and the pipe's read end.
std::pair<pid_t, int> spawn_shell(const ShellCommand& shell_job, const std::string& marker) {
    if (!shell_job.working_dir.empty()) {
        struct stat info {};
        if (::stat(shell_job.working_dir.c_str(), &info) != 0) {
            throw_start_error(shell_job, "the working folder cannot be used (" + system_message(errno) + ")");
        }
        if (!S_ISDIR(info.st_mode)) {
            throw_start_error(shell_job, "the working folder is not a folder");
        }
    }

    // Built before the pipe exists, so that nothing can throw while it is open.
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string command = shell_job.command;
    std::array<char*, 4> argv{shell.data(), dash_c.data(), command.data(), nullptr};
    std::vector<char*> envp = child_environment(shell_job.drop_environment);
    std::string marked = std::string(COMMAND_MARKER) + "=" + marker;
    envp.insert(envp.end() - 1, marked.data());

    // Both ends close on exec: the child gets the write end only through dup2,
    // and no other program started meanwhile keeps the pipe open.
    std::array<int, 2> pipe_fds{-1, -1};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        throw_start_error(shell_job, "no pipe for its output (" + system_message(errno) + ")");
    }
    const int read_end = pipe_fds[0];
    const int write_end = pipe_fds[1];

    SpawnSetup setup;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    sigset_t no_mask;
    sigemptyset(&no_mask);
    // A session of its own: its own process group, and no terminal, so a
    // command that reads /dev/tty (a password prompt) fails at once instead
    // of stopping in the background until the time-out.
    posix_spawnattr_setflags(&setup.attributes,
                             static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &no_mask);

    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDERR_FILENO);
    // Nothing else of this program's goes with it: not the client's kept-alive
    // connections, not a descriptor a library opened without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (!shell_job.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, shell_job.working_dir.c_str());
    }

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, shell.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    ::close(write_end);
    if (error != 0) {
        ::close(read_end);
        throw_start_error(shell_job, system_message(error));
    }
    return {pid, read_end};
}

} // namespace

std::string keep_ends(std::string_view text, std::size_t limit, std::size_t total) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    OutputKeeper keeper(limit);
    keeper.add(text.data(), text.size());
    keeper.stand_for(total);
    return keeper.take();
}

pid_t running_command_group() noexcept {
    return running_group.load();
}

// Holds off the stop signals on this thread while the shell starts, so that a
// handler that ends the running group never runs between the start and its record.
namespace {

class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&held, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t before_{};
};

std::unique_ptr<Child> start_child(const ShellCommand& shell_job, const std::string& marker) {
    const StopSignalsHeld held;
    const auto [pid, read_end] = spawn_shell(shell_job, marker);
    return std::make_unique<Child>(pid, read_end);
}

} // namespace

CommandResult run_command(const ShellCommand& shell_job) {
    const auto start = Clock::now();
    const auto deadline = start + shell_job.timeout;
    const std::string marker = new_marker();
    // However run_command is left, what the command started goes with it.
    struct SweepMarked {
        const std::string& marker;
        ~SweepMarked() { end_marked_processes(marker); }
    } sweep{marker};
    const std::unique_ptr<Child> started = start_child(shell_job, marker);
    Child& child = *started;
    OutputKeeper output(shell_job.output_limit);
    CommandResult result;

    std::optional<Clock::time_point> linger_until;
    milliseconds idle_wait{1};
    while (true) {
        const bool exited = child.shell_exited();
        if (exited && child.at_eof()) {
            break;
        }
        if (shell_job.cancel_check && shell_job.cancel_check()) {
            result.cancelled = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        if (exited && !linger_until) {
            linger_until = now + LINGER;
        }
        if (linger_until && now >= *linger_until) {
            break;
        }
        auto wait = std::min<milliseconds>(TICK, std::chrono::ceil<milliseconds>(deadline - now));
        if (child.at_eof()) {
            // The pipe closed, the shell is about to exit: look again soon,
            // then less often.
            wait = std::min(wait, idle_wait);
            idle_wait = std::min(idle_wait * 2, TICK);
        }
        child.pump(output, wait);
    }

    // A command that ended normally may still have left something running
    // that closed its output; that goes too.
    child.end_group(output, shell_job.kill_grace);
    child.drain(output);
    const std::optional<int> status = child.reap();
    end_marked_processes(marker); // before the result is read: nothing it started outlives it
    if (!result.timed_out && !result.cancelled && status) {
        result.exit_status = WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
    }
    result.output_bytes = output.total();
    result.output = output.take();
    result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return result;
}

} // namespace quorvane

namespace quorvane {

void shield_process_for_commands(std::span<const char* const> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            continue;
        }
        const std::string kept = value;
        const std::string prefix = std::string(name) + "=";
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) {
                char* in_place = *entry + prefix.size();
                std::memset(in_place, 'x', std::strlen(in_place));
            }
        }
        // setenv copies the value to the heap: later runs read it, /proc/PID/environ does not.
        ::setenv(name, kept.c_str(), 1);
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    ::signal(SIGCHLD, SIG_DFL);
}

} // namespace quorvane
