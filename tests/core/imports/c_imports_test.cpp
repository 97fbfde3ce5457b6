/*
 * Tests the scan that pulls quoted includes out of C-family text and the resolution that turns
 * them into links between the files of a run. Scan cases compare lists of names in memory; resolve
 * cases write a small tree to a temporary folder, build its graph and compare pairs of files. The
 * oracle tests at the end take a real compiler's dependency output as the expected answer, on a
 * fixture, on this project and on Python's headers, and skip themselves when the compiler or the
 * sources are not there.
 */
#include "core/imports/c_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace quorvane {
namespace {

using testing::Link;
using testing::Links;
using testing::TempDir;

const std::vector<std::string> C_EXTENSIONS{".c", ".h"};
// The .h extension stands in both lists, so a header is a source file in a C run and in a C++ run
// alike.
const std::vector<std::string> CPP_EXTENSIONS{".cpp", ".cxx", ".cc", ".hpp", ".hxx", ".h"};

// The names are expected exactly as written between the quotes and in the order of the text, since
// the lists are compared as vectors.
struct ScanCase {
    const char* what;
    std::string text;
    std::vector<std::string> includes;
};

// A condition written as a plain 0 or 1 is decided, while one such as #ifdef X is left open and
// both its branches count. Conditionals inside a dead group still have to be tracked: in "nested
// in #if 0" the inner #else would otherwise be taken for the outer one and bring c.h to life.
TEST(CImportsScan, FindsQuotedIncludesOnly) {
    // A backslash at the end of a line joins the next line before directives are looked for. So
    // "#inc" and "lude" on two lines give a.h, while an include after "#define X \" belongs to the
    // macro and gives nothing, even with spaces behind the backslash.
    const std::vector<ScanCase> cases{
        {"plain", "#include \"a.h\"\n", {"a.h"}},
        {"spaces around #", "  #  include   \"a/b.h\"\n\t#\timport \"c.h\"\n", {"a/b.h", "c.h"}},
        {"digraph", "%:include \"a.h\"\n", {"a.h"}},
        {"comment before and inside", "/* x */ # /* y */ include /* z */ \"a.h\" // \"b.h\"\n", {"a.h"}},
        {"angle includes are no links", "#include <stdio.h>\n#include <a.h>\n", {}},
        {"macro includes are no links", "#include HEADER\n", {}},
        {"line comment", "// #include \"a.h\"\n", {}},
        {"block comment over lines", "/*\n#include \"a.h\"\n*/\n#include \"b.h\"\n", {"b.h"}},
        {"comment opened on a directive line", "#define X 1 /* start\n#include \"a.h\"\n*/\n", {}},
        {"continued line", "#define X \\\n#include \"a.h\"\n", {}},
        {"continued directive", "#inc\\\nlude \"a.h\"\n", {"a.h"}},
        {"backslash then spaces", "#define X \\  \n#include \"a.h\"\n", {}},
        {"not at the line start", "int x; #include \"a.h\"\n", {}},
        {"string", "const char* s = \"\\\n#include \\\"a.h\\\"\";\n", {}},
        {"raw string", "auto s = R\"x(\n#include \"a.h\"\n)x\";\n#include \"b.h\"\n", {"b.h"}},
        {"prefixed raw string", "auto s = u8R\"(\n#include \"a.h\"\n)\";\n", {}},
        {"apostrophe in a dead group", "#if 0\ndon't\n#include \"a.h\"\n#endif\n#include \"b.h\"\n", {"b.h"}},
        {"digit separators", "int n = 1'000'000; /*\n#include \"a.h\" */\n", {}},
        {"#if 0 with its #else", "#if 0\n#include \"a.h\"\n#else\n#include \"b.h\"\n#endif\n", {"b.h"}},
        {"nested in #if 0",
         "#if 0\n#ifdef X\n#include \"a.h\"\n#else\n#include \"c.h\"\n#endif\n#endif\n#include \"b.h\"\n",
         {"b.h"}},
        {"#if 1 drops its #else", "#if 1\n#include \"a.h\"\n#elif Y\n#include \"b.h\"\n#endif\n", {"a.h"}},
        {"#if 0 then #elif 1",
         "#if 0\n#include \"a.h\"\n#elif 1\n#include \"b.h\"\n#else\n#include \"c.h\"\n#endif\n",
         {"b.h"}},
        {"unknown conditions count both ways",
         "#ifdef X\n#include \"a.h\"\n#else\n#include \"b.h\"\n#endif\n",
         {"a.h", "b.h"}},
        {"#if 00 is not plain", "#if X\n#include \"a.h\"\n#endif\n", {"a.h"}},
        {"CRLF", "#include \"a.h\"\r\n#include \"b.h\"\r\n", {"a.h", "b.h"}},
        {"Objective-C", "#import \"View.h\"\n@import Foundation;\n#import <UIKit/UIKit.h>\n", {"View.h"}},
        {"unclosed name", "#include \"a.h\n#include \"b.h\"\n", {"b.h"}},
        {"empty name", "#include \"\"\n", {}},
        {"#include_next is not followed", "#include_next \"a.h\"\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_c_includes(c.text), c.includes) << c.what;
    }
}

TEST(CImportsScan, OddTextNeverBreaks) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        // 131 is odd, so the product runs through all 256 byte values before it repeats. The 4096
        // bytes hold each value 16 times, null bytes, quotes and backslashes among them.
        binary += static_cast<char>((i * 131 + 7) % 256);
    }
    (void)scan_c_includes(binary);
    // Scanning each prefix of this text makes the input end inside the name, the comment, the raw
    // string and the escaped character in turn. The loop runs up to and including size(), so the
    // whole text is scanned too.
    const std::string whole = "#include \"a.h\"\n/* c */ auto s = R\"x(raw)x\"; char c = '\\''; // end\n";
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        (void)scan_c_includes(whole.substr(0, cut));
    }
    EXPECT_TRUE(scan_c_includes("#include \"a.h").empty());
    // The language allows at most 16 characters in a raw-string delimiter. This one has 26, and
    // the text stops right after the parenthesis.
    EXPECT_TRUE(scan_c_includes("R\"abcdefghijklmnopqrstuvwxyz(").empty());
    // A line of lone quotes stays linear.
    const std::string quotes(200000, '\'');
    // A steady clock is used because the system clock may be set back or forward while the scans
    // run.
    const auto start = std::chrono::steady_clock::now();
    (void)scan_c_includes(quotes + "\\'" + std::string(200000, '"'));
    (void)scan_c_includes(std::string(100000, '\\') + std::string(100000, '\''));
    // The two scans read about 600,000 bytes together, which one pass does well within the limit.
    // A scan that ran on to the end of the line from each of 200,000 quotes would need about 20
    // billion steps instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Raw-string prefixes whose '(' never comes, then an include.
    std::string raws;
    // Each piece has five characters, so the line grows to 1.6 million. In R"x" the closing quote
    // comes where the parenthesis should be, so it opens no raw string; reading it as one would
    // swallow the include on the next line.
    for (int i = 0; i < 320000; ++i) {
        raws += "R\"x\" ";
    }
    EXPECT_EQ(scan_c_includes(raws + "\n#include \"a.h\"\n"), (std::vector<std::string>{"a.h"}));
    // These 16 letters are the longest delimiter allowed, so the raw string is a real one and
    // hides x.h, up to the matching delimiter in front of b.h.
    EXPECT_EQ(scan_c_includes("auto s = R\"abcdefghijklmnop(\n#include \"x.h\"\n)abcdefghijklmnop\";\n"
                              "#include \"b.h\"\n"),
              (std::vector<std::string>{"b.h"}));
}

