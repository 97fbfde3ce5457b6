// A whole run through message batches, against the local service over HTTP:
// the same outputs and state as an ordinary run, what is recorded while
// waiting, and a run that finds a batch it did not submit.
#include "core/base/errors.hpp"
#include "core/batch/batch_record.hpp"
#include "core/catalogue/languages.hpp"
#include "core/catalogue/prompts.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "core/tree/resume_state.hpp"
#include "support/fake_api_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApiServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Answers by the source's first line, the same for a batch and an ordinary request.
std::string answer_for(const std::string& prompt) {
    const auto start = prompt.find('\n', prompt.rfind("--- SOURCE (")) + 1;
    return "// from " + prompt.substr(start, prompt.find('\n', start) - start) + "\n";
}

std::string prompt_of(const nlohmann::json& params) {
    return params["messages"][0]["content"].get<std::string>();
}

struct BatchFolderRun : ::testing::Test {
    TempDir tmp;
    FakeApiServer server;
    fs::path in = tmp / "in";

    BatchFolderRun() {
        write_file(in / "requirements.txt", "flask\n");
        write_file(in / "config.py", "config\n"); // a priority file: sent alone, first
        write_file(in / "a.py", "a\n");
        write_file(in / "pkg/b.py", "b\n");
        server.set_fallback(FakeApiServer::ok("// from config\n"));
        server.set_batch_polls(2);
        server.set_batch_results_shuffled(true);
        server.set_batch_answer([](const std::string&, const nlohmann::json& params) {
            return FakeApiServer::batch_succeeded(answer_for(prompt_of(params)), "end_turn", 100, 50, 0, 0);
        });
    }

    MigrationResults run(const fs::path& out, bool batch, std::function<void(const std::string&)> on_log = {},
                         const std::function<void(FolderRunArgs&)>& adjust = {}) {
        FolderRunArgs args;
        args.input_dir = in.string();
        args.output_dir = out.string();
        args.source_lang = "Python";
        args.target_lang = "Go";
        args.source_extensions = get_extensions("Python");
        args.target_extension = get_target_extension("Go");
        args.batch = batch;
        args.batch_poll_seconds = 1;
        args.on_log = [on_log](const std::string& message, const std::string&) {
            if (on_log) {
                on_log(message);
            }
        };
        if (adjust) {
            adjust(args);
        }
        HttpClientOptions options;
        options.api_key = "sk-test";
        options.base_url = server.base_url();
        Migrator migrator(std::make_unique<CurlMessagesClient>(options), "test-model");
        migrator.set_sleep([](double) {});
        return migrate_folder(migrator, args);
    }

    // A batch run interrupted while its batch is in progress on the service.
    MigrationResults leave_a_batch_running(const fs::path& out) {
        server.set_batch_polls(1'000'000);
        bool stop = false;
        return run(
            out, true,
            [&](const std::string& message) { stop = stop || message.find(": in_progress") != std::string::npos; },
            [&](FolderRunArgs& args) { args.cancel_check = [&stop] { return stop; }; });
    }
};

TEST_F(BatchFolderRun, GivesTheOutputsAndStateOfAnOrdinaryRun) {
    bool recorded_while_waiting = false;
    const fs::path out = tmp / "batched";
    const MigrationResults batched = run(out, true, [&](const std::string& message) {
        if (message.find(": in_progress") != std::string::npos) {
            recorded_while_waiting = recorded_while_waiting || load_batch_record(out).has_value();
        }
    });
    EXPECT_TRUE(recorded_while_waiting);
    EXPECT_FALSE(load_batch_record(out)) << "removed once every result is applied";

    // The submitted params are the bodies an ordinary request would send.
    const std::vector<nlohmann::json> created = server.created_batches();
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(created[0].size(), 3u); // requirements.txt, a.py, pkg/b.py; config.py went alone

    // The ordinary run on the same tree, answered the same way, in processing order.
    server.push(FakeApiServer::ok(answer_for(prompt_of(created[0][0]["params"]))));
    server.push(FakeApiServer::ok("// from config\n"));
    server.push(FakeApiServer::ok(answer_for(prompt_of(created[0][1]["params"]))));
    server.push(FakeApiServer::ok(answer_for(prompt_of(created[0][2]["params"]))));
    const fs::path plain = tmp / "plain";
    const MigrationResults ordinary = run(plain, false);
    std::vector<std::string> sent;
    for (const FakeApiServer::Request& request : server.requests()) {
        if (request.path == "/v1/messages") {
            sent.push_back(request.body);
        }
    }
    ASSERT_GE(sent.size(), 4u);
    // The last three ordinary requests are the batched files, in processing order.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nlohmann::json::parse(sent[sent.size() - 4 + (i == 0 ? 0 : i + 1)]), created[0][i]["params"]) << i;
    }
    for (const char* output : {"go.mod", "config.go", "a.go", "pkg/b.go"}) {
        EXPECT_EQ(read_file(out / output), read_file(plain / output)) << output;
    }
    EXPECT_EQ(batched.success, ordinary.success);
    EXPECT_EQ(batched.files[2].batch_id.value_or(""), "msgbatch_0"); // a.py
    EXPECT_FALSE(batched.files[1].batch_id);                         // config.py
    EXPECT_EQ(batched.batch_usage.input_tokens, 300);
    const MigrationState state = load_state(out.string());
    EXPECT_EQ((*state.get_entry("pkg/b.py"))["status"], "ok");
}

