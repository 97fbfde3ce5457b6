// Runs the real executable against a local stand-in for the Messages API.
#include "core/tree/resume_state.hpp"
#include "support/fake_api_server.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApiServer;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Parentheses matter here: braces would make a string of two characters, with the codes 60 and
// '='.
const std::string RULE(60, '=');

// GoogleTest builds a new fixture for each test, so each one has its own folder and its own server
// with no requests counted yet. tmp must stay declared before in and out, which are built from it.
// Nothing here creates out, and several tests rely on that to show that a refused run left no
// trace.
struct CliEndToEnd : ::testing::Test {
    TempDir tmp;
    FakeApiServer server;
    fs::path in = tmp / "in";
    fs::path out = tmp / "out";

    // Sends the program to the fake server through the environment and gives it a key. Tests that
    // need another key, another address or a process they can signal call run_process or
    // RunningProcess themselves.
    ProcessResult quorvane(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_BINARY);
        return run_process(args, {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "sk-env-key"}});
    }

    ProcessResult python_to_go(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-i", in.string(), "-o", out.string(), "-s", "Python", "-t", "Go"};
        args.insert(args.end(), extra.begin(), extra.end());
        return quorvane(args);
    }

    // The banner of a run with default options, compared character by character. It fits only runs
    // from Python to Go that change none of the settings shown in it.
    std::string header() const {
        return RULE + "\nQuorvane - CLI Mode\n" + RULE +
               "\nSource:     Python (.py, .pyw)\nTarget:     Go (.go)\nInput:      " + in.string() +
               "\nOutput:     " + out.string() +
               "\nModel:      claude-sonnet-4-6\nResume:     ON\nContext:    ON\nEcosystem:  ON\n";
    }

    // The lines in counts must bring their own two-space indent and line feeds, since nothing is
    // added after them.
    static std::string summary(const std::string& counts) {
        return "\n" + RULE + "\nMigration Complete\n" + RULE + "\n" + counts;
    }
};

TEST_F(CliEndToEnd, MigratesAProjectAndResumesIt) {
    write_file(in / "requirements.txt", "flask==2.0\n");
    write_file(in / "utils/config.py", "DEBUG = True\n");
    write_file(in / "app.py", "print(DEBUG)\n");
    // Replies are queued in the order the run asks for them: the project file, then
    // utils/config.py, then app.py, although app.py comes first by name. If that order changed,
    // the replies would land in the wrong files and the content checks below would fail.
    server.push(FakeApiServer::ok("module app\n"));
    server.push(FakeApiServer::ok("```go\npackage utils\n\nconst Debug = true\n```"));
    server.push(FakeApiServer::ok("package main\n"));

    const ProcessResult first = python_to_go();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, header() +
                             "[1/3] requirements.txt\n"
                             "  Ecosystem: requirements.txt \u2192 go.mod\n"
                             "[2/3] utils/config.py\n"
                             "[3/3] app.py\n" +
                             summary("  Success:  3 file(s)\n"));
    // Standard error holds only the run's tokens and cost: three replies of one input and one output token.
    EXPECT_EQ(first.err, "Tokens: input 3, output 3, cache read 0, cache write 0; cost $0.0001 at the prices of "
                         "2026-08-01\n");
    EXPECT_EQ(read_file(out / "go.mod"), "module app\n");
    // The reply came inside a fence and without a line feed at its end; the file has lost the one
    // and gained the other.
    EXPECT_EQ(read_file(out / "utils/config.go"), "package utils\n\nconst Debug = true\n");
    EXPECT_EQ(read_file(out / "app.go"), "package main\n");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-env-key");
    // The body is searched as raw JSON, where a line feed is written as a backslash and an n;
    // hence the doubled backslashes in these literals.
    EXPECT_NE(requests[0].body.find("Convert this Python project file (requirements.txt) to its Go equivalent "
                                    "(go.mod).\\n\\n--- SOURCE (requirements.txt) ---\\nflask==2.0\\n"),
              std::string::npos);
    EXPECT_NE(requests[1].body.find("--- SOURCE (Python) ---\\nDEBUG = True\\n"), std::string::npos);
    // The first source file has nothing converted before it to refer to, and go.mod is not offered
    // as context either. The request for app.py is the first to carry a context block, with
    // utils/config.go in it.
    EXPECT_EQ(requests[1].body.find("CONTEXT"), std::string::npos);
    EXPECT_NE(requests[2].body.find("--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\\n\\n"
                                    "// File: utils/config.go\\npackage utils\\n\\nconst Debug = true\\n\\n"
                                    "--- END CONTEXT ---"),
              std::string::npos);

    const ProcessResult second = python_to_go();
    EXPECT_EQ(second.status, 0);
    // The count is still that of the first run, so the second one sent nothing. Resumed files are
    // counted apart from successes, which is why Success is 0 here.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(second.out, header() +
                              "[1/3] requirements.txt\n"
                              "  [RESUME] requirements.txt (already converted)\n"
                              "[2/3] utils/config.py\n"
                              "  [RESUME] utils/config.py (already converted)\n"
                              "[3/3] app.py\n"
                              "  [RESUME] app.py (already converted)\n" +
                              summary("  Success:  0 file(s)\n  Resumed:  3 file(s) (already converted)\n"));
}

