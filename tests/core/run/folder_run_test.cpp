/*
 * Drives whole-folder conversions against a fake model client and checks what lands on disk, in
 * the results, in the log and in the state file. A test writes a small source tree, calls run, and
 * reads the prompts that were sent from shared->requests. The client takes its answers from
 * shared->script first, one per request; once that is empty it echoes the source as "// from ...",
 * which lets a test tell from an output which input produced it. The output folder and its state
 * file live on between the runs of one test, and that is how resuming is exercised. Requests pile
 * up across runs as well, so a test clears them before a run whose own requests it wants to count.
 */
#include "core/convert/migrator.hpp"

#include "core/base/errors.hpp"
#include "core/tree/file_io.hpp"

#include "core/catalogue/languages.hpp"
#include "core/tree/resume_state.hpp"
#include "support/fake_client.hpp"
#include "support/folder_run_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <clocale>
#include <string>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::fail_with;
using testing::FakeClient;
using testing::read_file;
using testing::reply_with;
using testing::TempDir;
using testing::write_file;
using FolderRunTest = testing::FolderRunFixture;
using testing::echo_first_source_line;

// The names are chosen so that plain path order would put a.py first; sub/config.py can only lead
// because it is a priority file. The default reply turns "C = 3" into "// from C = 3", and exactly
// that text must come back as context in the two later prompts.
TEST_F(FolderRunTest, PriorityFilesGoFirstAndTravelAsContext) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "sub/b.py", "b = 2\n");
    write_file(in / "sub/config.py", "C = 3\n");
    const auto results = run(args());

    EXPECT_EQ(results.success, 3);
    ASSERT_EQ(shared->requests.size(), 3u);
    // The first prompt carries no context, because nothing has been converted yet when it is
    // built.
    EXPECT_EQ(shared->requests[0].user_prompt, build_user_prompt("C = 3\n", "Python", "Go"));
    // Named by the output's path, so that two config files of a tree differ.
    const std::vector<ContextSnippet> context = {{"sub/config.go", "// from C = 3\n"}};
    EXPECT_EQ(shared->requests[1].user_prompt, build_user_prompt("a = 1\n", "Python", "Go", "", context));
    EXPECT_EQ(shared->requests[2].user_prompt, build_user_prompt("b = 2\n", "Python", "Go", "", context));
    EXPECT_EQ(read_file(out / "sub/config.go"), "// from C = 3\n");
    EXPECT_EQ(read_file(out / "a.go"), "// from a = 1\n");
    EXPECT_EQ(read_file(out / "sub/b.go"), "// from b = 2\n");
    // Progress is told the path relative to the input folder, a position that starts at 1, and the
    // total.
    EXPECT_EQ(progress, (std::vector<std::tuple<std::string, int, int>>{
                            {"sub/config.py", 1, 3}, {"a.py", 2, 3}, {"sub/b.py", 3, 3}}));
    ASSERT_EQ(results.details.size(), 3u);
    // Details hold the bare file name, unlike progress and the state keys, which hold the relative
    // path.
    EXPECT_EQ(results.details[0].file_name, "config.py");
    EXPECT_EQ(results.details[0].status, "OK");
    EXPECT_EQ(results.details[0].info, (out / "sub/config.go").string());
    EXPECT_TRUE(logs.empty());

    const MigrationState state = load_state(out);
    EXPECT_EQ(state.source_lang, "Python");
    EXPECT_EQ(state.target_lang, "Go");
    const Json entry = *state.get_entry("sub/config.py");
    // The hash is taken over the source text and not the output, so a later run can tell whether
    // the input has changed.
    EXPECT_EQ(entry["source_hash"], sha256_hex("C = 3\n"));
    EXPECT_EQ(entry["source_path"], (in / "sub/config.py").string());
    EXPECT_EQ(entry["output_path"], (out / "sub/config.go").string());
    EXPECT_EQ(entry["status"], "ok");

    auto no_context = args();
    no_context.enable_context = false;
    // Resume has to be off as well: all three files are already recorded as done, so a resuming
    // run would send nothing and the loop below would check nothing.
    no_context.enable_resume = false;
    shared->requests.clear();
    run(no_context);
    for (const auto& request : shared->requests) {
        EXPECT_EQ(request.user_prompt.find("CONTEXT"), std::string::npos);
    }
}

// Follows one tree through six runs, each changing a single thing, so that every count below can
// be put down to that change.
TEST_F(FolderRunTest, ResumeSkipsUnchangedFilesAndKeepsTheirContext) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "types.py", "T = 1\n");
    // Whitespace alone counts as empty, so this file is skipped without a request and appears as
    // skipped, not resumed, in the second run.
    write_file(in / "empty.py", " \n\t\n");
    run(args());
    EXPECT_EQ(shared->requests.size(), 2u);
    // The time stamp is kept because equal content would not show whether a resumed output had
    // been written again.
    const auto written = fs::last_write_time(out / "a.go");

    shared->requests.clear();
    auto results = run(args());
    EXPECT_TRUE(shared->requests.empty());
    EXPECT_EQ(results.resumed, 2);
    EXPECT_EQ(results.skipped, 1);
    EXPECT_EQ(fs::last_write_time(out / "a.go"), written);
    EXPECT_TRUE(logged("  [RESUME] types.py (already converted)", "info"));
    for (const FileOutcome& outcome : results.files) {
        if (outcome.status == "resumed") { // a resumed file names the output it stands for, as in the report
            EXPECT_EQ(outcome.output, (out / (outcome.path == "a.py" ? "a.go" : "types.go")).string());
        }
    }
    EXPECT_TRUE(logged("  [SKIP] empty.py (empty file)", "info")); // nothing wrong with it

    // A changed file is sent again, with the resumed priority file's output as context.
    write_file(in / "a.py", "a = 2\r\n");
    results = run(args());
    // Only a.py is sent: types.py is resumed, yet its output is still read to serve as context.
    // The source was saved with "\r\n" but the prompt holds "\n", so line endings are normalised
    // before the prompt is built.
    ASSERT_EQ(shared->requests.size(), 1u);
    EXPECT_EQ(shared->requests[0].user_prompt,
              build_user_prompt("a = 2\n", "Python", "Go", "", {{"types.go", "// from T = 1\n"}}));

    // A deleted output is converted again; a failed file is retried by the next run.
    fs::remove(out / "types.go");
    shared->requests.clear();
    // The single scripted failure goes to types.py, the only file with work left, since a.py is
    // unchanged and its output is still there. Its kind is not retried within the run, so one
    // failure is enough to make the file an error.
    shared->script.push_back(fail_with(ApiErrorKind::other, 500, "HTTP 500 api_error: boom"));
    results = run(args());
    EXPECT_EQ(results.errors, 1);
    EXPECT_EQ(load_state(out).get_entry("types.py")->at("status"), "error");
    shared->requests.clear();
    results = run(args());
    EXPECT_EQ(results.success, 1);
    // One entry proves that only the failed file was retried; a.py was resumed from the state.
    EXPECT_EQ(sources_sent(), (std::vector<std::string>{"// from T = 1\n"}));
}