// A reply that holds no code (thinking used up the limit) fails its file, and
// what the service billed for it still counts.
TEST_F(BatchFolderRun, AReplyWithoutCodeFailsItsFileAndItsTokensCount) {
    server.set_batch_answer([](const std::string&, const nlohmann::json& params) {
        if (answer_for(prompt_of(params)) != "// from a\n") {
            return FakeApiServer::batch_succeeded(answer_for(prompt_of(params)), "end_turn", 100, 50, 0, 0);
        }
        return nlohmann::json{{"type", "succeeded"},
                              {"message",
                               {{"content", {{{"type", "thinking"}, {"thinking", "long"}}}},
                                {"stop_reason", "max_tokens"},
                                {"usage", {{"input_tokens", 70}, {"output_tokens", 16384}}}}}};
    });
    const MigrationResults results = run(tmp / "out", true);
    const FileOutcome& a = results.files[2];
    ASSERT_EQ(a.path, "a.py");
    EXPECT_EQ(a.status, "error");
    EXPECT_NE(a.message.value_or("").find("thinking used up"), std::string::npos) << a.message.value_or("");
    EXPECT_EQ(a.requests, 1);
    EXPECT_EQ(a.usage.output_tokens, 16384);
    EXPECT_EQ(a.batch_usage.output_tokens, 16384);
    EXPECT_EQ(results.batch_usage.input_tokens, 270); // the two files converted, and this one
    EXPECT_EQ(results.errors, 1);
}

