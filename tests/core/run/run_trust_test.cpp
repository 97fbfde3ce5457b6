// What a run must never get wrong on a real tree: the order it plans, what it
// resumes, what it sends, what it writes, and what it keeps when it ends early.
#include "core/base/errors.hpp"
#include "core/convert/migrator.hpp"
#include "core/report/run_estimate.hpp"
#include "core/report/run_summary.hpp"
#include "core/run/run_plan.hpp"
#include "core/tree/resume_state.hpp"
#include "support/fake_client.hpp"
#include "support/folder_run_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::echo_first_source_line;
using testing::fail_with;
using testing::read_file;
using testing::write_file;
using RunTrust = testing::FolderRunFixture;

// Keeps the order of the progress calls, which the tests use as the order in which files were
// started.
std::vector<std::string> names_of(const std::vector<std::tuple<std::string, int, int>>& progress) {
    std::vector<std::string> names;
    for (const auto& [name, index, total] : progress) {
        names.push_back(name);
    }
    return names;
}

bool any_line_holds(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// Within a folder the files come before the subfolders, so z.py precedes b/x.py. Byte order puts Z
// (0x5A) before _ (0x5F) before a (0x61), unlike a sort that ignores case.
TEST_F(RunTrust, TheWalkIsInByteOrderWhateverTheListingSays) {
    // Created out of order, so a listing in creation order would differ.
    for (const char* name : {"z.py", "sub/y.py", "a.py", "Z.py", "_a.py", "b/x.py"}) {
        write_file(in / name, std::string("# ") + name + "\n");
    }
    run(args());
    EXPECT_EQ(names_of(progress), (std::vector<std::string>{"Z.py", "_a.py", "a.py", "z.py", "b/x.py", "sub/y.py"}));

    // Two sources of one output name: the first in byte order always keeps it.
    fs::remove_all(in);
    fs::remove_all(out);
    // io.h is written first, yet io.c gets io.rs, because c sorts before h. The later file keeps
    // its own extension in the name and becomes io.h.rs, so neither output overwrites the other.
    write_file(in / "io.h", "// header\n");
    write_file(in / "io.c", "// code\n");
    run(args("C", "Rust"));
    EXPECT_EQ(read_file(out / "io.rs"), "// from // code\n");
    EXPECT_EQ(read_file(out / "io.h.rs"), "// from // header\n");
}

// A second run resumes whenever it would write the same outputs from the same
// sources for the same language pair, and only then.
TEST_F(RunTrust, ResumeDependsOnTheSourcesThePairAndTheOutputsOnly) {
    struct Case {
        const char* name;
        const char* first_source;
        // Called between the two runs, with the arguments of the second; an empty function leaves
        // both folders as they are.
        std::function<void(RunTrust&, FolderRunArgs&)> before_second; // may change the folders' spelling
        const char* second_source;
        int resumed;
    };
    const std::vector<Case> cases = {
        {"same run again", "SQL", {}, "SQL", 2},
        {"from another working folder", "SQL",
         [](RunTrust& t, FolderRunArgs& a) {
             fs::current_path(t.in);
             // Names the same two folders relative to the input folder. Entries tied to the
             // spelling of a path would no longer be found, and nothing would be resumed.
             a.input_dir = ".";
             a.output_dir = "../out";
         },
         "SQL", 2},
        {"into a moved output folder", "SQL",
         [](RunTrust& t, FolderRunArgs& a) {
             // The state file lies in the output folder and moves along with the outputs, while
             // the old absolute paths no longer exist.
             fs::rename(t.out, t.tmp / "moved");
             a.output_dir = (t.tmp / "moved").string();
         },
         "SQL", 2},
        {"another pair sharing the extension", "T-SQL", {}, "SQL", 0},
    };
    // The working folder belongs to the whole process and the cases change it, so it is kept here
    // and set back after each second run, ahead of the checks.
    const fs::path working_folder = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing. The moved folder has to go too, or a later rename onto it
        // could fail and its state could be found again.
        fs::remove_all(in);
        fs::remove_all(out);
        fs::remove_all(tmp / "moved");
        write_file(in / "a.sql", "SELECT 1;\n");
        write_file(in / "q/b.sql", "SELECT 2;\n");
        fs::current_path(tmp.path());
        auto first = args(c.first_source, "Go");
        // The first run uses relative paths and the second, unless the case changes it, an
        // absolute input folder, so even the plain repeat is spelled in two ways.
        first.input_dir = "in";
        first.output_dir = "out";
        ASSERT_EQ(run(first).success, 2);
        shared->requests.clear();
        auto second = args(c.second_source, "Go");
        second.input_dir = (tmp / "in").string();
        if (c.before_second) {
            c.before_second(*this, second);
        }
        const auto results = run(second);
        fs::current_path(working_folder);
        EXPECT_EQ(results.resumed, c.resumed);
        // Each file that is not resumed costs one request, so the two numbers add up to the two
        // sources: 2 resumed means 0 requests, and 0 resumed means 2.
        EXPECT_EQ(static_cast<int>(shared->requests.size()), 2 - c.resumed);
        // The backup may exist only where the source language changed, that is in the T-SQL case.
        // Both languages use .sql here, so the file names alone would not tell the pairs apart.
        EXPECT_EQ(fs::exists(out / OTHER_PAIR_BACKUP_FILENAME), std::string(c.first_source) != c.second_source)
            << "entries of another pair are kept aside, never lost";
    }
}

