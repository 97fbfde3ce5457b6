#include "core/verify/command_runner.hpp"

#include "core/base/errors.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Whether a process of the group runs, by /proc: zombies nobody reaps do not count.
bool group_alive(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close_paren + 1));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

std::size_t open_fd_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The first line of a command that starts with `echo $$`: its process group.
pid_t group_in(const std::string& output) {
    return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n'))));
}

// Every test also checks that no pipe end is left open.
class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = open_fd_count(); }
    void TearDown() override {
        EXPECT_EQ(open_fd_count(), fds_before_);
        EXPECT_EQ(running_command_group(), 0);
    }

    [[nodiscard]] ShellCommand shell_job(const std::string& command) const {
        ShellCommand shell_job;
        shell_job.command = command;
        shell_job.working_dir = dir_.path().string();
        shell_job.timeout = 60s;
        return shell_job;
    }

    TempDir dir_;

private:
    std::size_t fds_before_ = 0;
};

TEST_F(CommandRunnerTest, RunsInItsFolderWithBothStreamsInOrderAndItsStatus) {
    const CommandResult mixed = run_command(shell_job("echo one; echo two >&2; echo three; exit 3"));
    EXPECT_EQ(mixed.output, "one\ntwo\nthree\n");
    EXPECT_EQ(mixed.output_bytes, mixed.output.size());
    EXPECT_EQ(mixed.exit_status, 3);
    EXPECT_FALSE(mixed.passed());
    EXPECT_FALSE(mixed.timed_out);
    EXPECT_FALSE(mixed.cancelled);

    const CommandResult killed = run_command(shell_job("kill -TERM $$; sleep 5"));
    EXPECT_EQ(killed.exit_status, 128 + 15);

    // `cat` sees the end of /dev/null at once.
    const CommandResult no_input = run_command(shell_job("cat; echo done"));
    EXPECT_TRUE(no_input.passed());
    EXPECT_EQ(no_input.output, "done\n");

    const CommandResult folder = run_command(shell_job("pwd -P"));
    EXPECT_TRUE(folder.passed());
    EXPECT_EQ(folder.output, fs::canonical(dir_.path()).string() + "\n");
    EXPECT_GE(folder.elapsed.count(), 0);
}

// A descriptor this program holds open without close-on-exec (a socket of the
// client, a library's file) never reaches the command.
TEST_F(CommandRunnerTest, TheCommandGetsOnlyItsThreeStandardStreams) {
    const int inheritable = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC, on purpose
    ASSERT_GE(inheritable, 0);
    const CommandResult listing = run_command(shell_job("ls /proc/$$/fd"));
    ::close(inheritable);
    EXPECT_TRUE(listing.passed()) << listing.output;
    EXPECT_EQ(listing.output, "0\n1\n2\n");
}

TEST_F(CommandRunnerTest, LeavesTheApiKeyOutOfTheEnvironment) {
    const char* saved = std::getenv("ANTHROPIC_API_KEY");
    const std::optional<std::string> saved_key = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
    ::setenv("ANTHROPIC_API_KEY_HINT", "kept", 1);
    ::setenv("QUORVANE_RUNNER_PROBE", "probe-value", 1);

    const CommandResult result = run_command(shell_job("env"));
    ShellCommand dropping_more = shell_job("env");
    dropping_more.drop_environment.push_back("QUORVANE_RUNNER_PROBE");
    const CommandResult fewer = run_command(dropping_more);

    if (saved_key) {
        ::setenv("ANTHROPIC_API_KEY", saved_key->c_str(), 1);
    } else {
        ::unsetenv("ANTHROPIC_API_KEY");
    }
    ::unsetenv("ANTHROPIC_API_KEY_HINT");
    ::unsetenv("QUORVANE_RUNNER_PROBE");

    ASSERT_TRUE(result.passed());
    EXPECT_EQ(result.output.find("sk-ant-secret"), std::string::npos);
    EXPECT_EQ(result.output.find("\nANTHROPIC_API_KEY="), std::string::npos);
    EXPECT_NE(result.output.find("ANTHROPIC_API_KEY_HINT=kept\n"), std::string::npos); // names match whole
    EXPECT_NE(result.output.find("QUORVANE_RUNNER_PROBE=probe-value\n"), std::string::npos);
    EXPECT_NE(result.output.find("PATH="), std::string::npos);

    ASSERT_TRUE(fewer.passed());
    EXPECT_EQ(fewer.output.find("QUORVANE_RUNNER_PROBE"), std::string::npos);
    EXPECT_EQ(fewer.output.find("sk-ant-secret"), std::string::npos);
}