// The state file remembers one language pair. The source hash still matches in the second run, so
// it is the changed target alone that must stop a.py from being resumed.
TEST_F(FolderRunTest, AnotherTargetLanguageConvertsEverythingAgain) {
    write_file(in / "a.py", "a = 1\n");
    run(args("Python", "Go"));
    shared->requests.clear();
    const auto results = run(args("Python", "Rust"));
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(results.resumed, 0);
    EXPECT_TRUE(fs::exists(out / "a.rs"));
    EXPECT_EQ(load_state(out).target_lang, "Rust");
}

TEST_F(FolderRunTest, ProjectFilesAreConvertedFirst) {
    write_file(in / "setup.py", "setup()\n");
    write_file(in / "requirements.txt", "flask\n");
    // An empty project file is skipped just as an empty source is, which makes up the one skipped
    // entry.
    write_file(in / "Dockerfile", "");
    write_file(in / "app.py", "x = 1\n");
    auto results = run(args("Python", "JavaScript"));
    // setup.py is a project file and a source: each role is converted, and each has its own entry.
    EXPECT_EQ(results.success, 4);
    // Four successes and this one skip come from four files, as setup.py counts twice: setup.py
    // and requirements.txt as project files, then setup.py and app.py as sources.
    EXPECT_EQ(results.skipped, 1);
    EXPECT_EQ(count_total(results), 5);
    EXPECT_TRUE(fs::exists(out / "setup.js"));
    EXPECT_TRUE(fs::exists(out / "app.js"));
    EXPECT_TRUE(logged("  Ecosystem: setup.py \u2192 package.json", "info"));
    // Both project files map to package.json: the first in byte order keeps the
    // name, the later one writes its own name before it, and neither is lost.
    EXPECT_EQ(shared->requests[0].system, ECOSYSTEM_SYSTEM_PROMPT);
    EXPECT_EQ(read_file(out / "package.json"), "// from flask\n");
    EXPECT_EQ(read_file(out / "setup.py.package.json"), "// from setup()\n");
    const MigrationState state = load_state(out);
    // The project role is keyed by source and target name joined with "//", the source role by its
    // path alone. With a shared key, one role would overwrite the record of the other and be
    // converted again on each run.
    EXPECT_EQ((*state.get_entry("setup.py//package.json"))["output_path"],
              (out / "setup.py.package.json").string()); // no "./" in the path
    EXPECT_EQ((*state.get_entry("setup.py"))["output_path"], (out / "setup.js").string());
    // An entry an earlier version wrote with "./" in its path resumes all the same.
    std::string text = read_file(out / ".migration_state.json");
    const std::string plain = (out / "setup.py.package.json").string();
    // Edits the raw JSON text, so the path must appear there exactly as plain spells it; only its
    // first occurrence is replaced.
    text.replace(text.find(plain), plain.size(), (out / "." / "setup.py.package.json").string());
    write_file(out / ".migration_state.json", text);
    shared->requests.clear();
    results = run(args("Python", "JavaScript"));
    EXPECT_EQ(results.resumed, 4);
    EXPECT_TRUE(shared->requests.empty());

    auto no_resume = args("Python", "JavaScript");
    // With resume off the run neither reads nor leaves a state file, which is what the last check
    // of this block looks for.
    no_resume.enable_resume = false;
    fs::remove_all(out);
    results = run(no_resume);
    EXPECT_EQ(results.success, 4);
    EXPECT_TRUE(fs::exists(out / "setup.js"));
    EXPECT_FALSE(fs::exists(out / ".migration_state.json"));

    auto no_ecosystem = args("Python", "JavaScript");
    // No state file was left by the run before, so nothing can resume here and the sources are
    // sent again. Each request must then use the ordinary system prompt, including the one for
    // setup.py, which is now a source only.
    no_ecosystem.enable_ecosystem = false;
    shared->requests.clear();
    results = run(no_ecosystem);
    for (const auto& request : shared->requests) {
        EXPECT_EQ(request.system, SYSTEM_PROMPT);
    }
}

// A project file can be recognised by its extension: the stem Shop is free to vary, yet the output
// still gets the fixed name package.json.
TEST_F(FolderRunTest, CsprojFilesAreProjectFiles) {
    write_file(in / "Shop.csproj", "<Project/>\n");
    write_file(in / "Program.cs", "class P {}\n");
    const auto results = run(args("C#", "TypeScript"));
    EXPECT_EQ(results.success, 2);
    EXPECT_TRUE(fs::exists(out / "package.json"));
    EXPECT_TRUE(fs::exists(out / "Program.ts"));
}