// a.c writes a.go; then a.h alone writes a.go; a.c comes back unchanged: the
// output holds a.h's conversion now, so a.c must be converted again.
TEST_F(RunTrust, AnOutputAnotherSourceWroteSinceIsNeverResumed) {
    write_file(in / "a.c", "int from_c;\n");
    run(args("C", "Go"));
    // Moved away and back rather than written again, so its content is the same in the third run.
    // A check of the source alone would call it unchanged; only the output's later writer tells
    // that it has to be converted.
    fs::rename(in / "a.c", tmp / "a.c");
    write_file(in / "a.h", "int from_h;\n");
    run(args("C", "Go"));
    EXPECT_EQ(read_file(out / "a.go"), "// from int from_h;\n");
    fs::remove(in / "a.h");
    fs::rename(tmp / "a.c", in / "a.c");
    shared->requests.clear();
    const auto results = run(args("C", "Go"));
    EXPECT_EQ(results.resumed, 0);
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(read_file(out / "a.go"), "// from int from_c;\n");
}

TEST_F(RunTrust, AFileInBothRolesResumesEachRoleByItsOwnEntry) {
    write_file(in / "setup.py", "setup()\n");
    // The scripted failure answers the first request, which is the one for setup.py as a project
    // file. Its request as a source gets the ordinary echo, so the two roles of one path end
    // differently.
    shared->script.push_back(fail_with(ApiErrorKind::other, 400, "HTTP 400 invalid_request_error: no"));
    auto results = run(args("Python", "JavaScript"));
    EXPECT_EQ(results.errors, 1);  // the project file
    EXPECT_EQ(results.success, 1); // the source
    shared->requests.clear();
    results = run(args("Python", "JavaScript"));
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(results.resumed, 1);
    // One request for the role that failed, none for the one that succeeded. The system prompt
    // proves that it was the project file role that was sent again.
    ASSERT_EQ(shared->requests.size(), 1u);
    EXPECT_EQ(shared->requests[0].system, ECOSYSTEM_SYSTEM_PROMPT);
    EXPECT_TRUE(fs::exists(out / "package.json"));
}

// A hard link is a second name for the same file, so opening one of these names for writing would
// change the input itself. The run must succeed without touching either of them.
TEST_F(RunTrust, APlantedTemporaryFileIsNeverWrittenThrough) {
    write_file(in / "a.py", "a = 1\n");
    fs::create_directories(out);
    // Hard links to the input at the names a temporary file once had.
    fs::create_hard_link(in / "a.py", out / ".a.go.quorvane-tmp");
    fs::create_hard_link(in / "a.py", out / ".migration_state.json.tmp");
    EXPECT_EQ(run(args()).success, 1);
    EXPECT_EQ(read_file(in / "a.py"), "a = 1\n");
    EXPECT_EQ(read_file(out / "a.go"), "// from a = 1\n");
    // The two planted links may stay, but the run may add nothing beyond the output and its state
    // file.
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "a.go" || name == ".migration_state.json" || name.ends_with("tmp")) << name;
    }
}