TEST_F(CommandRunnerTest, TimeOutEndsEveryProcessOfTheGroup) {
    // The last sleep ignores SIGTERM along with the shell: only SIGKILL ends them.
    ShellCommand hanging = shell_job("echo $$; sleep 300 & sleep 300 & trap '' TERM; echo waiting; sleep 300");
    hanging.timeout = 1s;
    hanging.kill_grace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = run_command(hanging);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(result.exit_status.has_value());
    EXPECT_FALSE(result.passed());
    EXPECT_LT(took, 20s);
    ASSERT_NE(result.output.find("waiting\n"), std::string::npos) << result.output;
    EXPECT_FALSE(group_alive(group_in(result.output)));
}

TEST_F(CommandRunnerTest, BackgroundChildrenDoNotOutliveTheShell) {
    // One holds the pipe open, the other closed its output: neither may stay.
    const auto start = std::chrono::steady_clock::now();
    const CommandResult holding = run_command(shell_job("echo $$; sleep 300 & echo started; exit 0"));
    const CommandResult detached = run_command(shell_job("echo $$; sleep 300 >/dev/null 2>&1 & exit 4"));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(holding.exit_status, 0);
    EXPECT_FALSE(holding.timed_out);
    EXPECT_NE(holding.output.find("started\n"), std::string::npos);
    EXPECT_FALSE(group_alive(group_in(holding.output)));

    EXPECT_EQ(detached.exit_status, 4);
    EXPECT_FALSE(detached.timed_out);
    EXPECT_FALSE(group_alive(group_in(detached.output)));

    EXPECT_LT(took, 30s); // far from the 60 s time-out
}

