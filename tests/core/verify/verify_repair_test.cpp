// The build command after a run, and the repairs of what it names: real
// compilers (g++, python3) judge the converted trees of a scripted model.
#include "core/catalogue/prompts.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "core/text/encoding_detect.hpp"
#include "core/tree/resume_state.hpp"
#include "core/verify/verify_repair.hpp"
#include "support/fake_client.hpp"
#include "support/folder_run_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Converts by the source's first line and repairs by the output's path: each
// repair of a file takes the next of its scripted replies (the last one stays).
struct ToyModel {
    std::mutex mutex;
    std::map<std::string, std::string> conversions;
    std::map<std::string, std::deque<std::string>> repairs;

    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const auto start = text.find(open) + open.size();
        return text.substr(start, text.find(close, start) - start);
    }

    MessageReply answer(const MessageRequest& request) {
        const std::string& prompt = request.user_prompt;
        std::lock_guard lock(mutex);
        if (prompt.starts_with("Fix the ")) {
            std::deque<std::string>& replies = repairs.at(between(prompt, "--- CONVERTED (", ") ---"));
            std::string reply = replies.front();
            if (replies.size() > 1) {
                replies.pop_front();
            }
            return {reply, "end_turn", {100, 10, 0, 0}};
        }
        const auto source = prompt.find("\n", prompt.rfind("--- SOURCE (")) + 1;
        return {conversions.at(prompt.substr(source, prompt.find('\n', source) - source)), "end_turn", {}};
    }
};

struct VerifyRepair : testing::FolderRunFixture {
    ToyModel model;

    VerifyRepair() {
        shared->fallback = [this](const MessageRequest& request) { return model.answer(request); };
    }

    FolderRunArgs cpp_args(const std::string& command, int rounds = 3) {
        FolderRunArgs a = args("Python", "C++");
        a.verify = {command, rounds, 60};
        return a;
    }

    std::vector<MessageRequest> repair_requests() const {
        std::vector<MessageRequest> found;
        for (const MessageRequest& request : shared->requests) {
            if (request.user_prompt.starts_with("Fix the ")) {
                found.push_back(request);
            }
        }
        return found;
    }

    // a.py converts well; b.py converts to C++ that names an undeclared variable.
    void two_files(const std::string& broken = "int b() { return missing; }\n") {
        write_file(in / "a.py", "a\n");
        write_file(in / "b.py", "b\n");
        model.conversions = {{"a", "int a() { return 1; }\n"}, {"b", broken}};
    }

    static const FileOutcome& file(const MigrationResults& results, const std::string& path) {
        for (const FileOutcome& outcome : results.files) {
            if (outcome.path == path) {
                return outcome;
            }
        }
        throw std::runtime_error("no outcome for " + path);
    }
};

constexpr const char* GXX = "g++ -fsyntax-only *.cpp";