TEST_F(RunTrust, BinaryFilesAreSkippedUnlessTheEncodingIsWide) {
    // The length is passed because the data begins with a zero byte, where a plain literal would
    // end at once: three control bytes and the seven of " binary" make 10.
    write_file(in / "data.py", std::string("\x00\x01\x02 binary", 10));
    write_file(in / "ok.py", "x = 1\n");
    auto results = run(args());
    // A binary file counts as skipped, not as an error, and the single request belongs to ok.py.
    EXPECT_EQ(results.skipped, 1);
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(shared->requests.size(), 1u);
    EXPECT_TRUE(logged("  [SKIP] data.py (binary file: not sent)", "warning"));
    EXPECT_EQ(results.files[0].status, "skipped");

    fs::remove_all(in);
    fs::remove_all(out);
    shared->requests.clear();
    // Little-endian UTF-16: two bytes of mark, then two each for x, =, 1 and the newline, 10 in
    // all. The literal is split before the 1 because the escape \x00 would otherwise take it as a
    // further hex digit.
    write_file(in / "wide.py", std::string("\xff\xfex\x00=\x00"
                                           "1\x00\n\x00",
                                           10));
    auto wide = args();
    // Half the bytes of this text are zeros, so the named encoding has to be considered before a
    // zero byte is taken for a sign of binary data.
    wide.encoding = "UTF-16";
    results = run(wide);
    EXPECT_EQ(results.success, 1);
    EXPECT_EQ(read_file(out / "wide.go"), "// from x=1\n");
}

// Root reads every folder, so the unreadable one is tried as another user.
TEST_F(RunTrust, AFolderThatCannotBeReadIsAFailure) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "locked/b.py", "b = 1\n");
    // The temporary folder and the input folder are opened to everyone so that the other user can
    // get as far as the locked one; only that one may fail.
    fs::permissions(tmp.path(), fs::perms::all);
    fs::permissions(in, fs::perms::all);
    fs::permissions(in / "locked", fs::perms::none);
    // Giving up root cannot be undone within a process, so a child does it and reports through its
    // exit code, leaving the test program as it was.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The group is changed first, since the right to change it goes with the root user. Exit
        // code 100 keeps a failed switch apart from a failed check, which gives 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        auto a = args();
        const RunPlan plan = plan_run(a, {});
        const bool named = plan.walk_errors.size() == 1 && plan.walk_errors[0].find("locked") != std::string::npos;
        // _exit ends the child without running destructors or exit handlers, so it neither cleans
        // up the parent's temporary folder nor writes test output a second time.
        _exit(named && plan.files.size() == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Restored before the assertions, which may leave the test early, so that the folder can be
    // entered and removed again.
    fs::permissions(in / "locked", fs::perms::owner_all);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the locked folder is reported, the readable file planned";
}

// Input and output are one folder here, so converting a.py would write over a.go. The exclusion
// keeps a.go from being converted but must not make it fair game as an output.
TEST_F(RunTrust, ExcludedFilesStillCannotBeOverwritten) {
    write_file(in / "a.py", "a = 1\n");
    write_file(in / "a.go", "package handwritten\n");
    auto a = args();
    a.output_dir = in.string();
    a.exclude = {"*.go"};
    const auto results = run(a);
    EXPECT_EQ(results.errors, 1);
    EXPECT_NE(results.details[0].info.find("overwrite an input file"), std::string::npos);
    EXPECT_EQ(read_file(in / "a.go"), "package handwritten\n");
    // The conflict is found before anything is sent, so the refused file costs no request.
    EXPECT_TRUE(shared->requests.empty());
}

