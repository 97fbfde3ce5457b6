/*
 * Checks how a run finds out which source files import which, and what it does with that
 * knowledge. The fixture writes a small package; a run or a dry run reads its imports into a
 * graph, which then shows up in the outcomes, the summary line and the JSON report. Further tests
 * stop the reading halfway, feed it files in other encodings, and follow the links into the repair
 * prompt. The last test calls the selection of imported files directly, with a plan, graph and
 * results built by hand, to check it against exact budgets.
 */
#include "core/report/run_estimate.hpp"
#include "core/report/run_report.hpp"
#include "core/report/run_summary.hpp"
#include "core/run/verify_step.hpp"
#include "support/folder_run_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using namespace quorvane::testing;

// A small package: main imports lib.a, lib.a imports lib.b, lib.b imports
// the standard library only; a project file and a copy beside them.
struct RunImportsTest : FolderRunFixture {
    // main.py opens with BROKEN because the echoed conversion repeats the first source line, and
    // the repair test's verify command looks for that word. The commented-out import in lib/a.py
    // must not become a link.
    RunImportsTest() {
        write_file(in / "main.py", "BROKEN = 1\nimport lib.a\n");
        write_file(in / "lib/a.py", "from lib import b\n# import main\n");
        write_file(in / "lib/b.py", "import json\n");
        write_file(in / "requirements.txt", "requests\n");
        write_file(in / "data.csv", "x\n");
    }

    FolderRunArgs run_args() {
        FolderRunArgs a = args();
        // Puts data.csv into the run as a copied file, so the reports have an entry that is no
        // source and has no imports to know.
        a.copy = {"*.csv"};
        return a;
    }

    // Returns a reference into the given results, so it holds only as long as they do.
    const FileOutcome& outcome(const MigrationResults& results, const std::string& path) {
        const auto found = std::find_if(results.files.begin(), results.files.end(),
                                        [&](const FileOutcome& file) { return file.path == path; });
        EXPECT_NE(found, results.files.end()) << path;
        return *found;
    }
};

// The links are main to lib/a and lib/a to lib/b: two among three sources, and no way back, so no
// cycle. The json import names nothing in the tree and gives no link.
TEST_F(RunImportsTest, EachSourceFileKnowsWhatItImportsAndTheReportSaysSo) {
    const MigrationResults results = run(run_args());
    EXPECT_EQ(outcome(results, "main.py").imports, std::vector<std::string>{"lib/a.py"});
    EXPECT_EQ(outcome(results, "lib/a.py").imports, std::vector<std::string>{"lib/b.py"});
    EXPECT_TRUE(outcome(results, "lib/b.py").imports.empty());
    ASSERT_TRUE(results.import_graph);
    EXPECT_EQ(imports_summary_line(*results.import_graph),
              "Imports: 2 link(s) among 3 source file(s); 0 file(s) in import cycles");

    const nlohmann::json report = nlohmann::json::parse(build_report(RunInfo{}, results, nullptr));
    // Keyed by path, so the checks do not depend on the order of the files in the report. An empty
    // array says that a source imports nothing from the tree, null that the question does not
    // apply to the file.
    std::map<std::string, nlohmann::json> imports;
    for (const auto& file : report["files"]) {
        imports[file["path"]] = file["imports"];
    }
    EXPECT_EQ(imports["main.py"], nlohmann::json::array({"lib/a.py"}));
    EXPECT_EQ(imports["lib/b.py"], nlohmann::json::array());
    EXPECT_TRUE(imports["requirements.txt"].is_null()); // a project file imports nothing
    EXPECT_TRUE(imports["data.csv"].is_null());
}

// The rewritten lib/b.py adds a third link, from lib/b back to lib/a. Those two files form the
// cycle; main.py leads into it but is not reached from it, so the line counts 2 files.
TEST_F(RunImportsTest, TheDryRunCountsTheLinksAfterTheFileLinesAndReportsThem) {
    write_file(in / "lib/b.py", "import json\nfrom lib import a\n"); // a cycle: lib.a <-> lib.b
    const FolderRunArgs a = run_args();
    const RunEstimate estimate = estimate_folder(a, nullptr);
    ASSERT_TRUE(estimate.import_graph);
    const auto lines = plan_lines(estimate, a, "test-model", nullptr, builtin_models(), true);
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [](const SummaryLine& line) { return line.text.starts_with("Imports: "); });
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(at->text, "Imports: 3 link(s) among 3 source file(s); 2 file(s) in import cycles");
    // The position is counted from zero, so an index equal to the number of planned files means
    // that exactly one line per file stands before it.
    EXPECT_EQ(static_cast<std::size_t>(at - lines.begin()), estimate.files.size()); // right after the file lines
    EXPECT_TRUE(shared->requests.empty());

    const nlohmann::json report = nlohmann::json::parse(build_plan_report(RunInfo{}, estimate, nullptr));
    for (const auto& file : report["files"]) {
        if (file["path"] == "lib/b.py") {
            EXPECT_EQ(file["imports"], nlohmann::json::array({"lib/a.py"}));
        }
    }
}