TEST_F(VerifyRepair, AFileTheCompilerRejectsIsRepairedWithItsErrorsAndKeepsItsEntry) {
    two_files();
    write_file(in / "config.py", "config\n"); // a priority file: its conversion is the context
    model.conversions["config"] = "const int config = 1;\n";
    model.repairs["b.cpp"] = {"```cpp\nint b() { return 2; }\n```\n"};
    FolderRunArgs a = cpp_args(GXX);
    a.extra_instructions = "Use C++20.";
    Migrator migrator(std::make_unique<testing::FakeClient>(shared), "test-model");
    migrator.set_prompt_cache(true);
    const MigrationResults results = migrate_folder(migrator, a);

    const std::vector<MessageRequest> repairs = repair_requests();
    ASSERT_EQ(repairs.size(), 1u);
    const MessageRequest& repair = repairs.front();
    EXPECT_EQ(repair.system, SYSTEM_PROMPT);
    EXPECT_EQ(repair.model, "test-model");
    const std::string head =
        "Fix the C++ file below. It was converted from Python, and the build command reports errors in it. Keep "
        "its behaviour and the names that other files use; change only what the errors require. Return the whole "
        "corrected file as bare code, with no explanation and no Markdown.\n"
        "\nAdditional instructions: Use C++20.\n"
        "\n--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\n"
        "\n// File: config.cpp\nconst int config = 1;\n\n--- END CONTEXT ---\n";
    const std::string body = "\n--- ORIGINAL (Python) ---\nb\n\n--- END ORIGINAL ---\n"
                             "\n--- CONVERTED (b.cpp) ---\nint b() { return missing; }\n\n--- END CONVERTED ---\n"
                             "\n--- ERRORS ---\n";
    ASSERT_TRUE(repair.user_prompt.starts_with(head + body)) << repair.user_prompt;
    EXPECT_EQ(repair.cached_prefix, head.size()); // the instructions and context are the cached head
    const std::string errors = repair.user_prompt.substr((head + body).size());
    EXPECT_TRUE(errors.starts_with("b.cpp: In function")) << errors; // GCC's heading, then its lines
    EXPECT_NE(errors.find("\nb.cpp:1:"), std::string::npos) << errors;
    EXPECT_NE(errors.find("missing"), std::string::npos);
    EXPECT_EQ(errors.find("a.cpp"), std::string::npos) << "only b.cpp's lines";
    EXPECT_TRUE(errors.ends_with("\n--- END ERRORS ---\n"));

    EXPECT_EQ(read_file(out / "b.cpp"), "int b() { return 2; }\n");
    ASSERT_TRUE(results.verify);
    EXPECT_TRUE(results.verify->passed);
    EXPECT_EQ(results.verify->rounds, 1);
    EXPECT_EQ(results.verify->repaired, std::vector<std::string>{"b.py"});
    EXPECT_EQ(verify_summary_line(*results.verify), "Verify: passed after 1 repair round(s), 1 file(s) repaired");
    EXPECT_EQ(file(results, "b.py").verify, "repaired");
    EXPECT_EQ(file(results, "b.py").repair_requests, 1);
    EXPECT_EQ(file(results, "b.py").usage.input_tokens, 100); // the repair's tokens count for the file
    EXPECT_EQ(file(results, "a.py").verify, "passed");
    EXPECT_EQ(file(results, "config.py").verify, "passed");
    EXPECT_EQ(results.usage.input_tokens, 100);
    EXPECT_TRUE(fs::exists(out / VERIFY_LOG_FILENAME));

    // The entry still holds the source's hash: the next run resumes the repaired file.
    const MigrationState state = load_state(out.string());
    const auto entry = state.get_entry("b.py");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["status"], "ok");
    shared->requests.clear();
    const MigrationResults again = run(args("Python", "C++"));
    EXPECT_EQ(again.resumed, 3);
    EXPECT_TRUE(shared->requests.empty());
}

TEST_F(VerifyRepair, ARepairThatAnswersInProseLeavesTheFileAsItWas) {
    two_files();
    model.repairs["b.cpp"] = {"I'm sorry, but I can't fix this file without the header it includes."};
    const MigrationResults results = run(cpp_args(GXX, 1));

    EXPECT_EQ(read_file(out / "b.cpp"), "int b() { return missing; }\n");
    EXPECT_TRUE(logged("  \u2717 Repair failed: b.cpp: Nothing was written: the reply held no code, only prose: "
                       "\"I'm sorry, but I can't fix this file without the header it includes.\" (the output is "
                       "unchanged)",
                       "error"));
    ASSERT_TRUE(results.verify);
    EXPECT_FALSE(results.verify->passed);
    EXPECT_TRUE(results.verify->repaired.empty());
    EXPECT_EQ(file(results, "b.py").verify, "failing");
    EXPECT_EQ(file(results, "b.py").repair_requests, 1); // paid for all the same
}

TEST_F(VerifyRepair, ARepairThatReturnsTheFileAsItWasIsNotCalledRepaired) {
    two_files();
    model.repairs["b.cpp"] = {"```cpp\nint b() { return missing; }\n```\n"};
    const MigrationResults results = run(cpp_args(GXX, 1));

    EXPECT_TRUE(logged("  = Unchanged: b.cpp: the repair returned the file as it was", "warning"));
    EXPECT_FALSE(logged("  \u2713 Repaired: b.cpp", "success"));
    ASSERT_TRUE(results.verify);
    EXPECT_TRUE(results.verify->repaired.empty());
    EXPECT_EQ(file(results, "b.py").verify, "failing");
}