TEST_F(RunTrust, ADamagedStateFileIsAnnouncedAndTheDryRunWritesNothing) {
    write_file(in / "a.py", "a = 1\n");
    write_file(out / ".migration_state.json", "{ not json");
    // The estimate reads the same damaged file and warns of it but leaves the backup to the real
    // run, as a dry run must not change the output folder.
    const RunEstimate plan = estimate_folder(args(), nullptr);
    EXPECT_FALSE(fs::exists(out / ".migration_state.json.bak"));
    EXPECT_TRUE(any_line_holds(plan.warnings, "holds no valid JSON"));

    const auto results = run(args());
    // The damaged text is kept byte for byte under the new name, so the run can start a fresh
    // state without losing it.
    EXPECT_EQ(read_file(out / ".migration_state.json.bak"), "{ not json");
    ASSERT_EQ(results.warnings.size(), 1u);
    EXPECT_NE(results.warnings[0].find(".migration_state.json.bak"), std::string::npos);
    EXPECT_TRUE(logged(results.warnings[0], "warning"));

    // An output path that is an ordinary file can hold no tree; the dry run says so ahead of any
    // real run.
    write_file(tmp / "a-file", "x");
    auto to_a_file = args();
    to_a_file.output_dir = (tmp / "a-file").string();
    EXPECT_TRUE(any_line_holds(estimate_folder(to_a_file, nullptr).warnings, "is not a folder"));
}

TEST_F(RunTrust, APlanAsksTheCancelCheckWhileWalkingAndBeforeEachFile) {
    for (const char* name : {"a.py", "b.py", "c.py"}) {
        write_file(in / name, "x = 1\n");
    }
    auto a = args();
    // Matches nothing, so a completed walk would warn of it. That makes the empty warnings of the
    // stopped walk further down meaningful.
    a.exclude = {"*.zz"};
    int asked = 0;
    // The walk asks once for the one folder, the import graph once before it
    // reads each file, then the plan once before each file.
    a.cancel_check = [&asked] { return ++asked == 6; };
    // One question for the walk, three for reading the imports, then one before a.py and one
    // before b.py: the sixth stops the plan with a.py alone in it.
    const RunEstimate plan = estimate_folder(a, nullptr);
    EXPECT_TRUE(plan.cancelled);
    EXPECT_EQ(plan.files.size(), 1u);
    // Planning must not create the output folder, not even when it is cut short.
    EXPECT_FALSE(fs::exists(out));

    // Stopped while the imports are read: no file, and no graph of half a tree.
    asked = 0;
    // The first question is the walk's and the next two belong to the import reading, so the third
    // stops it after one of three files has been read.
    a.cancel_check = [&asked] { return ++asked == 3; };
    const RunEstimate reading = estimate_folder(a, nullptr);
    EXPECT_TRUE(reading.cancelled);
    EXPECT_TRUE(reading.files.empty());
    EXPECT_FALSE(reading.import_graph);

    // Stopped during the walk: no file, and no warning drawn from half a tree.
    a.cancel_check = [] { return true; };
    const RunEstimate walked = estimate_folder(a, nullptr);
    EXPECT_TRUE(walked.cancelled);
    EXPECT_TRUE(walked.files.empty());
    EXPECT_TRUE(walked.warnings.empty());

    // Stopped while its files are planned, after the walk: 2,000 files in one
    // folder, asked for the folder, at the 1,024th name and at the 1,024th file.
    for (int i = 0; i < 2000; ++i) {
        write_file(in / ("m" + std::to_string(i) + ".py"), "");
    }
    asked = 0;
    // The folder holds 2003 sources, so each of the two passes reaches 1024 once and neither
    // reaches 2048: one question for the folder and one in each pass.
    a.cancel_check = [&asked] { return ++asked == 3; };
    const RunPlan planning = plan_run(a, fs::weakly_canonical(out));
    // The check says yes on its third call and would say no on a fourth, so the count also shows
    // that nobody asks again after a yes.
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(planning.cancelled);
    EXPECT_TRUE(planning.files.empty());

    a.cancel_check = [] { return false; };
    EXPECT_FALSE(estimate_folder(a, nullptr).cancelled);
}

