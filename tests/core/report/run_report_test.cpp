// Token usage, prices, the run report and the dry-run plan.
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"

#include "core/base/errors.hpp"
#include "core/catalogue/languages.hpp"
#include "core/report/run_estimate.hpp"
#include "core/report/run_report.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeClient;
using testing::TempDir;
using testing::write_file;

// Runs whole folder conversions against a fake client, with input and output under a temporary
// folder. `tmp` has to stay the first member: members are initialised in order, and `in` and `out`
// are built from it.
struct RunReportTest : ::testing::Test {
    TempDir tmp;
    fs::path in = tmp / "in";
    fs::path out = tmp / "out";
    // Held by the test and handed to each FakeClient, so a test can set replies before a run and
    // look at the requests after it, although the client itself has been moved into a Migrator.
    std::shared_ptr<FakeClient::Shared> shared = std::make_shared<FakeClient::Shared>();

    FolderRunArgs args() const {
        FolderRunArgs a;
        a.input_dir = in.string();
        // The output folder is named here but not created, which lets a test check that planning
        // leaves it absent.
        a.output_dir = out.string();
        a.source_lang = "Python";
        a.target_lang = "Go";
        a.source_extensions = get_extensions("Python");
        a.target_extension = ".go";
        return a;
    }
    MigrationResults run(const FolderRunArgs& a) {
        // Each call builds a new Migrator and client, so a second run in the same test resumes
        // from what the first left in the output folder, not from a migrator's memory.
        Migrator migrator(std::make_unique<FakeClient>(shared), "claude-sonnet-4-6");
        // The wait before a retry becomes a no-op, so a test with a rate-limit error does not
        // really sleep.
        migrator.set_sleep([](double) {});
        return migrate_folder(migrator, a);
    }
};

// The four figures are input, output, cache write and cache read tokens. They all differ, so a
// mix-up between two fields shows in the sums.
MessageReply with_usage(const MessageRequest&) {
    return {"package main\n", "end_turn", {100, 40, 7, 3}};
}

TEST_F(RunReportTest, UsageIsSummedPerFileAndRunAcrossARetry) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "b.py", "b = 1\n");
    shared->fallback = with_usage;
    // One scripted failure comes ahead of the fallback replies, so the first request sent fails
    // and its file needs a second one.
    shared->script.push_back(testing::fail_with(ApiErrorKind::rate_limit, 429, "slow down")); // no usage
    const MigrationResults results = run(args());
    ASSERT_EQ(results.files.size(), 2u);
    // Two files and one retry make three requests.
    EXPECT_EQ(results.files[0].requests + results.files[1].requests, 3);
    // The test does not assume which file was sent first; it finds the retried one by its count of
    // two requests.
    const FileOutcome& retried = results.files[0].requests == 2 ? results.files[0] : results.files[1];
    // The failed attempt reported no usage, so two requests still add up to a single reply's
    // figures.
    EXPECT_EQ(retried.usage, (TokenUsage{100, 40, 7, 3}));
    EXPECT_EQ(results.usage, (TokenUsage{200, 80, 14, 6}));
}