TEST_F(VerifyRepair, RoundsEndAtTheLimitOrWhenTheErrorsRepeat) {
    struct Case {
        const char* name;
        std::deque<std::string> repairs;
        int rounds_allowed;
        int rounds_run;
    };
    const std::vector<Case> cases = {
        {"new errors each round",
         {"int b() { return m1; }\n", "int b() { return m2; }\n", "int b() { return m3; }\n"},
         3,
         3},
        {"the same errors again", {"int b() { return missing; }\n"}, 3, 1},
        {"only a check", {"int b() { return 2; }\n"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        shared->requests.clear();
        two_files();
        model.repairs["b.cpp"] = c.repairs;
        const MigrationResults results = run(cpp_args(GXX, c.rounds_allowed));
        ASSERT_TRUE(results.verify);
        EXPECT_FALSE(results.verify->passed);
        EXPECT_EQ(results.verify->exit_status, 1);
        EXPECT_EQ(results.verify->rounds, c.rounds_run);
        EXPECT_EQ(repair_requests().size(), static_cast<std::size_t>(c.rounds_run));
        EXPECT_EQ(results.verify->failing, std::vector<std::string>{"b.py"});
        EXPECT_FALSE(results.verify->other_errors);
        EXPECT_EQ(file(results, "b.py").verify, "failing");
        EXPECT_TRUE(file(results, "b.py").first_diagnostic.starts_with("b.cpp:"))
            << file(results, "b.py").first_diagnostic;
        EXPECT_EQ(file(results, "a.py").verify, "unnamed");
        EXPECT_EQ(verify_summary_line(*results.verify),
                  "Verify: still failing after " + std::to_string(c.rounds_run) + " repair round(s), 1 file(s) named");
    }
}

TEST_F(VerifyRepair, ACommandThatNamesNoFileOrTimesOutRepairsNothing) {
    struct Case {
        const char* command;
        std::optional<int> exit_status;
        bool timed_out;
        const char* log_ends_with;
    };
    const std::vector<Case> cases = {
        {"echo 'ld: error: cannot find -lfoo' >&2; exit 1", 1, false, "cannot find -lfoo\n"},
        {"echo started; sleep 60", std::nullopt, true, "started\ntimed out after 1 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove_all(out);
        shared->requests.clear();
        two_files();
        FolderRunArgs a = cpp_args(c.command);
        a.verify.timeout_seconds = 1;
        const auto started = std::chrono::steady_clock::now();
        const MigrationResults results = run(a);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(repair_requests().empty());
        ASSERT_TRUE(results.verify);
        EXPECT_FALSE(results.verify->passed);
        EXPECT_EQ(results.verify->exit_status, c.exit_status);
        EXPECT_EQ(results.verify->timed_out, c.timed_out);
        EXPECT_TRUE(results.verify->other_errors || c.timed_out);
        EXPECT_EQ(file(results, "a.py").verify, "unnamed");
        EXPECT_EQ(file(results, "b.py").verify, "unnamed");
        EXPECT_TRUE(read_file(out / VERIFY_LOG_FILENAME).ends_with(c.log_ends_with));
    }
}

TEST_F(VerifyRepair, ParallelRepairsGiveWhatOneAtATimeGives) {
    const auto run_with = [this](int jobs) {
        fs::remove_all(in);
        fs::remove_all(out);
        shared->requests.clear();
        for (char name = 'a'; name <= 'h'; ++name) {
            const std::string n(1, name);
            write_file(in / (n + ".py"), n + "\n");
            const bool broken = name % 2 == 0;
            model.conversions[n] = "int " + n + "() { return " + (broken ? "nope" : "1") + "; }\n";
            model.repairs[n + ".cpp"] = {name == 'h' ? "int h() { return still_nope; }\n"
                                                     : "int " + n + "() { return 2; }\n"};
        }
        FolderRunArgs a = cpp_args(GXX, 1);
        a.jobs = jobs;
        MigrationResults results = run(a);
        std::multiset<std::string> prompts;
        for (const MessageRequest& request : repair_requests()) {
            prompts.insert(request.user_prompt);
        }
        return std::pair{std::move(results), prompts};
    };
    const auto [one, one_prompts] = run_with(1);
    const auto [four, four_prompts] = run_with(4);
    EXPECT_EQ(one_prompts.size(), 4u); // b, d, f, h
    EXPECT_EQ(one_prompts, four_prompts);
    for (std::size_t i = 0; i < one.files.size(); ++i) {
        EXPECT_EQ(one.files[i].verify, four.files[i].verify) << one.files[i].path;
        EXPECT_EQ(one.files[i].repair_requests, four.files[i].repair_requests) << one.files[i].path;
    }
    EXPECT_EQ(file(four, "b.py").verify, "repaired"); // written, and the last run fails on h alone
    EXPECT_EQ(file(four, "h.py").verify, "failing");
    EXPECT_EQ(four.verify->failing, std::vector<std::string>{"h.py"});
    EXPECT_EQ(four.verify->repaired, (std::vector<std::string>{"b.py", "d.py", "f.py"}));
    EXPECT_EQ(read_file(out / "b.cpp"), "int b() { return 2; }\n");
}

// With the prompt cache, the first repair that carries the context writes the
// cache entry: it goes alone, and the others are sent once its reply is in.
TEST_F(VerifyRepair, WithThePromptCacheTheFirstRepairWithContextGoesAlone) {
    write_file(in / "config.py", "config\n");
    model.conversions["config"] = "const int config = 1;\n";
    for (const std::string n : {"b", "c", "d", "e"}) {
        write_file(in / (n + ".py"), n + "\n");
        model.conversions[n] = "int " + n + "() { return nope; }\n";
        model.repairs[n + ".cpp"] = {"int " + n + "() { return config; }\n"};
    }
    model.conversions["config"] = "#pragma once\nconst int config = 1;\n";
    std::mutex mutex;
    int finished = 0;
    std::vector<int> finished_when_sent; // repairs answered when each repair arrived
    shared->fallback = [&](const MessageRequest& request) {
        const bool repair = request.user_prompt.starts_with("Fix the ");
        if (repair) {
            std::lock_guard lock(mutex);
            finished_when_sent.push_back(finished);
        }
        if (repair) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // time for the others to overtake
        }
        MessageReply reply = model.answer(request);
        if (repair) {
            std::lock_guard lock(mutex);
            ++finished;
        }
        return reply;
    };
    FolderRunArgs a = cpp_args("for f in b c d e; do grep -q nope $f.cpp && echo \"$f.cpp:1:16: error: nope\"; done; "
                               "! grep -q nope *.cpp",
                               1);
    a.jobs = 4;
    Migrator migrator(std::make_unique<testing::FakeClient>(shared), "test-model");
    migrator.set_sleep([](double) {});
    migrator.set_prompt_cache(true);
    const MigrationResults results = migrate_folder(migrator, a);
    ASSERT_EQ(finished_when_sent.size(), 4u);
    EXPECT_EQ(finished_when_sent[0], 0);
    for (std::size_t i = 1; i < finished_when_sent.size(); ++i) {
        EXPECT_GE(finished_when_sent[i], 1) << "repair " << i << " went before the cache was written";
    }
    EXPECT_TRUE(results.verify->passed);
}

TEST_F(VerifyRepair, ARerunOfAResumedTreeStillChecksAndRepairs) {
    two_files();
    run(args("Python", "C++"));
    const std::string entry_before = load_state(out.string()).get_entry("b.py")->dump();
    shared->requests.clear();
    model.repairs["b.cpp"] = {"int b() { return 2; }\n"};

    const MigrationResults results = run(cpp_args(GXX));
    EXPECT_EQ(results.resumed, 2);
    EXPECT_EQ(shared->requests.size(), 1u); // the repair alone
    EXPECT_EQ(file(results, "b.py").verify, "repaired");
    EXPECT_TRUE(results.verify->passed);
    EXPECT_EQ(read_file(out / "b.cpp"), "int b() { return 2; }\n");
    EXPECT_EQ(load_state(out.string()).get_entry("b.py")->dump(), entry_before);
}

TEST_F(VerifyRepair, PythonTracebacksAndSyntaxErrorsNameTheFilesInSubfolders) {
    write_file(in / "pkg/m.js", "m\n");
    write_file(in / "main.js", "main\n");
    model.conversions = {{"m", "def f(:\n    return 1\n"}, {"main", "print(1)\n"}};
    model.repairs["pkg/m.py"] = {"def f():\n    return 1\n"};
    FolderRunArgs a = args("JavaScript", "Python");
    a.verify = {"python3 -m compileall -q .", 3, 60};
    const MigrationResults results = run(a);
    const std::vector<MessageRequest> repairs = repair_requests();
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_NE(repairs.front().user_prompt.find("--- CONVERTED (pkg/m.py) ---"), std::string::npos);
    EXPECT_TRUE(results.verify->passed);
    EXPECT_EQ(file(results, "pkg/m.js").verify, "repaired");
    EXPECT_EQ(file(results, "main.js").verify, "passed");
}

TEST_F(VerifyRepair, AnInterruptEndsTheCommandAndLeavesNoVerdict) {
    two_files();
    bool stop = false;
    FolderRunArgs a = cpp_args("sleep 60");
    a.on_log = [&stop](const std::string& message, const std::string&) {
        stop = stop || message.starts_with("Verify: running");
    };
    a.cancel_check = [&stop] { return stop; };
    const auto started = std::chrono::steady_clock::now();
    const MigrationResults results = run(a);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(results.verify);
    EXPECT_TRUE(results.verify->cancelled);
    EXPECT_FALSE(results.verify->passed);
    EXPECT_FALSE(file(results, "a.py").verify);
    EXPECT_EQ(results.details.back().status, "CANCELLED");
}

// What the build leaves where an output was: a link out of the tree is never
// read and sent, a FIFO never blocks the run; both count as failed repairs.
TEST_F(VerifyRepair, ARepairReadsOnlyAPlainOutputInsideTheTree) {
    write_file(tmp / "secret.txt", "TOP-SECRET-CONTENT\n");
    for (const std::string& replace :
         {"ln -sf '" + (tmp / "secret.txt").string() + "' b.cpp", std::string("rm -f b.cpp; mkfifo b.cpp")}) {
        SCOPED_TRACE(replace);
        fs::remove_all(out);
        shared->requests.clear();
        two_files();
        model.repairs["b.cpp"] = {"int b() { return 2; }\n"};
        const auto started = std::chrono::steady_clock::now();
        const MigrationResults results = run(cpp_args(replace + "; echo 'b.cpp:1:1: error: x'; exit 1", 1));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(repair_requests().empty());
        for (const MessageRequest& request : shared->requests) {
            EXPECT_EQ(request.user_prompt.find("TOP-SECRET"), std::string::npos);
        }
        EXPECT_EQ(file(results, "b.py").verify, "failing");
        EXPECT_TRUE(logged("  \u2717 Repair failed: b.cpp: Could not " +
                               std::string(replace.starts_with("ln") ? "open " : "read ") + (out / "b.cpp").string() +
                               (replace.starts_with("ln") ? ": it is a link" : ": it is not a regular file") +
                               " (the output is unchanged)",
                           "error"));
    }
}

// A refused key fails every repair alike: no further one is sent, the command
// is not run again, and the run says why it stopped.
TEST_F(VerifyRepair, ARefusedKeyStopsTheRepairs) {
    for (const char* name : {"b", "c", "d"}) {
        write_file(in / (std::string(name) + ".py"), std::string(name) + "\n");
        model.conversions[name] = "x\n";
    }
    shared->fallback = [this](const MessageRequest& request) -> MessageReply {
        if (request.user_prompt.starts_with("Fix the ")) {
            throw ApiError(ApiErrorKind::other, 401, "HTTP 401 authentication_error: invalid x-api-key");
        }
        return model.answer(request);
    };
    const MigrationResults results =
        run(cpp_args("echo 'b.cpp:1:1: error: x'; echo 'c.cpp:1:1: error: y'; echo 'd.cpp:1:1: error: z'; exit 1"));
    EXPECT_EQ(repair_requests().size(), 1u);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const auto& line) { return line.first.starts_with("Verify: running"); }),
              1);
    EXPECT_NE(results.stop_reason.find("HTTP 401"), std::string::npos);
    EXPECT_EQ(results.verify->failing.size(), 3u);
}

