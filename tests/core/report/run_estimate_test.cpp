// The dry run with interfaces first: what it plans against what the run then sends.
#include "core/report/run_estimate.hpp"
#include "core/report/run_report.hpp"
#include "core/report/run_summary.hpp"
#include "support/folder_run_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using namespace quorvane::testing;

// A module of `functions` small functions, its body told apart by `sign`.
std::string module(const std::string& imports, const std::string& sign, int functions = 60) {
    std::string text = imports;
    for (int i = 0; i < functions; ++i) {
        text += "def f" + std::to_string(i) + "(x):\n    return x " + sign + " " + std::to_string(i) + "\n";
    }
    return text;
}

// Go code of exactly `bytes` bytes (at least 10).
std::string go_lines(std::size_t bytes) {
    std::string text = "var v" + std::string(bytes % 10, 'x') + " int\n";
    while (text.size() < bytes) {
        text += "var v int\n";
    }
    return text;
}

// An interface reply as large as the plan's high guess for its source, so the
// conversions carry what the plan had them carry; another source gets another
// interface.
MessageReply interface_of_planned_size(const MessageRequest& request) {
    const std::string& prompt = request.user_prompt;
    const std::size_t opened = prompt.find(") ---\n", prompt.find("--- SOURCE (")) + 6;
    const std::string source = prompt.substr(opened, prompt.find("\n--- END SOURCE ---", opened) - opened);
    const auto high =
        static_cast<std::int64_t>(static_cast<double>(estimate_tokens(source.size())) * INTERFACE_RATIO_HIGH);
    const auto bytes = static_cast<std::size_t>(static_cast<double>(high) * BYTES_PER_TOKEN);
    const std::string mark = "// " + std::to_string(std::hash<std::string>{}(source) % 1'000'000'000) + "\n";
    return {mark + go_lines(bytes - mark.size()), "end_turn", {}};
}

bool is_interface_request(const MessageRequest& request) {
    return request.system == INTERFACE_SYSTEM_PROMPT;
}

// main imports lib.a and lib.b, lib.a imports lib.b, lib.b only the standard
// library, and nothing imports lib.c; each interface is about 270 tokens.
struct InterfacesEstimateTest : FolderRunFixture {
    InterfacesEstimateTest() {
        write_file(in / "requirements.txt", "flask\n");
        write_file(in / "main.py", module("import lib.a\nimport lib.b\n", "+"));
        write_file(in / "lib/a.py", module("from lib import b\n", "*"));
        write_file(in / "lib/b.py", module("import json\n", "-"));
        write_file(in / "lib/c.py", module("", "/"));
        shared->fallback = [](const MessageRequest& request) {
            return is_interface_request(request) ? interface_of_planned_size(request) : echo_first_source_line(request);
        };
    }

    FolderRunArgs interfaces_args(int budget) {
        FolderRunArgs a = args();
        a.interfaces = true;
        a.interfaces_budget = budget;
        return a;
    }

    MigrationResults cached_run(const FolderRunArgs& a) {
        shared->requests.clear();
        Migrator migrator(std::make_unique<FakeClient>(shared), "test-model");
        migrator.set_sleep([](double) {});
        migrator.set_prompt_cache(true);
        return migrate_folder(migrator, a);
    }
};

// What the prompt cache makes of the requests sent, counted as the plan counts it.
struct CacheFigures {
    std::int64_t written = 0;
    std::int64_t read = 0;
};

CacheFigures cache_figures(const std::vector<MessageRequest>& requests) {
    CacheFigures figures;
    std::set<std::string> written;
    for (const MessageRequest& request : requests) {
        const std::string prefix = request.system + request.user_prompt.substr(0, request.cached_prefix);
        const std::int64_t tokens = estimate_tokens(prefix.size());
        if (tokens >= DEFAULT_MIN_CACHE_PREFIX) {
            (written.insert(prefix).second ? figures.written : figures.read) += tokens;
        }
    }
    return figures;
}

std::int64_t input_tokens_sent(const std::vector<MessageRequest>& requests) {
    std::int64_t tokens = 0;
    for (const MessageRequest& request : requests) {
        tokens += estimate_tokens(request.system.size() + request.user_prompt.size());
    }
    return tokens;
}

// Each planned file's status against what the run did with it.
void expect_statuses_agree(const RunEstimate& plan, const MigrationResults& results, bool exact) {
    ASSERT_EQ(plan.files.size(), results.files.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const std::string& planned = plan.files[i].status;
        const std::string& done = results.files[i].status;
        SCOPED_TRACE(plan.files[i].path + ": planned " + planned + ", ran " + done);
        if (exact) {
            EXPECT_EQ(planned == "send" ? "ok" : planned, done);
            EXPECT_EQ(plan.files[i].interface_requests, results.files[i].interface_requests);
            EXPECT_EQ(plan.files[i].requests, results.files[i].requests);
        } else if (planned == "resumed") {
            EXPECT_EQ(done, "resumed") << "a plan never counts as resumed what the run pays for";
        }
    }
}

TEST_F(InterfacesEstimateTest, ThePlanSendsWhatTheRunSendsInBothModes) {
    struct Case {
        const char* name;
        int budget;
        InterfaceMode mode;
    };
    for (const Case& c :
         {Case{"all", DEFAULT_INTERFACES_BUDGET, InterfaceMode::all}, Case{"imports", 1000, InterfaceMode::imports}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const FolderRunArgs a = interfaces_args(c.budget);
        const RunEstimate plan = estimate_folder(a, nullptr);
        EXPECT_FALSE(fs::exists(out)) << "a plan writes nothing";
        ASSERT_TRUE(plan.interfaces);
        EXPECT_EQ(plan.interfaces->mode, c.mode);
        EXPECT_EQ(plan.interfaces->requests, 4);
        EXPECT_EQ(plan.interfaces->kept, 0);

        const MigrationResults results = cached_run(a);
        ASSERT_TRUE(results.interfaces);
        EXPECT_EQ(results.interfaces->mode, c.mode);
        EXPECT_EQ(results.interfaces->block_tokens, plan.interfaces->block_tokens);
        const std::vector<MessageRequest>& sent = shared->requests;
        EXPECT_EQ(plan.requests, static_cast<int>(sent.size()));
        EXPECT_EQ(plan.interfaces->requests, std::count_if(sent.begin(), sent.end(), is_interface_request));
        // The interfaces come first, every one of them.
        EXPECT_TRUE(std::is_partitioned(sent.begin(), sent.end(), is_interface_request));
        expect_statuses_agree(plan, results, true);
        const std::int64_t input = input_tokens_sent(sent);
        EXPECT_NEAR(static_cast<double>(plan.input_tokens), static_cast<double>(input), input * 0.01);
        std::int64_t interface_output = 0;
        for (const MessageRequest& request : sent) {
            if (is_interface_request(request)) {
                interface_output += estimate_tokens(interface_of_planned_size(request).text.size());
            }
        }
        EXPECT_GE(interface_output, plan.interfaces->output_low);
        EXPECT_LE(interface_output, plan.interfaces->output_high);
        // One block for the whole run is the cached prefix, written once and read by the other conversions;
        // per-file blocks share only the system text, too short to cache.
        const CacheFigures cache = cache_figures(sent);
        EXPECT_EQ(plan.cache_write_tokens, cache.written);
        EXPECT_EQ(plan.cache_read_tokens, cache.read);
        if (c.mode == InterfaceMode::all) {
            EXPECT_GT(cache.written, 0);
            EXPECT_EQ(cache.read, 3 * cache.written);
        } else {
            EXPECT_EQ(cache.written, 0);
        }
    }
}

TEST_F(InterfacesEstimateTest, AConversionCountsAsResumedOnlyWhenWhatItCarriesIsKnown) {
    struct Case {
        const char* name;
        int budget;
        // The run's own choice when lib/c.py's interface is written anew.
        std::vector<std::string> resumed_after_change;
        // Whether the plan can tell: the kept interfaces alone do not fit the
        // budget (so the mode stays "imports"), or there is one block for all.
        bool exact;
        // Conversions planned as sent that the run may still resume: unchanged text, interfaces unknown.
        int may_resume;
    };
    const std::vector<Case> cases = {
        // One block for all: a new interface changes every conversion's block.
        {"all", DEFAULT_INTERFACES_BUDGET, {"requirements.txt"}, true, 3},
        // The three kept interfaces alone are beyond 700 tokens: main, lib/a and
        // lib/b carry what they carried, for none of them imports lib/c.
        {"imports, kept beyond the budget", 700, {"requirements.txt", "main.py", "lib/a.py", "lib/b.py"}, true, 0},
        // Within 1000 tokens the new interface might make all of them fit, so
        // the plan sends what the run then finds it may resume.
        {"imports, kept within the budget", 1000, {"requirements.txt", "main.py", "lib/a.py", "lib/b.py"}, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        write_file(in / "lib/c.py", module("", "/"));
        const FolderRunArgs a = interfaces_args(c.budget);
        run(a);

        // Nothing changed: every conversion resumes, and no interface is asked for.
        const RunEstimate again = estimate_folder(a, nullptr);
        ASSERT_TRUE(again.interfaces);
        EXPECT_EQ(again.interfaces->requests, 0);
        EXPECT_EQ(again.interfaces->kept, 4);
        EXPECT_EQ(again.requests, 0);
        shared->requests.clear();
        const MigrationResults resumed = run(a);
        EXPECT_TRUE(shared->requests.empty());
        expect_statuses_agree(again, resumed, true);

        write_file(in / "lib/c.py", module("", "%"));
        const RunEstimate changed = estimate_folder(a, nullptr);
        ASSERT_TRUE(changed.interfaces);
        EXPECT_EQ(changed.interfaces->requests, 1);
        EXPECT_EQ(changed.interfaces->kept, 3);
        EXPECT_EQ(changed.interfaces->may_resume, c.may_resume);
        shared->requests.clear();
        const MigrationResults after = run(a);
        std::vector<std::string> resumed_files;
        for (const FileOutcome& file : after.files) {
            if (file.status == "resumed") {
                resumed_files.push_back(file.path);
            }
        }
        EXPECT_EQ(resumed_files, c.resumed_after_change);
        expect_statuses_agree(changed, after, c.exact);
        EXPECT_GE(changed.requests, static_cast<int>(shared->requests.size()));
        if (c.exact) {
            EXPECT_EQ(changed.requests, static_cast<int>(shared->requests.size()));
        } else {
            EXPECT_GT(changed.requests, static_cast<int>(shared->requests.size())) << "the plan errs on the dear side";
        }
    }
}

TEST_F(InterfacesEstimateTest, ThePlanLinesAndTheReportsSayWhatTheInterfacesDo) {
    struct Case {
        const char* name;
        int budget;
        const char* carries;
        const char* mode;
    };
    for (const Case& c : {Case{"all", DEFAULT_INTERFACES_BUDGET, "; each conversion carries all of them (~", "all"},
                          Case{"imports", 1000,
                               "; each conversion carries those of the files it imports, nearest first, up to the "
                               "1000-token budget (~",
                               "imports"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const FolderRunArgs a = interfaces_args(c.budget);
        const RunEstimate plan = estimate_folder(a, nullptr);
        const std::vector<SummaryLine> lines = plan_lines(plan, a, "test-model", nullptr, builtin_models(), true);
        const auto line_starting = [&lines](const std::string& start) {
            const auto found = std::find_if(lines.begin(), lines.end(),
                                            [&](const SummaryLine& line) { return line.text.starts_with(start); });
            return found == lines.end() ? std::string() : found->text;
        };
        const std::string interfaces = line_starting("Interfaces: ");
        EXPECT_TRUE(interfaces.starts_with("Interfaces: 4 request(s) first, ~" +
                                           std::to_string(plan.interfaces->input_tokens) + " input tokens, ~" +
                                           std::to_string(plan.interfaces->output_low) + " to ~" +
                                           std::to_string(plan.interfaces->output_high) + " output tokens; "))
            << interfaces;
        EXPECT_NE(interfaces.find(c.carries + std::to_string(plan.interfaces->block_tokens)), std::string::npos)
            << interfaces;
        EXPECT_EQ(line_starting("Planned: "), "Planned: " + std::to_string(plan.requests) + " request(s), ~" +
                                                  std::to_string(plan.input_tokens) + " input tokens, ~" +
                                                  std::to_string(plan.output_low) + " to ~" +
                                                  std::to_string(plan.output_high) + " output tokens");
        EXPECT_NE(line_starting("[2/5] main.py (source)").find(": send, its interface first, ~"), std::string::npos)
            << line_starting("[2/5]");
        EXPECT_NE(line_starting("[1/5] requirements.txt").find(": send, ~"), std::string::npos);
        // With batches the interfaces are a round of their own, before the conversions'.
        FolderRunArgs batched = a;
        batched.batch = true;
        const ModelInfo* price = builtin_models().find(DEFAULT_MODEL);
        int batch_lines = 0;
        for (const SummaryLine& line : plan_lines(plan, batched, DEFAULT_MODEL, price, builtin_models(), true)) {
            if (line.text.starts_with("With --batch: ")) {
                ++batch_lines;
                EXPECT_TRUE(line.text.starts_with("With --batch: 9 request(s) in 2 batch(es); ")) << line.text;
                EXPECT_TRUE(line.text.ends_with("(batch); the interfaces' batch first, then the conversions'"))
                    << line.text;
            }
        }
        EXPECT_EQ(batch_lines, 1);

        const auto planned = nlohmann::json::parse(build_plan_report(RunInfo{}, plan, nullptr));
        EXPECT_EQ(
            planned["interfaces"],
            (nlohmann::json{{"mode", c.mode}, {"budget", c.budget}, {"block_tokens", plan.interfaces->block_tokens}}));
        const MigrationResults results = run(a);
        const auto report = nlohmann::json::parse(build_report(RunInfo{}, results, nullptr));
        EXPECT_EQ(report["interfaces"], planned["interfaces"]);
        for (std::size_t i = 0; i < results.files.size(); ++i) {
            const int expected = results.files[i].role == "source" ? 1 : 0;
            EXPECT_EQ(report["files"][i]["interface_requests"], expected) << results.files[i].path;
            EXPECT_EQ(planned["files"][i]["interface_requests"], expected) << results.files[i].path;
            EXPECT_EQ(report["files"][i]["requests"], 1) << "the conversion's own";
        }
    }

    // Without interfaces first neither report says a word of them.
    fs::remove_all(out);
    const RunEstimate plain = estimate_folder(args(), nullptr);
    EXPECT_FALSE(plain.interfaces);
    EXPECT_EQ(build_plan_report(RunInfo{}, plain, nullptr).find("interface"), std::string::npos);
    EXPECT_EQ(build_report(RunInfo{}, run(args()), nullptr).find("interface"), std::string::npos);
    for (const SummaryLine& line : plan_lines(plain, args(), "test-model", nullptr, builtin_models(), true)) {
        EXPECT_FALSE(line.text.starts_with("Interfaces")) << line.text;
    }
}

TEST_F(InterfacesEstimateTest, BlankAndBinaryFilesAskForNoInterface) {
    write_file(in / "blank.py", "  \n");
    write_file(in / "data.py", std::string("x = 1\n\0", 7));
    const FolderRunArgs a = interfaces_args(DEFAULT_INTERFACES_BUDGET);
    const RunEstimate plan = estimate_folder(a, nullptr);
    ASSERT_TRUE(plan.interfaces);
    EXPECT_EQ(plan.interfaces->requests, 4) << "main.py and lib/ only";
    for (const PlannedStep& step : plan.files) {
        if (step.path == "blank.py" || step.path == "data.py") {
            EXPECT_EQ(step.status, "skipped") << step.path;
            EXPECT_EQ(step.interface_requests, 0) << step.path;
            EXPECT_EQ(step.input_tokens, 0) << step.path;
        }
    }
    run(a);
    EXPECT_EQ(std::count_if(shared->requests.begin(), shared->requests.end(), is_interface_request), 4);

    // Resume off: every interface is asked for again, and nothing counts as resumed.
    FolderRunArgs fresh = a;
    fresh.enable_resume = false;
    const RunEstimate anew = estimate_folder(fresh, nullptr);
    EXPECT_EQ(anew.interfaces->requests, 4);
    EXPECT_EQ(anew.interfaces->kept, 0);
    EXPECT_TRUE(std::none_of(anew.files.begin(), anew.files.end(),
                             [](const PlannedStep& step) { return step.status == "resumed"; }));
}

} // namespace
} // namespace quorvane
