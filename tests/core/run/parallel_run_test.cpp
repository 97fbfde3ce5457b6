// Runs with several requests in flight must give exactly what a sequential run gives.
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"

#include "core/base/errors.hpp"
#include "core/catalogue/languages.hpp"
#include "core/tree/resume_state.hpp"
#include "support/fake_api_server.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApiServer;
using testing::FakeClient;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Answers with a text made from the prompt, after a random short pause, so
// replies come back in another order than they were sent.
MessageReply echo_after_a_pause(const MessageRequest& request) {
    // Replies may be made on several threads at once, so each thread has its own generator and no
    // lock is needed. The seed comes from the random device, so the pauses, and with them the
    // order of the replies, differ from one test run to the next.
    thread_local std::mt19937 random{std::random_device{}()};
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 6)(random)));
    const std::string& prompt = request.user_prompt;
    // The search starts at the last source marker, so a marker that stands earlier in the prompt
    // is passed over. The 6 is the length of ") ---" and its newline, which puts start on the
    // first byte of the source.
    const auto start = prompt.find(") ---\n", prompt.rfind("--- SOURCE (")) + 6;
    const bool has_context = prompt.find("--- END CONTEXT ---") != std::string::npos;
    // The reply depends on the prompt alone: a source starting with x = 7 gives "// from x = 7",
    // with "with context" added when the prompt carried a context block. Runs that build the same
    // prompts therefore get the same texts, whatever order the replies take.
    return {"// from " + prompt.substr(start, prompt.find('\n', start) - start) +
                (has_context ? " with context\n" : "\n"),
            "end_turn",
            {}};
}

// Gives each test one input folder and one shared record for the fake clients. Tests vary the
// output folder and the job count through args, and swap the shared fallback when they need other
// replies than the echo.
struct ParallelRunTest : ::testing::Test {
    TempDir tmp;
    // Built from tmp, so tmp has to stay declared before it: members are initialised in the order
    // of their declaration.
    fs::path in = tmp / "in";
    // Held apart from the client because run hands each client over to a Migrator that is gone
    // when run returns; the requests recorded here can still be read afterwards.
    std::shared_ptr<FakeClient::Shared> shared = std::make_shared<FakeClient::Shared>();

    ParallelRunTest() { shared->fallback = echo_after_a_pause; }

    FolderRunArgs args(const fs::path& out, int jobs) const {
        FolderRunArgs a;
        a.input_dir = in.string();
        a.output_dir = out.string();
        a.source_lang = "Python";
        a.target_lang = "JavaScript";
        a.source_extensions = get_extensions("Python");
        a.target_extension = get_target_extension("JavaScript");
        a.jobs = jobs;
        return a;
    }

    // Builds a new Migrator and client for each call, so two runs have only the shared record and
    // the folders in common. The sleep does nothing, so a retry would cost no time.
    MigrationResults run(const FolderRunArgs& a) {
        Migrator migrator(std::make_unique<FakeClient>(shared), "test-model");
        migrator.set_sleep([](double) {});
        return migrate_folder(migrator, a);
    }

    // Mixes the kinds of file a run treats differently: three project files, of which setup.py is
    // a Python source as well, two files that other prompts may take context from, one file of
    // blanks, and 24 plain sources.
    void write_tree() {
        write_file(in / "requirements.txt", "flask\n");
        write_file(in / "setup.py", "setup()\n");
        write_file(in / "pyproject.toml", "[project]\n");
        write_file(in / "config.py", "DEBUG = 1\n");
        write_file(in / "models/types.py", "class T: pass\n");
        write_file(in / "blank.py", "  \n");
        for (int i = 0; i < 24; ++i) {
            // i % 3 deals the sources out evenly, eight to each of pkg0, pkg1 and pkg2; m0 and m3
            // land in pkg0, m1 in pkg1. Each content differs, so a reply written to the wrong
            // output would show.
            write_file(in / ("pkg" + std::to_string(i % 3)) / ("m" + std::to_string(i) + ".py"),
                       "x = " + std::to_string(i) + "\n");
        }
    }
};

