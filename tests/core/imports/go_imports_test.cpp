/*
 * Checks the Go import scanner and the resolver that turns import paths into links between files.
 * Scanner tests compare the paths read from source text, resolver tests write small module trees
 * and expect exact links, and oracle tests compare with what the go command lists. Go imports name
 * packages, that is folders, while the graph links files, so both sides are reduced to pairs of
 * folders before they are compared. The oracle tests skip when go is not installed, and the
 * standard library one also when its source is absent.
 */
#include "core/imports/go_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

namespace quorvane {
namespace {

using testing::Link;
using testing::Links;
using testing::links_among;
using testing::TempDir;

// Trees pass their go.mod files in the same list as the sources. They are needed for resolving
// import paths but are not themselves sources, hence the single .go suffix.
Links go_links(const TempDir& root, const std::vector<std::pair<std::string, std::string>>& files) {
    return links_among("Go", root, files, {".go"});
}

// One source text with the import paths it must give, in the order they appear, and whether the
// file is marked as ignored by the build.
struct ScanCase {
    const char* name;
    // A std::string rather than a C string, because the binary case contains a NUL byte. That case
    // passes its length, 26, explicitly; a plain literal would stop at the NUL and test just the
    // package clause.
    std::string text;
    std::vector<std::string> paths;
    // Set by a build line that says ignore and stands before the package clause, in the new or the
    // old notation. A platform condition, a line after the clause or one inside a block comment
    // leaves it false.
    bool ignored = false;
};

TEST(GoImportsScan, FindsEachFormAndNothingElse) {
    // The damaged cases fix what is kept: paths read before the damage stay, and a path whose
    // closing quote is cut off still counts, so the group ending in "y gives x and y. A text
    // without a package clause gives nothing, and the first other declaration ends the search, so
    // a later import line is not read.
    const std::vector<ScanCase> cases = {
        {"single", "package a\nimport \"fmt\"\n", {"fmt"}},
        {"named, dot and blank",
         "package a\nimport x \"a/x\"\nimport . \"a/dot\"\nimport _ \"a/blank\"\n",
         {"a/x", "a/dot", "a/blank"}},
        {"group with comments",
         "package a\n\nimport (\n\t\"fmt\" // why\n\t/* \"not/this\" */\n\tx \"a/x\"\n\t// \"nor/this\"\n\t_ "
         "\"a/blank\"; . \"a/dot\"\n)\n",
         {"fmt", "a/x", "a/blank", "a/dot"}},
        {"raw string path", "package a\nimport `a/raw`\nimport (\n\tr `a/raw2`\n)\n", {"a/raw", "a/raw2"}},
        {"several declarations, semicolons",
         "package a; import \"x\"; import (\"y\"); import \"z\"\n",
         {"x", "y", "z"}},
        {"empty group", "package a\nimport ()\nimport \"x\"\n", {"x"}},
        {"header comments before package", "// Package a.\n/* import \"no\" */\npackage a\nimport \"x\"\n", {"x"}},
        {"imports stop at the first declaration",
         "package a\nimport \"x\"\nfunc f() {}\nimport \"late\"\nvar s = `import \"y\"`\n",
         {"x"}},
        {"look-alikes in comments and strings",
         "package a\n// import \"c1\"\n/* import \"c2\" */\nvar s = \"import \\\"s1\\\"\"\n",
         {}},
        {"no package clause", "import \"x\"\n", {}},
        {"cgo pseudo package", "package a\n/*\n#include <stdio.h>\n*/\nimport \"C\"\n", {"C"}},
        {"build ignore", "//go:build ignore\n\npackage main\nimport \"x\"\n", {"x"}, true},
        {"old build ignore", "// +build ignore\n\npackage main\n", {}, true},
        {"platform build line", "//go:build linux && amd64\n\npackage a\n", {}, false},
        {"ignore after the package clause does not count", "package a\n//go:build ignore\n", {}, false},
        {"ignore inside a block comment does not count", "/*\n//go:build ignore\n*/\npackage a\n", {}, false},
        {"byte order mark", "\xEF\xBB\xBFpackage a\nimport \"x\"\n", {"x"}},
        {"cut inside a group", "package a\nimport (\n\t\"x\"\n\t\"y", {"x", "y"}},
        {"cut inside a comment", "package a\nimport (\n\t\"x\" /* never closed", {"x"}},
        {"broken group", "package a\nimport (\n\t\"x\"\n\tfunc main() {}\n", {"x"}},
        {"binary bytes", std::string("package a\n\0\xff\xfe import \"x\"\n\x80", 26), {}},
    };
    for (const auto& c : cases) {
        // The name is attached to both checks because all cases run in one test, and a failure has
        // to tell which text it came from.
        const GoFileImports found = scan_go_imports(c.text);
        EXPECT_EQ(found.paths, c.paths) << c.name;
        EXPECT_EQ(found.ignored, c.ignored) << c.name;
    }
}

TEST(GoImportsScan, ReadsTheModulePath) {
    // The path may be bare or quoted, and comments, extra blanks and a carriage return around it
    // are dropped.
    EXPECT_EQ(go_module_path("module example.com/m\n\ngo 1.19\n"), "example.com/m");
    EXPECT_EQ(go_module_path("// header\nmodule \"example.com/q\" // quoted\n"), "example.com/q");
    EXPECT_EQ(go_module_path("  module   plain  \r\n"), "plain");
    // The keyword must stand as a whole word, so "modulex y" is no module line. An unclosed quote,
    // as in the next check, gives an empty path too, unlike a cut import path, which is kept.
    EXPECT_EQ(go_module_path("go 1.19\nmodulex y\n"), "");
    EXPECT_EQ(go_module_path("module \"cut"), "");
}

TEST(GoImportsScan, OddInputNeverBreaksTheScanner) {
    std::string noise;
    // Repeatable noise: 131 is odd, so each run of 256 steps yields every byte value once, and
    // among them are the quotes, backticks and slashes that open or close Go tokens.
    for (int i = 0; i < 4096; ++i) {
        noise.push_back(static_cast<char>((i * 131 + 7) % 256));
    }
    // Cutting at each position stops the scanner inside the keyword, the group, the quoted path
    // and the raw string in turn. Each cut is tried twice, once ending there and once running on
    // into the noise. The comment opener near the end lies inside the unclosed raw string.
    const std::string prefix = "package a\nimport (\n\t\"x\"\n\t`raw\n\t/* \"c\n";
    for (std::size_t cut = 0; cut <= prefix.size(); ++cut) {
        (void)scan_go_imports(prefix.substr(0, cut));
        (void)scan_go_imports(prefix.substr(0, cut) + noise);
    }
    (void)go_module_path(noise);
    // No result is compared; the test passes by getting here without a crash or an endless loop.
    SUCCEED();
}

// Shared by several trees. With this module path, the import example.com/m/lib means the folder
// lib below the go.mod file.
const std::string go_mod = "module example.com/m\n\ngo 1.19\n";

TEST(GoImportsResolve, ModulePackagesLinkToTheirNonTestFiles) {
    TempDir root;
    // An import names a folder, so it becomes one link per file of that package. main.go importing
    // lib reaches a.go and b.go, but not the test files, the ignored gen.go or _skip.go. Test
    // files still import: x_test.go links to the files of the package it sits beside. Paths
    // outside the module, such as fmt and the github.com one, give no link.
    const Links links = go_links(root, {
                                           {"go.mod", go_mod},
                                           {"main.go", "package main\nimport (\n\t\"fmt\"\n\t\"example.com/m/lib\"\n\t"
                                                       "u \"example.com/m/lib/util\"\n)\n"},
                                           {"lib/a.go", "package lib\nimport _ \"example.com/m/lib/util\"\n"},
                                           {"lib/b.go", "package lib\n"},
                                           {"lib/a_test.go", "package lib\nimport \"testing\"\n"},
                                           {"lib/x_test.go", "package lib_test\nimport \"example.com/m/lib\"\n"},
                                           {"lib/gen.go", "//go:build ignore\n\npackage main\n"},
                                           {"lib/_skip.go", "package lib\n"},
                                           {"lib/util/u.go", "package util\nimport \"github.com/other/pkg\"\n"},
                                       });
    EXPECT_EQ(links, (Links{
                         {"main.go", "lib/a.go"},
                         {"main.go", "lib/b.go"},
                         {"main.go", "lib/util/u.go"},
                         {"lib/a.go", "lib/util/u.go"},
                         {"lib/x_test.go", "lib/a.go"},
                         {"lib/x_test.go", "lib/b.go"},
                     }));
}

TEST(GoImportsResolve, ImportsThatAreNoFilesOfTheTree) {
    TempDir root;
    // b/b.go, a/testdata/t/t.go and .hidden/h.go are present, so the empty result comes from the
    // rules and not from missing files. The mm path checks that a module path matches up to a
    // slash: example.com/m is a textual prefix of example.com/mm but does not own it.
    const Links links = go_links(root, {
                                           {"go.mod", go_mod},
                                           {"a/a.go", "package a\nimport (\n\t\"fmt\"\n\t\"os\"\n\t\"C\"\n\t"
                                                      "\"example.com/m\"\n\t\"example.com/m/missing\"\n\t"
                                                      "\"example.com/mm/b\"\n\t\"example.com/m/a/testdata/t\"\n\t"
                                                      "\"example.com/m/.hidden\"\n)\n"},
                                           {"b/b.go", "package b\n"},
                                           {"a/testdata/t/t.go", "package t\n"},
                                           {".hidden/h.go", "package h\n"},
                                       });
    // The module's root folder holds no Go file; "example.com/mm" is not a
    // folder of "example.com/m"; testdata and dot folders are no packages.
    EXPECT_EQ(links, Links{});
}

TEST(GoImportsResolve, WithoutGoModNothingLinks) {
    TempDir root;
    // A folder named lib exists and is imported by that very name, yet there is no link: without a
    // go.mod there is no module path to map an import to a folder.
    const Links links = go_links(root, {
                                           {"main.go", "package main\nimport \"lib\"\nimport \"x/lib\"\n"},
                                           {"lib/l.go", "package lib\n"},
                                       });
    EXPECT_EQ(links, Links{});
}

TEST(GoImportsResolve, ModulesOfOneTreeAndTheirVendorFolders) {
    TempDir root;
    // Four go.mod files' worth of rules meet here in one tree of three modules. app/main.go
    // reaches the nested module through that module's own path, takes the vendored copy of lib/v,
    // and falls back to the lib module for lib/only, which is not vendored. A vendored package
    // finds its neighbours in the same vendor folder. loose/l.go lies below no go.mod, so its
    // import gives no link.
    const Links links =
        go_links(root, {
                           {"app/go.mod", "module example.com/app\n"},
                           {"app/main.go",
                            "package main\nimport (\n\t\"example.com/app/sub/inner\"\n\t\"example.com/app/sub/x\"\n\t"
                            "\"example.com/lib/v\"\n\t\"vendored.org/dep\"\n\t\"example.com/lib/only\"\n)\n"},
                           // A nested module owns its folders: "example.com/app/sub/..." is not there.
                           {"app/sub/go.mod", "module example.com/app/sub\n"},
                           {"app/sub/inner/i.go", "package inner\nimport \"example.com/app/sub/x\"\n"},
                           {"app/sub/x/x.go", "package x\n"},
                           {"app/vendor/vendored.org/dep/d.go", "package dep\nimport \"vendored.org/dep/more\"\n"},
                           {"app/vendor/vendored.org/dep/more/m.go", "package more\n"},
                           // The vendored copy wins over the module of the tree.
                           {"app/vendor/example.com/lib/v/v.go", "package v\n"},
                           {"lib/go.mod", "module example.com/lib\n"},
                           {"lib/v/v.go", "package v\n"},
                           {"lib/only/o.go", "package only\n"},
                           {"loose/l.go", "package loose\nimport \"example.com/lib/v\"\n"},
                       });
    EXPECT_EQ(links, (Links{
                         {"app/main.go", "app/sub/inner/i.go"},
                         {"app/main.go", "app/sub/x/x.go"},
                         {"app/main.go", "app/vendor/example.com/lib/v/v.go"},
                         {"app/main.go", "app/vendor/vendored.org/dep/d.go"},
                         {"app/main.go", "lib/only/o.go"},
                         {"app/sub/inner/i.go", "app/sub/x/x.go"},
                         {"app/vendor/vendored.org/dep/d.go", "app/vendor/vendored.org/dep/more/m.go"},
                     }));
}

TEST(GoImportsResolve, StandardLibraryTreeResolvesPlainPaths) {
    TempDir root;
    // The module named std is special: its import paths carry no module prefix, so "io" is the
    // folder io, and golang.org/x paths are found below vendor. The cmd module keeps its prefix,
    // so cmd/internal/obj is the folder internal/obj below cmd, while its import of fmt crosses
    // over into std.
    const Links links =
        go_links(root, {
                           {"go.mod", "module std\n"},
                           {"fmt/print.go", "package fmt\nimport (\n\t\"io\"\n\t\"internal/fmtsort\"\n\t"
                                            "\"golang.org/x/text/width\"\n)\n"},
                           {"io/io.go", "package io\n"},
                           {"internal/fmtsort/sort.go", "package fmtsort\n"},
                           {"vendor/golang.org/x/text/width/w.go", "package width\n"},
                           {"cmd/go.mod", "module cmd\n"},
                           {"cmd/tool/main.go", "package main\nimport (\n\t\"fmt\"\n\t"
                                                "\"cmd/internal/obj\"\n)\n"},
                           {"cmd/internal/obj/obj.go", "package obj\n"},
                       });
    EXPECT_EQ(links, (Links{
                         {"fmt/print.go", "io/io.go"},
                         {"fmt/print.go", "internal/fmtsort/sort.go"},
                         {"fmt/print.go", "vendor/golang.org/x/text/width/w.go"},
                         {"cmd/tool/main.go", "fmt/print.go"},
                         {"cmd/tool/main.go", "cmd/internal/obj/obj.go"},
                     }));
}

TEST(GoImportsResolve, OddFilesKeepNoLinksAndBreakNothing) {
    TempDir root;
    // bin.go has an explicit length of 11 because it starts with a NUL byte. cut.go ends inside
    // its last path, but the text up to there is already example.com/m/p, so it still links to
    // p/p.go.
    const Links links = go_links(root, {
                                           {"go.mod", go_mod},
                                           {"bin.go", std::string("\0\x01\xff package", 11)},
                                           {"cut.go", "package cut\nimport (\n\t\"example.com/m/p"},
                                           {"p/p.go", "package p\n"},
                                       });
    EXPECT_EQ(links, (Links{{"cut.go", "p/p.go"}}));
}

// ---- The go command as the oracle ----

std::string_view trim_line(std::string_view text) {
    // Removes the line ending that a command leaves after its output. The result points into the
    // argument's memory, so the argument must live as long as the result is used.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// One package as `go list` describes it.
struct ListedPackage {
    // The folder as the go command prints it, a full path; below_root makes it comparable with the
    // graph's paths.
    std::string dir;
    std::vector<std::string> imports; // with the imports of its tests
    std::vector<std::string> files;   // every Go file of this platform's build, tests too
};

std::vector<std::string> words(const std::string& text) {
    // Splits on any run of blanks. The list format joins several lists with spaces, and an empty
    // one leaves two spaces in a row, which must not turn into an empty word.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// Runs go list in `cwd` and returns the packages by import path. The settings keep the answer
// local and repeatable: no module downloads, no switch to another toolchain, no workspace file,
// and build cache and module folder inside the caller's temporary folder. The -e flag lets go list
// report a package with errors instead of failing on it.
std::map<std::string, ListedPackage> go_list(const std::string& go, const std::filesystem::path& cwd,
                                             const std::string& pattern, const TempDir& cache) {
    // Four fields separated by tabs: import path, folder, imports, files. Imports and files each
    // merge the lists for normal code, tests and external tests, because the graph makes no
    // difference between them.
    const std::string format = "{{.ImportPath}}\t{{.Dir}}\t{{join .Imports \" \"}} {{join .TestImports \" \"}} "
                               "{{join .XTestImports \" \"}}\t{{join .GoFiles \" \"}} {{join .CgoFiles \" \"}} "
                               "{{join .TestGoFiles \" \"}} {{join .XTestGoFiles \" \"}}";
    // The arguments after the script text arrive as $0, $1 and so on, so $0 is the folder, $1 the
    // go program, $2 the format and $3 the pattern. Passing them this way avoids quoting the
    // format, which itself holds quotes and braces.
    const auto listed = testing::run_process(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" list -e -f \"$2\" \"$3\"", cwd.string(), go, format, pattern},
        {{"GOPROXY", "off"},
         {"GOFLAGS", std::nullopt},
         {"GOTOOLCHAIN", "local"},
         {"GOWORK", "off"},
         {"GO111MODULE", "on"},
         {"GOCACHE", (cache / "cache").string()},
         {"GOPATH", (cache / "gopath").string()}});
    // A non-fatal check, because GoogleTest's ASSERT macros need a function returning void.
    // Parsing goes on with whatever was printed.
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, ListedPackage> packages;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        // Cuts the line at each tab; the piece after the last tab is added below the loop.
        // "a\tb\t\t" therefore gives four fields, the last two empty, so a package without imports
        // or files still has the right count.
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
            fields.push_back(line.substr(at, tab - at));
        }
        fields.push_back(line.substr(at));
        // A line with another number of fields does not follow the format and is passed over.
        if (fields.size() != 4) {
            continue;
        }
        packages[fields[0]] = {fields[1], words(fields[2]), words(fields[3])};
    }
    return packages;
}

// Package-level pairs (importing folder, imported folder) below `root`.
using FolderPairs = std::set<std::pair<std::string, std::string>>;

// `dir` below `root`, "." for the root itself; either may pass through links.
std::string below_root(const std::string& dir, const std::filesystem::path& root) {
    // Both paths are resolved before they are compared, since the temporary folder or the Go
    // installation may be reached through a symlink. With root /r, the folder /r/store/internal
    // gives store/internal.
    std::error_code error;
    return std::filesystem::weakly_canonical(dir, error)
        .lexically_relative(std::filesystem::weakly_canonical(root, error))
        .string();
}

// Turns listed imports into folder pairs. An import missing from the map lies outside the listed
// pattern and is dropped, as fmt is for the fixture. Imports within one folder are dropped as
// well, such as an external test importing the package beside it.
FolderPairs oracle_pairs(const std::map<std::string, ListedPackage>& packages, const std::filesystem::path& root) {
    auto below = [&](const std::string& dir) { return below_root(dir, root); };
    FolderPairs pairs;
    for (const auto& [path, package] : packages) {
        for (const std::string& imported : package.imports) {
            auto target = packages.find(imported);
            if (target != packages.end() && target->second.dir != package.dir) {
                pairs.emplace(below(package.dir), below(target->second.dir));
            }
        }
    }
    return pairs;
}

// Many file links fold into one pair: main.go linking to two files of lib gives a single pair from
// "." to lib. Links within a folder are left out, matching oracle_pairs.
FolderPairs graph_pairs(const Links& links) {
    FolderPairs pairs;
    for (const auto& [from, to] : links) {
        const std::string from_folder(SourceIndex::folder_of(from));
        const std::string to_folder(SourceIndex::folder_of(to));
        if (from_folder != to_folder) {
            // folder_of gives an empty string for a file in the root, while the oracle side writes
            // "." there, so the empty name is replaced to let the pairs match.
            pairs.emplace(from_folder.empty() ? "." : from_folder, to_folder.empty() ? "." : to_folder);
        }
    }
    return pairs;
}

// Both types hold pairs of strings, so folder pairs can go through the same comparison and
// printing as file links.
Links as_links(const FolderPairs& pairs) {
    return {pairs.begin(), pairs.end()};
}

TEST(GoImportsOracle, FixtureAgreesWithGoList) {
    const auto go = testing::program_path("go");
    if (!go) {
        GTEST_SKIP() << "go is not installed";
    }
    TempDir root;
    // Kept apart from the tree, so files the go command writes to its cache do not land among the
    // sources.
    TempDir cache;
    const Links links = go_links(
        root,
        {
            {"go.mod", "module example.com/fix\n\ngo 1.19\n"},
            {"main.go", "package main\n\nimport (\n\t\"fmt\"\n\tst \"example.com/fix/store\"\n\t. "
                        "\"example.com/fix/util\"\n)\n\nfunc main() { fmt.Println(st.Get(), Twice(2)) }\n"},
            {"store/store.go", "package store\n\nimport _ \"example.com/fix/store/internal/codec\"\n\n"
                               "// Get is not `import \"example.com/fix/util\"`.\nfunc Get() int { return 1 }\n"},
            {"store/store_test.go", "package store\n\nimport (\n\t\"testing\"\n\n\t\"example.com/fix/util\"\n)\n\n"
                                    "func TestGet(t *testing.T) { _ = util.Twice(Get()) }\n"},
            {"store/ext_test.go", "package store_test\n\nimport (\n\t\"testing\"\n\t\"example.com/fix/store\"\n)\n\n"
                                  "func TestExt(t *testing.T) { _ = store.Get() }\n"},
            {"store/internal/codec/codec.go", "package codec\n\nimport `example.com/fix/util`\n\n"
                                              "var X = util.Twice(1)\n"},
            {"util/util.go", "// Package util.\npackage util\n\nfunc Twice(x int) int { return 2 * x }\n"},
            {"util/gen.go", "//go:build ignore\n\npackage main\n\nimport \"example.com/fix/store\"\n\n"
                            "func main() { _ = store.Get() }\n"},
            {"util/testdata/t.go", "package t\n\nimport \"example.com/fix/store\"\n"},
        });
    const auto packages = go_list(*go, root.path(), "./...", cache);
    ASSERT_FALSE(packages.empty());
    const FolderPairs oracle = oracle_pairs(packages, root.path());
    // The graph also links the build-ignored generator and testdata files from
    // their folders; the go command lists them in no package.
    FolderPairs found = graph_pairs(links);
    // Erasing a pair that is not there does nothing, so these two are tolerated here but not
    // required.
    found.erase({"util", "store"});
    found.erase({"util/testdata", "store"});
    const auto agreement = testing::compare_links(as_links(found), as_links(oracle));
    EXPECT_EQ(agreement.found, agreement.expected) << testing::describe(agreement.missing);
    EXPECT_TRUE(agreement.extra.empty()) << testing::describe(agreement.extra);
    // The five pairs are the root to store and to util, store to its codec and to util, and the
    // codec to util. The pair from store to util comes from a test file alone, as the mention in
    // store.go is a comment.
    EXPECT_EQ(oracle.size(), 5U);
}

TEST(GoImportsOracle, StandardLibraryAgreesWithGoList) {
    const auto go = testing::program_path("go");
    if (!go) {
        GTEST_SKIP() << "go is not installed";
    }
    TempDir cache;
    // The installation is asked for its own folder, because the go program on the path may be a
    // link or a wrapper outside it.
    const auto goroot_out = testing::run_process({*go, "env", "GOROOT"}, {{"GOTOOLCHAIN", "local"}});
    const std::filesystem::path goroot = std::string(trim_line(goroot_out.out));
    std::error_code error;
    const std::filesystem::path src = std::filesystem::canonical(goroot / "src", error);
    // Some installations carry the tools without the library source. A failed lookup or a src
    // folder without go.mod therefore skips the test instead of failing it.
    if (error || !std::filesystem::exists(src / "go.mod")) {
        GTEST_SKIP() << "no Go standard library source";
    }
    const auto packages = go_list(*go, src, "std", cache);
    // Rules out a nearly empty listing, for which the comparisons below would pass without showing
    // anything.
    ASSERT_GT(packages.size(), 100U);
    // The files this platform builds: go list knows no others, and the
    // graph's links from another platform's files have no counterpart.
    std::vector<std::string> paths;
    for (const auto& [path, package] : packages) {
        const std::string dir = below_root(package.dir, src);
        for (const std::string& file : package.files) {
            // A package in src itself has the folder ".", which is left out so that the path looks
            // like the graph's: "file.go" and not "./file.go".
            paths.push_back(dir == "." ? file : dir + "/" + file);
        }
    }
    // Sorted first because std::unique removes just neighbouring duplicates.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const Links links = testing::links_of(testing::graph_of("Go", src, paths));
    const FolderPairs oracle = oracle_pairs(packages, src);
    const auto agreement = testing::compare_links(as_links(graph_pairs(links)), as_links(oracle));
    std::cout << "[ go list std ] " << paths.size() << " files, " << links.size()
              << " file links; package pairs: " << agreement.found << " of " << agreement.expected << " found, "
              << agreement.extra.size() << " extra\n";
    // With both sides limited to the same files, the match has to be exact in both directions,
    // with no margin.
    EXPECT_EQ(agreement.found, agreement.expected) << testing::describe(agreement.missing);
    EXPECT_TRUE(agreement.extra.empty()) << testing::describe(agreement.extra);

    // Every Go file of the tree, as a run sees it: the other platforms' files
    // add links go list cannot know; between its packages none goes missing.
    std::set<std::string> listed_dirs;
    // Collects the folders go list knows. The full tree also has testdata folders and the cmd
    // module, which have no entry under the std pattern.
    for (const auto& [path, package] : packages) {
        listed_dirs.insert(below_root(package.dir, src));
    }
    const Links all_links = testing::links_of(testing::graph_of("Go", src, testing::source_paths(src, {".go"})));
    FolderPairs all_pairs;
    for (const auto& pair : graph_pairs(all_links)) {
        // Both ends must be listed folders; a pair touching any other folder has nothing on the
        // oracle side to be compared with.
        if (listed_dirs.count(pair.first) != 0 && listed_dirs.count(pair.second) != 0) {
            all_pairs.insert(pair);
        }
    }
    const auto all = testing::compare_links(as_links(all_pairs), as_links(oracle));
    std::cout << "[ go list std, every file ] " << all_links.size() << " file links; package pairs: " << all.found
              << " of " << all.expected << " found, " << all.extra.size() << " extra\n"
              << testing::describe(all.extra);
    // Here just missing pairs fail the test. Extras are printed above but not checked, since files
    // for other platforms import packages that this platform's listing does not mention.
    EXPECT_EQ(all.found, all.expected) << testing::describe(all.missing);
}

} // namespace
} // namespace quorvane