// A graph built from part of the files would look complete, so a stop during the reading must
// leave no graph and no imports at all, and the report must write null rather than an empty list.
TEST_F(RunImportsTest, ARunStoppedWhileTheImportsAreReadHasNoGraph) {
    FolderRunArgs a = run_args();
    int polls = 0;
    a.cancel_check = [&polls] { return ++polls >= 3; }; // the walk, the first file's imports, then stop
    const MigrationResults results = run(a);
    EXPECT_FALSE(results.import_graph);
    for (const FileOutcome& file : results.files) {
        EXPECT_TRUE(file.imports.empty()) << file.path;
    }
    const nlohmann::json report = nlohmann::json::parse(build_report(RunInfo{}, results, nullptr));
    for (const auto& file : report["files"]) {
        EXPECT_TRUE(file["imports"].is_null()) << file["path"]; // not known, which is not "imports nothing"
    }
}

TEST_F(RunImportsTest, AFileInAnotherEncodingIsReadAsTheRunReadsIt) {
    // "import lib.b" in UTF-16LE with its byte-order mark.
    std::string wide = "\xFF\xFE";
    // Each ASCII character becomes its own byte followed by a zero byte, low byte first. The 13
    // characters give 26 bytes, 28 with the mark.
    for (char c : std::string("import lib.b\n")) {
        wide += c;
        wide += '\0';
    }
    write_file(in / "main.py", wide);
    write_file(in / "lib/a.py", "\xEF\xBB\xBF"
                                "from lib import b\n"); // UTF-8 with its byte-order mark
    // The mark has to lead to the right decoding both when the encoding is found out and when it
    // is named.
    for (const char* encoding : {"auto", "utf-16"}) {
        FolderRunArgs a = run_args();
        a.encoding = encoding;
        const RunEstimate estimate = estimate_folder(a, nullptr);
        const auto main = std::find_if(estimate.files.begin(), estimate.files.end(),
                                       [](const PlannedStep& step) { return step.path == "main.py"; });
        ASSERT_NE(main, estimate.files.end());
        EXPECT_EQ(main->imports, std::vector<std::string>{"lib/b.py"}) << encoding;
    }
    // EBCDIC keeps no ASCII byte as it is: "import lib.b" in IBM037.
    write_file(in / "main.py", "\x89\x94\x97\x96\x99\xA3\x40\x93\x89\x82\x4B\x82\x25");
    {
        // EBCDIC text has no byte-order mark to be known by, so the encoding is given by name.
        FolderRunArgs a = run_args();
        a.encoding = "IBM037";
        const RunEstimate ebcdic = estimate_folder(a, nullptr);
        const auto main = std::find_if(ebcdic.files.begin(), ebcdic.files.end(),
                                       [](const PlannedStep& step) { return step.path == "main.py"; });
        ASSERT_NE(main, ebcdic.files.end());
        EXPECT_EQ(main->imports, std::vector<std::string>{"lib/b.py"});
    }
    // A binary file is not sent, and imports nothing.
    write_file(in / "main.py", std::string("import lib.b\n\0\x01", 15));
    // The 15 bytes above are 12 of text, a newline, a zero byte and 0x01; the length is passed
    // because a string built from the bare literal would end at the zero. The import at the start
    // is readable, yet it must not count.
    const RunEstimate utf8 = estimate_folder(run_args(), nullptr);
    const auto binary = std::find_if(utf8.files.begin(), utf8.files.end(),
                                     [](const PlannedStep& step) { return step.path == "main.py"; });
    ASSERT_NE(binary, utf8.files.end());
    EXPECT_TRUE(binary->imports.empty());
    // The binary neighbour must not disturb the others: in the same estimate lib/a.py keeps its
    // link, its UTF-8 mark notwithstanding.
    const auto a = std::find_if(utf8.files.begin(), utf8.files.end(),
                                [](const PlannedStep& step) { return step.path == "lib/a.py"; });
    ASSERT_NE(a, utf8.files.end());
    EXPECT_EQ(a->imports, std::vector<std::string>{"lib/b.py"});
}