struct TreeCase {
    const char* what;
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;
    Links links;
};

// Any language other than C and C++ gets the Objective-C list. It has no .h, so in such a run a
// header is not a source file and cannot be the end of a link. The result is a reference, which is
// valid because all three lists have static storage.
const std::vector<std::string>& extensions_of(const std::string& language) {
    static const std::vector<std::string> objc{".m", ".mm"};
    return language == "C" ? C_EXTENSIONS : language == "C++" ? CPP_EXTENSIONS : objc;
}

// Without a build file, a folder at any depth may hold the path: net/http.h is found below a/x
// before b, and lib comes before lib2 because "/" sorts before "2". Once CMake names include
// folders, those are searched in order, so both.hpp comes from first and not from second. A folder
// with an unknown variable is dropped, which leaves three.hpp without a link.
TEST(CImportsResolve, FollowsTheCompilersSearch) {
    // In the compile_commands.json case src/a.c names inc_i first, yet both.h comes from inc_q, as
    // -iquote folders are searched before -I folders. Relative folders start from the entry's
    // directory: ../inc_q seen from @ROOT@/build is inc_q in the root. src/h.h has no entry of its
    // own and still finds sys.h and both.h, through folders that the entries for src/a.c and
    // src/b.c name.
    const std::vector<TreeCase> cases{
        {"the including file's folder, relative paths",
         "C",
         {{"src/a.c", "#include \"a.h\"\n#include \"../include/b.h\"\n#include \"sub/c.h\"\n"},
          {"src/a.h", ""},
          {"src/sub/c.h", ""},
          {"include/b.h", ""}},
         {{"src/a.c", "src/a.h"}, {"src/a.c", "include/b.h"}, {"src/a.c", "src/sub/c.h"}}},
        {"no build file: the first folder in byte order that holds the path",
         "C",
         {{"app/main.c", "#include \"util.h\"\n#include \"net/http.h\"\n"},
          {"lib/util.h", ""},
          {"lib2/util.h", ""},
          {"b/net/http.h", ""},
          {"a/x/net/http.h", ""}},
         {{"app/main.c", "lib/util.h"}, {"app/main.c", "a/x/net/http.h"}}},
        {"the including file's folder wins over any other",
         "C",
         {{"app/main.c", "#include \"util.h\"\n"}, {"app/util.h", ""}, {"a/util.h", ""}},
         {{"app/main.c", "app/util.h"}}},
        {"angle includes, missing files and files outside the run are no links",
         "C",
         {{"a.c", "#include <b.h>\n#include \"missing.h\"\n#include \"c.inc\"\n#include \"../out.h\"\n"},
          {"b.h", ""},
          {"c.inc", ""}},
         {}},
        {"CMake include folders, in order, variables known",
         "C++",
         {{"CMakeLists.txt", "project(p)\n# include_directories(nowhere)\n"
                             "include_directories(BEFORE ${CMAKE_CURRENT_SOURCE_DIR}/first)\n"
                             "add_subdirectory(lib)\n"},
          {"lib/CMakeLists.txt",
           "add_library(l x.cpp)\n"
           "target_include_directories(l PUBLIC\n  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/second>\n"
           "  $<INSTALL_INTERFACE:include> PRIVATE \"inc\" ${SOME_UNKNOWN}/third)\n"},
          {"app/main.cpp", "#include \"one.hpp\"\n#include \"two.hpp\"\n#include \"three.hpp\"\n"
                           "#include \"lib.hpp\"\n#include \"both.hpp\"\n"},
          {"first/one.hpp", ""},
          {"first/both.hpp", ""},
          {"second/two.hpp", ""},
          {"second/both.hpp", ""},
          {"third/three.hpp", ""},
          {"lib/inc/lib.hpp", ""}},
         {{"app/main.cpp", "first/one.hpp"},
          {"app/main.cpp", "second/two.hpp"},
          {"app/main.cpp", "lib/inc/lib.hpp"},
          {"app/main.cpp", "first/both.hpp"}}},
        {"with include folders known, no search of other folders",
         "C++",
         {{"CMakeLists.txt", "include_directories(include)\n"},
          {"app/main.cpp", "#include \"a.hpp\"\n#include \"b.hpp\"\n"},
          {"include/a.hpp", ""},
          {"other/b.hpp", ""}},
         {{"app/main.cpp", "include/a.hpp"}}},
        {"compile_commands.json: per file flags, -iquote before -I, relative to the directory",
         "C",
         {{"build/compile_commands.json",
           R"([{"directory": "@ROOT@/build", "file": "../src/a.c",
                "command": "cc -I../inc_i -iquote ../inc_q -DX=\"1 2\" -c ../src/a.c"},
               {"directory": "@ROOT@", "file": "@ROOT@/src/b.c",
                "arguments": ["cc", "-isystem", "sys", "-Iinc_i", "-c", "src/b.c"]}])"},
          {"src/a.c", "#include \"both.h\"\n#include \"sys.h\"\n"},
          {"src/b.c", "#include \"both.h\"\n#include \"sys.h\"\n"},
          {"src/h.h", "#include \"sys.h\"\n#include \"both.h\"\n"},
          {"inc_i/both.h", ""},
          {"inc_q/both.h", ""},
          {"sys/sys.h", ""}},
         {{"src/a.c", "inc_q/both.h"},
          {"src/b.c", "inc_i/both.h"},
          {"src/b.c", "sys/sys.h"},
          {"src/h.h", "sys/sys.h"},
          {"src/h.h", "inc_q/both.h"}}},
        {"compile_commands.json of a tree since moved",
         "C",
         {{"compile_commands.json",
           R"([{"directory": "/elsewhere/proj/build", "file": "/elsewhere/proj/src/a.c",
                "command": "cc -I/elsewhere/proj/inc -c /elsewhere/proj/src/a.c"}])"},
          {"src/a.c", "#include \"x.h\"\n"},
          {"inc/x.h", ""}},
         {{"src/a.c", "inc/x.h"}}},
        {"Objective-C: headers are not of the run",
         "Objective-C",
         {{"A.m", "#import \"A.h\"\n#import \"B.m\"\n"}, {"A.h", ""}, {"B.m", ""}},
         {{"A.m", "B.m"}}},
        {"a file never links itself", "C", {{"a.h", "#include \"a.h\"\n"}}, {}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no build file or header left by one case can change
        // how the next one resolves.
        TempDir root;
        // A copy, since the cases are const and the placeholder can be filled in only once the
        // temporary folder exists.
        auto files = c.files;
        for (auto& [path, text] : files) {
            // The mark is six characters long. The search starts again from the front after each
            // replacement, so it ends only because the folder's path does not contain the mark
            // itself. generic_string gives forward slashes, which need no escaping in JSON.
            for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@")) {
                text.replace(at, 6, root.path().generic_string());
            }
        }
        EXPECT_EQ(testing::links_among(c.language, root, files, extensions_of(c.language)), c.links) << c.what;
    }
}