TEST_F(BatchFolderRun, ARunWithoutBatchIntoAFolderWithOneSendsNothing) {
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    save_batch_record(out, {"msgbatch_7", "2026-12-15T10:00:00Z", "test-model", {}});
    try {
        (void)run(out, false);
        FAIL() << "ran";
    } catch (const StateError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("msgbatch_7"), std::string::npos);
        EXPECT_NE(message.find("--batch-cancel"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BatchFolderRun, AnInterruptedBatchIsCollectedSaveForASourceChangedMeanwhile) {
    const fs::path out = tmp / "out";
    const MigrationResults first = leave_a_batch_running(out);
    EXPECT_EQ(first.batch_left_running, "msgbatch_0");
    EXPECT_EQ(first.waiting_in_batch, 3) << "neither converted nor lost: counted apart";
    EXPECT_EQ(first.files[2].batch_id.value_or(""), "msgbatch_0");
    ASSERT_TRUE(load_batch_record(out));

    write_file(in / "a.py", "a changed\n");
    server.set_batch_polls(0);
    const MigrationResults second = run(out, true);
    const std::vector<nlohmann::json> created = server.created_batches();
    ASSERT_EQ(created.size(), 2u);
    ASSERT_EQ(created[1].size(), 1u) << "only the changed source goes again";
    EXPECT_NE(prompt_of(created[1][0]["params"]).find("a changed"), std::string::npos);
    EXPECT_EQ(read_file(out / "a.go"), "// from a changed\n");
    EXPECT_EQ(read_file(out / "pkg/b.go"), "// from b\n");
    EXPECT_EQ(second.files[3].batch_id.value_or(""), "msgbatch_0"); // pkg/b.py, from the first batch
    EXPECT_FALSE(load_batch_record(out));
}

// The output folder named another way (./out, then its absolute path) is the
// same folder: the batch the first run left is collected, not bought again.
TEST_F(BatchFolderRun, ABatchIsCollectedWhateverSpellingNamesTheOutputFolder) {
    const fs::path out = tmp / "out";
    const fs::path relative = fs::relative(out, fs::current_path());
    const MigrationResults first = leave_a_batch_running(relative);
    ASSERT_EQ(first.batch_left_running, "msgbatch_0");

    server.set_batch_polls(0);
    const MigrationResults second = run(fs::absolute(out), true);
    EXPECT_EQ(server.created_batches().size(), 1u) << "collected, not submitted again";
    EXPECT_EQ(server.batch_traffic().cancels, 0);
    EXPECT_EQ(read_file(out / "a.go"), "// from a\n");
    EXPECT_EQ(second.waiting_in_batch, 0);
    EXPECT_FALSE(load_batch_record(out));
}

// A file name that is not UTF-8 is stored in its UTF-8 spelling, and matched so.
TEST_F(BatchFolderRun, ABatchIsCollectedForAFileWhoseNameIsNotUtf8) {
    const fs::path out = tmp / "out";
    write_file(in / "caf\xe9.py", "cafe\n");
    const MigrationResults first = leave_a_batch_running(out);
    ASSERT_EQ(first.batch_left_running, "msgbatch_0");

    server.set_batch_polls(0);
    (void)run(out, true);
    EXPECT_EQ(server.created_batches().size(), 1u) << "collected, not submitted again";
    EXPECT_EQ(read_file(out / "caf\xe9.go"), "// from cafe\n");
}

TEST_F(BatchFolderRun, BatchCancelCancelsTheRecordedBatchAndConvertsAsUsual) {
    const fs::path out = tmp / "out";
    leave_a_batch_running(out);
    ASSERT_TRUE(load_batch_record(out));

    server.set_fallback(FakeApiServer::ok("// converted alone\n"));
    const MigrationResults again = run(out, false, {}, [](FolderRunArgs& args) { args.batch_cancel = true; });
    EXPECT_EQ(server.batch_traffic().cancels, 1);
    EXPECT_FALSE(load_batch_record(out));
    EXPECT_EQ(again.success, 3); // requirements.txt, a.py, pkg/b.py; config.py resumed
    EXPECT_EQ(read_file(out / "a.go"), "// converted alone\n");
}

// What the batch answered before the cancel is paid for: it is used, and only
// the rest is bought again.
TEST_F(BatchFolderRun, BatchCancelUsesWhatTheBatchAnsweredBeforeTheCancel) {
    const fs::path out = tmp / "out";
    leave_a_batch_running(out);
    ASSERT_TRUE(load_batch_record(out));
    server.set_batch_answered_before_cancel(
        [](const nlohmann::json& params) { return answer_for(prompt_of(params)) == "// from a\n"; });
    server.set_fallback(FakeApiServer::ok("// converted alone\n"));
    const std::size_t sent_before = server.requests().size();

    const MigrationResults again = run(out, false, {}, [](FolderRunArgs& args) { args.batch_cancel = true; });
    EXPECT_EQ(server.batch_traffic().cancels, 1);
    EXPECT_FALSE(load_batch_record(out));
    EXPECT_EQ(again.success, 3);
    EXPECT_EQ(read_file(out / "a.go"), "// from a\n") << "the batch's answer, not bought again";
    EXPECT_EQ(read_file(out / "pkg" / "b.go"), "// converted alone\n");
    int asked_alone = 0;
    const std::vector<FakeApiServer::Request> requests = server.requests();
    for (std::size_t i = sent_before; i < requests.size(); ++i) {
        const FakeApiServer::Request& request = requests[i];
        if (request.path == "/v1/messages") {
            ++asked_alone;
            EXPECT_EQ(request.body.find("\na\n--- END SOURCE"), std::string::npos) << "a.py asked again";
        }
    }
    EXPECT_EQ(asked_alone, 2); // requirements.txt and pkg/b.py
    const auto a = std::find_if(again.files.begin(), again.files.end(), [](const auto& f) { return f.path == "a.py"; });
    ASSERT_NE(a, again.files.end());
    EXPECT_EQ(a->batch_id, "msgbatch_0");
    EXPECT_GT(a->batch_usage.output_tokens, 0) << "billed at the batch price";

    // Nothing is left to cancel or to use: the next run sends nothing.
    const MigrationResults third = run(out, false);
    EXPECT_EQ(third.success, 0);
    EXPECT_EQ(server.batch_traffic().cancels, 1);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

bool asks_for_interface(const nlohmann::json& params) {
    return params["system"].is_string() && params["system"].get<std::string>() == INTERFACE_SYSTEM_PROMPT;
}

struct InterfaceBatchRun : BatchFolderRun {
    InterfaceBatchRun() {
        server.set_batch_answer([](const std::string&, const nlohmann::json& params) {
            const std::string prompt = prompt_of(params);
            const std::string text =
                asks_for_interface(params) ? "// interface of " + answer_for(prompt).substr(8) : answer_for(prompt);
            return FakeApiServer::batch_succeeded(text, "end_turn", 100, 50, 0, 0);
        });
    }
    static void interfaces_first(FolderRunArgs& args) { args.interfaces = true; }
};

TEST_F(InterfaceBatchRun, TheInterfacesAreOneRoundOfBatchesAndTheConversionsTheNext) {
    const fs::path out = tmp / "out";
    const MigrationResults results = run(out, true, {}, interfaces_first);
    EXPECT_EQ(results.success, 4);
    const std::vector<nlohmann::json> created = server.created_batches();
    ASSERT_EQ(created.size(), 2u);
    ASSERT_EQ(created[0].size(), 3u); // config.py, a.py, pkg/b.py: no priority file goes alone
    for (const nlohmann::json& request : created[0]) {
        EXPECT_TRUE(asks_for_interface(request["params"]));
    }
    ASSERT_EQ(created[1].size(), 4u); // requirements.txt and the three conversions
    int carrying = 0;
    for (const nlohmann::json& request : created[1]) {
        EXPECT_FALSE(asks_for_interface(request["params"]));
        carrying += prompt_of(request["params"]).find("\n// File: pkg/b.go\n// interface of b\n") != std::string::npos;
    }
    EXPECT_EQ(carrying, 3);
    EXPECT_EQ(read_file(out / ".migration_interfaces/pkg/b.go.txt"), "// interface of b\n");
    EXPECT_EQ(read_file(out / "pkg/b.go"), "// from b\n");
    EXPECT_EQ(results.files[2].interface_requests, 1); // its one request, answered in the batch
}

TEST_F(InterfaceBatchRun, AnInterfaceBatchLeftRunningIsCollectedByTheNextRun) {
    const fs::path out = tmp / "out";
    server.set_batch_polls(1'000'000);
    bool stop = false;
    run(
        out, true,
        [&](const std::string& message) { stop = stop || message.find(": in_progress") != std::string::npos; },
        [&](FolderRunArgs& args) {
            args.interfaces = true;
            args.cancel_check = [&stop] { return stop; };
        });
    const auto record = load_batch_record(out);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.size(), 3u);
    EXPECT_EQ(record->entries[0].role, "interface");

    server.set_batch_polls(0);
    const MigrationResults next = run(out, true, {}, interfaces_first);
    EXPECT_EQ(next.success, 4);
    EXPECT_EQ(server.created_batches().size(), 2u); // the interfaces collected, then one round of conversions
    EXPECT_EQ(read_file(out / ".migration_interfaces/a.go.txt"), "// interface of a\n");
    EXPECT_FALSE(load_batch_record(out));
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// Interfaces first with batches, as a later run finds what an earlier one left.
struct InterfaceBatchLeftOver : BatchFolderRun {
    InterfaceBatchLeftOver() {
        server.set_batch_answer([](const std::string&, const nlohmann::json& params) {
            const std::string prompt = prompt_of(params);
            const std::string text =
                asks_for_interface(params) ? "// interface of " + answer_for(prompt).substr(8) : answer_for(prompt);
            return FakeApiServer::batch_succeeded(text, "end_turn", 100, 50, 0, 0);
        });
    }

    // Interrupted once the `nth` batch of the run (counted from 1) is in progress.
    MigrationResults interrupted_at_batch(const fs::path& out, int nth, const std::string& output_dir = {}) {
        server.set_batch_polls(1); // the batches before the nth end at their second poll
        bool stop = false;
        const std::size_t before = server.created_batches().size();
        MigrationResults results = run(
            out, true,
            [&](const std::string& message) {
                if (static_cast<int>(server.created_batches().size() - before) >= nth) {
                    server.set_batch_polls(1'000'000);
                    stop = stop || message.find(": in_progress") != std::string::npos;
                }
            },
            [&](FolderRunArgs& args) {
                args.interfaces = true;
                args.cancel_check = [&stop] { return stop; };
                if (!output_dir.empty()) {
                    args.output_dir = output_dir;
                }
            });
        server.set_batch_polls(0);
        return results;
    }

    // The ordinary requests for interfaces sent since `from`.
    int interfaces_asked_alone(std::size_t from) const {
        int asked = 0;
        const std::vector<FakeApiServer::Request> requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path == "/v1/messages" && asks_for_interface(nlohmann::json::parse(requests[i].body))) {
                ++asked;
            }
        }
        return asked;
    }
};

// What a canceled interface batch answered before the cancel is paid for: it is used.
TEST_F(InterfaceBatchLeftOver, BatchCancelUsesTheInterfacesTheCanceledBatchAnswered) {
    const fs::path out = tmp / "out";
    interrupted_at_batch(out, 1);
    const auto record = load_batch_record(out);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->entries[0].role, "interface");
    server.set_batch_answered_before_cancel([](const nlohmann::json&) { return true; }); // it answered them all
    server.set_batch_polls(1'000'000);                                                   // still running
    server.set_fallback(FakeApiServer::ok("// written alone\n"));
    const std::size_t before = server.requests().size();

    const MigrationResults again = run(out, false, {}, [](FolderRunArgs& args) {
        args.interfaces = true;
        args.batch_cancel = true;
    });
    EXPECT_EQ(server.batch_traffic().cancels, 1);
    EXPECT_EQ(interfaces_asked_alone(before), 0) << "interfaces paid for in the canceled batch were bought again";
    EXPECT_EQ(read_file(out / ".migration_interfaces/a.go.txt"), "// interface of a\n");
    EXPECT_EQ(again.success, 4);
}

