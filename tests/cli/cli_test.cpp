/*
 * Runs the command line in process and checks what a user would see: the exit status, standard
 * output and standard error. Most tests go through run, which turns a list of arguments into argv,
 * gives run_main two string streams and hands back the three results as an Outcome; the status
 * line test drives a StatusLine directly and reads its terminal text back. The expected statuses
 * form a contract: 2 with usage on standard error for a line that does not parse, 1 for a line
 * that parses but cannot be run, 0 for success. Tests that need files make their own TempDir, so
 * they do not depend on each other's order.
 */
#include "cli/cli.hpp"
#include "cli/status_line.hpp"

#include "core/catalogue/languages.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

namespace quorvane {
namespace {

using testing::TempDir;

// Both streams are kept apart and whole, so a test can also assert that one of them stayed empty.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Takes args by value because the program name has to go in front as argv[0]. Leaving open_window
// empty stands for a program without a desktop window, which run_main answers with an error and
// status 1 when a window would be needed.
Outcome run(std::vector<std::string> args, const WindowLauncher& open_window = {}) {
    args.insert(args.begin(), "quorvane");
    // These pointers borrow from the strings in args, so args must not change once the loop has
    // begun; the insertion above has to come first.
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_main(static_cast<int>(argv.size()), argv.data(), out, err, open_window);
    return {status, out.str(), err.str()};
}

// Expected at the head of the output once -i, -o, -s and -t are all given, even when a later check
// then stops the run. The message for incomplete run options comes without it.
const std::string BANNER = std::string(60, '=') + "\nQuorvane - CLI Mode\n" + std::string(60, '=') + "\n";

// Built from LANGUAGE_NAMES, so a new language does not break the unknown-language expectations.
// The separator goes before each name but the first, giving "Available: A, B" and a newline.
std::string available_line() {
    std::string line = "Available: ";
    for (std::size_t i = 0; i < LANGUAGE_NAMES.size(); ++i) {
        line += (i ? ", " : "");
        line += LANGUAGE_NAMES[i];
    }
    return line + "\n";
}

TEST(CommandLine, ParseErrorsGoToStandardErrorWithStatusTwo) {
    // Several numbers sit just outside a range: jobs run from 1 to 64, so 0 and 65 are refused.
    // "4x" and "1.5" show that the whole argument must be a whole number, not merely start with
    // one. "--no" is refused because it could begin --no-resume, --no-context or --no-ecosystem,
    // while longer prefixes such as "--no-con" are accepted further down.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"stray"},
        {"-i"},
        {"--input"},
        {"--no"},
        {"-k", "-secret"},
        {"--api-key", "-"},
        {"--no-resume=1"},
        {"-x"},
        {"-i", "a", "extra"},
        {"--", "-i"},
        {"-j", "0"},
        {"-j", "65"},
        {"--jobs", "abc"},
        {"-j", "1.5"},
        {"-j", "4x"},
        {"-j"},
        {"-e", "klingon"},
        {"--encoding="},
        {"-e", "auto-detect"},
        {"--verify"},
        {"--verify-rounds", "11"},
        {"--verify-rounds=-1"},
        {"--verify-timeout", "0"},
        {"--verify-timeout", "86401"},
        {"--verify", "   "},
        {"--verify-rounds", "2"}, // without --verify
        {"--verify-timeout", "60"},
        {"--interfaces=yes"},
        {"--interfaces-budget"},
        {"--interfaces-budget", "5000"}, // without --interfaces
    };
    for (const auto& args : cases) {
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 2) << args.front();
        EXPECT_TRUE(outcome.out.empty()) << args.front();
        EXPECT_NE(outcome.err.find("usage: quorvane"), std::string::npos) << args.front();
        EXPECT_NE(outcome.err.find("error: "), std::string::npos) << args.front();
        // Checked for each case, but it can only fail for the one that passes "-secret" after -k:
        // a value starting with a dash is refused, and the message must not repeat it because it
        // may be a real key.
        EXPECT_EQ(outcome.err.find("-secret"), std::string::npos) << "a key typed by mistake is not echoed";
    }
}