TEST_F(CliEndToEnd, ParallelRequestsPrintWhatOneAtATimePrints) {
    write_file(in / "requirements.txt", "flask\n");
    write_file(in / "config.py", "A = 1\n");
    // With requirements.txt and config.py this makes ten files, so the two runs together send the
    // 20 requests checked at the end. No reply is queued, so the order in which parallel requests
    // arrive cannot change the result.
    for (int i = 0; i < 8; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    ProcessResult results[2];
    const char* jobs[2] = {"1", "4"};
    for (int k = 0; k < 2; ++k) {
        // Each run gets an output folder of its own, named after its job count; with a shared
        // folder the second run would find everything converted and send nothing.
        results[k] =
            quorvane({"-i", in.string(), "-o", (tmp / jobs[k]).string(), "-s", "Python", "-t", "Go", "-j", jobs[k]});
        EXPECT_EQ(results[k].status, 0) << results[k].err;
    }
    std::string one = results[0].out;
    // The output path in the banner is the one expected difference, so it is swapped before the
    // two texts are compared. Only its first occurrence is replaced.
    one.replace(one.find((tmp / "1").string()), (tmp / "1").string().size(), (tmp / "4").string());
    EXPECT_EQ(one, results[1].out);
    EXPECT_EQ(server.requests().size(), 20u);
}

TEST_F(CliEndToEnd, ADryRunPlansWhatTheRealRunThenDoes) {
    write_file(in / "done.py", "d = 1\n");
    ASSERT_EQ(python_to_go().status, 0); // done.py is resumed from now on
    write_file(in / "requirements.txt", "flask\n");
    write_file(in / "setup.py", "setup()\n"); // both map to go.mod
    write_file(in / "config.py", "A = 1\n");
    // The byte E9 followed by a quote is not valid UTF-8, which gives the one undecodable sequence
    // that the plan has to report.
    write_file(in / "latin.py", "name = 'caf\xe9'\n");
    write_file(in / "big.py", std::string(140'000, 'x') + "\n"); // about 4 replies of converted code
    // Taken after done.py was converted, so that its request is not charged to the dry run.
    const auto requests_before = server.requests().size();
    const auto listing = [this] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            // The write time is part of each entry, so a file rewritten with the same content
            // would show up as well as a new or a missing one.
            names.insert(entry.path().string() + " " +
                         std::to_string(fs::last_write_time(entry).time_since_epoch().count()));
        }
        return names;
    };
    const auto before = listing();

    const ProcessResult dry =
        python_to_go({"--dry-run", "--max-continuations", "2", "--report", (tmp / "dry.json").string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(server.requests().size(), requests_before) << "a dry run sends nothing";
    EXPECT_EQ(listing(), before) << "a dry run writes nothing in the output folder";
    for (const char* words : {"Dry run: nothing is sent", "done.py (source) \u2192 ", "resumed (already converted)",
                              "big.py: likely cut off", "latin.py: 1 byte sequence(s) are not utf-8",
                              "several project files would write go.mod", "Estimated cost: $"}) {
        EXPECT_NE(dry.out.find(words), std::string::npos) << words << "\n" << dry.out;
    }

    const ProcessResult real = python_to_go({"--report", (tmp / "real.json").string()});
    EXPECT_NE(real.err.find("Tokens: input "), std::string::npos) << real.err;
    EXPECT_NE(real.err.find("; cost $"), std::string::npos) << real.err;
    // Both reports list the files under the same key and in the same order, so the plan and the
    // real run can be compared entry by entry.
    const auto planned = nlohmann::json::parse(read_file(tmp / "dry.json"))["files"];
    const auto done = nlohmann::json::parse(read_file(tmp / "real.json"))["files"];
    ASSERT_EQ(planned.size(), done.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (planned[i]["path"] == "big.py") {
            EXPECT_EQ(planned[i]["requests"], 3) << "about four replies, capped at 1 + --max-continuations 2";
        }
        EXPECT_EQ(planned[i]["path"], done[i]["path"]) << i;
        EXPECT_EQ(planned[i]["role"], done[i]["role"]) << i;
        // A plan cannot know how a request will end, so "send" in the plan stands against "ok" in
        // the run. Files that were not converted, such as the resumed done.py, must have the same
        // status in both.
        if (done[i]["status"] == "ok") {
            EXPECT_EQ(planned[i]["status"], "send") << i;
            EXPECT_EQ(planned[i]["output"], done[i]["output"]) << i;
        } else {
            EXPECT_EQ(planned[i]["status"], done[i]["status"]) << i;
        }
    }

    // By now files are converted in the output folder; --no-resume has them sent again, so that
    // there is usage to price under a model name that has no known price.
    const ProcessResult unknown = python_to_go({"-m", "my-gateway-model", "--no-resume"});
    EXPECT_NE(unknown.err.find("unknown price for my-gateway-model"), std::string::npos) << unknown.err;
}

TEST_F(CliEndToEnd, AnInterruptFinishesTheFilesInProgressAndTellsHowToResume) {
    for (int i = 0; i < 6; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    // The 300 ms delay leaves time for the signal to arrive while replies are still outstanding.
    server.set_fallback({200, FakeApiServer::message_body("package main\n"), {}, std::chrono::milliseconds(300)});
    struct Case {
        int signal_number;
        // By shell convention a run ended by a signal exits with 128 plus its number: 130 for
        // SIGINT (2) and 143 for SIGTERM (15).
        int status;
        const char* jobs;
        std::size_t in_flight; // requests on their way when the signal comes
        bool twice = false;    // the signal arrives twice at once (timeout, and the terminal's process group)
    };
    for (const Case& c : {Case{SIGINT, 130, "1", 1}, Case{SIGTERM, 143, "1", 1}, Case{SIGINT, 130, "3", 3},
                          Case{SIGINT, 130, "1", 1, true}}) {
        // Each case starts from an empty output; files left by the case before would be resumed
        // and never put in flight.
        fs::remove_all(out);
        // The server keeps counting over all the cases, so only differences from this point mean
        // anything.
        const auto sent_before = server.requests().size();
        // Started without waiting for its end, since the signal has to be sent while the program
        // runs.
        testing::RunningProcess run(
            {QUORVANE_BINARY, "-i", in.string(), "-o", out.string(), "-s", "Python", "-t", "Go", "-j", c.jobs},
            {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "sk-env-key"}});
        // One at a time: the second request; in parallel: the first batch.
        const std::size_t awaited = c.in_flight == 1 ? 2 : c.in_flight;
        // Gives up after 5000 waits of at least 1 ms. The signal is then sent anyway, and the
        // checks below fail instead of the test hanging.
        for (int wait = 0; server.requests().size() < sent_before + awaited && wait < 5000; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(run.pid(), c.signal_number);
        // Two signals in immediate succession must count as one request to stop. Were the second
        // taken as the order to stop now, the replies in progress would be lost and the checks
        // below would fail.
        if (c.twice) {
            ::kill(run.pid(), c.signal_number);
        }
        const ProcessResult result = run.wait();
        EXPECT_EQ(result.status, c.status) << result.err;
        // Only a Ctrl-C is a key to press again.
        const std::string again =
            c.signal_number == SIGINT ? "press Ctrl-C again to stop now" : "the same signal again stops now";
        EXPECT_TRUE(result.err.starts_with("Stopping after the " + std::to_string(c.in_flight) +
                                           " file(s) in progress; " + again + " (their replies are lost).\n"))
            << result.err;
        EXPECT_NE(result.out.find(RULE + "\nMigration Stopped\n" + RULE), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  Not started: "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("  Skipped:  "), std::string::npos) << "nothing was skipped";
        EXPECT_NE(result.err.find("Run the same command again"), std::string::npos) << result.err;
        const auto finished = load_state(out).files().size();
        // Two is the least in all cases: with one job the first file was done and the second in
        // progress, with three jobs three were in progress. Fewer than six shows that the signal
        // did cut the run short.
        EXPECT_GE(finished, 2u);
        EXPECT_LT(finished, 6u);

        const auto sent_at_rerun = server.requests().size();
        const ProcessResult rerun = python_to_go();
        EXPECT_EQ(rerun.status, 0);
        // If two of the six files were finished, the rerun sends four requests; a file that was
        // lost or converted twice would change that number.
        EXPECT_EQ(server.requests().size() - sent_at_rerun, 6 - finished) << "the rerun sends only the rest";
    }
}

TEST_F(CliEndToEnd, AKeyOrModelEveryFileWouldFailOnStopsTheRun) {
    for (int i = 0; i < 4; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    struct Case {
        FakeApiServer::Response response;
        const char* advice;
    };
    // Three refusals that would meet each further file in the same way. The advice differs by
    // cause, so each case looks for its own words on standard error.
    const std::vector<Case> cases = {
        {FakeApiServer::error(401, "authentication_error", "invalid x-api-key"), "Check the key"},
        {FakeApiServer::error(403, "permission_error", "not allowed"), "permissions"},
        {FakeApiServer::error(404, "not_found_error", "model: claude-gone"), "Choose a model it serves with -m"},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        // Set as the fallback, not queued, so that a run which wrongly went on would get the same
        // refusal for each file and show up in the request count.
        server.set_fallback(c.response);
        const auto sent_before = server.requests().size();
        const ProcessResult result = python_to_go();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(server.requests().size() - sent_before, 1u) << "one request, then no further file";
        // One error and three files not started account for all four; files that were never tried
        // count neither as errors nor as skipped.
        EXPECT_NE(result.out.find("Migration Stopped\n" + RULE +
                                  "\n  Success:  0 file(s)\n  Errors:   1 file(s)\n"
                                  "  Not started: 3 file(s)\n"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.err.find(c.advice), std::string::npos) << result.err;
    }
    // A 404 about something else is no reason to stop.
    fs::remove_all(out);
    // The same status and error type as the model case above; only the message differs, and it
    // names no model. The run therefore goes through all four files.
    server.set_fallback(FakeApiServer::error(404, "not_found_error", "Not found"));
    const auto sent_before = server.requests().size();
    python_to_go();
    EXPECT_EQ(server.requests().size() - sent_before, 4u);
}

// A run that stops because the batch service refused it converted nothing: status 1.
TEST_F(CliEndToEnd, ARunStoppedByTheBatchServiceExitsWithOne) {
    write_file(in / "a.py", "x = 1\n");
    write_file(in / "b.py", "y = 2\n");
    // The only queued reply, so it answers the first request of the run.
    server.push(FakeApiServer::error(400, "invalid_request_error", "batches are not enabled for this key"));
    const ProcessResult result = python_to_go({"--batch", "--batch-poll", "1", "--no-context"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("[ERROR] "), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(out / "a.go"));
}

// --copy from the command line: planned as a copy, then copied byte for byte.
TEST_F(CliEndToEnd, CopyTakesFilesAcrossAsTheyAre) {
    write_file(in / "a.py", "x = 1\n");
    // Trailing spaces and CR LF are what the clean-up of converted code would change, so finding
    // them intact shows that the file did not pass through it.
    write_file(in / "data/table.csv", "1,2  \r\n3,4\r\n");
    const ProcessResult plan = python_to_go({"--copy", "data/", "--dry-run"});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("data/table.csv (copy) \u2192 " + (out / "data/table.csv").string() +
                            ": copy as it is, nothing sent"),
              std::string::npos)
        << plan.out;
    const ProcessResult run = python_to_go({"--copy", "data/"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(out / "data/table.csv"), "1,2  \r\n3,4\r\n");
}

TEST_F(CliEndToEnd, ExcludesAndWarningsNameFilesByTheirPaths) {
    // Two files share the name __init__.py, so a message with the bare file name would not tell
    // which one is meant.
    write_file(in / "a/__init__.py", "bad = 1\n");
    write_file(in / "b/__init__.py", "x = 'caf\xe9'\n");
    write_file(in / "node_modules/dep/index.py", "skip = 1\n");
    write_file(in / "gen_pb2.py", "skip = 1\n");
    server.push(FakeApiServer::error(400, "invalid_request_error", "bad"));
    // Uses both ways to write the option, as two arguments and joined by an equals sign, and both
    // kinds of pattern, a folder and a wildcard. Of the four Python files two remain, hence the
    // two requests below.
    const ProcessResult result = python_to_go({"--exclude", "node_modules/", "--exclude=*_pb2.py", "--no-context"});
    EXPECT_EQ(server.requests().size(), 2u);
    // The first file sent fails; its line names it by its path, not "__init__.py" alone.
    EXPECT_TRUE(result.err.find("[ERROR] a/__init__.py: HTTP 400") != std::string::npos ||
                result.err.find("[ERROR] b/__init__.py: HTTP 400") != std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[WARN] b/__init__.py: 1 byte sequence(s) are not utf-8"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("pass it with -e"), std::string::npos);

    const ProcessResult nothing = quorvane({"-i", in.string(), "-o", (tmp / "o2").string(), "-s", "Rust", "-t", "Go"});
    EXPECT_NE(nothing.err.find("[WARN] No file in " + in.string() + " has a Rust extension (.rs)"), std::string::npos)
        << nothing.err;
    // Excluding *.py leaves nothing to convert, so the warning can be tested without writing
    // results among the sources.
    const ProcessResult same =
        quorvane({"-i", in.string(), "-o", in.string(), "-s", "Python", "-t", "Go", "--exclude", "*.py"});
    EXPECT_NE(same.err.find("[WARN] The output folder is the input folder"), std::string::npos) << same.err;
}

// Runs the program with standard error on a pseudo-terminal, as in a terminal
// window; returns what the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& base_url) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other side can be opened only after both grantpt and unlockpt. On failure a short text
    // is returned, which a caller's failed check will print.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return "no pseudo-terminal";
    }
    // Copied at once, because ptsname returns a buffer that a later call may overwrite.
    const std::string slave_name = ::ptsname(master);
    // Everything the child needs is made before fork: other threads of this
    // process may hold the allocator's lock.
    std::vector<char*> argv;
    for (const auto& arg : args) {
        // The pointers lead into args, which outlives the call. The cast is needed because execve
        // takes char* although it does not change the strings.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::string base = "ANTHROPIC_BASE_URL=" + base_url;
    std::string key = "ANTHROPIC_API_KEY=sk-env-key";
    std::string path = "PATH=/usr/bin:/bin";
    // This is the whole environment of the child: nothing set in the shell that runs the tests
    // reaches the program.
    std::vector<char*> envp = {base.data(), key.data(), path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Between fork and execve the child calls only functions that are async-signal-safe. It
        // alone opens this side of the terminal; if the parent held it open too, the read loop
        // below would not end when the program exits.
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        // Standard output is thrown away, so what the terminal receives comes from standard error
        // alone.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(slave, 2);
        ::dup2(null, 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    // Reading has to come before waitpid: the terminal's buffer is limited, and a program blocked
    // on writing to it would never exit.
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break; // EIO once the program has closed the terminal
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return seen;
}

TEST_F(CliEndToEnd, ALiveStatusLineOnATerminalOnly) {
    for (int i = 0; i < 3; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    const std::string terminal = run_on_terminal(
        {QUORVANE_BINARY, "-i", in.string(), "-o", out.string(), "-s", "Python", "-t", "Go"}, server.base_url());
    // A carriage return and the sequence that erases to the end of the line: the status line is
    // redrawn in place. The captured text holds each drawing in turn, so the checks below also
    // find states that were overwritten later.
    EXPECT_NE(terminal.find("\r\033[K"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("3/3 done"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("in flight"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("$0.0000"), std::string::npos) << terminal;

    // A new output folder, because all files in the first one are already converted and a resumed
    // run would put nothing in flight.
    const std::string quiet = run_on_terminal(
        {QUORVANE_BINARY, "-i", in.string(), "-o", (tmp / "q").string(), "-s", "Python", "-t", "Go", "--quiet"},
        server.base_url());
    EXPECT_EQ(quiet.find("in flight"), std::string::npos) << quiet;

    // Sends the files again for the same reason, this time with standard error on a pipe. No
    // escape character at all may appear there.
    const ProcessResult piped = python_to_go({"--no-resume"});
    EXPECT_EQ(piped.err.find('\033'), std::string::npos) << "a pipe gets no status line";
}

TEST_F(CliEndToEnd, RetriesARateLimitOnce) {
    write_file(in / "app.py", "x = 1\n");
    // The first request gets the refusal and the second the code, so one file costs two requests
    // and the run still ends with status 0.
    server.push(
        FakeApiServer::error(429, "rate_limit_error", "Number of requests has exceeded your rate limit", "req_abc"));
    server.push(FakeApiServer::ok("x := 1\n"));
    const ProcessResult result = python_to_go({"--no-ecosystem"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.requests().size(), 2u);
    // The wait is not the same in each run, so the pattern accepts 2.0 to 2.6 seconds. It also
    // ties the warning to the file, the server's message and the request id from the refusal. The
    // test really waits that long.
    const std::regex retry_line("\\[1/1\\] app\\.py\n\\[WARN\\]   Retry 1/5 in 2\\.[0-6]s: app\\.py: HTTP 429 "
                                "rate_limit_error: Number of requests has "
                                "exceeded your rate limit \\(request-id req_abc\\)\n\n");
    EXPECT_TRUE(std::regex_search(result.out, retry_line)) << result.out;
    EXPECT_NE(result.out.find("  Success:  1 file(s)\n"), std::string::npos);
}

TEST_F(CliEndToEnd, AFailedFileSetsStatusOneAndIsNamedOnStandardError) {
    write_file(in / "app.py", "x = 1\n");
    // A single line feed counts as empty: the file is skipped without a request and does not add
    // to the errors.
    write_file(in / "empty.py", "\n");
    server.push(FakeApiServer::error(400, "invalid_request_error", "prompt is too long"));
    const ProcessResult result = python_to_go({"-k", "sk-option-key"});
    EXPECT_EQ(result.status, 1);
    // The environment holds sk-env-key in this run too, so the option has to win over it.
    EXPECT_EQ(server.requests().at(0).header("x-api-key"), "sk-option-key");
    EXPECT_NE(result.out.find(summary("  Success:  0 file(s)\n  Errors:   1 file(s)\n  Skipped:  1 file(s)\n")),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\n  [SKIP] empty.py (empty file)\n"), std::string::npos) << "an info line, no warning";
    EXPECT_EQ(result.out.find("prompt is too long"), std::string::npos);
    // Compared whole: standard error holds the error once and then the totals, which are all zero
    // because a refused request reports no usage.
    EXPECT_EQ(result.err, "[ERROR] app.py: HTTP 400 invalid_request_error: prompt is too long\n"
                          "Tokens: input 0, output 0, cache read 0, cache write 0; cost $0.0000 at the prices of "
                          "2026-08-01\n");
    // The key may not show up in the output, not even in part of the configuration.
    EXPECT_EQ(result.out.find("sk-option-key"), std::string::npos);
}

TEST_F(CliEndToEnd, AMissingKeyStopsTheRunBeforeItStarts) {
    write_file(in / "app.py", "x = 1\n");
    const std::vector<std::string> args = {QUORVANE_BINARY, "-i", in.string(), "-o", out.string(), "-s",
                                           "Python",        "-t", "Go"};
    // A variable that is not set at all and one that is set but empty must be treated alike.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const ProcessResult result =
            run_process(args, {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", key}});
        EXPECT_EQ(result.status, 1);
        // The message follows the banner on standard output, and standard error stays empty.
        EXPECT_TRUE(result.out.ends_with("\n" + RULE +
                                         "\n[ERROR] No API key: set the ANTHROPIC_API_KEY environment "
                                         "variable (export ANTHROPIC_API_KEY=...) or pass -k KEY.\n"))
            << result.out;
        EXPECT_TRUE(result.err.empty()) << result.err;
        EXPECT_FALSE(fs::exists(out)) << "no output folder is made";
    }
    EXPECT_TRUE(server.requests().empty());

    // A dry run still plans, and says what the real run would do.
    auto dry = args;
    dry.push_back("--dry-run");
    const ProcessResult plan =
        run_process(dry, {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", std::nullopt}});
    // A missing key is only a warning here, since a plan sends nothing and can be made without
    // one.
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("\n[WARN] no API key is set: the real run would stop at once; set ANTHROPIC_API_KEY or "
                            "pass -k\n"),
              std::string::npos)
        << plan.out;
    // The fixture's own call supplies a key, so the warning must be gone.
    EXPECT_EQ(python_to_go({"--dry-run"}).out.find("no API key"), std::string::npos) << "not with a key";
}

TEST_F(CliEndToEnd, AReportThatCannotBeWrittenSendsNothing) {
    write_file(in / "app.py", "x = 1\n");
    // A plain file that one of the cases below uses as if it were a folder.
    write_file(tmp / "a-file", "x");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {tmp.path(), "is a folder"},
        {tmp / "missing/report.json", "does not exist"},
        {tmp / "a-file/report.json", "is not a folder"},
    };
    // The place of the report is checked before anything else is done. Otherwise a run could pay
    // for its requests and then have nowhere to write the result, so neither an output folder nor
    // a request may exist afterwards.
    for (const auto& [report, words] : cases) {
        const ProcessResult result = python_to_go({"--report", report.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find("[ERROR] The report " + report.string()), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(words), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliEndToEnd, TheImportGraphIsWrittenAsDotAndItsPlaceIsCheckedFirst) {
    write_file(in / "main.py", "import lib.a\n");
    // main.py and lib/a.py import each other, which gives the two links and the two files in a
    // cycle that the plan reports; lib/b.py stands alone and still appears in the graph.
    write_file(in / "lib/a.py", "from main import run\n"); // a cycle of two
    write_file(in / "lib/b.py", "x = 1\n");
    write_file(tmp / "a-file", "x");
    const fs::path graph = tmp / "imports.dot";
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--imports-graph", tmp.path().string()},
         "[ERROR] The import graph " + tmp.path().string() + " is a folder; name a file for --imports-graph."},
        {{"--imports-graph", (tmp / "missing/g.dot").string()}, "does not exist"},
        {{"--imports-graph", (in / "main.py").string()}, "is inside the input folder"},
        {{"--imports-graph", graph.string(), "--report", (tmp / "." / "imports.dot").string()},
         "[ERROR] --report and --imports-graph name the same file"},
    };
    for (const auto& [extra, words] : refused) {
        const ProcessResult result = python_to_go(extra);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find(words), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(graph));
    }
    EXPECT_TRUE(server.requests().empty());

    const ProcessResult dry = python_to_go({"--dry-run", "--imports-graph", graph.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\nImports: 2 link(s) among 3 source file(s); 2 file(s) in import cycles\n"),
              std::string::npos)
        << dry.out;
    const std::string planned = read_file(graph);
    for (const char* words : {"digraph imports {", "subgraph cluster_1", "\"main.py\" -> \"lib/a.py\";",
                              "\"lib/a.py\" -> \"main.py\";", "\"lib/b.py\";"}) {
        EXPECT_NE(planned.find(words), std::string::npos) << words << "\n" << planned;
    }
    EXPECT_TRUE(server.requests().empty());

    // Removed first, so that the comparison below reads what the real run wrote and not the plan's
    // file. The two must agree to the byte.
    fs::remove(graph);
    const ProcessResult real = python_to_go({"--imports-graph", graph.string()});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(read_file(graph), planned);
}

TEST_F(CliEndToEnd, AFailureOutsideTheFilesEndsTheRun) {
    write_file(in / "app.py", "x = 1\n");
    // Valid JSON, but an array where an object is expected. The run has to end with an error
    // before it sends anything, instead of going on as if no state existed.
    write_file(out / ".migration_state.json", "[]");
    const ProcessResult result = python_to_go();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("Migration Complete"), std::string::npos);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliEndToEnd, AnUnusableOutputOrEndpointSendsNothing) {
    write_file(in / "app.py", "x = 1\n");
    write_file(tmp / "a-file", "not a folder");
    // Ends in "-o" so that each case can append its own folder as the last argument and later swap
    // it through back().
    const std::vector<std::string> run = {"-i", in.string(), "-s", "Python", "-t", "Go", "-o"};

    auto with_output = run;
    with_output.push_back((tmp / "a-file").string());
    ProcessResult result = quorvane(with_output);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: Could not create the output folder"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Migration Complete"), std::string::npos);

    with_output.back() = out.string();
    // run_process takes the program as the first argument; the fixture's helper would add it, but
    // it also fixes the address that this case has to change.
    with_output.insert(with_output.begin(), QUORVANE_BINARY);
    // Points at the live port of the fake server, so only the scheme is wrong and a request sent
    // in spite of it would be counted.
    result = run_process(with_output, {{"ANTHROPIC_BASE_URL", "ftp://127.0.0.1:" + std::to_string(server.port())},
                                       {"ANTHROPIC_API_KEY", "sk-env-key"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("http:// or https://"), std::string::npos) << result.err;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliEndToEnd, VerifyChecksTheTreeWithoutTheKeyAndRepairsWhatFails) {
    write_file(in / "a.py", "a\n");
    write_file(in / "b.py", "b\n");
    // Replies in the order of use: a.py compiles, b.py uses an undeclared name, and its repair
    // does so again, which uses up the single round allowed.
    server.push(FakeApiServer::ok("int a() { return 1; }\n"));
    server.push(FakeApiServer::ok("int b() { return missing; }\n"));
    server.push(FakeApiServer::ok("int b() { return still_missing; }\n")); // the one repair round
    // The command fails without naming a file if it can see the key.
    const std::string command =
        "if [ -n \"${ANTHROPIC_API_KEY+set}\" ]; then echo key visible; exit 9; fi; g++ -fsyntax-only *.cpp";
    const fs::path report = tmp / "report.json";
    const std::vector<std::string> run = {"-i",     in.string(), "-o",  out.string(), "-s",
                                          "Python", "-t",        "C++", "--verify",   command};

    std::vector<std::string> first_args = run;
    // Added to a copy, because run is used again below without a limit on the rounds.
    first_args.insert(first_args.end(), {"--verify-rounds", "1", "--report", report.string()});
    const ProcessResult first = quorvane(first_args);
    // Both files were converted and count as successes, yet the failing command alone makes the
    // status 1.
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.out.find("  Success:  2 file(s)\n  Verify: still failing after 1 repair round(s), 1 file(s) "
                             "named\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.err.find("[VERIFY] b.py: b.cpp:1:"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("[ERROR] The verify command still fails (exit status 1); its whole output is in " +
                             (out / ".migration_verify.log").string()),
              std::string::npos)
        << first.err;
    EXPECT_NE(read_file(out / ".migration_verify.log").find("still_missing"), std::string::npos);
    const nlohmann::json written = nlohmann::json::parse(read_file(report));
    nlohmann::json expected = nlohmann::json::parse(R"({"rounds": 1, "passed": false, "exit_status": 1,
        "timed_out": false, "interrupted": false, "repaired": [], "failing": ["b.py"]})");
    // Added separately because the command contains quotes, which would need escaping inside the
    // JSON text.
    expected["command"] = command;
    EXPECT_EQ(written["verify"], expected);
    // a.py is not called good: the command failed, and its output just did not name this file.
    EXPECT_EQ(written["files"][0]["verify"], "unnamed");
    EXPECT_EQ(written["files"][1]["verify"], "failing");
    EXPECT_EQ(written["files"][1]["repair_requests"], 1);
    // Two conversions and one repair, each with one input token.
    EXPECT_EQ(written["totals"]["input_tokens"], 3);

    // Again, all resumed: the command still runs, and this repair compiles.
    server.push(FakeApiServer::ok("int b() { return 2; }\n"));
    const ProcessResult second = quorvane(run);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("  Resumed:  2 file(s) (already converted)\n  Verify: passed after 1 repair round(s), "
                              "1 file(s) repaired\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(read_file(out / "b.cpp"), "int b() { return 2; }\n");
    // Three requests from the first run and one repair in this one. Nothing was converted again,
    // although the command had failed at the end of the first run.
    EXPECT_EQ(server.requests().size(), 4u);

    // The dry run says what would run, and runs nothing.
    fs::remove(out / ".migration_verify.log");
    std::vector<std::string> dry_args = run;
    dry_args.push_back("--dry-run");
    const ProcessResult dry = quorvane(dry_args);
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Without --verify-rounds the plan shows the values that hold by default: three rounds and 900
    // seconds.
    EXPECT_NE(dry.out.find("Verify: after the conversion, " + command + " would run in " + out.string() +
                           " (time-out 900 s), with up to 3 repair round(s)"),
              std::string::npos)
        << dry.out;
    EXPECT_FALSE(fs::exists(out / ".migration_verify.log"));
}

TEST_F(CliEndToEnd, ABatchOutlivesAKilledRunAndTheNextRunCollectsIt) {
    write_file(in / "a.py", "a\n");
    write_file(in / "b.py", "b\n");
    server.set_batch_polls(1'000'000); // running until the test says otherwise
    server.set_batch_answer([](const std::string&, const nlohmann::json& params) {
        const std::string prompt = params["messages"][0]["content"];
        // The text after the last source heading up to the next line feed is the first line of the
        // file. For a.py that is "a", so the reply is "// from a", which shows later that each
        // answer reached the right file.
        const auto start = prompt.find('\n', prompt.rfind("--- SOURCE (")) + 1;
        return FakeApiServer::batch_succeeded("// from " + prompt.substr(start, prompt.find('\n', start) - start) +
                                              "\n");
    });
    const std::map<std::string, std::optional<std::string>> env = {{"ANTHROPIC_BASE_URL", server.base_url()},
                                                                   {"ANTHROPIC_API_KEY", "sk-env-key"}};
    testing::RunningProcess first({QUORVANE_BINARY, "-i", in.string(), "-o", out.string(), "-s", "Python", "-t", "Go",
                                   "--batch", "--batch-poll", "1"},
                                  env);
    // A limit of 30 seconds on a clock that is not affected by changes of the system time, so a
    // batch that is never recorded fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The record in the output folder is what the next run starts from, so the program may be
    // killed only once it exists. SIGKILL cannot be caught, so no clean-up code gets to run.
    while (!fs::exists(out / ".migration_batch.json")) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no batch was recorded";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(first.pid(), SIGKILL);
    (void)first.wait();
    ASSERT_EQ(server.created_batches().size(), 1u);

    // Without --batch nothing is sent, and the way on is named.
    const ProcessResult refused = python_to_go();
    // A batch is still open for this folder, so an ordinary run refuses to start; converting the
    // same files again would pay for them twice.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--batch-cancel"), std::string::npos) << refused.err;

    // From now on the batch counts as finished when it is asked about.
    server.set_batch_polls(0);
    const ProcessResult second = python_to_go({"--batch", "--batch-poll", "1"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(server.created_batches().size(), 1u) << "collected, not submitted again";
    EXPECT_EQ(read_file(out / "a.go"), "// from a\n");
    EXPECT_EQ(read_file(out / "b.go"), "// from b\n");
    // The record must go once the results are stored, or the next run would try to collect the
    // same batch again.
    EXPECT_FALSE(fs::exists(out / ".migration_batch.json"));
    EXPECT_NE(second.err.find("(batch)"), std::string::npos) << second.err;
    for (const FakeApiServer::Request& request : server.requests()) {
        // An exact comparison, so longer paths that begin the same way, such as those for batches,
        // do not count.
        EXPECT_NE(request.path, "/v1/messages") << "every file went through the batch";
    }
}

// Interfaces first on three files: b imports c, a imports b.
TEST_F(CliEndToEnd, InterfacesFirstWritesThemBeforeAnyConversionAndResumesAll) {
    write_file(in / "a.py", "import b\nA = 1\n");
    write_file(in / "b.py", "import c\nB = 2\n");
    write_file(in / "c.py", "C = 3\n");
    const std::vector<std::string> interfaces = {"--interfaces", "--report", (tmp / "report.json").string()};
    // Puts the interface options in front of the extra ones. Each run therefore writes its report
    // to the same path, and a report has to be read before the next run replaces it.
    const auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), interfaces.begin(), interfaces.end());
        return python_to_go(extra);
    };
    const std::string configuration = "Context:    OFF (interfaces first)\nEcosystem:  ON\nInterfaces: ON (up to 32000 "
                                      "tokens with each conversion)\n";

    const ProcessResult plan = with({"--dry-run"});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find(configuration), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("\nInterfaces: 3 request(s) first, ~"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("; each conversion carries all of them (~"), std::string::npos) << plan.out;
    // Three interfaces and three conversions; files with an interface step cost two requests each.
    EXPECT_NE(plan.out.find("\nPlanned: 6 request(s), ~"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("[1/3] a.py (source) \u2192 " + (out / "a.go").string() + ": send, its interface first"),
              std::string::npos)
        << plan.out;
    const nlohmann::json planned = nlohmann::json::parse(read_file(tmp / "report.json"));
    EXPECT_EQ(planned["interfaces"]["mode"], "all");
    EXPECT_EQ(planned["interfaces"]["budget"], 32000);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(out));

    for (const char* name : {"A", "B", "C"}) {
        // Only the three interface replies are queued, in the order a, b, c. The conversions all
        // get the fallback set below, so a conversion sent too early would take an interface's
        // reply.
        server.push(FakeApiServer::ok(std::string("var ") + name + " int\n"));
    }
    server.set_fallback(FakeApiServer::ok("package main\n"));
    const ProcessResult first = with({});
    EXPECT_EQ(first.status, 0) << first.err;
    // The counter runs over both steps of the three files, so the conversions carry on at 4 of 6.
    EXPECT_NE(first.out.find("[1/6] a.py (interface)\n[2/6] b.py (interface)\n[3/6] c.py (interface)\n"
                             "[4/6] a.py\n[5/6] b.py\n[6/6] c.py\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find(summary("  Success:  3 file(s)\n")), std::string::npos) << first.out;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The first three requests write interfaces and must not carry the interface block; the
        // last three must. Together this shows that no conversion starts until all the interfaces
        // exist.
        const bool interface_request = i < 3;
        EXPECT_EQ(requests[i].body.find("planning the conversion of a whole codebase") != std::string::npos,
                  interface_request)
            << i;
        EXPECT_EQ(requests[i].body.find("--- PROJECT INTERFACES") != std::string::npos, !interface_request) << i;
    }
    // Request 3 converts a.py, which imports only b, yet it carries the interface of c as well.
    EXPECT_NE(requests[3].body.find("// File: c.go\\nvar C int\\n"), std::string::npos) << "every file's interface";
    EXPECT_EQ(read_file(out / ".migration_interfaces/a.go.txt"), "var A int\n");
    EXPECT_EQ(read_file(out / ".migration_interfaces/c.go.txt"), "var C int\n");
    EXPECT_EQ(read_file(out / "b.go"), "package main\n");
    const nlohmann::json report = nlohmann::json::parse(read_file(tmp / "report.json"));
    EXPECT_EQ(report["interfaces"]["mode"], "all");
    EXPECT_EQ(report["interfaces"]["budget"], 32000);
    EXPECT_GT(report["interfaces"]["block_tokens"], 0);
    ASSERT_EQ(report["files"].size(), 3u);
    for (const auto& file : report["files"]) {
        EXPECT_EQ(file["interface_requests"], 1) << file["path"];
        EXPECT_EQ(file["requests"], 1) << file["path"];
        // One input token for the interface and one for the conversion.
        EXPECT_EQ(file["input_tokens"], 2) << "both replies' usage: " << file["path"];
    }

    // Nothing changed: the plan sends nothing, and neither does the run.
    const ProcessResult replan = with({"--dry-run"});
    EXPECT_NE(replan.out.find("\nInterfaces: 0 request(s) first, ~0 input tokens, ~0 output tokens, 3 kept from an "
                              "earlier run; "),
              std::string::npos)
        << replan.out;
    EXPECT_NE(replan.out.find("\nPlanned: 0 request(s), "), std::string::npos) << replan.out;
    const ProcessResult second = with({});
    EXPECT_EQ(second.status, 0) << second.err;
    // Still the six of the first run: neither the plan nor this run sent anything.
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_NE(second.out.find("  [RESUME] a.py (interface already written)\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(summary("  Success:  0 file(s)\n  Resumed:  3 file(s) (already converted)\n")),
              std::string::npos)
        << second.out;
    const nlohmann::json resumed_report = nlohmann::json::parse(read_file(tmp / "report.json"));
    for (const auto& file : resumed_report["files"]) {
        EXPECT_EQ(file["status"], "resumed");
        EXPECT_EQ(file["interface_requests"], 0);
    }

    // On a terminal the live line counts both steps of each file.
    const std::string terminal = run_on_terminal(
        {QUORVANE_BINARY, "-i", in.string(), "-o", (tmp / "t").string(), "-s", "Python", "-t", "Go", "--interfaces"},
        server.base_url());
    EXPECT_NE(terminal.find("6/6 done"), std::string::npos) << terminal;
    // One request at a time: an interface that is written settles no file, yet it is no longer in flight.
    const std::regex status_line("(\\d+)/6 done, [^,]+(, ~[^,]+ left)?, (\\d+) in flight");
    int lines = 0;
    for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), status_line); it != std::sregex_iterator();
         ++it, ++lines) {
        EXPECT_LE(std::stoi((*it)[3]), 1) << it->str();
        EXPECT_LE(std::stoi((*it)[1]), 6) << it->str();
    }
    // Without this the loop would also pass if the pattern matched nothing at all. One drawing for
    // each of the six steps is the least to expect.
    EXPECT_GE(lines, 6) << terminal;
}

TEST_F(CliEndToEnd, ListsTheLanguagesAndRefusesBadOptions) {
    const ProcessResult listing = quorvane({"--list-languages"});
    EXPECT_EQ(listing.status, 0);
    // The number is fixed here, so adding or removing a language means changing this line too.
    EXPECT_TRUE(listing.out.ends_with("\nTotal: 66 languages\n"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frobnicate"},
                                                 std::vector<std::string>{"-i", in.string(), "-o", out.string(), "-s",
                                                                          "Python", "-t", "Go", "-e", "klingon"}}) {
        const ProcessResult bad = quorvane(args);
        // Status 2 is for a command line that cannot be used, as distinct from 1 for a run that
        // failed. Standard output stays empty, so a script that reads it gets no half result.
        EXPECT_EQ(bad.status, 2);
        EXPECT_TRUE(bad.out.empty());
        EXPECT_FALSE(bad.err.empty());
    }
    // With no other option given, the unknown encoding is still the error that gets named.
    EXPECT_NE(quorvane({"-e", "klingon"}).err.find("unknown encoding 'klingon'"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quorvane