// A process that left the command's session and group (setsid, a daemon)
// is ended all the same once the command is done.
TEST_F(CommandRunnerTest, NothingTheCommandStartedOutlivesIt) {
    const CommandResult result =
        run_command(shell_job("setsid sleep 300 >/dev/null 2>&1 < /dev/null & echo $! > first; "
                              "setsid sh -c 'sleep 300 & echo $! > second; wait' >/dev/null 2>&1 < /dev/null & "
                              // The command ends only once both have told their pids, so what is
                              // checked below is what the runner did after it, not a race with it.
                              "while [ ! -s first ] || [ ! -s second ]; do sleep 0.01; done; exit 0"));
    EXPECT_TRUE(result.passed()) << result.output;
    for (const char* name : {"first", "second"}) {
        for (int wait = 0; wait < 200 && !fs::exists(dir_.path() / name); ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        const std::string pid = testing::read_file(dir_.path() / name);
        ASSERT_FALSE(pid.empty()) << name;
        const std::string stat = testing::read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        const bool running = !stat.empty() && stat.find(") Z") == std::string::npos;
        EXPECT_FALSE(running) << name << " is still running: " << stat;
    }
}

TEST_F(CommandRunnerTest, CancelEndsTheCommand) {
    ShellCommand waiting = shell_job("sleep 300");
    pid_t seen_group = 0;
    std::optional<std::chrono::steady_clock::time_point> first_check;
    waiting.cancel_check = [&] {
        seen_group = running_command_group();
        const auto now = std::chrono::steady_clock::now();
        if (!first_check) {
            first_check = now;
        }
        return now - *first_check > 300ms;
    };
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = run_command(waiting);

    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.exit_status.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_GT(seen_group, 0);
    EXPECT_FALSE(group_alive(seen_group));
}

TEST_F(CommandRunnerTest, LongOutputKeepsItsFirstAndLastLines) {
    ShellCommand numbered = shell_job("i=1; while [ $i -le 3000 ]; do echo \"line $i\"; i=$((i + 1)); done");
    numbered.output_limit = 1000;
    const CommandResult result = run_command(numbered);
    ASSERT_TRUE(result.passed());

    std::size_t written = 0;
    for (int i = 1; i <= 3000; ++i) {
        written += ("line " + std::to_string(i) + "\n").size();
    }
    EXPECT_EQ(result.output_bytes, written);

    const auto marker_start = result.output.find("... ");
    ASSERT_NE(marker_start, std::string::npos) << result.output;
    const auto marker_end = result.output.find('\n', marker_start) + 1;
    const std::string head = result.output.substr(0, marker_start);
    const std::string marker = result.output.substr(marker_start, marker_end - marker_start);
    const std::string tail = result.output.substr(marker_end);

    EXPECT_LE(head.size() + tail.size(), 1000U);
    EXPECT_GE(head.size() + tail.size(), 500U);
    EXPECT_TRUE(head.starts_with("line 1\nline 2\nline 3\n")) << head;
    EXPECT_TRUE(tail.ends_with("line 2999\nline 3000\n")) << tail;
    // Cut between whole lines.
    EXPECT_TRUE(head.ends_with('\n'));
    EXPECT_TRUE(tail.starts_with("line "));
    EXPECT_EQ(marker, "... " + std::to_string(written - head.size() - tail.size()) + " bytes of output cut here ...\n");

    // One long line of two-byte characters is not cut inside one.
    ShellCommand accents = shell_job("i=0; while [ $i -lt 2000 ]; do printf '\\303\\251'; i=$((i + 1)); done");
    accents.output_limit = 1001;
    const CommandResult wide = run_command(accents);
    ASSERT_TRUE(wide.passed());
    EXPECT_EQ(wide.output_bytes, 4000U);
    const auto cut_start = wide.output.find("\n... ");
    ASSERT_NE(cut_start, std::string::npos);
    const auto cut_end = wide.output.find('\n', cut_start + 1) + 1;
    const std::string kept = wide.output.substr(0, cut_start) + wide.output.substr(cut_end);
    ASSERT_EQ(kept.size() % 2, 0U);
    for (std::size_t i = 0; i < kept.size(); i += 2) {
        ASSERT_EQ(kept.substr(i, 2), "\xc3\xa9") << "at " << i;
    }
    EXPECT_NE(wide.output.find("... " + std::to_string(4000 - kept.size()) + " bytes of output cut here ..."),
              std::string::npos);
}

TEST_F(CommandRunnerTest, MissingWorkingFolderIsFileError) {
    ShellCommand nowhere = shell_job("true");
    nowhere.working_dir = (dir_.path() / "absent").string();
    EXPECT_THROW((void)run_command(nowhere), FileError);

    testing::write_file(dir_.path() / "plain", "not a folder");
    nowhere.working_dir = (dir_.path() / "plain").string();
    EXPECT_THROW((void)run_command(nowhere), FileError);
}

// A program started with SIGCHLD ignored (the setting survives exec) has its
// children reaped by the kernel: an unknown status is never taken for a pass.
TEST(CommandRunnerProcess, AnUnknownStatusIsNoPass) {
    TempDir dir;
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &saved);
    ShellCommand shell_job;
    shell_job.command = "exit 3";
    shell_job.working_dir = dir.path().string();
    const CommandResult result = run_command(shell_job);
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_FALSE(result.passed());
}

// A command that wants the terminal (a password prompt) fails at once: it has none.
TEST(CommandRunnerProcess, ACommandHasNoTerminal) {
    TempDir dir;
    ShellCommand shell_job;
    shell_job.command = "read answer < /dev/tty";
    shell_job.working_dir = dir.path().string();
    shell_job.timeout = std::chrono::seconds(20);
    const CommandResult result = run_command(shell_job);
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.exit_status, 0);
}

} // namespace
} // namespace quorvane