TEST_F(RunTrust, ARunStoppedWhileWalkingSendsNothingAndSaysSo) {
    for (int i = 0; i < 3000; ++i) {
        // Three folders of a thousand files each give the walk enough to ask several times, so the
        // third question still falls within it.
        write_file(in / ("pkg" + std::to_string(i % 3)) / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    auto a = args();
    a.exclude = {"*.zz"};
    int asked = 0;
    // Said once, partway through the walk: the run stays stopped, and its verify command never runs.
    a.cancel_check = [&asked] { return ++asked == 3; };
    // Would leave a file named verified in the output folder, a trace the test can look for.
    a.verify = {"touch verified", 0, 60};
    const MigrationResults results = run(a);
    EXPECT_TRUE(shared->requests.empty());
    EXPECT_FALSE(fs::exists(out / "verified"));
    EXPECT_FALSE(results.verify);
    EXPECT_TRUE(stopped_early(results));
    EXPECT_TRUE(results.files.empty());
    // An exclude pattern can be called unused only after the whole tree has been seen, so a
    // stopped walk must say nothing of *.zz, neither here nor in the log.
    EXPECT_TRUE(results.warnings.empty());
    EXPECT_TRUE(run_warnings(results, a).empty()) << run_warnings(results, a).front();
    EXPECT_FALSE(logged("--exclude *.zz matched nothing", "warning"));
}

TEST_F(RunTrust, AResumedPriorityFileWithABrokenOutputCountsOnceAsAFailure) {
    write_file(in / "config.py", "C = 1\n");
    write_file(in / "app.py", "x = 1\n");
    run(args());
    // 0xFF can stand nowhere in valid UTF-8, so the stored output can no longer be read as text,
    // though its state entry still says that it was converted.
    write_file(out / "config.go", "\xff\xfe broken");
    shared->requests.clear();
    const auto results = run(args());
    EXPECT_EQ(results.errors, 1);
    EXPECT_EQ(results.resumed, 1); // app.py
    // Two files, two counts: config.py is moved from resumed to error and not entered under both.
    EXPECT_EQ(count_total(results), 2);
    EXPECT_EQ(load_state(out).get_entry("config.py")->at("status"), "error");
}

// A failure that ends the run (here the progress callback) must not throw away
// the replies already on their way, whether they come at once or late.
TEST_F(RunTrust, RepliesInFlightWhenTheRunEndsAreKept) {
    for (const int delay_ms : {0, 150}) {
        SCOPED_TRACE(delay_ms);
        fs::remove_all(in);
        fs::remove_all(out);
        shared->requests.clear();
        for (const char* name : {"a.py", "b.py", "c.py", "d.py"}) {
            write_file(in / name, std::string("# ") + name + "\n");
        }
        // With 0 ms the replies may be there before the run fails, with 150 ms they are most
        // likely still on their way; both must end with the same files and entries.
        shared->fallback = [delay_ms](const MessageRequest& request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            return echo_first_source_line(request);
        };
        auto a = args();
        a.jobs = 4;
        a.on_progress = [this](const std::string&, int index, int) {
            // The first two files pass, so their requests go out; the failure comes with the
            // third, before it is sent.
            if (index < 3) {
                return;
            }
            // Both requests are on the wire (or answered) when the run fails.
            for (;;) {
                {
                    // Requests are recorded by other threads, so the list is read under its mutex.
                    // The inner block ends the lock before the yield, or the threads waited for
                    // could not add to it.
                    std::lock_guard lock(shared->mutex);
                    if (shared->requests.size() >= 2) {
                        break;
                    }
                }
                std::this_thread::yield();
            }
            throw std::runtime_error("the console went away");
        };
        EXPECT_THROW(run(a), std::runtime_error);
        const MigrationState state = load_state(out);
        // Both the entry and the output are checked, as a reply is of use to a later run only if
        // it was written and recorded.
        for (const char* name : {"a.py", "b.py"}) {
            ASSERT_TRUE(state.get_entry(name).has_value()) << name;
            EXPECT_EQ(state.get_entry(name)->at("status"), "ok") << name;
        }
        EXPECT_EQ(read_file(out / "a.go"), "// from # a.py\n");
        EXPECT_EQ(read_file(out / "b.go"), "// from # b.py\n");
        // c.py was announced but not sent, so it may have no output.
        EXPECT_FALSE(fs::exists(out / "c.go"));
    }
}

TEST_F(RunTrust, AnEndpointThatCannotBeReachedStopsTheRun) {
    for (const char* name : {"a.py", "b.py", "c.py"}) {
        write_file(in / name, "x = 1\n");
    }
    shared->fallback = [](const MessageRequest&) -> MessageReply {
        throw ApiError(ApiErrorKind::connection, 0, "Could not reach http://127.0.0.1:9/v1/messages: refused");
    };
    const auto results = run(args());
    EXPECT_EQ(results.errors, 1);
    // The first file's failure ends the run, since the others would meet the same endpoint. They
    // count as skipped, not as errors.
    EXPECT_EQ(results.skipped, 2);
    // Six requests are the attempts for a.py alone; had b.py and c.py been tried as well there
    // would be eighteen.
    EXPECT_EQ(shared->requests.size(), 6u) << "one file's attempts, retries included";
    EXPECT_NE(results.stop_reason.find("could not be reached"), std::string::npos);
}

TEST_F(RunTrust, TheTreesOwnIgnoreRulesAreHonoured) {
    // The folder rule hides build/gen.py and the pattern api_pb2.py. The rules then continue in
    // sub/.gitignore and in .git/info/exclude, so three sources of rules act on one walk.
    write_file(in / ".gitignore", "build/\n*_pb2.py\n");
    write_file(in / "app.py", "x = 1\n");
    write_file(in / "build/gen.py", "g = 1\n");
    write_file(in / "api_pb2.py", "p = 1\n");
    write_file(in / "sub/.gitignore", "local.py\n");
    write_file(in / "sub/local.py", "l = 1\n");
    write_file(in / "local.py", "top = 1\n"); // the rule of sub/.gitignore holds only below sub
    write_file(in / ".git/info/exclude", "secret.py\n");
    write_file(in / "secret.py", "s = 1\n");
    write_file(in / ".git/hooks/hook.py", "h = 1\n");
    run(args());
    EXPECT_EQ(names_of(progress), (std::vector<std::string>{"app.py", "local.py"}));

    auto everything = args();
    everything.use_gitignore = false;
    fs::remove_all(out);
    run(everything);
    // Without the rules app.py, local.py, secret.py, api_pb2.py, build/gen.py and sub/local.py are
    // converted. The hook would be a seventh, and it stays out even now.
    EXPECT_EQ(progress.size(), 6u) << ".git is never walked";
}

TEST_F(RunTrust, VendoredFoldersAndUnusedExcludesAreWarnedOf) {
    write_file(in / "app.py", "x = 1\n");
    // This file marks a Python virtual environment, so the folder can be recognised although env
    // is not a telling name.
    write_file(in / "env/pyvenv.cfg", "home = /usr\n");
    write_file(in / "env/lib/site-packages/six.py", "s = 1\n");
    write_file(in / "env/lib/site-packages/attr/a.py", "a = 1\n");
    auto a = args();
    a.exclude = {"*.zz"};
    const auto results = run(a);
    ASSERT_EQ(results.warnings.size(), 2u);
    EXPECT_NE(results.warnings[0].find("env/ looks vendored"), std::string::npos);
    // Only the files the run would convert are counted, six.py and attr/a.py, not pyvenv.cfg.
    EXPECT_NE(results.warnings[0].find("2 file(s)"), std::string::npos);
    EXPECT_NE(results.warnings[0].find("--exclude env/"), std::string::npos);
    EXPECT_EQ(results.warnings[1], "--exclude *.zz matched nothing");
    EXPECT_TRUE(logged(results.warnings[1], "warning"));
}

// The run's hints name each setting as the reader's front end shows it: the
// command line's options, or the window's labels in its interface language.
WindowLabels german_labels() {
    // Labels that differ from the English ones, two of them with letters outside ASCII, show that
    // the messages take their words from the run's arguments.
    WindowLabels labels;
    labels.api_key = "API-Schl\u00fcssel";
    labels.model = "Modell";
    labels.exclude = "Ausschlie\u00dfen";
    labels.start = "Migration starten";
    return labels;
}

TEST_F(RunTrust, StopReasonsNameTheSettingsAsTheFrontEndShowsThem) {
    write_file(in / "app.py", "x = 1\n");
    const ApiError refused(ApiErrorKind::other, 401, "HTTP 401 authentication_error: invalid x-api-key");
    const ApiError forbidden(ApiErrorKind::other, 403, "HTTP 403 permission_error: no");
    const ApiError unserved(ApiErrorKind::other, 404, "HTTP 404 not_found_error: model: claude-x");
    const ApiError unreachable(ApiErrorKind::connection, 0, "Could not connect to the endpoint");
    // A 400 normally fails a single file and lets the run go on, as with setup.py in an earlier
    // test. Here the message speaks of the credit balance, which no other file could get past, so
    // the run stops.
    const ApiError unpaid(ApiErrorKind::other, 400,
                          "HTTP 400 invalid_request_error: Your credit balance is too low to access the API.");
    struct Case {
        const char* name;
        // A reference, so the errors above have to outlive the list of cases; they are locals of
        // the same test.
        const ApiError& failure;
        Audience audience;
        std::string reason;
    };
    const Case cases[] = {
        {"401, command line", refused, Audience::command_line,
         "The service refused the API key (HTTP 401), so no further file was started. Check the key (-k or "
         "ANTHROPIC_API_KEY), then run the same command again."},
        {"401, window", refused, Audience::window,
         "The service refused the API key (HTTP 401), so no further file was started. Check the key "
         "(\"API-Schl\u00fcssel\" or ANTHROPIC_API_KEY), then press \"Migration starten\" again."},
        {"403, command line", forbidden, Audience::command_line,
         "The API key may not use this model or endpoint (HTTP 403), so no further file was started. Check the "
         "key's permissions, then run the same command again."},
        {"404, command line", unserved, Audience::command_line,
         "The endpoint does not serve the model test-model (HTTP 404), so no further file was started. Choose a "
         "model it serves with -m, then run the same command again."},
        {"404, window", unserved, Audience::window,
         "The endpoint does not serve the model test-model (HTTP 404), so no further file was started. Choose a "
         "model it serves under \"Modell\", then press \"Migration starten\" again."},
        {"unreachable, command line", unreachable, Audience::command_line,
         "The endpoint could not be reached (Could not connect to the endpoint (after 6 attempts)), so no further "
         "file was started. Check ANTHROPIC_BASE_URL and the network, then run the same command again."},
        {"credit balance, command line", unpaid, Audience::command_line,
         "The service refused the request for the account's billing (HTTP 400 invalid_request_error: Your credit "
         "balance is too low to access the API.), so no further file was started. Settle the account's credit or "
         "spend limit, then run the same command again."},
        {"unreachable, window", unreachable, Audience::window,
         "The endpoint could not be reached (Could not connect to the endpoint (after 6 attempts)), so no further "
         "file was started. Check ANTHROPIC_BASE_URL and the network, then press \"Migration starten\" again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without the state and outputs of the one before.
        fs::remove_all(out);
        shared->fallback = [&c](const MessageRequest&) -> MessageReply { throw c.failure; };
        auto a = args();
        a.audience = c.audience;
        // The labels are given for both audiences, so the command line cases also show that they
        // are ignored there.
        a.window_labels = german_labels();
        // Compares the whole sentence. The note on six attempts stands only in the connection
        // cases, since the refusals are not retried.
        EXPECT_EQ(run(a).stop_reason, c.reason);
    }
}

TEST_F(RunTrust, PlanWarningsNameTheSettingsAsTheFrontEndShowsThem) {
    write_file(in / "app.py", "x = 1\n");
    write_file(in / "env/pyvenv.cfg", "home = /usr\n");
    write_file(in / "env/lib/site-packages/six.py", "s = 1\n");
    struct Case {
        Audience audience;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {Audience::command_line,
         {"env/ looks vendored (installed packages or a virtual environment) and holds 1 file(s) to convert; leave "
          "it out with --exclude env/",
          "--exclude *.zz matched nothing"}},
        {Audience::window,
         {"env/ looks vendored (installed packages or a virtual environment) and holds 1 file(s) to convert; leave "
          "it out by adding env/ to \"Ausschlie\u00dfen\"",
          "Ausschlie\u00dfen: *.zz matched nothing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audience == Audience::window ? "window" : "command line");
        auto a = args();
        // Gives each audience a second warning, so both the advice on a new exclusion and the
        // complaint about a given one are checked for their wording.
        a.exclude = {"*.zz"};
        a.audience = c.audience;
        a.window_labels = german_labels();
        // The estimate alone is enough, as these warnings come from the plan. The count is 1
        // because six.py is the one source below env.
        EXPECT_EQ(estimate_folder(a, nullptr).warnings, c.warnings);
    }
}

} // namespace
} // namespace quorvane
