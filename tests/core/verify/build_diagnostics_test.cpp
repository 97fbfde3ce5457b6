#include "core/verify/build_diagnostics.hpp"

#include "core/text/unicode_text.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Which file `line` names: a listed path, "(unknown)" or "(none)". A line
// naming a listed file comes before it, so that an unknown file shows as the
// end of that file's block and a line naming nothing as part of it.
std::string named_by(const DiagnosticsReader& reader, const std::vector<std::string>& files, const std::string& line) {
    const std::string lead = files.at(0) + ":1: lead\n";
    const auto diagnostics = reader.read(lead + line + "\n");
    for (const auto& [index, text] : diagnostics.by_file) {
        if (index != 0) {
            return text == line + "\n" ? files.at(index) : "(wrong text: " + text + ")";
        }
    }
    const std::string& lead_text = diagnostics.by_file.at(0);
    if (lead_text == lead + line + "\n") {
        return "(none)";
    }
    if (lead_text == lead) {
        return "(unknown)";
    }
    return "(wrong text: " + lead_text + ")";
}

std::set<std::string> named_files(const BuildDiagnostics& diagnostics, const std::vector<std::string>& files) {
    std::set<std::string> named;
    for (const auto& [index, text] : diagnostics.by_file) {
        named.insert(files.at(index));
    }
    return named;
}

// A tree reached through a symbolic link: `link` is the spelling given to the
// reader, `real` the resolved one.
struct LinkedTree {
    TempDir temp;
    fs::path real = fs::canonical(temp.path()) / "real";
    fs::path link = temp.path() / "link";

    LinkedTree() {
        fs::create_directories(real);
        fs::create_directory_symlink(real, link);
    }
};