TEST(CImportsResolve, FollowsIncludeFoldersThroughLinks) {
    // A build's include root whose folder links into the tree, as this
    // project's own build makes them.
    TempDir root;
    // The build folder lies outside the root, so a header found through it has a path that is not
    // below the tree until the symbolic link is resolved.
    TempDir build;
    testing::write_file(root / "src/core/a.cpp", "#include \"core/b.hpp\"\n");
    testing::write_file(root / "src/core/b.hpp", "");
    std::filesystem::create_directories(build / "include");
    // The include is found as include/core/b.hpp in the build folder. Only by following this link
    // does it become src/core/b.hpp, the path under which the run knows the file.
    std::filesystem::create_directory_symlink(root / "src/core", build / "include/core");
    // The entry is put together at run time because it needs the absolute paths of both temporary
    // folders.
    testing::write_file(root / "compile_commands.json",
                        R"([{"directory": ")" + build.path().generic_string() + R"(", "file": ")" +
                            (root / "src/core/a.cpp").generic_string() + R"(", "command": "c++ -I)" +
                            (build / "include").generic_string() + R"( -c a.cpp"}])");
    EXPECT_EQ(
        testing::links_of(testing::graph_of("C++", root.path(), testing::source_paths(root.path(), CPP_EXTENSIONS))),
        (Links{{"src/core/a.cpp", "src/core/b.hpp"}}));
}