// Cancelling is asked for by a counter, so the expected numbers depend on exactly how often and
// where the run polls. Adding or removing a poll anywhere shifts them.
TEST_F(FolderRunTest, CancellationCountsEveryFileNotStarted) {
    for (int i = 0; i < 10; ++i) {
        write_file(in / ("f" + std::to_string(i) + ".py"), "x = " + std::to_string(i) + "\n");
    }
    auto a = args();
    // Worked through: poll 1 is the folder walk, polls 2 to 11 are the ten sources read for the
    // graph, and polls 12 and 13 let two files start. Poll 14 stops the third, leaving 2 converted
    // and 8 skipped. The callback is true for that one poll only, so the run must act on the first
    // true answer.
    int polls = 0;
    // The walk of the one folder asks first, then the import graph before it
    // reads each source file, then each file before it starts.
    a.cancel_check = [&] { return ++polls == 14; };
    const auto results = run(a);
    EXPECT_EQ(results.success, 2);
    EXPECT_EQ(results.skipped, 8);
    EXPECT_EQ(count_total(results), 10);
    // Two converted files plus a single closing entry: the eight files not started are counted in
    // skipped but get no detail of their own.
    ASSERT_EQ(results.details.size(), 3u);
    EXPECT_EQ(results.details.back().status, "CANCELLED");
    EXPECT_EQ(results.details.back().file_name, "");
    // State is kept for a cancelled run too, so the next one can pick up from the files already
    // done.
    EXPECT_TRUE(fs::exists(out / ".migration_state.json"));

    write_file(in / "requirements.txt", "flask\n");
    write_file(in / "Dockerfile", "FROM python\n");
    auto b = args("Python", "JavaScript");
    // Resume is off so that the files converted above cannot change the counts of this run.
    b.enable_resume = false;
    polls = 0;
    b.cancel_check = [&] { return ++polls == 13; }; // the graph reads the ten sources, not the project files
    shared->requests.clear();
    const auto eco_cancelled = run(b);
    EXPECT_EQ(eco_cancelled.success, 1);
    // Twelve files now: two project files and ten sources. Poll 12 lets the first project file
    // start and poll 13 stops the second, so 1 is converted and 1 + 10 = 11 are skipped.
    EXPECT_EQ(eco_cancelled.skipped, 11);
    EXPECT_EQ(shared->requests.size(), 1u);
    // Cancelling among the project files must also end the source files that follow, without
    // adding a second CANCELLED entry for them.
    EXPECT_EQ(std::count_if(eco_cancelled.details.begin(), eco_cancelled.details.end(),
                            [](const DetailTriple& d) { return d.status == "CANCELLED"; }),
              1);
}

TEST_F(FolderRunTest, PerFileFailuresAreRecordedAndTheRunGoesOn) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "b.py", "b = 1\n");
    auto a = args();
    // An encoding nobody knows makes each file fail before its request, which gives a failure for
    // every file without scripting any reply.
    a.encoding = "klingon-8";
    auto results = run(a);
    EXPECT_EQ(results.errors, 2);
    EXPECT_TRUE(shared->requests.empty());
    for (const auto& detail : results.details) {
        EXPECT_EQ(detail.status, "ERROR");
        EXPECT_EQ(detail.info, "Unknown encoding: klingon-8");
    }
    const Json entry = *load_state(out).get_entry("a.py");
    EXPECT_EQ(entry["status"], "error");
    // With no hash and no output path the entry cannot match a source later, so the next run takes
    // the file up again.
    EXPECT_EQ(entry["source_hash"], "");
    EXPECT_EQ(entry["output_path"], "");

    // A failing model request, and a log callback that throws on the resume line.
    shared->script.push_back(fail_with(ApiErrorKind::rate_limit, 429, "HTTP 429 rate_limit_error: slow down"));
    shared->script.push_back(fail_with(ApiErrorKind::other, 400, "HTTP 400 invalid_request_error: too big"));
    // Both scripted failures fall to a.py: the 429 is retried, and the 400 that answers the retry
    // is final. The script is then empty, so b.py gets the default reply and succeeds.
    results = run(args());
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(results.errors, 1);
    EXPECT_EQ(logs.front(), (std::pair<std::string, std::string>{
                                "  Retry 1/5 in 2.3s: a.py: HTTP 429 rate_limit_error: slow down", "warning"}));

    auto throwing_log = args();
    throwing_log.on_log = [](const std::string& m, const std::string&) {
        // Only b.py was converted before, so it alone is resumed and reaches this throw; a.py
        // failed last time and is converted now. The exception counts against the one file and
        // does not end the run.
        if (m.find("RESUME") != std::string::npos) {
            throw std::runtime_error("console closed");
        }
    };
    results = run(throwing_log);
    EXPECT_EQ(results.resumed, 0);
    EXPECT_EQ(results.errors, 1); // one outcome: the resumed file whose log line failed
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(count_total(results), 2);
}