TEST(BuildDiagnostics, PathForms) {
    const LinkedTree tree;
    const std::vector<std::string> files = {
        "lead.txt",
        "src/main.cpp",
        "a.cpp",
        "pkg/a.go",
        "src/A.java",
        "src/main.rs",
        "src/a.ts",
        "Program.cs",
        "pkg/m.py",
        "tool.py",
        "lib/util.py",
        "app/util.py",
        "dir with space/x y.cpp",
    };
    const DiagnosticsReader reader(tree.link.string(), files);
    struct Case {
        std::string line; // @GIVEN@ and @RESOLVED@ stand for the folder's spellings
        std::string named;
    };
    const std::vector<Case> cases = {
        // GCC and Clang.
        {"src/main.cpp:3:9: error: 'x' was not declared in this scope", "src/main.cpp"},
        {"    3 |   return x;", "(none)"},
        {"      |          ^", "(none)"},
        {"src/main.cpp:1:5: error: 'int y' redeclared", "src/main.cpp"},
        {"src/main.cpp: In function 'int main()':", "(none)"},
        {"./a.cpp:1:1: error: 'foo' does not name a type", "a.cpp"},
        {"In file included from /usr/include/c++/12/vector:64,", "(none)"},
        {"                 from a.cpp:1:", "(unknown)"}, // an include chain: nothing to repair there
        // A time stamp before the path reads like a file "2024-05-01T12"; the listed file wins.
        {"2024-05-01T12:34:56.789Z src/main.rs:3:5: error[E0425]: cannot find value `b`", "src/main.rs"},
        {"/usr/include/c++/12/bits/stl_vector.h:1276:7: note: candidate: 'void push_back(const value_type&)'",
         "(unknown)"},
        {"a.cpp:2:3: error: redefinition of 'f', see src/main.cpp:1:5: here", "a.cpp"},
        {"lib/other.cpp:4:2: error: expected ';' before '}' token", "(unknown)"},
        {"src/../../outside/a.cpp:1:1: error: 'x' was not declared", "(unknown)"},
        {"@GIVEN@/src/main.cpp:3:9: error: 'x' was not declared in this scope", "src/main.cpp"},
        {"@RESOLVED@/a.cpp:1:1: error: 'foo' does not name a type", "a.cpp"},
        {"@GIVEN@/src/../a.cpp:7:2: error: unused variable 'z' [-Werror=unused-variable]", "a.cpp"},
        // Maven, spaces in paths, colours forced on.
        {"[ERROR] @GIVEN@/src/main.cpp:[3,9] cannot find symbol", "src/main.cpp"},
        {"@GIVEN@/dir with space/x y.cpp:3:21: error: 'q' was not declared", "dir with space/x y.cpp"},
        {"dir with space/x y.cpp(3,21): error TS2304: Cannot find name 'q'.", "dir with space/x y.cpp"},
        {"@GIVEN@/../outside.cpp:1:1: error: expected declaration", "(unknown)"},
        {"[12:34:56] Building CXX object", "(none)"},
        {"make: *** [Makefile:12: all] Error 1", "(unknown)"},
        // Go.
        {"# example.com/m/pkg", "(none)"},
        {"./pkg/a.go:3:5: undefined: x", "pkg/a.go"},
        // javac.
        {"src/A.java:12: error: cannot find symbol", "src/A.java"},
        {"  symbol:   variable y", "(none)"},
        {"1 error", "(none)"},
        // rustc: the position comes after the message, without a trailing colon.
        {"error[E0425]: cannot find value `b` in this scope", "(none)"},
        {"  --> src/main.rs:2:5", "src/main.rs"},
        {" --> src/main.rs:2", "src/main.rs"},
        {"   |", "(none)"},
        {"2  |     let a = b;", "(none)"},
        {"see src/main.rs:2 for more", "(none)"},
        // TypeScript and C#.
        {"src/a.ts(3,7): error TS2304: Cannot find name 'y'.", "src/a.ts"},
        {"src/a.ts(3): error TS1005: ';' expected.", "src/a.ts"},
        {"Program.cs(12,5): error CS0103: The name 'z' does not exist in the current context [/w/App.csproj]",
         "Program.cs"},
        {"    4 |     total += f(1);", "(none)"},
        {"    if check(1):", "(none)"},
        // Python.
        {"Traceback (most recent call last):", "(none)"},
        {"  File \"@GIVEN@/pkg/m.py\", line 3, in <module>", "pkg/m.py"},
        {"  File \"@RESOLVED@/pkg/m.py\", line 3, in <module>", "pkg/m.py"},
        {"  File \"<frozen runpy>\", line 198, in _run_module_as_main", "(unknown)"},
        {"  File \"/usr/lib/python3.11/runpy.py\", line 88, in _run_code", "(unknown)"},
        {"***   File \"./tool.py\", line 3", "tool.py"},
        {"Sorry: IndentationError: unexpected indent (tool.py, line 3)", "tool.py"},
        // Python writes only the file's name there: the one listed file of that name.
        {"Sorry: IndentationError: unexpected indent (m.py, line 3)", "pkg/m.py"},
        {"Sorry: IndentationError: unexpected indent (util.py, line 2)", "(unknown)"},
        {"pkg/m.py:3: error: Incompatible types in assignment", "pkg/m.py"},
    };
    for (const auto& c : cases) {
        const std::string line =
            replace_all(replace_all(c.line, "@GIVEN@", tree.link.string()), "@RESOLVED@", tree.real.string());
        EXPECT_EQ(named_by(reader, files, line), c.named) << line;
    }
}