// -o out and -o ./out are one folder: the interface batch an earlier run left is collected, not bought again.
TEST_F(InterfaceBatchLeftOver, AnInterfaceBatchIsCollectedWhateverTheOutputFolderIsCalled) {
    const fs::path out = tmp / "out";
    interrupted_at_batch(out, 1);
    ASSERT_TRUE(load_batch_record(out));
    const int created = static_cast<int>(server.created_batches().size());

    const MigrationResults next = run(out, true, {}, [&](FolderRunArgs& args) {
        args.interfaces = true;
        args.output_dir = (tmp / "." / "out").string();
    });
    EXPECT_EQ(next.success, 4);
    EXPECT_EQ(server.batch_traffic().cancels, 0) << "the recorded interface batch was canceled";
    EXPECT_EQ(static_cast<int>(server.created_batches().size()) - created, 1) << "only the conversions' batch is new";
}

// A conversion batch left running stays known (recorded, or canceled) while the
// next run's interface round sends a batch of its own.
TEST_F(InterfaceBatchLeftOver, AConversionBatchLeftRunningIsNotForgottenByTheNextInterfaceRound) {
    const fs::path out = tmp / "out";
    interrupted_at_batch(out, 2); // the interfaces collected, the conversions left running
    const auto left = load_batch_record(out);
    ASSERT_TRUE(left);
    ASSERT_NE(left->entries[0].role, "interface");
    const std::string conversions = left->batch_id;

    write_file(in / "pkg/b.py", "b2\n"); // its interface is asked for again
    const std::size_t before = server.requests().size();
    interrupted_at_batch(out, 1);
    const auto now = load_batch_record(out);
    bool looked_at = false; // collected, or found ended, or canceled
    const std::vector<FakeApiServer::Request> requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        looked_at = looked_at || requests[i].path.find(conversions) != std::string::npos;
    }
    EXPECT_TRUE((now && now->batch_id == conversions) || looked_at)
        << "batch " << conversions << " runs on with no record: no run will collect or cancel it";
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// While their interfaces wait in a batch, the files wait with them: none is counted skipped.
TEST_F(InterfaceBatchLeftOver, FilesWhoseInterfacesWaitInABatchAreCountedWaiting) {
    const MigrationResults first = interrupted_at_batch(tmp / "out", 1);
    EXPECT_EQ(first.waiting_in_batch, 3); // config.py, a.py, pkg/b.py
    EXPECT_FALSE(first.batch_left_running.empty());
}

} // namespace
} // namespace quorvane