// The counterpart to the per-file failures: a state file that cannot be read or saved, or a
// progress callback that throws, leaves run as an exception, not as an error in the results.
TEST_F(FolderRunTest, FailuresOutsideThePerFileWorkEndTheRun) {
    write_file(in / "a.py", "a = 1\n");
    // The byte 0xFF is never valid in UTF-8, so the state file is unreadable. The run must stop
    // before it has sent anything, as it cannot know what is already done.
    write_file(out / ".migration_state.json", "{\"files\": \"\xff\"}");
    EXPECT_THROW(run(args()), StateError);
    EXPECT_TRUE(shared->requests.empty());

    fs::remove(out / ".migration_state.json");
    auto a = args();
    // Unlike a log callback that throws on a file's resume line, a progress callback that throws
    // is not booked against the file.
    a.on_progress = [](const std::string&, int, int) { throw std::runtime_error("progress failed"); };
    EXPECT_THROW(run(a), std::runtime_error);

    // The state save after a conversion fails, and fails again while recording that.
    shared->script.push_back([&](const MessageRequest&) {
        fs::remove(out / ".migration_state.json");
        // Puts a folder with something in it where the state file belongs, while the request is
        // under way. Loading the state went well by then, so it is the save that hits the
        // obstacle.
        fs::create_directories(out / ".migration_state.json/blocked");
        return MessageReply{"x\n", "end_turn", {}};
    });
    EXPECT_THROW(run(args()), StateError);
    // The converted file stays on disk although recording it failed.
    EXPECT_TRUE(fs::exists(out / "a.go"));

    // A null "files" value: the first file fails and so does recording it.
    fs::remove_all(out);
    write_file(out / ".migration_state.json", "{\"files\": null}");
    EXPECT_THROW(run(args()), StateError);
}