TEST(BuildDiagnostics, WarningsAndNotesAloneAskForNoRepair) {
    const std::vector<std::string> files = {"a.cpp", "b.cpp", "src/lib.rs"};
    const DiagnosticsReader reader(".", files);
    const std::string output = "a.cpp: In function 'void a()':\n"
                               "a.cpp:1:30: warning: ISO C++ forbids converting a string constant [-Wwrite-strings]\n"
                               "b.cpp:2:5: error: 'nope' was not declared in this scope\n"
                               "    2 |     nope();\n"
                               "a.cpp:1:6: note: 'void a()' declared here\n"
                               "warning: unused import: `std::fmt`\n"
                               " --> src/lib.rs:1:5\n"
                               "  |\n";
    const BuildDiagnostics diagnostics = reader.read(output);
    ASSERT_EQ(named_files(diagnostics, files), std::set<std::string>{"b.cpp"});
    EXPECT_EQ(diagnostics.by_file.at(1), "b.cpp:2:5: error: 'nope' was not declared in this scope\n"
                                         "    2 |     nope();\n");
    EXPECT_EQ(diagnostics.headline.at(1), "b.cpp:2:5: error: 'nope' was not declared in this scope");

    // A file with an error keeps its warnings; rustc's headline is its heading with the arrow.
    const BuildDiagnostics rust = reader.read("warning: unused variable: `x`\n --> src/lib.rs:2:9\n"
                                              "error[E0425]: cannot find value `y` in this scope\n"
                                              " --> src/lib.rs:3:5\n  |\n");
    ASSERT_EQ(rust.by_file.size(), 1u);
    EXPECT_TRUE(rust.by_file.at(2).starts_with("warning: unused variable"));
    EXPECT_EQ(rust.headline.at(2), "error[E0425]: cannot find value `y` in this scope (--> src/lib.rs:3:5)");
}

TEST(BuildDiagnostics, ColoursForcedOnAreReadThroughAndLeftOut) {
    const std::vector<std::string> files = {"a.cpp"};
    const BuildDiagnostics diagnostics =
        DiagnosticsReader(".", files)
            .read("\x1b[01m\x1b[Ka.cpp:1:18:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[K'x' was not declared\n"
                  "\x1b]8;;https://gcc.gnu.org/\x1b\\link\x1b]8;;\a text\n");
    EXPECT_EQ(diagnostics.by_file.at(0), "a.cpp:1:18: error: 'x' was not declared\nlink text\n");
}

TEST(BuildDiagnostics, RelativeFolderReachesAbsolutePaths) {
    const LinkedTree tree;
    const std::vector<std::string> files = {"a.cpp"};
    const DiagnosticsReader reader(tree.link.lexically_relative(fs::current_path()).string(), files);
    const std::string output =
        (tree.link / "a.cpp").string() + ":1:1: error: x\n" + (tree.real / "a.cpp").string() + ":2:1: error: y\n";
    const auto diagnostics = reader.read(output);
    ASSERT_EQ(diagnostics.by_file.size(), 1u);
    EXPECT_EQ(diagnostics.by_file.at(0), output);
    EXPECT_FALSE(diagnostics.other_errors);
}

TEST(BuildDiagnostics, LinesFollowTheFileNamedBeforeThem) {
    const std::vector<std::string> files = {"a.cpp", "src/main.cpp", "unnamed.cpp"};
    const DiagnosticsReader reader("tree", files);
    const std::string output = "a.cpp: In function 'int f()':\n"
                               "a.cpp:1:18: error: 'x' was not declared in this scope\n"
                               "    1 | int f() { return x; }\n"
                               "      |                  ^\n"
                               "src/main.cpp:4:3: error: expected ';' before '}' token\n"
                               "    4 |   g()\n"
                               "      |      ^\n"
                               "      |      ;\n"
                               "/usr/include/c++/12/bits/move.h:2:2: note: candidate\n"
                               "    2 | something in a header\n"
                               "a.cpp:3:1: note: in definition of 'f'\n"
                               "    3 | }\n";
    const auto diagnostics = reader.read(output);
    EXPECT_EQ(diagnostics.by_file.size(), 2u);
    // The unindented line before a naming line is its heading.
    EXPECT_EQ(diagnostics.by_file.at(0), "a.cpp: In function 'int f()':\n"
                                         "a.cpp:1:18: error: 'x' was not declared in this scope\n"
                                         "    1 | int f() { return x; }\n"
                                         "      |                  ^\n"
                                         "a.cpp:3:1: note: in definition of 'f'\n"
                                         "    3 | }\n");
    EXPECT_EQ(diagnostics.by_file.at(1), "src/main.cpp:4:3: error: expected ';' before '}' token\n"
                                         "    4 |   g()\n"
                                         "      |      ^\n"
                                         "      |      ;\n");
    EXPECT_FALSE(diagnostics.other_errors);
}

