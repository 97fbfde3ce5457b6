/*
 * Starts a program with `posix_spawn`, its output going to two files in a private temp folder, and
 * returns its exit status and the text of both. The constructor starts the child, and `wait()`
 * blocks until it ends and then reads the files. Files rather than pipes mean that nobody has to
 * drain the output while the child runs.
 */
#pragma once

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvane::testing {

struct ProcessResult {
    // The exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
    int status = -1;
    std::string out;
    std::string err;
};

// A program started in the background; wait() collects its result.
class RunningProcess {
public:
    RunningProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
    // A copy would wait for the same child a second time.
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    ~RunningProcess() {
        // Reaps a child nobody waited for, blocking until it ends, before `capture_` removes the
        // folder it writes to.
        if (pid_ > 0) {
            (void)wait();
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    ProcessResult wait() {
        int wait_status = 0;
        waitpid(pid_, &wait_status, 0);
        // Marks the child as collected, so the destructor doesn't wait again. Call `wait()` once
        // only: to `waitpid`, -1 means any child.
        pid_ = -1;
        ProcessResult result;
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        result.out = read_file(capture_ / "out");
        result.err = read_file(capture_ / "err");
        return result;
    }

private:
    TempDir capture_;
    pid_t pid_ = -1;
};

inline RunningProcess::RunningProcess(const std::vector<std::string>& args,
                                      const std::map<std::string, std::optional<std::string>>& env) {
    TempDir& capture = capture_;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Drops each variable that `env` names, whether it is to be replaced or removed; the next
        // loop adds back only those with a value.
        if (!env.count(name)) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            env_strings.push_back(name + "=" + *value);
        }
    }
    // Pointers are taken only once `env_strings` is complete, as a later `push_back` could move
    // the strings.
    std::vector<char*> envp;
    for (auto& entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // `argv` needs writable `char*`, which the const `args` can't give. `args` must hold at least
    // the program.
    std::vector<std::string> arg_copies = args;
    std::vector<char*> argv;
    for (auto& arg : arg_copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawn` returns the error number itself. On a throw the destructor doesn't run, but
    // `capture_` is still removed.
    if (spawned != 0) {
        throw std::runtime_error("could not start " + args[0]);
    }
    pid_ = pid;
}

// Runs a program to its end with the current environment changed by `env`
// (a value of nullopt removes the variable); captures both output streams.
inline ProcessResult run_process(const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    // The temporary lives until the result is built, so its folder still exists while the output
    // is read.
    return RunningProcess(args, env).wait();
}

} // namespace quorvane::testing