// No source is written first. The run still has to finish normally and leave a state file, with no
// progress call, since there is no file to report on.
TEST_F(FolderRunTest, EmptyOrMissingInputFinishesWithAStateFile) {
    const auto results = run(args());
    EXPECT_EQ(count_total(results), 0);
    EXPECT_TRUE(results.details.empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(fs::exists(out / ".migration_state.json"));
}

TEST_F(FolderRunTest, ExtensionsMatchWithoutCaseAndNeedAStem) {
    write_file(in / "Main.PY", "m = 1\n");
    // Here the whole name is the extension, and in "..py" only a dot stands before it. Neither
    // counts as a source, so of the four files just Main.PY and a.b.c.py are converted.
    write_file(in / ".py", "hidden = 1\n");
    write_file(in / "..py", "dots = 1\n");
    write_file(in / "a.b.c.py", "abc = 1\n");
    auto results = run(args());
    EXPECT_EQ(results.success, 2);
    EXPECT_TRUE(fs::exists(out / "Main.go"));
    // Only the last extension is exchanged; the other dots belong to the stem.
    EXPECT_TRUE(fs::exists(out / "a.b.c.go"));

    // Starts over with a language whose extension is commonly written in both cases, so a
    // comparison that minds case would lose one of the two files.
    fs::remove_all(in);
    fs::remove_all(out);
    write_file(in / "x.r", "1\n");
    write_file(in / "y.R", "2\n");
    results = run(args("R", "Python"));
    EXPECT_EQ(results.success, 2);
}

// A reply of plain prose has nothing left once it is cleaned. It must be an error and not an empty
// output, which a later run would take for a finished conversion.
TEST_F(FolderRunTest, AReplyThatCleansToNothingFailsAndWritesNothing) {
    write_file(in / "a.py", "a = 1\n");
    shared->script.push_back(reply_with("Sure, here is the code."));
    const auto results = run(args());
    EXPECT_EQ(results.success, 0);
    ASSERT_EQ(results.errors, 1);
    EXPECT_NE(results.details[0].info.find("the reply held no code"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "a.go"));
    EXPECT_EQ(load_state(out).get_entry("a.py")->at("status"), "error");
}

// Both names become a.java when the extension is exchanged. One source keeps that name and the
// other puts its full name in front, such as a.h.java, so neither conversion overwrites the other.
TEST_F(FolderRunTest, SourcesSharingAnOutputNameKeepTheirOwnFiles) {
    write_file(in / "a.c", "int a(void) { return 1; }\n");
    write_file(in / "a.h", "int a(void);\n");
    const auto results = run(args("C", "Java"));
    EXPECT_EQ(results.success, 2);
    const std::string first = read_file(out / "a.java");
    // Accepts either source as the one that had to give way; the test asks only that two
    // different, filled outputs exist.
    const std::string second =
        read_file(out / "a.h.java").empty() ? read_file(out / "a.c.java") : read_file(out / "a.h.java");
    EXPECT_NE(first, second);
    EXPECT_FALSE(second.empty());

    // The same paths on the next run: everything resumes.
    shared->requests.clear();
    EXPECT_EQ(run(args("C", "Java")).resumed, 2);
    EXPECT_TRUE(shared->requests.empty());
}

// Perl and Prolog share the extension .pl, so with the same folder for input and output the result
// of a.pl would be a.pl itself. The run has to refuse this and leave the source as it was.
TEST_F(FolderRunTest, NeverOverwritesItsInputs) {
    write_file(in / "a.pl", "print 1;\n");
    auto in_place = args("Perl", "Prolog");
    in_place.output_dir = in.string();
    auto results = run(in_place);
    EXPECT_EQ(results.errors, 1);
    EXPECT_EQ(results.details[0].info, "output would overwrite an input file: " + (in / "a.pl").string());
    EXPECT_EQ(read_file(in / "a.pl"), "print 1;\n");

    write_file(in / "Dockerfile", "FROM python\n");
    write_file(in / "app.py", "x = 1\n");
    auto python_in_place = args("Python", "JavaScript");
    python_in_place.output_dir = in.string();
    results = run(python_in_place);
    EXPECT_EQ(read_file(in / "Dockerfile"), "FROM python\n");
    // The one error is the Dockerfile, whose output would land on itself; app.py becomes app.js
    // beside its source, which overwrites nothing.
    EXPECT_EQ(results.errors, 1);
    EXPECT_EQ(results.success, 1);

    // An output folder inside the input folder is not walked.
    fs::remove_all(in);
    write_file(in / "a.pl", "print 1;\n");
    auto nested = args("Perl", "Prolog");
    nested.output_dir = (in / "out").string();
    // Resume is off so that the second run really converts again. By then in/out/a.pl exists and
    // looks like a source; were the output folder walked, the total would be 2.
    nested.enable_resume = false;
    EXPECT_EQ(run(nested).success, 1);
    results = run(nested);
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(count_total(results), 1);
}

// Covers both directions: links in the input that could carry outside text into a prompt, and
// links in the output that could carry a result to a place outside.
TEST_F(FolderRunTest, LinksNeverLeakOrRedirectFiles) {
    write_file(tmp / "secret/id_rsa.py", "PRIVATE KEY\n");
    write_file(in / "real.py", "r = 1\n");
    fs::create_directories(in);
    fs::create_symlink(tmp / "secret/id_rsa.py", in / "leak.py");
    // A link whose target lies inside the input folder is allowed and is converted like a file of
    // its own, which gives the second success.
    fs::create_symlink(in / "real.py", in / "alias.py");
    // A linked folder is not entered: its id_rsa.py shows up neither as a success nor as an error
    // in the counts.
    fs::create_directory_symlink(tmp / "secret", in / "linked_folder");
    auto results = run(args());
    EXPECT_EQ(results.success, 2);
    EXPECT_EQ(results.errors, 1);
    for (const auto& request : shared->requests) {
        EXPECT_EQ(request.user_prompt.find("PRIVATE KEY"), std::string::npos);
    }
    for (const auto& detail : results.details) {
        if (detail.file_name == "leak.py") {
            EXPECT_EQ(detail.info, "link points outside the input folder: " + (in / "leak.py").string());
        }
    }

    // An output that is a link is replaced, not written through; a folder that
    // leads out of the output folder is refused.
    fs::remove_all(in);
    fs::remove_all(out);
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "sub/b.py", "b = 1\n");
    write_file(tmp / "elsewhere/keep.go", "keep\n");
    fs::create_directories(out);
    // The link stands exactly where the output of a.py goes, so writing through it would replace
    // the text of keep.go.
    fs::create_symlink(tmp / "elsewhere/keep.go", out / "a.go");
    fs::create_directory_symlink(tmp / "elsewhere", out / "sub");
    results = run(args());
    EXPECT_EQ(read_file(tmp / "elsewhere/keep.go"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(out / "a.go"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/b.go"));
    // The error is sub/b.py, whose folder leads elsewhere; a.py succeeds, as replacing the link
    // keeps its output inside.
    EXPECT_EQ(results.errors, 1);
}

// config.py is a priority file, so its recorded output is read back and put into the prompts of
// other files. That makes the state file and the output folder a way into the prompts, and both
// are tampered with here.
TEST_F(FolderRunTest, CraftedStateNeverSendsAForeignFileAsContext) {
    write_file(in / "config.py", "C = 1\n");
    write_file(in / "a.py", "a = 1\n");
    write_file(tmp / "secret.txt", "PASSWORD\n");
    run(args());
    // Make the recorded output a link to a file outside the output folder.
    fs::remove(out / "config.go");
    fs::create_symlink(tmp / "secret.txt", out / "config.go");
    write_file(in / "a.py", "a = 2\n");
    shared->requests.clear();
    // A link is no output of this run: config.py is converted again and the link replaced.
    const auto results = run(args());
    EXPECT_EQ(results.resumed, 0);
    // Two requests: a.py because its text changed, and config.py because a link now stands where
    // its output was.
    ASSERT_EQ(shared->requests.size(), 2u);
    for (const auto& request : shared->requests) {
        EXPECT_EQ(request.user_prompt.find("PASSWORD"), std::string::npos);
    }
    EXPECT_FALSE(fs::is_symlink(out / "config.go"));
    EXPECT_EQ(read_file(tmp / "secret.txt"), "PASSWORD\n");

    // A recorded path elsewhere is not this run's output: the file is converted again.
    MigrationState state = load_state(out);
    // The hash matches the source and the status is ok, so the output path is the only thing wrong
    // with this entry and the only reason it can be turned down.
    state.mark_done("config.py", {sha256_hex("C = 1\n"), "", (tmp / "secret.txt").string(), "ok", ""});
    save_state(out, state);
    shared->requests.clear();
    run(args());
    for (const auto& request : shared->requests) {
        EXPECT_EQ(request.user_prompt.find("PASSWORD"), std::string::npos);
    }
    // Just config.py is sent; a.py is unchanged and its entry was left alone, so it resumes.
    EXPECT_EQ(shared->requests.size(), 1u);
}

TEST_F(FolderRunTest, ResumeHoldsHoweverTheOutputFolderIsSpelled) {
    write_file(in / "config.py", "C = 1\n");
    write_file(in / "a.py", "a = 1\n");
    run(args());
    // Read before the other runs, so it shows how the first run spelled the path.
    const std::string saved = read_file(out / ".migration_state.json");
    fs::create_directory_symlink(out, tmp / "out-link");
    // Four ways to name one folder: through a link, with a trailing dot, by way of a parent step,
    // and plainly. Comparing recorded paths as mere text would fail for the first three and
    // convert both files again.
    for (const fs::path& spelling : {tmp / "out-link", out / ".", tmp / "in/../out", out}) {
        shared->requests.clear();
        auto a = args();
        a.output_dir = spelling.string();
        const auto results = run(a);
        EXPECT_EQ(results.resumed, 2) << spelling;
        EXPECT_TRUE(shared->requests.empty()) << spelling;
    }
    // Nothing was recorded again under another spelling.
    const MigrationState state = load_state(out);
    EXPECT_EQ((*state.get_entry("a.py"))["output_path"], (out / "a.go").string());
    EXPECT_NE(saved.find((out / "a.go").string()), std::string::npos);
}

// Checks when the refusal comes as well as that it comes: the folder is examined before the model
// is asked, so a file that could not be written costs nothing.
TEST_F(FolderRunTest, AnOutputFolderLeavingTheOutputIsRefusedBeforeAnyRequest) {
    write_file(in / "sub/deep/b.py", "b = 1\n");
    write_file(in / "a.py", "a = 1\n");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(out);
    fs::create_directory_symlink(tmp / "elsewhere", out / "sub");
    const auto results = run(args());
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(results.errors, 1);
    ASSERT_EQ(shared->requests.size(), 1u) << "the refused file costs no request";
    EXPECT_NE(shared->requests[0].user_prompt.find("a = 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/deep")) << "nothing is created through the link";
    for (const auto& detail : results.details) {
        if (detail.file_name == "b.py") {
            // The message names the link itself and not out/sub/deep, the folder the output would
            // have gone into.
            EXPECT_EQ(detail.info, "output folder resolves outside the output folder: " + (out / "sub").string());
        }
    }
}

// Neither a file standing where the folder should be nor a folder held by another run may be found
// out only after paying for a conversion.
TEST_F(FolderRunTest, AnUnusableOrBusyOutputFolderEndsTheRunBeforeAnyRequest) {
    write_file(in / "a.py", "a = 1\n");
    write_file(tmp / "a-file", "x");
    // Without resume there is no state file to write, so running both ways shows that the refusal
    // does not hang on saving the state.
    for (bool resume : {true, false}) {
        auto a = args();
        a.enable_resume = resume;
        a.output_dir = (tmp / "a-file").string();
        EXPECT_THROW(run(a), FileError);
        a.output_dir = (tmp / "a-file/out").string();
        EXPECT_THROW(run(a), FileError);
    }
    {
        // The comma expression creates the folder before the lock is taken in it. The lock lasts
        // until the end of this block, and the run after the block depends on its being released
        // there.
        const FolderLock other_run = FolderLock::acquire((fs::create_directories(out), out));
        try {
            run(args());
            // Reached only if run returns normally, since the refusal has to arrive as a
            // FileError.
            FAIL() << "a second run into one output folder must be refused";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), "another run is using the output folder " + out.string());
        }
    }
    EXPECT_TRUE(shared->requests.empty());
    EXPECT_FALSE(fs::exists(out / ".migration_state.json"));

    // Once the other run is gone the folder is free, and a run leaves no lock file behind.
    run(args());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) {
        left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison; the dot sorts before the letter a.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".migration_state.json", "a.go"}));
}

