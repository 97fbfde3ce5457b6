// The verify command and the process that runs it, with the real executable.
// An empty input folder is enough: the command runs even when nothing was converted.
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_process;
using testing::TempDir;

struct VerifyEndToEnd : ::testing::Test {
    TempDir tmp;
    fs::path in = tmp / "in";
    fs::path out = tmp / "out";

    VerifyEndToEnd() { fs::create_directories(in); }

    std::vector<std::string> args(const std::string& command) const {
        return {QUORVANE_BINARY, "-i", in.string(), "-o",       out.string(), "-s",
                "Python",        "-t", "Go",        "--verify", command};
    }
};

// Not even through its parent: /proc/$PPID/environ (the start-up environment)
// and /proc/$PPID/cmdline (-k KEY) are closed to it or hold no key.
TEST_F(VerifyEndToEnd, TheCommandCannotReadTheKeyFromItsParent) {
    const std::string probe = "if tr '\\0' '\\n' < /proc/$PPID/environ | grep -q 'sk-env-secre[t]'; then "
                              "echo key in the parent environment; exit 9; fi; "
                              "if tr '\\0' '\\n' < /proc/$PPID/cmdline | grep -q 'sk-arg-secre[t]'; then "
                              "echo key on the parent command line; exit 9; fi";
    const auto from_env = run_process(
        args(probe), {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_API_KEY", "sk-env-secret"}});
    EXPECT_EQ(from_env.status, 0) << read_file(out / ".migration_verify.log");

    fs::remove_all(out);
    std::vector<std::string> with_k = args(probe);
    with_k.insert(with_k.end(), {"-k", "sk-arg-secret"});
    const auto from_arg =
        run_process(with_k, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_API_KEY", std::nullopt}});
    EXPECT_EQ(from_arg.status, 0) << read_file(out / ".migration_verify.log");
}

// A hang-up (the terminal closed, ssh dropped) ends the command with the run:
// in a session of its own, it would not get the hang-up itself.
TEST_F(VerifyEndToEnd, AHangupEndsTheCommandToo) {
    const fs::path group_file = tmp / "group";
    testing::RunningProcess quorvane(args("echo $$ > '" + group_file.string() + "'; sleep 300"),
                                     {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_API_KEY", "sk-x"}});
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(group_file) || fs::file_size(group_file) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the command never started";
        std::this_thread::sleep_for(50ms);
    }
    const pid_t group = static_cast<pid_t>(std::stol(read_file(group_file)));
    ::kill(quorvane.pid(), SIGHUP);
    (void)quorvane.wait();
    bool alive = true;
    for (int i = 0; i < 150 && alive; ++i) { // up to 7.5 s: the 5 s grace and some
        alive = ::kill(-group, 0) == 0;
        if (alive) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (alive) {
        ::kill(-group, SIGKILL); // not left behind by the test either
    }
    EXPECT_FALSE(alive) << "the verify command outlived Quorvane";
}

} // namespace
} // namespace quorvane