TEST(CImportsResolve, AFileOutsideTheRunHidesASourceFileFurtherOn) {
    // The compiler stops at the first file of the name, here one left out of
    // the run (an excluded file), so the one in include/ is not what it reads.
    TempDir root;
    testing::write_file(root / "CMakeLists.txt", "include_directories(include)\n");
    testing::write_file(root / "src/a.cpp", "#include \"config.h\"\n#include \"other.h\"\n");
    testing::write_file(root / "src/config.h", "");
    testing::write_file(root / "include/config.h", "");
    testing::write_file(root / "include/other.h", "");
    // The sources are listed by hand to leave src/config.h out of the run while it stays on disk.
    // The link to other.h shows that include/ is searched at all, so the one absent for config.h
    // is not absent for lack of an include folder.
    EXPECT_EQ(
        testing::links_of(testing::graph_of("C++", root.path(), {"include/config.h", "include/other.h", "src/a.cpp"})),
        (Links{{"src/a.cpp", "include/other.h"}}));
}

// --- The compiler as oracle ----------------------------------------------

// The direct quoted includes the compiler follows from each file, with
// `folders` (of the tree) as -iquote folders. Each file is preprocessed in a
// copy of the tree whose other source files are empty, so only its own
// includes are followed; <...> includes find nothing (-nostdinc), as they
// are no links.
Links compiler_links(const std::string& compiler, const std::string& language, const std::filesystem::path& root,
                     const std::vector<std::string>& paths, const std::vector<std::string>& folders) {
    TempDir shadow;
    // All files must be there before the first compiler run, because an include resolves to
    // whatever is on disk at that moment.
    for (const auto& path : paths) {
        testing::write_file(shadow / path, "");
    }
    const std::set<std::string> sources(paths.begin(), paths.end());
    // The slash at the end keeps a folder whose name merely starts the same from matching, and
    // lets substr below return a path relative to the tree.
    const std::string prefix = shadow.path().generic_string() + "/";
    Links links;
    for (const auto& path : paths) {
        testing::write_file(shadow / path, testing::read_file(root / path));
        // -MM prints the dependencies as a make rule, and -MG lists a header that is not found
        // instead of stopping at it. -x sets the language whatever the extension, so a header can
        // be given as the main input, and -w silences warnings.
        std::vector<std::string> args{compiler, "-x", language, "-MM", "-MG", "-w", "-nostdinc"};
        for (const auto& folder : folders) {
            args.push_back("-iquote");
            args.push_back((shadow / folder).generic_string());
        }
        args.push_back((shadow / path).generic_string());
        std::string out = testing::run_process(args).out;
        // Long make rules are broken with a backslash and a newline. A space is put in their
        // place, so that two paths cannot run together into one word.
        for (auto at = out.find("\\\n"); at != std::string::npos; at = out.find("\\\n")) {
            out.replace(at, 2, " ");
        }
        // The rule has the form "a.o: src/a.c src/a.h", so the prerequisites start two characters
        // after the colon's position. When the compiler fails and prints no rule, there are no
        // words and the file gets no links.
        const auto colon = out.find(": ");
        std::istringstream words(colon == std::string::npos ? std::string() : out.substr(colon + 2));
        for (std::string word; words >> word;) {
            // The compiler prints paths the way it put them together, such as src/../include/b.h,
            // and these match a source path only once normalised. A header listed through -MG
            // without being found is a bare name and fails the prefix test.
            const std::string plain = std::filesystem::path(word).lexically_normal().generic_string();
            // The file itself is a prerequisite in its own rule, so it has to be left out here.
            if (plain.starts_with(prefix) && sources.count(plain.substr(prefix.size())) != 0 &&
                plain.substr(prefix.size()) != path) {
                links.emplace(path, plain.substr(prefix.size()));
            }
        }
        // Emptied again before the next round, or a later file that includes this one would be
        // credited with its includes as well.
        testing::write_file(shadow / path, "");
    }
    return links;
}