// A lone 0xE9 byte is no valid UTF-8, so the name cannot go into the JSON state as it is. Looking
// it up must use the same spelling as storing it, or the file would be sent on every run.
TEST_F(FolderRunTest, ANameThatIsNoUtf8IsResumedByItsStoredSpelling) {
    write_file(in / "caf\xe9.py", "x = 1\n");
    auto results = run(args());
    EXPECT_EQ(results.success, 1);
    shared->requests.clear();
    results = run(args());
    EXPECT_EQ(results.resumed, 1);
    EXPECT_TRUE(shared->requests.empty());
    // Still one entry, so the second run did not add the same file under another spelling.
    EXPECT_EQ(load_state(out).files().size(), 1u);
}

// Numbers in fixed texts read the same under a locale with a decimal comma, as
// a window's process sets it from the environment.
TEST_F(FolderRunTest, RetryLinesAndStateAreTheSameInEveryLocale) {
    // Copied into a string at once, because the text setlocale returns may be overwritten by the
    // next call to it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/bootstrap makes it)";
    }
    write_file(in / "a.py", "a = 1\n");
    shared->script.push_back(fail_with(ApiErrorKind::rate_limit, 429, "slow down"));
    const auto results = run(args());
    // Put back before the checks, since a failing ASSERT leaves the function and would pass the
    // German locale on to later tests.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(results.success, 1);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().first, "  Retry 1/5 in 2.3s: a.py: slow down");
    EXPECT_EQ(format_timestamp(std::chrono::system_clock::time_point(std::chrono::microseconds(1'500'000))).find(','),
              std::string::npos);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

using CopyRun = testing::FolderRunFixture;