TEST(BuildDiagnostics, KeepsWholeLinesUpToTheLimit) {
    const std::vector<std::string> files = {"a.cpp", "b.cpp"};
    const DiagnosticsReader reader(".", files);
    std::string output;
    std::string expected;
    bool fits = true;
    for (int i = 1; i <= 200; ++i) {
        const std::string line = "a.cpp:" + std::to_string(i) + ":1: error: " + std::string(90, 'x') + "\n";
        output += line;
        fits = fits && expected.size() + line.size() <= DIAGNOSTICS_LIMIT;
        if (fits) {
            expected += line;
        }
    }
    output += "b.cpp:1:1: error: still read\n";
    output += "a.cpp:999:1: note: short, but after the limit was reached\n";
    const auto diagnostics = reader.read(output);
    EXPECT_EQ(diagnostics.by_file.at(0), expected);
    EXPECT_LE(expected.size(), DIAGNOSTICS_LIMIT);
    EXPECT_GT(expected.size() + 120, DIAGNOSTICS_LIMIT);
    EXPECT_EQ(diagnostics.by_file.at(1), "b.cpp:1:1: error: still read\n");
}

TEST(BuildDiagnostics, CutsALongFirstLineOnACharacterBoundary) {
    const std::vector<std::string> files = {"a.cpp"};
    const DiagnosticsReader reader(".", files);
    std::string line = "a.cpp:1:1: error: ";
    for (int i = 0; i < 5000; ++i) {
        line += "\xE2\x82\xAC"; // €
    }
    const auto diagnostics = reader.read(line + "\n    1 | after the long line\n");
    const std::string& text = diagnostics.by_file.at(0);
    EXPECT_LE(text.size(), DIAGNOSTICS_LIMIT);
    EXPECT_GE(text.size(), DIAGNOSTICS_LIMIT - 3);
    ASSERT_TRUE(text.ends_with('\n'));
    EXPECT_TRUE(line.starts_with(text.substr(0, text.size() - 1)));
    EXPECT_TRUE(is_valid_utf8(text));
}