// The verify command fails on main.go until it is repaired: the repair carries
// lib/a.go as it stands, unless context is off.
TEST_F(RunImportsTest, ARepairCarriesTheConvertedFilesItsFileImports) {
    for (const bool context : {true, false}) {
        // The second pass must convert everything anew; with the first pass's outputs and state in
        // place it could resume instead. The requests are cleared so that the search below finds
        // this pass's repair.
        fs::remove_all(out);
        shared->requests.clear();
        // The errors section tells a repair prompt from a first conversion. The repaired text
        // lacks the word BROKEN, so the next verify succeeds.
        shared->fallback = [](const MessageRequest& request) {
            if (request.user_prompt.find("--- ERRORS ---") != std::string::npos) {
                return MessageReply{"fixed\n", "end_turn", {}};
            }
            return echo_first_source_line(request);
        };
        FolderRunArgs a = run_args();
        a.enable_context = context;
        // The command prints its error in the form file:line:column, naming main.go, which ties
        // the failure to that one file. It fails as long as main.go holds BROKEN and then exits
        // with 0.
        a.verify = {"if grep -q BROKEN main.go; then echo 'main.go:1:1: error: undefined: a'; exit 1; fi", 2, 60};
        const MigrationResults results = run(a);
        EXPECT_EQ(outcome(results, "main.py").verify, "repaired");
        const auto repair = std::find_if(shared->requests.begin(), shared->requests.end(), [](const auto& request) {
            return request.user_prompt.find("--- ERRORS ---") != std::string::npos;
        });
        ASSERT_NE(repair, shared->requests.end());
        const std::string& prompt = repair->user_prompt;
        // The text after the file heading is the echo of the first line of lib/a.py, "from lib
        // import b", hence the doubled "from". The match runs from the section heading through
        // that line, so lib/a.go must come first in the section.
        const bool carries = prompt.find("--- CONVERTED FILES IT IMPORTS (as they stand now) ---\n\n// File: lib/a.go\n"
                                         "// from from lib import b\n") != std::string::npos;
        EXPECT_EQ(carries, context) << prompt;
        // lib/b is reached only through lib/a; a repair carries direct imports, not those further
        // along the chain.
        EXPECT_EQ(prompt.find("// File: lib/b.go"), std::string::npos); // not imported by main.py
    }
}

TEST(ImportedContextTest, TheLargestImportsAreLeftOutFirstAndOnlyOutputsTheRunHasGo) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    FolderRunArgs args;
    args.input_dir = (tmp / "in").string();
    args.output_dir = out.string();
    RunPlan plan;
    MigrationResults results;
    RunImports imports;
    std::vector<std::string> paths;
    // Appends one file to every list at the same index, so graph node, plan slot and outcome
    // agree. The two size() calls must come before the push to plan.files, or each number would be
    // one too high. The output is really written, as its content is read back later.
    const auto add = [&](const std::string& name, const char* status, std::size_t size) {
        PlannedFile file;
        file.rel = name + ".py";
        file.output_rel = name + ".go";
        file.output = out / file.output_rel;
        write_file(file.output, std::string(size, 'x'));
        imports.nodes.push_back(plan.files.size());
        imports.slots.push_back(plan.files.size());
        plan.files.push_back(file);
        paths.push_back(file.rel.string());
        FileOutcome outcome;
        outcome.status = status;
        results.files.push_back(outcome);
    };
    add("main", "ok", 10);
    add("small", "ok", 400);
    add("large", "resumed", 4000);
    add("medium", "ok", 2000);
    // Its output exists on disk and would fit any of the larger budgets, so its absence from the
    // results shows that the error status keeps it out.
    add("failed", "error", 10);
    imports.graph = ImportGraph(paths);
    for (std::size_t target = 1; target < 5; ++target) {
        imports.graph.add_link(0, target);
    }
    // fs::canonical needs an existing folder; the files written by add have created it.
    const fs::path real = fs::canonical(out);
    // Asks for the imports of slot 0, which is main, and keeps the names in the order they come
    // back.
    const auto names = [&](std::int64_t budget) {
        std::vector<std::string> kept;
        for (const auto& snippet : imported_context(args, plan, imports, results, real, 0, budget)) {
            kept.push_back(snippet.file_name);
        }
        return kept;
    };
    // A token per 3.5 bytes: small about 122, medium 579, large 1150.
    EXPECT_EQ(names(2000), (std::vector<std::string>{"small.go", "large.go", "medium.go"}));
    // All three need about 1851, which fits in 2000. At 800 the large one goes first and the other
    // two, about 701, fit; at 50 not even the small one does. What is kept stays in link order.
    EXPECT_EQ(names(800), (std::vector<std::string>{"small.go", "medium.go"}));
    EXPECT_EQ(names(50), std::vector<std::string>{});
    // A file the repair carries as a priority file already does not go twice.
    const std::vector<ContextSnippet> priority = {{"medium.go", "x"}};
    std::vector<std::string> without_priority;
    for (const auto& snippet : imported_context(args, plan, imports, results, real, 0, 2000, priority)) {
        without_priority.push_back(snippet.file_name);
    }
    EXPECT_EQ(without_priority, (std::vector<std::string>{"small.go", "large.go"}));
    // names holds args by reference, so the change reaches the call below.
    args.enable_context = false;
    EXPECT_EQ(names(2000), std::vector<std::string>{});
}

} // namespace
} // namespace quorvane