// What --copy names goes across as it is, resumed by its bytes; sources are
// converted whatever it says, and what the run leaves out is not copied.
TEST_F(CopyRun, FilesThatAreNoSourcesGoAcrossAsTheyAreAndResume) {
    // The length is given because the data holds a zero byte; without it the string would end
    // there, after 8 of the 10 bytes.
    const std::string binary("\x89PNG\r\n\x1a\n\0\x01", 10);
    write_file(in / "app.py", "x = 1\n");
    write_file(in / "tsconfig.json", "{ \"strict\": true }  \n");
    write_file(in / "templates/page.html", "<p>hi</p>\n");
    write_file(in / "templates/logo.png", binary);
    write_file(in / "templates/skip.html", "no\n");
    write_file(in / "notes.txt", "not asked for\n");
    FolderRunArgs a = args();
    // One pattern of each kind: an exact name, a folder, a wildcard that hits only a source, and a
    // wildcard that hits nothing. The last must lead to a warning, while the third must not turn
    // app.py into a copy.
    a.copy = {"tsconfig.json", "templates/", "*.py", "*.nothing"};
    a.exclude = {"skip.html"};
    MigrationResults results = run(a);

    EXPECT_EQ(shared->requests.size(), 1u) << "only app.py is sent";
    EXPECT_EQ(read_file(out / "app.go"), "// from x = 1\n");
    // The two blanks at the end of the line survive, so a copy does not pass through the cleaning
    // that replies get.
    EXPECT_EQ(read_file(out / "tsconfig.json"), "{ \"strict\": true }  \n");
    EXPECT_EQ(read_file(out / "templates/page.html"), "<p>hi</p>\n");
    EXPECT_EQ(read_file(out / "templates/logo.png"), binary);
    EXPECT_FALSE(fs::exists(out / "templates/skip.html"));
    EXPECT_FALSE(fs::exists(out / "notes.txt"));
    EXPECT_FALSE(fs::exists(out / "app.py")) << "a source is converted, not copied";
    // app.py converted, plus three copies: tsconfig.json, page.html and logo.png.
    EXPECT_EQ(results.success, 4);
    EXPECT_TRUE(logged("  [COPY] tsconfig.json", "info"));
    EXPECT_NE(std::find(results.warnings.begin(), results.warnings.end(),
                        "--copy *.nothing matched no file to copy (sources and project files are converted, not "
                        "copied)"),
              results.warnings.end());
    // Copies come after the converted files in the results.
    EXPECT_EQ(results.files.back().role, "copy");

    // Unchanged: resumed, not written again; changed: copied again.
    const auto written = fs::last_write_time(out / "tsconfig.json");
    shared->requests.clear();
    results = run(a);
    EXPECT_TRUE(shared->requests.empty());
    EXPECT_EQ(results.resumed, 4);
    EXPECT_EQ(fs::last_write_time(out / "tsconfig.json"), written);
    write_file(in / "templates/page.html", "<p>changed</p>\n");
    results = run(a);
    // Only page.html counts as a success; the other three are resumed.
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(read_file(out / "templates/page.html"), "<p>changed</p>\n");
}