TEST(BuildDiagnostics, OtherErrors) {
    const std::vector<std::string> files = {"a.cpp"};
    const DiagnosticsReader reader(".", files);
    struct Case {
        std::string output;
        bool other_errors;
    };
    const std::vector<Case> cases = {
        {"", true}, // the command failed and named nothing
        {"ld: error: undefined symbol: main\n", true},
        {"x.cpp:1:1: note: not a listed file\n", true},
        {"a.cpp:1:1: warning: unused variable\n", true}, // a warning alone names nothing to repair
        {"a.cpp:1:1: error: x\n    1 | y\n1 error generated.\n", false},
        {"make: Error in recipe\nmake: leaving\na.cpp:1:1: warning: w\n", true},
        {"error[E0425]: cannot find value\n  --> a.cpp:2:5\n", false}, // a heading goes with its file
        {"a.cpp:1:1: warning: w\n/usr/include/x.h:2:2: ERROR: static assertion failed\n", true},
        {"a.cpp:1:1: error: e\n/usr/include/x.h:2:2: note: candidate\n", false},
        {"a.cpp:1:1: error: e\n/usr/include/x.h:2:2: note: candidate\n  an Error below it\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reader.read(c.output).other_errors, c.other_errors) << c.output;
    }
}

TEST(BuildDiagnostics, ReadsCrLfAndALastLineWithoutEnd) {
    const std::vector<std::string> files = {"a.cpp", "src/main.cpp"};
    const DiagnosticsReader reader(".", files);
    const auto diagnostics =
        reader.read("a.cpp:1:1: error: x\r\n    1 | y\r\n      | ^\r\nsrc/main.cpp:2:2: error: z\r");
    EXPECT_EQ(diagnostics.by_file.at(0), "a.cpp:1:1: error: x\n    1 | y\n      | ^\n");
    EXPECT_EQ(diagnostics.by_file.at(1), "src/main.cpp:2:2: error: z\n");
    EXPECT_FALSE(diagnostics.other_errors);
}

TEST(BuildDiagnostics, LongLinesWithoutPosition) {
    const std::vector<std::string> files = {"a.cpp", "src/main.cpp"};
    const DiagnosticsReader reader(".", files);
    // Near misses of every form, and bytes that are no UTF-8.
    std::string long_line;
    while (long_line.size() < 200 * 1024) {
        long_line += "a:1b (2,x f(3)z File \"q \xFF\xC3 --> ";
    }
    const auto alone = reader.read(long_line);
    EXPECT_TRUE(alone.by_file.empty());
    EXPECT_TRUE(alone.other_errors);

    const auto in_block = reader.read("a.cpp:1:1: error: e\n " + long_line + "\nsrc/main.cpp:2:2: error: z\n");
    EXPECT_EQ(in_block.by_file.at(0), "a.cpp:1:1: error: e\n");
    EXPECT_EQ(in_block.by_file.at(1), "src/main.cpp:2:2: error: z\n");

    const auto naming = reader.read(long_line + " a.cpp:5:5: error: at the end\n");
    ASSERT_EQ(naming.by_file.size(), 1u);
    EXPECT_LE(naming.by_file.at(0).size(), DIAGNOSTICS_LIMIT);
}

TEST(BuildDiagnostics, LargeOutputWithManyFiles) {
    std::vector<std::string> files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back("dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".cpp");
    }
    const DiagnosticsReader reader("tree", files);
    std::string output;
    for (int round = 0; round < 6; ++round) {
        for (const auto& file : files) {
            output += file + ":" + std::to_string(round + 1) + ":1: error: 'x' was not declared\n";
            output += "    1 | int f() { return x; }\n      |                  ^\n";
        }
    }
    ASSERT_GT(output.size(), 1024u * 1024u);
    const auto diagnostics = reader.read(output);
    ASSERT_EQ(diagnostics.by_file.size(), files.size());
    const std::string block = "    1 | int f() { return x; }\n      |                  ^\n";
    std::string expected;
    for (int round = 0; round < 6; ++round) {
        expected += files[1234] + ":" + std::to_string(round + 1) + ":1: error: 'x' was not declared\n" + block;
    }
    EXPECT_EQ(diagnostics.by_file.at(1234), expected);
    EXPECT_FALSE(diagnostics.other_errors);
}

// The real tools, as an oracle for the forms their output takes.

bool have_tool(const std::string& name) {
    return run_process({"/bin/sh", "-c", "command -v \"$1\"", "sh", name}).status == 0;
}

// Runs `script` with /bin/sh in `dir` ($1 is the folder); both streams together.
std::string run_in(const fs::path& dir, const std::string& script) {
    return run_process({"/bin/sh", "-c", "cd \"$1\" && { " + script + "; } 2>&1", "sh", dir.string()}).out;
}

TEST(BuildDiagnosticsTools, GccNamesTheBrokenFiles) {
    if (!have_tool("g++")) {
        GTEST_SKIP() << "no g++";
    }
    const LinkedTree tree;
    write_file(tree.real / "a.cpp", "int f() { return x; }\n");
    write_file(tree.real / "b.cpp", "int g() {\n    int y = 1\n    return y;\n}\n");
    write_file(tree.real / "c.cpp", "int h() { return 1; }\n");
    const std::vector<std::string> files = {"a.cpp", "b.cpp", "c.cpp"};
    const DiagnosticsReader reader(tree.link.string(), files);
    const std::set<std::string> broken = {"a.cpp", "b.cpp"};

    const std::vector<std::string> scripts = {"g++ -fsyntax-only *.cpp", "g++ -fsyntax-only \"$1\"/*.cpp",
                                              "g++ -fsyntax-only " + tree.real.string() + "/*.cpp"};
    for (const auto& script : scripts) {
        const std::string output = run_in(tree.link, script);
        auto diagnostics = reader.read(output);
        EXPECT_EQ(named_files(diagnostics, files), broken) << script << "\n" << output;
        EXPECT_FALSE(diagnostics.other_errors) << output;
        EXPECT_NE(diagnostics.by_file[0].find("x"), std::string::npos) << output;
    }
}

TEST(BuildDiagnosticsTools, PythonNamesTheBrokenFiles) {
    if (!have_tool("python3")) {
        GTEST_SKIP() << "no python3";
    }
    const TempDir dir;
    write_file(dir / "pkg/m.py", "def f():\n  x = 1\n    y = 2\n");
    write_file(dir / "tool.py", "x = (\n");
    write_file(dir / "ok.py", "y = 1\n");
    const std::vector<std::string> files = {"ok.py", "pkg/m.py", "tool.py"};
    const DiagnosticsReader reader(dir.path().string(), files);

    // py_compile stops at the first broken file: one file a run.
    for (const std::string file : {"pkg/m.py", "tool.py"}) {
        const std::string output = run_in(dir.path(), "python3 -m py_compile " + file);
        EXPECT_EQ(named_files(reader.read(output), files), std::set<std::string>{file}) << output;
    }
    EXPECT_EQ(run_in(dir.path(), "python3 -m py_compile ok.py"), "");

    for (const std::string script : {"python3 -m compileall -q .", "python3 -m compileall -q \"$1\""}) {
        const std::string output = run_in(dir.path(), script);
        EXPECT_EQ(named_files(reader.read(output), files), (std::set<std::string>{"pkg/m.py", "tool.py"}))
            << script << "\n"
            << output;
    }

    write_file(dir / "run.py", "def f():\n    return 1 / 0\n\nf()\n");
    const std::vector<std::string> with_run = {"run.py"};
    const std::string output = run_in(dir.path(), "python3 \"$1\"/run.py");
    auto diagnostics = DiagnosticsReader(dir.path().string(), with_run).read(output);
    EXPECT_EQ(named_files(diagnostics, with_run), std::set<std::string>{"run.py"}) << output;
    EXPECT_NE(diagnostics.by_file[0].find("ZeroDivisionError"), std::string::npos) << output;

    // Callers are not repaired: the innermost frame of the tree is where it failed,
    // also when the exception itself is raised in the standard library below it
    // (the frames there and the exception's line go with the tree's frame), and
    // in each traceback of an exception group.
    write_file(dir / "app/main.py", "import util\n\nutil.divide()\n");
    write_file(dir / "app/util.py", "import json\n\ndef divide():\n    return 1 / 0\n\n"
                                    "def parse():\n    return json.loads('{')\n");
    write_file(dir / "app/one.py", "def f():\n    return {}['x']\n");
    write_file(dir / "app/group.py", "import one, util\nerrors = []\nfor f in (one.f, util.divide):\n    try:\n"
                                     "        f()\n    except Exception as e:\n        errors.append(e)\n"
                                     "raise ExceptionGroup('eg', errors)\n");
    // A caller whose call is continued over lines ("+ util.divide())"), and a
    // function whose name holds "warning".
    write_file(dir / "app/sum.py", "import util\nx = (1\n     + util.divide())\n");
    write_file(dir / "app/warn.py", "def show_warning():\n    return 1 / 0\n\nshow_warning()\n");
    const std::vector<std::string> app = {"app/group.py", "app/main.py", "app/one.py",
                                          "app/sum.py",   "app/util.py", "app/warn.py"};
    const DiagnosticsReader app_reader(dir.path().string(), app);
    struct Case {
        std::string script;
        std::set<std::string> named;
        std::vector<std::pair<std::string, std::string>> lines; // a named file and a line its text holds
    };
    const Case cases[] = {
        {"python3 app/main.py", {"app/util.py"}, {{"app/util.py", "ZeroDivisionError: division by zero"}}},
        {"cd app && python3 -c 'import util; util.parse()'",
         {"app/util.py"},
         {{"app/util.py", "json.decoder.JSONDecodeError: Expecting property name"}}},
        {"python3 app/group.py",
         {"app/group.py", "app/one.py", "app/util.py"},
         {{"app/one.py", "KeyError: 'x'"}, {"app/util.py", "ZeroDivisionError"}}},
        {"python3 app/sum.py", {"app/util.py"}, {{"app/util.py", "ZeroDivisionError"}}},
        {"python3 app/warn.py", {"app/warn.py"}, {{"app/warn.py", "ZeroDivisionError"}}},
        // The exception's line stays with its traceback, even right before another tool's line.
        {"python3 app/main.py; echo 'app/one.py:1:1: error: expected a name'",
         {"app/util.py", "app/one.py"},
         {{"app/util.py", "ZeroDivisionError"}, {"app/one.py", "expected a name"}}},
    };
    for (const Case& c : cases) {
        const std::string trace = run_in(dir.path(), c.script);
        const BuildDiagnostics found = app_reader.read(trace);
        EXPECT_EQ(named_files(found, app), c.named) << c.script << "\n" << trace;
        EXPECT_FALSE(found.other_errors) << c.script << "\n" << trace;
        for (const auto& [file, line] : c.lines) {
            const std::size_t index = std::find(app.begin(), app.end(), file) - app.begin();
            const auto text = found.by_file.find(index);
            ASSERT_NE(text, found.by_file.end()) << file;
            EXPECT_NE(text->second.find(line), std::string::npos) << c.script << ": " << file << "\n" << text->second;
        }
    }
}

TEST(BuildDiagnosticsTools, JavacNamesTheBrokenFiles) {
    if (!have_tool("javac")) {
        GTEST_SKIP() << "no javac";
    }
    const TempDir dir;
    // javac stops before name lookup when any file fails to parse: both fail to parse.
    write_file(dir / "src/A.java", "class A {\n    void f() { int x = ; }\n}\n");
    write_file(dir / "src/B.java", "class B {\n    void g() { int z = 1 }\n}\n");
    write_file(dir / "src/C.java", "class C {}\n");
    const std::vector<std::string> files = {"src/A.java", "src/B.java", "src/C.java"};
    const std::string output = run_in(dir.path(), "javac -d out src/*.java");
    const auto diagnostics = DiagnosticsReader(dir.path().string(), files).read(output);
    EXPECT_EQ(named_files(diagnostics, files), (std::set<std::string>{"src/A.java", "src/B.java"})) << output;
    EXPECT_FALSE(diagnostics.other_errors) << output;
}

TEST(BuildDiagnosticsTools, RustcNamesTheBrokenFiles) {
    if (!have_tool("rustc")) {
        GTEST_SKIP() << "no rustc";
    }
    const TempDir dir;
    write_file(dir / "src/main.rs", "mod util;\n\nfn main() {\n    let a = b;\n    util::f();\n}\n");
    write_file(dir / "src/util.rs", "pub fn f() {\n    let c: u8 = \"no\";\n}\n");
    write_file(dir / "src/fine.rs", "pub fn g() {}\n");
    const std::vector<std::string> files = {"src/fine.rs", "src/main.rs", "src/util.rs"};
    const std::string output = run_in(dir.path(), "rustc --edition 2021 --emit=metadata --out-dir out src/main.rs");
    const auto diagnostics = DiagnosticsReader(dir.path().string(), files).read(output);
    EXPECT_EQ(named_files(diagnostics, files), (std::set<std::string>{"src/main.rs", "src/util.rs"})) << output;
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A flood of blank lines reads as two, and a cancel is heard inside a long read.
TEST(BuildDiagnostics, LongOutputsAreReadInBoundedMemoryAndCanBeStopped) {
    const DiagnosticsReader reader("/tree", {"a.cpp"});
    const std::string flood = "a.cpp:1:1: error: x\n" + std::string(1'000'000, '\n') + "note: the end\n";
    const BuildDiagnostics read = reader.read(flood);
    ASSERT_EQ(read.by_file.count(0), 1u);
    EXPECT_EQ(read.by_file.at(0), "a.cpp:1:1: error: x\n\n\nnote: the end\n");

    std::string long_output;
    for (int i = 0; i < 200'000; ++i) {
        long_output += "a.cpp:" + std::to_string(i + 1) + ":1: error: x\n";
    }
    int asked = 0;
    const BuildDiagnostics stopped = reader.read(long_output, [&asked] { return ++asked >= 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(stopped.by_file.empty());
    EXPECT_FALSE(reader.read(long_output).by_file.empty());
}

} // namespace
} // namespace quorvane