// Every file of the tree, relative path to bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The state file is left out because its timestamps and output paths differ between two
        // runs that did the same work; entries_of compares it with those differences removed.
        if (entry.is_regular_file() && entry.path().filename() != STATE_FILENAME) {
            files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
        }
    }
    return files;
}

// The state's entries with their timestamps left out and the output folder cut off.
std::map<std::string, std::string> entries_of(const fs::path& out) {
    std::map<std::string, std::string> entries;
    const MigrationState state = load_state(out);
    const Json& files = state.files();
    for (auto it = files.begin(); it != files.end(); ++it) {
        Json entry = it.value();
        entry.erase("timestamp");
        std::string path = entry["output_path"].get<std::string>();
        // With the output folder /t/out1 the path /t/out1/pkg0/m0.js becomes /pkg0/m0.js, the same
        // text a run into /t/out4 gives. A path outside the folder stays whole.
        if (path.starts_with(out.string())) {
            path = path.substr(out.string().size());
        }
        entry["output_path"] = path;
        entries[it.key()] = entry.dump();
    }
    return entries;
}

// Runs the same tree twice, with one job at index 0 and four at index 1, into separate output
// folders, and records what each run sent, wrote, logged and returned. The comparisons after the
// loop then take the one-job run as the reference.
TEST_F(ParallelRunTest, FourJobsGiveWhatOneJobGives) {
    write_tree();
    std::vector<std::tuple<std::string, int, int>> progress[2];
    std::vector<std::pair<std::string, std::string>> logs[2];
    MigrationResults results[2];
    // A multiset, because four jobs may send the prompts in another order; it still notices a
    // prompt that is missing, changed or sent twice.
    std::multiset<std::pair<std::string, std::string>> prompts[2];
    const fs::path outs[2] = {tmp / "out1", tmp / "out4"};
    const int jobs[2] = {1, 4};
    const auto caller = std::this_thread::get_id();
    for (int k = 0; k < 2; ++k) {
        // Both runs write to the same shared record, so without this the second set of prompts
        // would contain the first as well.
        shared->requests.clear();
        FolderRunArgs a = args(outs[k], jobs[k]);
        // One counter serves both callbacks, so a log line arriving during a progress call is
        // caught too, not just two calls of one kind. It is atomic so that the check itself stays
        // sound if the calls ever did overlap.
        std::atomic<int> inside{0};
        a.on_progress = [&, k](const std::string& file, int index, int total) {
            EXPECT_EQ(++inside, 1) << "callbacks never overlap";
            EXPECT_EQ(std::this_thread::get_id(), caller);
            progress[k].emplace_back(file, index, total);
            --inside;
        };
        a.on_log = [&, k](const std::string& message, const std::string& tag) {
            EXPECT_EQ(++inside, 1);
            EXPECT_EQ(std::this_thread::get_id(), caller);
            logs[k].emplace_back(message, tag);
            --inside;
        };
        results[k] = run(a);
        for (const auto& request : shared->requests) {
            prompts[k].emplace(request.system, request.user_prompt);
        }
    }
    EXPECT_EQ(prompts[0], prompts[1]) << "every prompt is byte-identical";
    EXPECT_EQ(tree_of(outs[0]), tree_of(outs[1]));
    EXPECT_EQ(entries_of(outs[0]), entries_of(outs[1]));
    EXPECT_EQ(progress[0], progress[1]);
    // Progress has to match in order, but log lines may come in the order in which files finish,
    // so they are sorted and compared as a collection.
    std::sort(logs[0].begin(), logs[0].end());
    std::sort(logs[1].begin(), logs[1].end());
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(results[0].success, results[1].success);
    EXPECT_EQ(results[0].errors, results[1].errors);
    EXPECT_EQ(results[0].skipped, results[1].skipped);
    EXPECT_EQ(results[0].resumed, results[1].resumed);
    // Stops the test here on a mismatch, since the loop below uses the size of the first list to
    // index both.
    ASSERT_EQ(results[0].details.size(), results[1].details.size());
    for (std::size_t i = 0; i < results[0].details.size(); ++i) {
        const DetailTriple& one = results[0].details[i];
        const DetailTriple& four = results[1].details[i];
        EXPECT_EQ(one.file_name, four.file_name) << i;
        EXPECT_EQ(one.status, four.status) << i;
        // Each info lies below its own run's output folder, so it is made relative to that folder
        // before the two are compared.
        EXPECT_EQ(fs::path(one.info).lexically_relative(outs[0]), fs::path(four.info).lexically_relative(outs[1]));
    }
    // Three project files, then config.py and models/types.py, then the 24 numbered sources plus
    // setup.py as a source: 30 in all. The file of blanks adds no success.
    EXPECT_EQ(results[1].success, 3 + 2 + 25) << "setup.py in both roles";
    // Equal outputs could also mean that both runs lost their context, so one plain source is
    // checked for having been sent with it.
    EXPECT_NE(read_file(outs[1] / "pkg0/m0.js").find("with context"), std::string::npos);
    // No file of ours is left beside the outputs.
    for (const auto& entry : fs::recursive_directory_iterator(outs[1])) {
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
    }
}