// An output folder inside the input: a copy never lands on an input file.
TEST_F(CopyRun, ACopyNeverReplacesAFileOfTheInput) {
    write_file(in / "a.py", "x = 1\n");
    write_file(in / "data.csv", "1,2\n");
    FolderRunArgs a = args();
    a.output_dir = in.string(); // the same folder: data.csv's copy would be itself
    a.copy = {"*.csv"};
    const MigrationResults results = run(a);
    EXPECT_EQ(read_file(in / "data.csv"), "1,2\n");
    ASSERT_EQ(results.errors, 1);
    // The refused copy is the last entry, after the conversion of a.py.
    EXPECT_NE(results.details.back().info.find("output would overwrite an input file"), std::string::npos);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

using LongFileRun = testing::FolderRunFixture;

// The real run says so before it pays for a file likely to need more replies than allowed.
TEST_F(LongFileRun, AFileLikelyCutOffIsWarnedOfBeforeItIsSent) {
    // 171429 tokens at 16384 a reply come to 10.46, rounded up to 11 replies. Eight continuations
    // after the first reply allow 9, so the warning is due.
    write_file(in / "big.py", std::string(400'000, 'x') + "\n");
    write_file(in / "small.py", "x = 1\n");
    run(args());
    const auto warned = std::find_if(logs.begin(), logs.end(), [](const auto& entry) {
        return entry.second == "warning" && entry.first.starts_with("  [WARN] big.py: likely cut off: its conversion "
                                                                    "is estimated at up to 171429 tokens, about 11 "
                                                                    "replies of 16384 tokens, more than the 9 that "
                                                                    "--max-continuations 8 allows");
    });
    EXPECT_NE(warned, logs.end());
    // Counted over the whole log, so the warning must appear once and small.py must not cause one.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const auto& entry) { return entry.first.find("likely cut off") != std::string::npos; }),
              1);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

using CutOffRun = testing::FolderRunFixture;

// A file still cut off after its last continuation fails, and what came is
// kept beside the state: the next run continues it with one request.
TEST_F(CutOffRun, TheNextRunContinuesWhatAnEarlierRunReceived) {
    // Runs the same story one file at a time and with several jobs, as the kept text has to work
    // in both.
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        // Clears the state and any kept text of the previous pass, which would otherwise answer
        // for this one.
        fs::remove_all(out);
        shared->requests.clear();
        write_file(in / "long.py", "x = 1\n");
        bool finish = false;
        shared->fallback = [&finish](const MessageRequest& request) {
            if (request.continuation.empty()) {
                // Stops in the middle of a line. The continuation below begins with "var b = 2",
                // so the unfinished "var b" must be dropped when the pieces are joined, or it
                // would appear twice.
                return MessageReply{"```go\npackage main\nvar a = 1\nvar b", "max_tokens", {1, 1, 0, 0}};
            }
            if (finish) {
                return MessageReply{"var z = 26\n```\n", "end_turn", {1, 1, 0, 0}};
            }
            return MessageReply{"var b = 2\nvar c", "max_tokens", {1, 1, 0, 0}};
        };
        FolderRunArgs a = args();
        a.jobs = jobs;
        MigrationResults results = run(a);
        ASSERT_EQ(results.errors, 1);
        // What was kept answers this very request only: other instructions ask
        // anew (and keep their own text so far, in its place).
        FolderRunArgs other = a;
        other.extra_instructions = "Use generics.";
        shared->requests.clear();
        (void)run(other);
        ASSERT_FALSE(shared->requests.empty());
        EXPECT_TRUE(shared->requests[0].continuation.empty()) << "another request is asked from the start";
        shared->requests.clear();
        // The run with other instructions put its own text in the place of this one's. Running
        // with the first arguments again leaves kept text that belongs to them, which the final
        // run needs.
        results = run(a);
        ASSERT_EQ(results.errors, 1);
        EXPECT_NE(results.details[0].info.find("bytes so far are kept; the next run continues from there"),
                  std::string::npos)
            << results.details[0].info;
        EXPECT_FALSE(fs::exists(out / "long.go"));
        const std::size_t paid = shared->requests.size();
        EXPECT_EQ(paid, 9u); // the first reply and eight continuations

        finish = true;
        shared->requests.clear();
        results = run(a);
        ASSERT_EQ(results.success, 1) << (results.details.empty() ? "" : results.details[0].info);
        ASSERT_EQ(shared->requests.size(), 1u) << "only the rest is asked for";
        const MessageRequest& rest = shared->requests[0];
        // The first of the two entries holds the text received so far, with its broken last line
        // already made good by the continuation.
        ASSERT_EQ(rest.continuation.size(), 2u);
        EXPECT_TRUE(rest.continuation[0].second.starts_with("```go\npackage main\nvar a = 1\nvar b = 2\n"));
        // The cut "var c" is gone too: the last reply takes over from the last complete line.
        EXPECT_TRUE(read_file(out / "long.go").ends_with("var b = 2\nvar z = 26\n")) << read_file(out / "long.go");
        EXPECT_TRUE(logged("  [RESUME] long.py: continuing from the " +
                               std::to_string(rest.continuation[0].second.size()) + " bytes an earlier run received",
                           "info"));
        EXPECT_FALSE(fs::exists(out / ".migration_partial")) << "gone once continued to its end";
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

using NameRun = testing::FolderRunFixture;

// Two names that are no UTF-8 and differ only there keep entries of their own,
// so neither is paid for again, however the outputs are spelled.
TEST_F(NameRun, NamesThatAreNoUtf8KeepEntriesOfTheirOwn) {
    // These two names differ in a single byte that UTF-8 cannot show. If each such byte were
    // stored as U+FFFD alone, both files would share one key and the later would replace the
    // earlier.
    write_file(in / "caf\xe9.py", "A = 1\n");
    write_file(in / "caf\xe8.py", "B = 2\n");
    // The same must hold when the odd byte is in a folder name and not in the file name.
    write_file(in / "d\xff" / "m.py", "C = 3\n");
    MigrationResults first = run(args());
    ASSERT_EQ(first.success, 3);
    EXPECT_EQ(read_file(out / "caf\xe9.go"), "// from A = 1\n");
    EXPECT_EQ(read_file(out / "caf\xe8.go"), "// from B = 2\n");

    shared->requests.clear();
    const MigrationResults second = run(args());
    EXPECT_EQ(second.resumed, 3);
    EXPECT_TRUE(shared->requests.empty()) << "nothing is paid for again";
}

// A state file an earlier version wrote spelled such names with U+FFFD alone;
// its entries still resume.
TEST_F(NameRun, EntriesWrittenWithTheEarlierSpellingStillResume) {
    write_file(in / "caf\xe9.py", "A = 1\n");
    ASSERT_EQ(run(args()).success, 1);
    std::string state = read_file(out / ".migration_state.json");
    std::string earlier;
    for (std::size_t at = 0; at < state.size();) {
        const std::size_t nul = state.find("\\u0000", at);
        if (nul == std::string::npos) {
            earlier += state.substr(at);
            break;
        }
        earlier += state.substr(at, nul - at);
        // Six is the length of the escape as it stands in the text: a backslash, the u and four
        // digits.
        at = nul + 6;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // may hold for bytes above 0x7F.
        while (at < state.size() && std::isxdigit(static_cast<unsigned char>(state[at])) != 0) {
            ++at;
        }
    }
    // Without this the test would pass with nothing to prove, if the state had held no such marks
    // to remove.
    ASSERT_NE(earlier, state);
    write_file(out / ".migration_state.json", earlier);
    shared->requests.clear();
    EXPECT_EQ(run(args()).resumed, 1);
    EXPECT_TRUE(shared->requests.empty());
}

// No output of the tree, a copy least of all, takes the place of the run's own
// files at the output folder's top.
TEST_F(NameRun, NoOutputTakesThePlaceOfTheRunsOwnFiles) {
    write_file(in / "a.py", "a\n");
    write_file(in / ".migration_state.json", "{\"not\": \"ours\"}\n");
    // The same name one level down is an ordinary file, because the run keeps its own files only
    // at the top of the output folder.
    write_file(in / "sub" / ".migration_state.json", "{}\n");
    write_file(in / ".migration_interfaces" / "b.py", "b\n"); // nor inside the folder of kept interfaces
    FolderRunArgs a = args();
    // Matches both state files of the input, so the one at the top would be copied straight onto
    // the run's own.
    a.copy = {"*.json"};
    const MigrationResults results = run(a);
    EXPECT_EQ(results.success, 2); // a.py and sub/.migration_state.json, a copy deeper down
    ASSERT_EQ(results.errors, 2);
    EXPECT_FALSE(fs::exists(out / ".migration_interfaces" / "b.go"));
    // Looks for the reason in any failed entry, so the checks do not depend on the order of the
    // two refusals.
    const auto refused = [&](const std::string& why) {
        return std::any_of(results.details.begin(), results.details.end(), [&](const DetailTriple& d) {
            return d.status == "ERROR" && d.info.find(why) != std::string::npos;
        });
    };
    EXPECT_TRUE(refused("would overwrite the program's own file .migration_state.json"));
    EXPECT_TRUE(refused("would go into the program's own folder .migration_interfaces"));
    const std::string state = read_file(out / ".migration_state.json");
    // The text of the input's file must be absent and the entry for a.py present, which shows that
    // the run's own state was written and survived.
    EXPECT_EQ(state.find("\"not\""), std::string::npos) << state;
    EXPECT_NE(state.find("a.py"), std::string::npos) << state;
    EXPECT_EQ(read_file(out / "sub" / ".migration_state.json"), "{}\n");
}

} // namespace
} // namespace quorvane