// Prints the counts even when a test passes, so that a slow drift away from the compiler can be
// seen before a limit is crossed. It checks nothing itself.
void report(const char* tree, const testing::Agreement& agreement) {
    std::cout << "[ oracle   ] " << tree << ": " << agreement.found << " of " << agreement.expected
              << " compiler links found, " << agreement.extra.size() << " extra\n"
              << (agreement.missing.empty() ? "" : "missing:\n" + testing::describe(agreement.missing))
              << (agreement.extra.empty() ? "" : "extra:\n" + testing::describe(agreement.extra));
}

TEST(CImportsOracle, AgreesWithGccOnAFixture) {
    const std::string gcc = testing::program_path("gcc").value_or("");
    if (gcc.empty()) {
        GTEST_SKIP() << "no gcc";
    }
    TempDir root;
    // dead.h and commented.h exist on disk, so a scan that read the dead group or the comment
    // would produce a real extra link and not just an unresolved name. shadowed.h exists twice to
    // test that the including file's folder comes first.
    const std::vector<std::pair<std::string, std::string>> files{
        {"CMakeLists.txt", "include_directories(include ${CMAKE_CURRENT_SOURCE_DIR}/third)\n"},
        {"src/main.c", "#include \"local.h\"\n#include <stdio.h>\n#include \"api/api.h\"\n#include \"vendor.h\"\n"
                       "#if 0\n#include \"dead.h\"\n#endif\n/* #include \"commented.h\" */\n"
                       "#include \"../include/api/api.h\"\n#include \"shadowed.h\"\n"},
        {"src/local.h", "#pragma once\n#include \"api/api.h\"\n"},
        {"src/shadowed.h", ""},
        {"src/dead.h", ""},
        {"src/commented.h", ""},
        {"include/api/api.h", "#include \"types.h\"\n#include \"vendor.h\"\n"},
        {"include/api/types.h", ""},
        {"include/shadowed.h", ""},
        {"third/vendor.h", "#include \"api/types.h\"\n"},
    };
    const Links found = testing::links_among("C", root, files, C_EXTENSIONS);
    // The folders are given in the same order as in CMakeLists.txt, since the first one that holds
    // a header wins.
    const Links oracle =
        compiler_links(gcc, "c", root.path(), testing::source_paths(root.path(), C_EXTENSIONS), {"include", "third"});
    const testing::Agreement agreement = testing::compare_links(found, oracle);
    report("fixture", agreement);
    EXPECT_EQ(found, oracle);
    // The eight links are four from main.c (local.h, api.h, vendor.h and src/shadowed.h, with
    // api.h counted once though included by two paths), one from local.h, two from api.h and one
    // from vendor.h. The count also keeps the test from passing with two empty sets.
    EXPECT_EQ(oracle.size(), 8U);
}

