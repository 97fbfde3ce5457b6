// Interfaces first: every source file's interface before any conversion, the
// interfaces each conversion carries, and what a later run resumes.
#include "core/catalogue/prompts.hpp"
#include "core/interfaces/interface_store.hpp"
#include "core/run/folder_run.hpp"
#include "core/tree/resume_state.hpp"
#include "support/folder_run_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Tells the two kinds of request apart by system prompt alone. Whatever is not an interface
// request counts as a conversion in the helpers below, repairs included.
bool is_interface_request(const MessageRequest& request) {
    return request.system == INTERFACE_SYSTEM_PROMPT;
}

// The path a request's source has below the input folder ("--- SOURCE (Python: a.py) ---").
std::string interface_source_path(const MessageRequest& request) {
    // Call this for interface requests: a conversion's header reads "--- SOURCE (Python) ---"
    // without a path. If the marker is absent, npos plus its size wraps round to a small offset,
    // and an unrelated piece of the prompt comes back instead of an error.
    const std::string marker = "--- SOURCE (Python: ";
    const auto start = request.user_prompt.find(marker) + marker.size();
    return request.user_prompt.substr(start, request.user_prompt.find(") ---", start) - start);
}

// A project of three files with a chain of imports: config.py imports a.py, a.py imports b.py, and
// b.py imports nothing. The tests drive whole runs over it and judge them by the requests the fake
// service received, the files written and the saved state.
struct InterfaceRun : testing::FolderRunFixture {
    // Each file's interface as the service writes it; a test changes one to see who carries it.
    std::map<std::string, std::string> written = {
        {"a.py", "func A() B"}, {"b.py", "type B struct{}"}, {"config.py", "var Config map[string]string"}};
    std::set<std::string> failing; // files whose interface request is refused
    // Guards the maps and lists that the service handler shares between worker threads. Even
    // looking up a text needs it, because operator[] on the map may insert.
    std::mutex mutex;

    InterfaceRun() {
        write_file(in / "a.py", "from b import B\n");
        write_file(in / "b.py", "class B: pass\n");
        write_file(in / "config.py", "import a\n"); // a priority name: an ordinary source here
        // Looks at written and failing when a request arrives, not when the handler is installed,
        // so a test can change either between two runs. Several tests wrap this handler or put
        // another in its place.
        shared->fallback = [this](const MessageRequest& request) {
            if (is_interface_request(request)) {
                std::lock_guard lock(mutex);
                if (failing.count(interface_source_path(request))) {
                    // A 400 fails just the file concerned and the run goes on, unlike the 401 in a
                    // later test, which stops the run.
                    throw ApiError(ApiErrorKind::other, 400, "invalid_request_error: too odd");
                }
                return MessageReply{written[interface_source_path(request)] + "\n", "end_turn", {}};
            }
            return testing::echo_first_source_line(request);
        };
    }

    // The reference points into the results passed in, so these must outlive it; a temporary would
    // leave it dangling after the statement. An unknown path throws, which fails the test at once.
    static const FileOutcome& outcome_of(const MigrationResults& results, const std::string& path) {
        for (const FileOutcome& outcome : results.files) {
            if (outcome.path == path) {
                return outcome;
            }
        }
        throw std::runtime_error("no outcome for " + path);
    }

    // One job by default, so requests arrive in a fixed order and a test may index them.
    FolderRunArgs interfaces_args(int jobs = 1) {
        FolderRunArgs a = args();
        a.interfaces = true;
        a.jobs = jobs;
        return a;
    }