TEST(CommandLine, HelpListsEveryOption) {
    // "--he" is accepted as an unambiguous prefix of --help. Status 2 shows that parsing goes on
    // past the help flag, so help is printed only when the whole line is valid.
    for (const char* flag : {"-h", "--help", "--he"}) {
        const Outcome outcome = run({flag, "--bogus-is-never-reached"});
        EXPECT_EQ(outcome.status, 2) << flag; // a parse error wins over help
    }
    const Outcome outcome = run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.err.empty());
    // Each text is searched for literally, so the order of the options is free but a line wrapped
    // inside one of these texts fails the test. The space ending "--interfaces " keeps
    // --interfaces-budget from satisfying that entry.
    for (const char* text : {"Quorvane - Convert code between any programming languages",
                             "-i, --input",
                             "Input folder (CLI mode)",
                             "-j, --jobs JOBS",
                             "--dry-run",
                             "--prompt-cache",
                             "--exclude PATTERN",
                             "--report FILE",
                             "--imports-graph FILE",
                             "--verify CMD",
                             "--verify-rounds N",
                             "--verify-timeout SECONDS",
                             "--interfaces ",
                             "Write every file's interface in the target language first",
                             "--interfaces-budget TOKENS",
                             "1000 to the model's context window (default: 32000)",
                             "1 to 64",
                             "-o, --output",
                             "-s, --source",
                             "Source language name (e.g. 'Python', 'Java')",
                             "-t, --target",
                             "Target language name (e.g. 'Rust', 'Go')",
                             "-k, --api-key",
                             "Anthropic API key (or set ANTHROPIC_API_KEY env)",
                             "-m, --model",
                             "Model to use",
                             "-e, --encoding",
                             "Source file encoding (default: utf-8)",
                             "--extra",
                             "Extra instructions for the migration",
                             "--no-resume",
                             "Disable resume (re-convert all files)",
                             "--no-context",
                             "Disable context injection from priority files",
                             "--no-ecosystem",
                             "Disable ecosystem file conversion",
                             "--list-languages",
                             "List all supported languages",
                             "--version",
                             "or auto to detect it file by file",
                             "case does not matter",
                             "its folder must exist and be writable"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
}

// The budget runs from 1000 to the context window of the model the run uses,
// whichever comes first on the line; a model the price table does not know
// may take up to the largest window it knows.
TEST(CommandLine, TheInterfacesBudgetNeedsInterfacesAndFitsTheModel) {
    TempDir tmp;
    // Two source files, so the plan below must count two interface requests, one for each.
    testing::write_file(tmp / "in/a.py", "import b\n");
    testing::write_file(tmp / "in/b.py", "B = 1\n");
    // A complete, valid run that each case extends, so a refusal can only come from the arguments
    // a case adds.
    const std::vector<std::string> dry_run = {
        "-i", (tmp / "in").string(), "-o", (tmp / "out").string(), "-s", "Python", "-t", "Go", "--dry-run"};
    struct Case {
        std::vector<std::string> args;
        const char* words; // in the configuration block, or (with status 2) in the error
        int status;
    };
    // Both ends are tried on each side: 1000 passes and 999 fails, 200000 passes and 200001 fails
    // for the model with the smaller window. The model comes after the budget in the accepted
    // 200000 case and before it in the refused one, so the range can be judged only when the whole
    // line has been read.
    const std::vector<Case> cases = {
        {{"--interfaces"}, "Interfaces: ON (up to 32000 tokens with each conversion)\n", 0},
        {{"--interfaces", "--interfaces-budget", "1000"}, "Interfaces: ON (up to 1000 tokens", 0},
        {{"--interfaces", "--interfaces-budget=1000000"}, "Interfaces: ON (up to 1000000 tokens", 0},
        {{"--interfaces-budget", "200000", "--interfaces", "-m", "claude-haiku-4-5"}, "(up to 200000 tokens", 0},
        {{"-m", "my-gateway-model", "--interfaces", "--interfaces-budget", "1000000"}, "(up to 1000000 tokens", 0},
        {{"--interfaces", "--interfaces-budget", "999"},
         "argument --interfaces-budget: expected a whole number from 1000 to 1000000, got '999'; 1000000 is the "
         "context window of claude-sonnet-4-6",
         2},
        {{"--interfaces", "--interfaces-budget", "32k"}, "from 1000 to 1000000, got '32k'", 2},
        {{"--interfaces", "--interfaces-budget=-5"}, "got '-5'", 2},
        {{"--interfaces", "--interfaces-budget", "99999999999"}, "got '99999999999'", 2},
        {{"--interfaces", "-m", "claude-haiku-4-5", "--interfaces-budget", "200001"},
         "from 1000 to 200000, got '200001'; 200000 is the context window of claude-haiku-4-5",
         2},
        {{"-m", "my-gateway-model", "--interfaces", "--interfaces-budget", "1000001"},
         "1000000 is the largest context window of a model in the price table, which does not know my-gateway-model",
         2},
        {{"--interfaces-budget", "5000"}, "argument --interfaces-budget: only with --interfaces", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = dry_run;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, c.status) << c.words << "\n" << outcome.out << outcome.err;
        // An accepted line prints its configuration on standard output and a refused one explains
        // itself on standard error, so the expected status picks the stream.
        EXPECT_NE((c.status == 0 ? outcome.out : outcome.err).find(c.words), std::string::npos)
            << outcome.out << outcome.err;
        if (c.status == 0) {
            // Context is reported as off although no case passes --no-context: asking for
            // interfaces first is enough to turn it off.
            EXPECT_NE(outcome.out.find("Context:    OFF (interfaces first)\n"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("\nInterfaces: 2 request(s) first, ~"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("a.py (source) \u2192 "), std::string::npos);
            EXPECT_NE(outcome.out.find(": send, its interface first, ~"), std::string::npos) << outcome.out;
        }
    }
    // The control run: without the option, the output must not mention interfaces at all. Both
    // spellings are searched because find is case-sensitive and neither would catch the other.
    const Outcome plain = run(dry_run);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("Interfaces"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("interface"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("Context:    ON\n"), std::string::npos);
}

// With --interfaces each file has two steps, and a written interface settles
// nothing: the live line counts steps, at most -j of them in flight.
TEST(StatusLineSteps, AnInterfaceStepIsDoneOnceNoMoreThanJobsCanBeInFlight) {
    std::ostringstream err;
    // The last argument allows two steps in flight. No call reports a written interface, so a
    // start beyond that limit is what shows that an earlier step has ended.
    StatusLine line(err, nullptr, 200, 2);
    // "2/6 done, 1 in flight" of the line drawn last.
    const auto shown = [&err] {
        const std::string text = err.str();
        std::smatch match;
        const std::string last = text.substr(text.rfind("\r\033[K"));
        return std::regex_search(last, match, std::regex("(\\d+/\\d+ done), .*?(\\d+ in flight)"))
                   ? match.str(1) + ", " + match.str(2)
                   : last;
    };
    FileOutcome failed;
    failed.status = "error";
    FileOutcome converted;
    converted.status = "ok";
    struct Step {
        std::function<void()> act;
        const char* expected;
    };
    // Three files make six steps. The third start finds two in flight already, so one must be
    // over: 1/6. The failure adds a conversion that will not run: 2/6. The first start without the
    // true flag means all three interfaces are over, and 3 plus the skipped conversion gives 4/6
    // with one in flight.
    const std::vector<Step> steps = {
        {[&] { line.file_started(1, 6, true); }, "0/6 done, 1 in flight"},
        {[&] { line.file_started(2, 6, true); }, "0/6 done, 2 in flight"},
        {[&] { line.file_started(3, 6, true); }, "1/6 done, 2 in flight"},
        // b.py's interface failed: its conversion never starts, and counts as done.
        {[&] { line.file_done(1, failed); }, "2/6 done, 2 in flight"},
        {[&] { line.file_started(4, 6); }, "4/6 done, 1 in flight"},
        {[&] { line.file_done(0, converted); }, "5/6 done, 0 in flight"},
        {[&] { line.file_started(5, 6); }, "5/6 done, 1 in flight"},
        {[&] { line.file_done(2, converted); }, "6/6 done, 0 in flight"},
    };
    for (const Step& step : steps) {
        // All steps act on the same line, so each expected count builds on those before it and the
        // order cannot be changed.
        step.act();
        EXPECT_EQ(shown(), step.expected);
    }
}

TEST(CommandLine, VersionNamesTheProgram) {
    const Outcome outcome = run({"--version"});
    EXPECT_EQ(outcome.status, 0);
    // regex_match must cover the whole output, so exactly one line is allowed, while the digits
    // stay free to change with a release.
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex("quorvane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << outcome.out;
    EXPECT_TRUE(outcome.err.empty());
}

TEST(CommandLine, ListingWinsOverEverythingElse) {
    // "-i" alone would end with status 1 as an incomplete run; the listing, given here by a prefix
    // of its name, is served first.
    const Outcome outcome = run({"--list", "-i", "somewhere"});
    EXPECT_EQ(outcome.status, 0);
    std::istringstream lines(outcome.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Supported languages:");
    std::getline(lines, line);
    EXPECT_EQ(line, std::string(40, '-'));
    std::getline(lines, line);
    EXPECT_EQ(line, "  ABAP                      .abap, .abs");
    EXPECT_NE(outcome.out.find("\n  C++                       .cpp, .cxx, .cc, .hpp, .hxx, .h\n"), std::string::npos);
    // The total is written out here and again below, so adding or removing a language means
    // changing both.
    EXPECT_NE(outcome.out.find("\n  Zig                       .zig\n\nTotal: 66 languages\n"), std::string::npos);
    EXPECT_TRUE(outcome.out.ends_with("\n\nTotal: 66 languages\n"));
}

TEST(CommandLine, IncompleteRunOptions) {
    const std::string expected = "[ERROR] CLI mode requires all of: -i, -o, -s, -t\n"
                                 "  Example: quorvane -i ./cobol_src -o ./java_out -s COBOL -t Java\n";
    // Each option here parses, hence status 1 and not 2. An empty value counts as not given, as
    // "-o" with "" shows, whereas "-i" with only spaces counts as given and leads to this message
    // instead of the window.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-i", "src"},
                                                                  {"-t", "Go", "-s", "Python"},
                                                                  {"-i", "   "},
                                                                  {"-i", "x", "-o", "", "-s", "C", "-t", "Go"}}) {
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, expected);
    }
}

TEST(CommandLine, NoRunOptionsOpenTheWindowOrSayThereIsNone) {
    // None of these asks for a run: an empty -i counts as absent, and --no-resume and -k are not
    // among the four run options.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-i", ""}, {"--no-resume", "-k", "abc"}}) {
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_NE(outcome.err.find("no desktop window"), std::string::npos);
        EXPECT_NE(outcome.err.find("usage: quorvane"), std::string::npos);

        int opened = 0;
        // The launcher is handed the text to show if no window can be opened, and its return value
        // becomes the exit status. That text must not also reach standard error, which is checked
        // below.
        const Outcome windowed = run(args, [&opened](const std::string& cannot_open) {
            EXPECT_NE(cannot_open.find("-i INPUT -o OUTPUT -s SOURCE -t TARGET"), std::string::npos);
            EXPECT_NE(cannot_open.find("usage: quorvane"), std::string::npos);
            // The comma operator counts the call and then returns 0 as the status.
            return ++opened, 0;
        });
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(windowed.status, 0);
        EXPECT_TRUE(windowed.err.empty());
    }
    int opened = 0;
    const auto launcher = [&opened](const std::string&) { return ++opened, 0; };
    run({"--list-languages"}, launcher);
    run({"-i", "in"}, launcher);
    EXPECT_EQ(opened, 0) << "the listing and incomplete run options never open the window";
}

TEST(CommandLine, ChecksStopAtTheFirstFailure) {
    TempDir tmp;
    testing::write_file(tmp / "file.txt", "not a folder");
    const std::string folder = tmp.path().string();
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The order of the checks is input folder, source language, target language, equal languages,
    // then report. The first case also has an unknown source, yet only the missing folder is
    // reported. The input path is trimmed, so "   " becomes an empty path, but a language name is
    // not: "Python " is unknown. "Java" and "java" count as the same language.
    const std::vector<Case> cases = {
        {{"-i", (tmp / "missing").string(), "-o", "out", "-s", "Klingon", "-t", "Go"},
         "[ERROR] Input directory does not exist: " + (tmp / "missing").string() + "\n"},
        {{"-i", "   ", "-o", "out", "-s", "Python", "-t", "Go"}, "[ERROR] Input directory does not exist: \n"},
        {{"-i", (tmp / "file.txt").string(), "-o", "out", "-s", "Python", "-t", "Go"},
         "[ERROR] Input is not a folder: " + (tmp / "file.txt").string() + "\n"},
        {{"-i", "  " + folder + " ", "-o", "out", "-s", "Klingon", "-t", "Go"},
         "[ERROR] Unknown source language: Klingon\n" + available_line()},
        {{"-i", folder, "-o", "out", "-s", "Python ", "-t", "Go"},
         "[ERROR] Unknown source language: Python \n" + available_line()},
        {{"-i", folder, "-o", "out", "-s", "Python", "-t", "golang"},
         "[ERROR] Unknown target language: golang\n" + available_line()},
        {{"-i", folder, "-o", "out", "-s", "Java", "-t", "java"},
         "[ERROR] Source and target languages must be different.\n"},
        {{"-i", folder, "-o", "out", "-s", "Java", "-t", "Go", "--report", folder},
         "[ERROR] The report " + folder + " is a folder; name a file for --report.\n"},
        {{"-i", folder, "-o", "out", "-s", "Java", "-t", "Go", "--report", (tmp / "missing/r.json").string()},
         "[ERROR] The report " + (tmp / "missing/r.json").string() + " cannot be written: the folder " +
             (tmp / "missing").string() + " does not exist.\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 1) << c.expected;
        // Comparing the whole output proves that exactly one error follows the banner and that no
        // later check spoke.
        EXPECT_EQ(outcome.out, BANNER + c.expected);
        EXPECT_TRUE(outcome.err.empty());
    }
    // "out" is relative to the working directory, which must not already hold such an entry; a
    // refused run may not create its output folder.
    EXPECT_FALSE(std::filesystem::exists("out"));
}

TEST(CommandLine, ConfigurationBlockAndAnEmptyRun) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "in");
    const std::string in = (tmp / "in").string();
    const std::string out = (tmp / "out").string();
    // Language names are taken in any case.
    const Outcome outcome = run({"--input", " " + in + " ", "--out=" + out, "-sbash / shell", "-t", "c++", "-m",
                                 "first", "-m", "claude-test", "--no-resume", "--no-con", "--no-eco", "-k", "sk-test"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // An exact match also proves that the key given with -k appears nowhere in the output. A
    // folder with nothing to convert still ends as a success with 0 files.
    EXPECT_EQ(outcome.out, BANNER +
                               "Source:     Bash / Shell (.sh, .bash)\n"
                               "Target:     C++ (.cpp)\n"
                               "Input:      " +
                               in +
                               "\n"
                               "Output:     " +
                               out +
                               "\n"
                               "Model:      claude-test\n"
                               "Resume:     OFF\n"
                               "Context:    OFF\n"
                               "Ecosystem:  OFF\n"
                               "\n" +
                               std::string(60, '=') + "\nMigration Complete\n" + std::string(60, '=') +
                               "\n  Success:  0 file(s)\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "out/.migration_state.json"));
}

} // namespace
} // namespace quorvane