// Brings one file to each of five outcomes in a single run: ok, error, skipped, resumed and
// cancelled. The report is then read back as JSON, first with a known price and then without one.
TEST_F(RunReportTest, TheReportNamesEveryFileWithItsOutcome) {
    write_file(in / "done.py", "d = 1\n");
    // This has to run before the other files are written and the fallback is replaced, or they
    // would be converted here as well and find their outcomes already settled.
    run(args()); // done.py is converted, so the next run resumes it
    write_file(in / "a_ok.py", "a = 1\n");
    write_file(in / "b_bad.py", "b = 1\n");
    write_file(in / "c_blank.py", "   \n");
    write_file(in / "zz/late.py", "z = 1\n"); // a subfolder comes after the files beside it
    shared->fallback = [](const MessageRequest& request) -> MessageReply {
        // The file is recognised by its source text inside the prompt, so b_bad.py must keep a
        // body that none of the other files contains.
        if (request.user_prompt.find("b = 1") != std::string::npos) {
            throw ApiError(ApiErrorKind::other, 400, "HTTP 400 invalid_request_error: too long");
        }
        return with_usage(request);
    };
    FolderRunArgs a = args();
    int started = 0;
    a.on_progress = [&](const std::string&, int index, int) { started = index; };
    // Cancelling once progress has reached 4 lets a_ok.py, b_bad.py, c_blank.py and done.py reach
    // their outcomes and leaves zz/late.py, the fifth, to be cancelled. Adding a file that sorts
    // earlier would shift this.
    a.cancel_check = [&] { return started == 4; };
    const auto before = std::chrono::system_clock::now();
    const MigrationResults results = run(a);
    const RunInfo info{
        "claude-sonnet-4-6", "Python", "Go", in.string(), out.string(), before, std::chrono::system_clock::now()};
    const nlohmann::json report =
        nlohmann::json::parse(build_report(info, results, builtin_models().find("claude-sonnet-4-6")));

    for (const char* key :
         {"model", "source_lang", "target_lang", "input_dir", "output_dir", "started", "finished", "files", "totals"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    EXPECT_TRUE(report["started"].get<std::string>().ends_with("Z"));
    // Keyed by status, so two files with the same status would overwrite each other. The size
    // check of 5 further down therefore proves that the five outcomes are all different.
    std::map<std::string, nlohmann::json> by_status;
    for (const auto& file : report["files"]) {
        by_status[file["status"].get<std::string>()] = file;
        for (const char* key : {"path", "role", "status", "output", "message", "requests", "input_tokens",
                                "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "seconds"}) {
            EXPECT_TRUE(file.contains(key)) << key;
        }
    }
    ASSERT_EQ(by_status.size(), 5u) << report.dump(2);
    EXPECT_EQ(by_status["ok"]["output"], (out / "a_ok.go").string());
    EXPECT_EQ(by_status["ok"]["requests"], 1);
    EXPECT_EQ(by_status["ok"]["input_tokens"], 100);
    EXPECT_EQ(by_status["ok"]["role"], "source");
    EXPECT_TRUE(by_status["ok"]["message"].is_null());
    EXPECT_EQ(by_status["error"]["message"], "HTTP 400 invalid_request_error: too long");
    // Output and message are null, not empty strings, where they do not apply: a failed file has
    // no output and a converted one has no message.
    EXPECT_TRUE(by_status["error"]["output"].is_null());
    EXPECT_EQ(by_status["resumed"]["path"], "done.py");
    EXPECT_EQ(by_status["resumed"]["requests"], 0);
    EXPECT_EQ(by_status["skipped"]["path"], "c_blank.py");
    EXPECT_EQ(by_status["cancelled"]["path"], "zz/late.py");
    const auto& totals = report["totals"];
    EXPECT_EQ(totals["files"], 5);
    // The total equals a_ok.py's own input. The failed request reported no usage, and the skipped,
    // resumed and cancelled files add nothing.
    EXPECT_EQ(totals["input_tokens"], 100);
    EXPECT_EQ(totals["cache_read_input_tokens"], 3);
    // 100 * 3 + 40 * 15 + 7 * 3.75 + 3 * 0.30 dollars per million tokens.
    EXPECT_NEAR(totals["cost_usd"].get<double>(), 0.0009271, 1e-6);

    // Without a price entry the cost must be null; a zero would read as a free run.
    const nlohmann::json unknown = nlohmann::json::parse(build_report(info, results, nullptr));
    EXPECT_TRUE(unknown["totals"]["cost_usd"].is_null());
}

// A plan takes the model's context window from the ModelInfo it is given, so a made-up window of
// 100 tokens is enough to provoke the warning with a 401-byte file.
TEST_F(RunReportTest, APlanWarnsOfAPromptBeyondTheContextWindowAndTouchesNothing) {
    write_file(in / "a.py", std::string(400, 'a') + "\n");
    ModelInfo small;
    small.id = "small-model";
    small.context_window = 100;
    const RunEstimate estimate = estimate_folder(args(), &small);
    ASSERT_EQ(estimate.files.size(), 1u);
    // The warning does not change the status: the file is still planned as sent.
    EXPECT_EQ(estimate.files[0].status, "send");
    // At about 3.5 bytes a token the source alone comes to more than 110 tokens, before any of the
    // prompt's own text.
    EXPECT_GT(estimate.files[0].input_tokens, 100);
    // The low guess is the source's token estimate times the ratio, and the cast drops the
    // fraction.
    EXPECT_EQ(estimate.files[0].output_low, static_cast<std::int64_t>(estimate_tokens(402) * OUTPUT_RATIO_LOW));
    ASSERT_EQ(estimate.warnings.size(), 1u);
    EXPECT_NE(estimate.warnings[0].find("exceeds the 100-token context window of small-model"), std::string::npos);
    EXPECT_FALSE(fs::exists(out)) << "a plan makes no output folder";
    EXPECT_TRUE(shared->requests.empty());
}

TEST(Prices, TheCostLineKnowsTheTableAndSaysWhenAPriceIsUnknown) {
    const ModelTable& table = builtin_models();
    // One million input tokens at $3 and a tenth of a million output tokens at $15 make 3.00 +
    // 1.50 = $4.50.
    EXPECT_EQ(usage_line({1'000'000, 100'000, 0, 0}, "claude-sonnet-4-6", table),
              "Tokens: input 1000000, output 100000, cache read 0, cache write 0; cost $4.5000 at the prices of " +
                  table.taken);
    // A model missing from the table still gets its token counts; the unknown price replaces the
    // cost alone.
    EXPECT_EQ(usage_line({10, 5, 0, 0}, "my-gateway-model", table),
              "Tokens: input 10, output 5, cache read 0, cache write 0; unknown price for my-gateway-model");
    // Batched tokens at half price: of $4.50, the batched half ($2.25) costs $1.125.
    EXPECT_EQ(table.batch_discount, 0.5);
    // The last argument is the batched share of the first, not an addition to it. The other half
    // stays at full price, so 2.25 + 1.125 = $3.375.
    EXPECT_EQ(usage_line({1'000'000, 100'000, 0, 0}, "claude-sonnet-4-6", table, {500'000, 50'000, 0, 0}),
              "Tokens: input 1000000, output 100000, cache read 0, cache write 0; cost $3.3750 (batch) at the prices "
              "of " +
                  table.taken);
    const std::vector<std::tuple<std::string, double, double, std::int64_t>> rows = {
        {"claude-sonnet-4-6", 3, 15, 1'000'000},      {"claude-haiku-4-5-20251001", 1, 5, 200'000},
        {"claude-haiku-4-5", 1, 5, 200'000},          {"claude-opus-4-8", 5, 25, 1'000'000},
        {"claude-sonnet-5", 2, 10, 1'000'000},        {"claude-opus-5", 5, 25, 1'000'000},
        {"claude-sonnet-4-20250514", 3, 15, 200'000}, {"claude-opus-4-20250514", 15, 75, 200'000},
    };
    for (const auto& [id, input, output, window] : rows) {
        const ModelInfo* model = table.find(id);
        // Ends the test on a missing id, since the lines below dereference the pointer.
        ASSERT_NE(model, nullptr) << id;
        EXPECT_EQ(model->input, input) << id;
        EXPECT_EQ(model->output, output) << id;
        // Cache prices follow from the input price, 1.25 times for a write and 0.1 times for a
        // read. The products may round, hence the comparison with a tolerance.
        EXPECT_DOUBLE_EQ(model->cache_write, input * 1.25) << id;
        EXPECT_DOUBLE_EQ(model->cache_read, input * 0.1) << id;
        EXPECT_EQ(model->context_window, window) << id;
    }
    // Both ids are among the rows above, where a missing one would already have ended the test, so
    // these lookups are not null.
    EXPECT_TRUE(table.find("claude-opus-5")->thinks_by_default);
    EXPECT_FALSE(table.find("claude-sonnet-4-6")->thinks_by_default);
    ASSERT_FALSE(model_choices().empty());
    // The first choice offered must be the default model, so reordering the choices can break
    // this.
    EXPECT_EQ(model_choices()[0].id, DEFAULT_MODEL);
}

TEST(Prices, AnOverrideFileExtendsTheTableAndAMalformedOneIsRefused) {
    TempDir tmp;
    // One entry replaces a built-in model and the other adds a new one. There is no
    // "batch_discount" key, which the last check on this table relies on.
    write_file(tmp / "prices.json", R"({"taken": "2027-01-01", "models": [
        {"id": "claude-sonnet-4-6", "context_window": 1000000, "input": 2, "output": 9, "cache_write": 2.5,
         "cache_read": 0.2},
        {"id": "my-gateway-model", "context_window": 32000, "input": 1, "output": 1, "cache_write": 1,
         "cache_read": 1}]})");
    ::setenv(PRICES_VARIABLE, (tmp / "prices.json").c_str(), 1);
    const ModelTable table = load_model_table();
    EXPECT_EQ(table.taken, "2027-01-01");
    EXPECT_EQ(table.find("claude-sonnet-4-6")->input, 2);
    EXPECT_EQ(table.find("my-gateway-model")->context_window, 32000);
    EXPECT_EQ(table.find("claude-opus-4-8")->input, 5) << "the rest of the built-in table stays";
    EXPECT_EQ(table.batch_discount, 0.5) << "a file without one keeps the built-in discount";

    // A file whose second model has `key` set to the JSON `value`.
    const auto second_model_with = [](const char* key, const char* value) {
        // This model is valid and comes first in the list, so an error must point past it to
        // "model 2": the messages count from 1.
        const nlohmann::json good = {{"id", "m1"},  {"context_window", 1000}, {"input", 1},
                                     {"output", 2}, {"cache_write", 1},       {"cache_read", 0}};
        nlohmann::json bad = good;
        bad["id"] = "bad-model";
        // `value` is parsed as JSON, so a text value needs its own quotes, as in R"("three")". The
        // id is set before this line and names the model in the message.
        bad[key] = nlohmann::json::parse(value);
        return nlohmann::json{{"models", {good, bad}}}.dump();
    };
    // Each file's fault and the words that must name it; every message names the file too.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"not json", "is not valid JSON"},
        {R"({"models": [{"id": "m", "context_window": 1e999}]})", "is not valid JSON"},
        {"[]", "is not a JSON object"},
        {R"({"models": {}})", "no \"models\" list"},
        {R"({"taken": 20270101, "models": []})", "\"taken\" must be the date"},
        {R"({"models": [{"context_window": 1}]})", "needs an \"id\""},
        {R"({"models": [{"id": "", "context_window": 1}]})", "needs an \"id\""},
        {R"({"models": ["claude"]})", "needs an \"id\""},
        {R"({"models": [{"id": "m", "input": 1}]})", "model 1 (m): \"context_window\""},
        {second_model_with("input", R"("three")"), "model 2 (bad-model): \"input\" must be a number"},
        {second_model_with("output", "-1"), "model 2 (bad-model): \"output\" must be a number"},
        {second_model_with("cache_write", "null"), "model 2 (bad-model): \"cache_write\" must be a number"},
        {second_model_with("cache_read", "[0.1]"), "model 2 (bad-model): \"cache_read\" must be a number"},
        {second_model_with("context_window", "0"), "model 2 (bad-model): \"context_window\" must be a whole"},
        {second_model_with("context_window", "-200000"), "(bad-model): \"context_window\" must be a whole"},
        {second_model_with("context_window", "200000.5"), "(bad-model): \"context_window\" must be a whole"},
        {second_model_with("context_window", R"("200000")"), "(bad-model): \"context_window\" must be a whole"},
        {second_model_with("context_window", "18446744073709551615"), "(bad-model): \"context_window\""},
        {second_model_with("label", "7"), "(bad-model): \"label\" must be text"},
        {second_model_with("thinks_by_default", R"("yes")"), "(bad-model): \"thinks_by_default\" must be true"},
        {second_model_with("min_cache_prefix", "-1"), "(bad-model): \"min_cache_prefix\" must be a whole"},
        {second_model_with("min_cache_prefix", "1.5"), "(bad-model): \"min_cache_prefix\" must be a whole"},
        {R"({"batch_discount": 0, "models": []})", "\"batch_discount\" must be a number above 0"},
        {R"({"batch_discount": 1.5, "models": []})", "\"batch_discount\" must be a number above 0"},
        {R"({"batch_discount": "half", "models": []})", "\"batch_discount\" must be a number above 0"},
    };
    // The same path is rewritten for each case, so the variable set earlier keeps pointing at the
    // current text. Among the values, 18446744073709551615 is whole and positive but beyond a
    // signed 64-bit integer, and 1e999 is beyond a double, so it already fails as JSON.
    for (const auto& [text, words] : broken) {
        write_file(tmp / "prices.json", text);
        try {
            (void)load_model_table();
            // Reached when a broken file is accepted. It records the failure without ending the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << text;
        } catch (const FileError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("QUORVANE_PRICES file " + (tmp / "prices.json").string()), std::string::npos)
                << message;
            EXPECT_NE(message.find(words), std::string::npos) << text << "\n" << message;
        }
    }
    ::setenv(PRICES_VARIABLE, (tmp / "missing.json").c_str(), 1);
    // A file that is named but absent is an error, not a quiet return to the built-in table. The
    // variable belongs to the whole process, so it is cleared afterwards to keep later tests from
    // looking for this path.
    EXPECT_THROW((void)load_model_table(), FileError);
    ::unsetenv(PRICES_VARIABLE);
}

// Infinities and NaN get a fixed text, while a finite amount is written out in full however long
// it is.
TEST(Prices, ACostBeyondADoubleNeverPrintsInfOrNan) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "$0.0000"},
        {4.5, "$4.5000"},
        {1e20, "$100000000000000000000.0000"},
        {std::numeric_limits<double>::infinity(), TOO_LARGE_COST},
        {-std::numeric_limits<double>::infinity(), TOO_LARGE_COST},
        {std::numeric_limits<double>::quiet_NaN(), TOO_LARGE_COST},
    };
    for (const auto& [dollars, text] : cases) {
        EXPECT_EQ(format_dollars(dollars), text) << dollars;
    }
    // The largest double has 309 digits before the point; the dollar sign adds 1 and ".0000" adds
    // 5, so 315 characters in all. A short fixed buffer would cut it off.
    EXPECT_EQ(format_dollars(std::numeric_limits<double>::max()).size(), 1u + 309u + 5u) << "written out whole";

    // A price of the largest double per million tokens, for a thousand million tokens, overflows
    // to infinity whether the code multiplies or divides first.
    ModelInfo dear{"dear", "", 1000, std::numeric_limits<double>::max(), 1, 1, 1};
    ModelTable table{"2027-01-01", {dear}};
    const std::string line = usage_line({1'000'000'000, 0, 0, 0}, "dear", table);
    EXPECT_NE(line.find(TOO_LARGE_COST), std::string::npos) << line;
    EXPECT_EQ(line.find("inf"), std::string::npos) << line;
}

// The report and the import graph replace the file they name whole: never an
// input, the run's own files, a converted file, or a link, device or pipe.
TEST(ReportFile, ItNeverReplacesWhatTheRunReadsOrWrites) {
    TempDir tmp;
    write_file(tmp / "in/main.py", "x = 1\n");
    write_file(tmp / "out/.migration_state.json", "{}");
    write_file(tmp / "real.dot", "keep");
    // The link's target is an ordinary file in an acceptable place, so a refusal here is due to
    // the link itself and not to where it leads.
    fs::create_symlink(tmp / "real.dot", tmp / "link.dot");
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    // Input folder, output folder and the extension of converted files; the last is what tells
    // out/report.json from a name that a conversion could take.
    const SideFilePlaces places{(tmp / "in").string(), (tmp / "out").string(), ".go"};
    struct Case {
        fs::path path;
        const char* problem; // nullptr: fine
    };
    // Two cases go beyond a plain comparison of paths: in/sub/../new.dot is inside the input
    // folder though neither `sub` nor the file exists, and service.GO counts as a .go file because
    // case is ignored.
    const std::vector<Case> cases = {
        {tmp / "graph.dot", nullptr},
        {tmp / "out/report.json", nullptr}, // beside the converted files, named as none of them
        {tmp / "in/main.py", "inside the input folder"},
        {tmp / "in/sub/../new.dot", "inside the input folder"},
        {tmp / "out/.migration_state.json", "could replace a converted file or the run's own files"},
        {tmp / "out/pkg/service.GO", "could replace a converted file"},
        {tmp / "out", "is the output folder"},
        {tmp / "link.dot", "is a link, a device or a pipe"},
        {tmp / "pipe", "is a link, a device or a pipe"},
        {"/dev/null", "is a link, a device or a pipe"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> problem = side_file_problem(c.path, places, "import graph");
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << c.path << ": " << problem.value_or("");
        } else {
            // Must be an ASSERT, because the next lines dereference the optional.
            ASSERT_TRUE(problem) << c.path;
            // The message opens with the caller's word for the file and gives the path as it was
            // passed in, with any ".." still in it.
            EXPECT_NE(problem->find("The import graph " + c.path.string()), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
    // The output folder not made yet is still the output folder.
    EXPECT_TRUE(side_file_problem(tmp / "new-out", {places.input_dir, (tmp / "new-out").string(), ".go"}, "report"));
}

TEST(ReportFile, ItsPlaceIsCheckedBeforeTheRun) {
    TempDir tmp;
    write_file(tmp / "a-file", "x");
    fs::create_directories(tmp / "locked");
    // The owner may list and enter the folder but not create files in it, which is the one thing a
    // report needs.
    fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        fs::path report;
        const char* problem; // nullptr: fine
    };
    // A report needs an existing, writable parent folder and a name that is not itself a folder.
    // In a-file/report.json the parent exists but is a file, which has a message of its own, apart
    // from the missing parent's.
    const std::vector<Case> cases = {
        {tmp / "report.json", nullptr},
        {tmp / "a-file", nullptr}, // an existing file is replaced
        {tmp.path(), "is a folder"},
        {tmp / "missing/report.json", "does not exist"},
        {tmp / "a-file/report.json", "is not a folder"},
        {tmp / "locked/report.json", "is not writable"},
    };
    for (const Case& c : cases) {
        // Root can write to the folder whatever its mode, so this case would find no problem and
        // fail when the tests run as root.
        if (c.report.parent_path() == tmp / "locked" && ::geteuid() == 0) {
            continue; // permissions do not bind root
        }
        const std::optional<std::string> problem = report_path_problem(c.report);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << c.report << ": " << problem.value_or("");
        } else {
            ASSERT_TRUE(problem) << c.report;
            // The full report path must be in the message, also where the fault lies with its
            // parent folder.
            EXPECT_NE(problem->find(c.report.string()), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(ReportFile, AFailedWriteNamesTheReportNotItsTemporaryFile) {
    TempDir tmp;
    // The folder at the report's own path makes the final replacement fail, not the preparation
    // before it: the parent is writable, so the place itself is in order.
    fs::create_directories(tmp / "report.json/inside"); // a folder that is not empty cannot be replaced
    try {
        write_report(tmp / "report.json", "{}");
        ADD_FAILURE() << "the write succeeded";
    } catch (const FileError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find((tmp / "report.json").string()), std::string::npos) << message;
        // The user asked for report.json, so an error naming the temporary file would point to a
        // path they never gave.
        EXPECT_EQ(message.find("quorvane-tmp"), std::string::npos) << message;
    }
}

} // namespace
} // namespace quorvane