// With four jobs and ten files, the stop comes while earlier requests may still be waiting. The
// three started files must be answered, written and recorded, and the other seven count as
// skipped.
TEST_F(ParallelRunTest, CancelStartsNothingMoreAndFinishesWhatIsInFlight) {
    for (int i = 0; i < 10; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    std::atomic<int> answered{0};
    shared->fallback = [&](const MessageRequest&) {
        // The pause keeps the first requests in flight while the later files are started, so the
        // stop meets unfinished work.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++answered;
        return MessageReply{"y\n", "end_turn", {}};
    };
    FolderRunArgs a = args(tmp / "out", 4);
    bool cancel = false;
    int started = 0;
    a.on_progress = [&](const std::string&, int index, int) {
        started = index;
        // Set on the third file's progress call, so the third file still goes out and the next
        // question to the cancel check is the one answered with stop.
        cancel = index == 3;
    };
    a.cancel_check = [&] { return cancel; };
    const MigrationResults results = run(a);
    EXPECT_EQ(started, 3) << "no file starts after the cancel check said stop";
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(results.success, 3);
    EXPECT_EQ(results.skipped, 7);
    // Three finished files plus a single closing CANCELLED entry; the seven skipped files get no
    // entry of their own.
    ASSERT_EQ(results.details.size(), 4u);
    EXPECT_EQ(results.details.back().status, "CANCELLED");
    EXPECT_EQ(load_state(tmp / "out").files().size(), 3u) << "every finished file is in the state";
}

// The exception comes from the progress callback of the third file, so two files have been sent by
// then and the third has not. It has to reach the caller, but not before both replies are in.
TEST_F(ParallelRunTest, AFailureEndingTheRunWaitsForTheRequestsInFlight) {
    for (int i = 0; i < 6; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    // The counters are locals captured by reference, so a request outliving the run would write to
    // them after the test has ended. That is one reason why the run must wait for its requests.
    shared->fallback = [&](const MessageRequest&) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++answered;
        return MessageReply{"y\n", "end_turn", {}};
    };
    FolderRunArgs a = args(tmp / "out", 4);
    a.on_progress = [&](const std::string&, int index, int) {
        // The wait is bounded at 2000 pauses of a millisecond, so a run that never gets two
        // requests out fails the checks below instead of hanging.
        if (index == 3) {
            // Fail while the first two requests are on the wire.
            for (int wait = 0; sent < 2 && wait < 2000; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            throw std::runtime_error("the console went away");
        }
    };
    EXPECT_THROW(run(a), std::runtime_error);
    EXPECT_EQ(sent, 2) << "nothing is sent for a file after the failure";
    EXPECT_EQ(answered, 2) << "the run returned only after its requests ended";
}

// A Python-to-Go run of `files` one-line files at `jobs` requests in flight,
// through a real client to `server`, counting the retry lines it logs.
MigrationResults run_against(const FakeApiServer& server, int files, int jobs, std::function<void(double)> sleep,
                             int& retry_lines) {
    TempDir tmp;
    for (int i = 0; i < files; ++i) {
        write_file(tmp / "in" / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    HttpClientOptions options;
    options.api_key = "sk-test";
    options.base_url = server.base_url();
    // The real HTTP client takes the place of the fake one here, so rejections by the server pass
    // through the same path as in a normal run.
    Migrator migrator(std::make_unique<CurlMessagesClient>(options), "test-model");
    // The caller supplies the sleep and so decides whether back-off takes time or is merely
    // counted.
    migrator.set_sleep(std::move(sleep));
    FolderRunArgs a;
    a.input_dir = (tmp / "in").string();
    a.output_dir = (tmp / "out").string();
    a.source_lang = "Python";
    a.target_lang = "Go";
    a.source_extensions = get_extensions("Python");
    a.target_extension = ".go";
    a.jobs = jobs;
    retry_lines = 0;
    a.on_log = [&retry_lines](const std::string& message, const std::string& tag) {
        // The comparison adds 1 or 0. Both the opening words and the warning tag must match, so
        // other log lines leave the count alone.
        retry_lines += message.starts_with("  Retry ") && tag == "warning";
    };
    return migrate_folder(migrator, a);
}

// Eight jobs meet a server that admits two requests at a time. The rejected requests must be
// retried until all 24 files succeed, without one ending as an error.
TEST(ParallelRunServer, ARateLimitedAccountConvergesInsteadOfFailing) {
    FakeApiServer server;
    server.set_concurrency_limit(2);
    server.set_fallback({200, FakeApiServer::message_body("y\n"), {}, std::chrono::milliseconds(40)});
    int retry_lines = 0;
    // The back-off table, a tenth as long, so the test waits little.
    const MigrationResults results = run_against(
        server, 24, 8, [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 10)); },
        retry_lines);
    EXPECT_EQ(results.success, 24);
    EXPECT_EQ(results.errors, 0);
    // Without at least one rejection the other checks would hold for a run that never met the
    // limit.
    EXPECT_GT(server.rate_limited(), 0) << "the server did push back";
    EXPECT_EQ(retry_lines, server.rate_limited()) << "every 429 shows as a retry line";
    EXPECT_LE(server.peak_concurrency(), 2);
}

// Sixteen jobs against an account that admits four at once and says nothing
// of when to come back: the cut limit answers every rejection, so no retry
// sleeps, and the pool stops knocking at the fifth place over and over.
TEST(ParallelRunServer, SixteenJobsAgainstFourAdmittedSettleWithoutBackOff) {
    constexpr int FILES = 48;
    // A reply of 2 ms frees its place almost at once, while one of 200 ms keeps it taken for long,
    // so the limit has to settle under both timings.
    for (const int reply_ms : {2, 200}) {
        SCOPED_TRACE(reply_ms);
        FakeApiServer server;
        server.set_concurrency_limit(4);
        server.set_fallback({200, FakeApiServer::message_body("y\n"), {}, std::chrono::milliseconds(reply_ms)});
        std::atomic<int> back_offs{0};
        int retry_lines = 0;
        // The sleep only counts its calls. Any back-off is thus seen in back_offs and still costs
        // the test no time.
        const MigrationResults results = run_against(
            server, FILES, 16, [&back_offs](double) { ++back_offs; }, retry_lines);
        EXPECT_EQ(results.success, FILES);
        EXPECT_EQ(back_offs.load(), 0);
        EXPECT_GT(server.rate_limited(), 0) << "the server did push back";
        // Twelve of the first sixteen, up to four at the halved eight, then a
        // probe of the fifth place after 1, 2, 4 and 8 rounds at four: about
        // twenty, a few more when a slow machine lets requests sent before a
        // cut arrive after it. Far from one a file, which a limit that never
        // settled would cost.
        EXPECT_LT(server.rate_limited(), FILES);
        EXPECT_EQ(retry_lines, server.rate_limited()) << "every 429 shows as a retry line";
    }
}

} // namespace
} // namespace quorvane