// The conversion is paid for when the command starts: a command that cannot
// start fails the verify step and keeps the run's results.
TEST_F(VerifyRepair, ACommandThatCannotStartKeepsTheResults) {
    two_files();
    FolderRunArgs a = cpp_args("true");
    a.on_log = [this](const std::string& message, const std::string&) {
        if (message.starts_with("Verify: running")) {
            fs::rename(out, tmp / "moved");
        }
    };
    const MigrationResults results = run(a);
    EXPECT_EQ(results.success, 2);
    ASSERT_TRUE(results.verify);
    EXPECT_FALSE(results.verify->passed);
    EXPECT_NE(results.verify->failure.find("working folder"), std::string::npos) << results.verify->failure;
}

// The original in a repair is the text the conversion sent: a detected UTF-8
// file's byte-order mark is no part of it.
TEST_F(VerifyRepair, TheOriginalIsTheTextTheConversionSent) {
    write_file(in / "b.py", "\xEF\xBB\xBF"
                            "b\n");
    model.conversions = {{"b", "x\n"}};
    model.repairs["b.cpp"] = {"y\n"};
    FolderRunArgs a = cpp_args("echo 'b.cpp:1:1: error: x'; exit 1", 1);
    a.encoding = AUTO_ENCODING;
    (void)run(a);
    const std::vector<MessageRequest> repairs = repair_requests();
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_NE(repairs.front().user_prompt.find("--- ORIGINAL (Python) ---\nb\n\n--- END"), std::string::npos);
}

} // namespace
} // namespace quorvane