// This project's own sources: its build gives each engine library an include
// root that holds core/<folder>, so every "core/..." include is found below
// src/, and the tests' own below tests/.
TEST(CImportsOracle, AgreesWithGxxOnThisProject) {
    // Four steps up from this file lead through imports, core and tests to the project root. The
    // path is the one given when the test was compiled, so the sources may not be there when it
    // runs, and the next check looks for one of them.
    const std::filesystem::path root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    const std::string gxx = testing::program_path("g++").value_or("");
    if (gxx.empty() || !std::filesystem::exists(root / "src/core/imports/c_imports.cpp")) {
        GTEST_SKIP() << "no g++ or no sources at " << root;
    }
    std::vector<std::string> paths;
    for (const auto& path : testing::source_paths(root, CPP_EXTENSIONS)) {
        // C++ files elsewhere below the root, such as those in a build folder, stay out of both
        // sides of the comparison.
        if (path.starts_with("src/") || path.starts_with("tests/") || path.starts_with("bench/")) {
            paths.push_back(path);
        }
    }
    const Links found = testing::links_of(testing::graph_of("C++", root, paths));
    const Links oracle = compiler_links(gxx, "c++", root, paths, {"src", "tests"});
    const testing::Agreement agreement = testing::compare_links(found, oracle);
    report("this project", agreement);
    // Without a lower bound, a compiler that fails on each file would give an empty oracle and the
    // checks below would pass.
    EXPECT_GT(oracle.size(), 100U);
    EXPECT_EQ(agreement.found, agreement.expected) << testing::describe(agreement.missing);
    // No link may be missing, but a few extra ones are allowed: the compiler takes one branch of
    // each condition, while the scan keeps both when it cannot decide. The division rounds down,
    // so 149 expected links allow two extras.
    EXPECT_LE(agreement.extra.size(), agreement.expected / 50) << testing::describe(agreement.extra);
}

// Python's C headers, used with -I at their folder; no build file there, so
// the first folder holding a path is taken.
TEST(CImportsOracle, AgreesWithGccOnPythonHeaders) {
    std::filesystem::path root;
    // Newest version first, and the search stops at the first one installed. If none is, root
    // stays empty and the test is skipped.
    for (const char* version : {"3.13", "3.12", "3.11", "3.10", "3.9"}) {
        if (std::filesystem::exists(std::string("/usr/include/python") + version + "/Python.h")) {
            root = std::string("/usr/include/python") + version;
            break;
        }
    }
    const std::string gcc = testing::program_path("gcc").value_or("");
    if (gcc.empty() || root.empty()) {
        GTEST_SKIP() << "no gcc or no Python headers";
    }
    const std::vector<std::string> paths = testing::source_paths(root, C_EXTENSIONS);
    const Links found = testing::links_of(testing::graph_of("C", root, paths));
    const Links oracle = compiler_links(gcc, "c", root, paths, {""});
    const testing::Agreement agreement = testing::compare_links(found, oracle);
    report(root.c_str(), agreement);
    EXPECT_GT(oracle.size(), 50U);
    // Multiplying both sides avoids the rounding of an integer division. With 200 expected links,
    // at least 190 must be found, and the next line allows at most 20 extra.
    EXPECT_GE(agreement.found * 100, agreement.expected * 95) << testing::describe(agreement.missing);
    EXPECT_LE(agreement.extra.size() * 10, agreement.expected) << testing::describe(agreement.extra);
}

} // namespace
} // namespace quorvane