    // Returns copies, which stay valid after the recorded requests are cleared.
    std::vector<MessageRequest> conversions() const {
        std::vector<MessageRequest> found;
        for (const MessageRequest& request : shared->requests) {
            if (!is_interface_request(request)) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Finds a conversion by the first line of its source, which follows directly on the header's
    // closing dashes. The reference points into the recorded requests: clearing them, or another
    // run, may invalidate it.
    const MessageRequest& conversion_of(const std::string& first_line) const {
        for (const MessageRequest& request : shared->requests) {
            if (!is_interface_request(request) &&
                request.user_prompt.find("---\n" + first_line + "\n") != std::string::npos) {
                return request;
            }
        }
        throw std::runtime_error("no conversion of " + first_line);
    }

    // Reads the state from disk each time, so it shows what a later run would find. An absent
    // entry gives a default Json; a test that cares about absence itself asks get_entry directly.
    Json state_entry(const std::string& key) const { return load_state(out).get_entry(key).value_or(Json()); }
};

// The parameter is the number of jobs, so the same expectations are checked with one worker and
// with four.
class InterfaceRunJobs : public InterfaceRun, public ::testing::WithParamInterface<int> {};

TEST_P(InterfaceRunJobs, EveryInterfaceIsWrittenBeforeAnyFileIsConvertedAgainstAllOfThem) {
    const MigrationResults results = run(interfaces_args(GetParam()));
    ASSERT_EQ(results.success, 3) << (results.details.empty() ? "" : results.details[0].info);
    ASSERT_EQ(shared->requests.size(), 6U);
    // Checks the halves, not the order within them: with four jobs the three interfaces may arrive
    // in any order, but none may come after a conversion.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_interface_request(shared->requests[i])) << i;
        EXPECT_FALSE(is_interface_request(shared->requests[i + 3])) << i;
    }
    // Each text as it is, its last line feed included, as the context of converted files is written.
    const std::string block = "\n--- PROJECT INTERFACES (the other files are converted against these) ---\n"
                              "\n// File: a.go\nfunc A() B\n\n"
                              "\n// File: b.go\ntype B struct{}\n\n"
                              "\n// File: config.go\nvar Config map[string]string\n\n"
                              "--- END PROJECT INTERFACES ---\n";
    // The project block holds b.go as well, although b.go's own interface follows it. That keeps
    // the block identical for each of the three files, and what is particular to one file comes
    // after it.
    EXPECT_EQ(conversion_of("class B: pass").user_prompt,
              "Convert the following Python code to Go.\n" + block +
                  "\n--- INTERFACE OF THIS FILE (b.go; keep its names and signatures) ---\ntype B struct{}\n\n"
                  "--- END INTERFACE OF THIS FILE ---\n"
                  "\n--- SOURCE (Python) ---\nclass B: pass\n\n--- END SOURCE ---\n");
    EXPECT_EQ(read_file(out / "b.go"), "// from class B: pass\n");
    EXPECT_EQ(read_file(interface_file(out, "b.go")), "type B struct{}\n");
    ASSERT_TRUE(results.interfaces);
    EXPECT_EQ(results.interfaces->mode, InterfaceMode::all);
    for (const FileOutcome& outcome : results.files) {
        EXPECT_EQ(outcome.role, "source") << outcome.path; // no priority files, no context
        EXPECT_EQ(outcome.interface_requests, 1) << outcome.path;
        EXPECT_EQ(outcome.requests, 1) << outcome.path;
    }
    // An interface has a state entry of its own beside its file's entry. It is tied to the hash of
    // the source text it was written for, so an edited source makes it stale.
    const Json interface_entry = state_entry("b.py//interface");
    EXPECT_EQ(interface_entry["status"], "ok");
    EXPECT_EQ(interface_entry["source_hash"], sha256_hex("class B: pass\n"));
    // The hash is rebuilt here from the project's texts together with the file's own interface. A
    // change to any of them gives another hash, which is how a later run notices that a finished
    // file must be converted again.
    EXPECT_EQ(
        state_entry("b.py")["context_sha256"],
        sha256_hex(interface_pieces_text(
            {{{"a.go", "func A() B\n"}, {"b.go", "type B struct{}\n"}, {"config.go", "var Config map[string]string\n"}},
             "b.go",
             "type B struct{}\n",
             true})));
    EXPECT_EQ(std::get<2>(progress.back()), 6); // three interfaces and three conversions
}

INSTANTIATE_TEST_SUITE_P(OneAndFourJobs, InterfaceRunJobs, ::testing::Values(1, 4));

// The runs share one output folder and each step builds on the state the last one left, so the
// order of the steps matters.
TEST_F(InterfaceRun, AFileIsConvertedAgainOnlyWhenItsTextOrTheInterfacesItCarriesChanged) {
    ASSERT_EQ(run(interfaces_args()).success, 3);

    shared->requests.clear(); // nothing changed: nothing is asked
    MigrationResults again = run(interfaces_args());
    EXPECT_EQ(again.resumed, 3);
    EXPECT_TRUE(shared->requests.empty());

    shared->requests.clear(); // a body changed, its interface did not: only that file is converted again
    write_file(in / "b.py", "class B:\n    x = 1\n");
    again = run(interfaces_args());
    // One request for b.py's interface and one for its conversion. The interface comes back with
    // the same text, so the context of a.py and config.py is unchanged and both resume.
    ASSERT_EQ(shared->requests.size(), 2U);
    EXPECT_EQ(interface_source_path(shared->requests[0]), "b.py");
    EXPECT_EQ(again.resumed, 2);

    shared->requests.clear(); // its interface changed too: every file that carries it is converted again
    written["b.py"] = "type B struct{ X int }";
    write_file(in / "b.py", "class B:\n    x: int = 1\n");
    again = run(interfaces_args());
    EXPECT_EQ(again.success, 3);
    EXPECT_EQ(conversions().size(), 3U);

    shared->requests.clear(); // a lost interface file is asked for again
    fs::remove(interface_file(out, "a.go"));
    again = run(interfaces_args());
    // The source is unchanged and the service gives the same text again, so the context hashes
    // still match and no conversion follows.
    ASSERT_EQ(shared->requests.size(), 1U);
    EXPECT_TRUE(is_interface_request(shared->requests[0]));
    EXPECT_EQ(again.resumed, 3);

    shared->requests.clear(); // converted without interfaces: converted again with them
    run(args());
    shared->requests.clear();
    write_file(in / "a.py", "from b import B  # edited\n");
    // Success counts files converted in this run, not resumed ones: just the edited a.py is
    // converted here, and its new entry is made without interfaces.
    ASSERT_EQ(run(args()).success, 1);
    shared->requests.clear();
    again = run(interfaces_args());
    // Conversions are counted instead of all requests, because the edit to a.py also outdates its
    // interface. The other two files still match the context they were converted with.
    EXPECT_EQ(conversions().size(), 1U);
    EXPECT_EQ(again.resumed, 2);
}

TEST_F(InterfaceRun, AFileWhoseInterfaceFailsIsNotConvertedAndTheOthersGoOnWithoutIt) {
    failing.insert("b.py");
    const MigrationResults results = run(interfaces_args());
    EXPECT_EQ(results.success, 2);
    EXPECT_EQ(results.errors, 1);
    const FileOutcome& failed = outcome_of(results, "b.py");
    EXPECT_EQ(failed.status, "error");
    EXPECT_NE(failed.message.value_or("").find("too odd"), std::string::npos);
    // A refused request still counts as one that was made.
    EXPECT_EQ(failed.interface_requests, 1);
    EXPECT_FALSE(fs::exists(out / "b.go"));
    ASSERT_EQ(conversions().size(), 2U);
    for (const MessageRequest& request : conversions()) {
        EXPECT_EQ(request.user_prompt.find("// File: b.go"), std::string::npos);
        EXPECT_NE(request.user_prompt.find("// File: a.go"), std::string::npos);
    }
    EXPECT_EQ(state_entry("b.py")["status"], "error");

    shared->requests.clear(); // the next run asks for that interface, and converts all three against it
    failing.clear();
    const MigrationResults next = run(interfaces_args());
    EXPECT_EQ(next.success, 3);
    // One interface, for b.py, and three conversions: b.py for the first time, a.py and config.py
    // because the block they carry now includes b.go.
    EXPECT_EQ(shared->requests.size(), 4U);
}

TEST_F(InterfaceRun, OverTheBudgetEachFileCarriesTheInterfacesOfWhatItImportsNearestFirst) {
    written["a.py"] = "// A\n" + std::string(2400, 'a'); // about 690 tokens each: two do not fit 1,000
    written["b.py"] = "// B\n" + std::string(2400, 'b');
    written["config.py"] = "// C\n" + std::string(2400, 'c');
    FolderRunArgs a = interfaces_args();
    // Together the three texts come to about 2,070 tokens, over the budget of 1,000, so the run
    // turns from carrying all of them to choosing by imports. One text of about 690 fits; a second
    // would make 1,380.
    a.interfaces_budget = 1000;
    const MigrationResults results = run(a);
    ASSERT_EQ(results.success, 3);
    ASSERT_TRUE(results.interfaces);
    EXPECT_EQ(results.interfaces->mode, InterfaceMode::imports);
    // a.py imports b.py alone, so config.go is missing here because nothing leads to it. In the
    // config prompt below, b.go is missing for want of room.
    const std::string a_prompt = conversion_of("from b import B").user_prompt;
    EXPECT_NE(a_prompt.find("\n// File: b.go\n// B\n"), std::string::npos);
    EXPECT_EQ(a_prompt.find("\n// File: config.go"), std::string::npos);
    // config imports a, which imports b: a is nearer, and b no longer fits.
    const std::string config_prompt = conversion_of("import a").user_prompt;
    EXPECT_NE(config_prompt.find("\n// File: a.go\n// A\n"), std::string::npos);
    EXPECT_EQ(config_prompt.find("\n// File: b.go"), std::string::npos);
    // b imports nothing: no project block, only its own interface.
    const std::string b_prompt = conversion_of("class B: pass").user_prompt;
    EXPECT_EQ(b_prompt.find("PROJECT INTERFACES"), std::string::npos);
    EXPECT_NE(b_prompt.find("--- INTERFACE OF THIS FILE (b.go;"), std::string::npos);
}

TEST_F(InterfaceRun, WithThePromptCacheTheSharedBlockEndsThePrefixAndTheFirstConversionGoesAlone) {
    std::vector<std::string> events;
    // Replaces the usual handler with one that records when each request starts and ends, so that
    // overlapping calls show up in the order of events.
    shared->fallback = [this, &events](const MessageRequest& request) {
        const bool interface = is_interface_request(request);
        // A conversion is named by its echoed reply, which begins with "//"; the search for the
        // first conversion below relies on that.
        const std::string name = interface ? "interface" : testing::echo_first_source_line(request).text;
        {
            // Held for the push alone. Keeping the lock during the sleep would force the calls to
            // run one after another and hide the overlap the test looks for.
            std::lock_guard lock(mutex);
            events.push_back("start " + name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        events.push_back("end " + name);
        return interface ? MessageReply{written[interface_source_path(request)] + "\n", "end_turn", {}}
                         : testing::echo_first_source_line(request);
    };
    const FolderRunArgs a = interfaces_args(4);
    logs.clear();
    // Built here instead of through run(), since the prompt cache has to be switched on before the
    // folder is migrated.
    Migrator migrator(std::make_unique<testing::FakeClient>(shared), "test-model");
    migrator.set_prompt_cache(true);
    ASSERT_EQ(migrate_folder(migrator, a).success, 3);
    for (const MessageRequest& request : conversions()) {
        // The cached prefix ends just where the file's own interface begins. One character more
        // would bring in text that differs from file to file, and the conversions would no longer
        // share the prefix.
        EXPECT_EQ(request.cached_prefix, request.user_prompt.find("\n--- INTERFACE OF THIS FILE"));
    }
    // The first conversion ends before any other conversion starts.
    const auto first_conversion = std::find_if(events.begin(), events.end(),
                                               [](const std::string& event) { return event.starts_with("start //"); });
    ASSERT_NE(first_conversion, events.end());
    // Had a second conversion started meanwhile, the event after the first start would be another
    // "start //". Going alone lets the first conversion fill the cache before the others look for
    // the prefix.
    EXPECT_TRUE(std::next(first_conversion)->starts_with("end //")) << *std::next(first_conversion);
}

TEST_F(InterfaceRun, ARepairCarriesTheInterfacesItsConversionCarried) {
    FolderRunArgs a = interfaces_args();
    // Stands in for a compiler: it fails with an error located in b.go until that file contains
    // "fixed". The converted text does not, so the first check fails and the one after the repair
    // passes.
    a.verify.command = "grep -q fixed b.go || { echo 'b.go:1:1: error: undefined: X'; exit 1; }";
    a.verify.rounds = 1;
    // The capture copies the old handler before the assignment replaces it; calling
    // shared->fallback from inside would recurse without end.
    shared->fallback = [this, base = shared->fallback](const MessageRequest& request) {
        if (request.user_prompt.starts_with("Fix the")) {
            return MessageReply{"// fixed\n", "end_turn", {}};
        }
        return base(request);
    };
    const MigrationResults results = run(a);
    ASSERT_TRUE(results.verify);
    // With one round, and a check that passes after it, the repair is the last request sent.
    const MessageRequest& repair = shared->requests.back();
    ASSERT_TRUE(repair.user_prompt.starts_with("Fix the"));
    EXPECT_NE(repair.user_prompt.find("\n--- INTERFACE OF THIS FILE (b.go; keep its names and signatures) ---\n"
                                      "type B struct{}\n"),
              std::string::npos);
    EXPECT_NE(repair.user_prompt.find("\n// File: config.go\n"), std::string::npos);
    EXPECT_EQ(outcome_of(results, "b.py").verify, "repaired");
}

TEST_F(InterfaceRun, WithoutTheModeNothingChanges) {
    ASSERT_EQ(run(args()).success, 3);
    for (const MessageRequest& request : shared->requests) {
        EXPECT_EQ(request.system, SYSTEM_PROMPT);
        EXPECT_EQ(request.user_prompt.find("INTERFACE"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out / INTERFACES_FOLDER));
    EXPECT_FALSE(state_entry("a.py").contains("context_sha256"));
    // Asked directly, because here the absence of the entry is what is tested.
    EXPECT_FALSE(load_state(out).get_entry("a.py//interface"));
}

// A file edited between its interface and its conversion: its interface was
// written for the text it had then, so it is not converted against it.
TEST_P(InterfaceRunJobs, AFileEditedAfterItsInterfaceIsNotConvertedAgainstIt) {
    shared->fallback = [this, base = shared->fallback](const MessageRequest& request) {
        if (is_interface_request(request) && interface_source_path(request) == "b.py") {
            // The edit happens while the interface request is being answered, after the source was
            // read for it and before the conversion. The reply thus describes text that is no
            // longer on disk.
            write_file(in / "b.py", "class B:\n    y = 2\n"); // edited while the run goes on
        }
        return base(request);
    };
    const MigrationResults results = run(interfaces_args(GetParam()));
    const FileOutcome& b = outcome_of(results, "b.py");
    EXPECT_EQ(b.status, "error");
    EXPECT_NE(b.message.value_or("").find("changed while the run went on"), std::string::npos)
        << b.message.value_or("");
    EXPECT_FALSE(fs::exists(out / "b.go"));
    EXPECT_EQ(results.success, 2);
}

// A refused key on the first interface: nothing more is sent, and no file is converted.
TEST_P(InterfaceRunJobs, ARefusedKeyDuringTheInterfacesStopsTheRunBeforeAnyConversion) {
    shared->fallback = [](const MessageRequest&) -> MessageReply {
        throw ApiError(ApiErrorKind::other, 401, "authentication_error: invalid x-api-key");
    };
    const MigrationResults results = run(interfaces_args(GetParam()));
    EXPECT_FALSE(results.stop_reason.empty());
    EXPECT_TRUE(conversions().empty());
    // With four jobs, up to four requests may already be under way when the first refusal arrives;
    // with one job there is just the one.
    EXPECT_LE(shared->requests.size(), static_cast<std::size_t>(GetParam()));
    EXPECT_EQ(results.success, 0);
}

// Cancelled after the first interface: the interfaces already written are kept for the next run.
TEST_P(InterfaceRunJobs, ACancelDuringTheInterfacesKeepsWhatWasWritten) {
    FolderRunArgs a = interfaces_args(GetParam());
    // Atomic because the handler may set it on a worker thread while the cancel check reads it on
    // another.
    std::atomic<bool> stop = false;
    a.cancel_check = [&stop] { return stop.load(); };
    const auto base = shared->fallback;
    shared->fallback = [&stop, base](const MessageRequest& request) {
        // Set while the first request is still being answered. Its reply is returned all the same,
        // so that interface can be kept.
        stop = true;
        return base(request);
    };
    run(a);
    EXPECT_TRUE(conversions().empty());
    const std::size_t asked = shared->requests.size();
    ASSERT_GE(asked, 1U);

    shared->fallback = base;
    shared->requests.clear();
    // The flag is still true, so the old check would cancel this run as well.
    a.cancel_check = {};
    const MigrationResults next = run(a);
    EXPECT_EQ(next.success, 3);
    // The interfaces not yet asked for, plus three conversions. With one job, one was asked before
    // the cancel, giving 2 + 3 = 5; if four jobs had asked for all three, 3 would remain.
    EXPECT_EQ(shared->requests.size(), 3 - asked + 3) << "an interface written before the cancel was asked again";
}

// Every progress line of a run counts toward the total it announced.
TEST_F(InterfaceRun, ProgressReachesItsTotalWhenAnInterfaceFails) {
    failing.insert("b.py");
    const MigrationResults results = run(interfaces_args());
    ASSERT_EQ(results.errors, 1);
    ASSERT_FALSE(progress.empty());
    // b.py has an interface request but no conversion. Counting requests alone would end at 5 of
    // the 6 steps, so the conversion that never happens must be accounted for too.
    EXPECT_EQ(std::get<1>(progress.back()), std::get<2>(progress.back()));
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

TEST_F(InterfaceRun, AStopAfterTheInterfacesStillCountsWhatTheyCost) {
    shared->fallback = [this, base = shared->fallback](const MessageRequest& request) {
        MessageReply reply = base(request);
        reply.usage.input_tokens = 100;
        reply.usage.output_tokens = 10;
        return reply;
    };
    FolderRunArgs a = interfaces_args();
    int interfaces_done = 0;
    // The comparison adds 1 for a progress line that ends in " (interface)" and 0 for any other.
    a.on_progress = [&](const std::string& name, int, int) { interfaces_done += name.ends_with(" (interface)"); };
    a.cancel_check = [&] { return interfaces_done == 3; }; // stopped once every interface is written
    const MigrationResults results = run(a);
    EXPECT_EQ(results.success, 0);
    EXPECT_TRUE(conversions().empty());
    ASSERT_EQ(shared->requests.size(), 3U);
    // Three interfaces at 100 input tokens each. The files end as cancelled, yet what was spent on
    // them still reaches the totals.
    EXPECT_EQ(results.usage.input_tokens, 300);
    int interface_requests = 0;
    for (const FileOutcome& outcome : results.files) {
        EXPECT_EQ(outcome.status, "cancelled");
        interface_requests += outcome.interface_requests;
    }
    EXPECT_EQ(interface_requests, 3);
}

TEST_F(InterfaceRun, AFailedInterfaceIsNamedAsSuchAndTheRunSaysWhatItCosts) {
    failing.insert("b.py");
    const MigrationResults results = run(interfaces_args());
    // The prefix tells a failed interface from a failed conversion, as both leave the file with
    // status "error".
    EXPECT_TRUE(outcome_of(results, "b.py").message.value_or("").starts_with("its interface: "));
    ASSERT_EQ(results.warnings.size(), 1U);
    EXPECT_NE(results.warnings[0].find("1 interface(s) failed"), std::string::npos);

    // Its interface written at last, the files that carry it say why they are converted again.
    failing.clear();
    // The first run converted a.py against a block without b.go. With b.go's interface added its
    // context hash differs, so it is converted again though its source is the same.
    ASSERT_EQ(run(interfaces_args()).success, 3);
    EXPECT_TRUE(logged("  a.py: converted again: the interfaces it carries have changed", "info"));
}

} // namespace
} // namespace quorvane
