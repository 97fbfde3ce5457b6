/*
 * Tests scanning Rust source for module declarations and paths, and turning those into links
 * between files, on three levels. The scan tests feed text to scan_rust_imports and compare the
 * result, flattened by summary(), with expected lines. The tree tests hand small file sets to
 * links_among and compare the whole set of links it returns. The last test asks rustc which files
 * it loads for one crate and expects the same files to be reachable over the links. Each tree gets
 * its own TempDir, so no test depends on another having run.
 */
#include "core/imports/rust_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace quorvane {
namespace {

using testing::Links;
using testing::TempDir;

const std::vector<std::string> RUST_EXTENSIONS{".rs"};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        // The separator goes in only once text is non-empty, so {"a", "b"} gives "a::b" and an
        // empty list gives an empty string.
        text += (text.empty() ? "" : "::") + name;
    }
    return text;
}

// "mod outer::name @path" and "use outer | a::b" lines, for the table below.
std::vector<std::string> summary(const RustImports& found) {
    // Modules are listed before paths whatever their order in the source, so expected lists must
    // be written that way. In the inline module case the use line stands before "mod after;" in
    // the text, yet its line comes last.
    std::vector<std::string> lines;
    for (const auto& module : found.modules) {
        // A copy, because the module's own name is appended to it: inline path {"outer"} and name
        // "inner" become "mod outer::inner", and the scan result stays as it was.
        auto whole = module.inline_path;
        whole.push_back(module.name);
        lines.push_back("mod " + joined(whole) + (module.path.empty() ? "" : " @" + module.path));
    }
    for (const auto& path : found.paths) {
        // The part before " | " is the chain of inline modules around the path, not part of the
        // path itself. It is left out at file level, so "use self::m" and "use outer | super::x"
        // show where each path stands.
        lines.push_back("use " + (path.inline_path.empty() ? "" : joined(path.inline_path) + " | ") +
                        joined(path.segments));
    }
    return lines;
}

struct ScanCase {
    const char* what;
    std::string text;
    // Compared element by element with summary(), so order and duplicates count, and an empty list
    // means that nothing may be found.
    std::vector<std::string> found;
};

TEST(RustImportsScan, FindsModulesAndPaths) {
    // Globs and renames are dropped from the expected paths: z::w as v is z::w, and self::m::* is
    // self::m. A self inside a group stands for the group's prefix, so a::{self, d} gives a and
    // a::d. In the raw string case, "# does not end a string opened with two hashes, so mod b
    // stays text; in br"\" the backslash escapes nothing, so the string ends there and mod c is
    // code.
    const std::vector<ScanCase> cases{
        {"file modules, not inline ones", "mod a;\npub(crate) mod b;\nmod c { fn f() {} }\n", {"mod a", "mod b"}},
        {"path attribute",
         "#[cfg(unix)]\n#[path = \"sys/unix.rs\"]\npub mod sys;\nmod plain;\n",
         {"mod sys @sys/unix.rs", "mod plain"}},
        {"inside an inline module",
         "mod outer {\n    pub mod inner;\n    use super::x;\n}\nmod after;\n",
         {"mod outer::inner", "mod after", "use outer | super::x"}},
        {"not in a function", "fn f() { mod nope; }\n", {}},
        {"raw identifier", "mod r#type;\n", {"mod type"}},
        {"use forms",
         "use crate::a::b;\npub use super::x::{y, z::w as v};\nuse self::m::*;\n",
         {"use crate::a::b", "use super::x::y", "use super::x::z::w", "use self::m"}},
        {"use groups with self, nested",
         "use a::{self, b::{self, c}, d};\nuse {crate::p, ::std::io};\n",
         {"use a", "use a::b", "use a::b::c", "use a::d", "use crate::p", "use std::io"}},
        {"paths in code",
         "fn f() { crate::a::g(); super::super::h::i(); let s = Self::new(); }\n",
         {"use crate::a::g", "use super::super::h::i"}},
        {"macro paths are not the crate's", "macro_rules! m { () => { $crate::a::f() }; }\n", {}},
        {"comments", "// use crate::a;\n/* /* nested */ mod b; */\n/// mod c;\nmod d;\n", {"mod d"}},
        {"strings", "let s = \"use crate::a; \\\" mod b;\";\nmod c;\n", {"mod c"}},
        {"raw strings", "let s = r##\"use crate::a; \"# mod b;\"##;\nlet t = br\"\\\"; mod c;\n", {"mod c"}},
        {"character literals and lifetimes",
         "let q = '\"'; mod a;\nfn f<'a>(x: &'a str) {}\nmod b;\nlet e = '\\''; mod c;\nlet u = '\\u{1F600}'; "
         "let k = 'é'; mod d;\n'outer: loop { break 'outer; }\nmod e;\n",
         {"mod a", "mod b", "mod c", "mod d", "mod e"}},
        {"precise capturing is no use", "fn f() -> impl Sized + use<'a> {}\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(scan_rust_imports(c.text)), c.found) << c.what;
    }
}

// The scans whose results are discarded check only that the scanner returns on malformed input;
// what it finds there is not specified.
TEST(RustImportsScan, OddTextNeverBreaks) {
    std::string binary;
    // 167 is odd, so 256 consecutive values of i give each byte value once, starting 3, 170, 81.
    // The 4096 bytes hold 16 such rounds, including NUL and bytes that are not valid UTF-8.
    for (int i = 0; i < 4096; ++i) {
        binary += static_cast<char>((i * 167 + 3) % 256);
    }
    (void)scan_rust_imports(binary);
    const std::string whole = "/* a /* b */ */ use crate::{a::{b, c}, d};\nlet s = r##\"x\"##; mod m { mod n; }\n";
    // The bound is inclusive, so each prefix is scanned from the empty text to the full one. Some
    // of them end inside the nested comment, the use group, the raw string or the open module.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        (void)scan_rust_imports(whole.substr(0, cut));
    }
    // One time budget covers the four scans below. Their long runs of quotes, hashes and braces
    // offer many false ends: in the last text the final quote has one hash where two are needed,
    // so the string never closes. A scanner that started over at each candidate would take
    // quadratic time.
    const auto start = std::chrono::steady_clock::now();
    (void)scan_rust_imports("r" + std::string(300, '#') + "\"" + std::string(100000, '"'));
    (void)scan_rust_imports("use " + std::string(100000, '{'));
    (void)scan_rust_imports(std::string(100000, '}') + std::string(100000, '\''));
    (void)scan_rust_imports("r##\"" + std::string(100000, '"') + "#");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Deeply nested inline modules: past 64 levels they are plain blocks.
    std::string nested;
    // None of the 8000 modules is closed, so the use line appended later sits inside them all.
    for (int i = 0; i < 8000; ++i) {
        nested += "mod a {\n";
    }
    const RustImports deep = scan_rust_imports(nested + "use self::b;\n");
    // ASSERT rather than EXPECT, because it leaves the test on a mismatch; back() and paths[0]
    // below need non-empty lists. The path is still reported from beyond the limit, with its
    // inline path cut to the 64 counted levels.
    ASSERT_EQ(deep.inlines.size(), 64U);
    EXPECT_EQ(deep.inlines.back().size(), 64U);
    ASSERT_EQ(deep.paths.size(), 1U);
    EXPECT_EQ(deep.paths[0].inline_path.size(), 64U);
}

struct TreeCase {
    const char* what;
    // Each pair is a path below the case's root and the file's content. Some files are decoys that
    // must stay unlinked: src/c.rs is there because mod c in src/a.rs has to mean src/a/c.rs.
    std::vector<std::pair<std::string, std::string>> files;
    // Pairs of the file that names a module and the file holding it. The comparison is for
    // equality, so a surplus link fails a case just as a missing one does.
    Links links;
};

TEST(RustImportsResolve, BuildsEachCratesModuleTree) {
    std::string long_path = "use crate::";
    // Builds crate::a::a::...::f with 60000 segments named a. src/a.rs is empty, so only the first
    // a names a module, and the expected link from src/b.rs stops at src/a.rs.
    for (int i = 0; i < 60000; ++i) {
        long_path += "a::";
    }
    long_path += "f;\n";
    // Some expectations rest on less obvious rules. A file loaded through a path attribute keeps
    // its children beside itself, so mod kid in src/other/z.rs is src/other/kid.rs. A path ending
    // in an item links to the module holding it, so crate::Root leads to src/lib.rs. The package
    // my-lib is written my_lib in code. A path to the file's own module, such as crate::a::b in
    // one/a.rs, gives no link.
    const std::vector<TreeCase> cases{
        {"a long path links its deepest module",
         {{"src/lib.rs", "mod a;\nmod b;\n"}, {"src/a.rs", ""}, {"src/b.rs", long_path}},
         {{"src/lib.rs", "src/a.rs"}, {"src/lib.rs", "src/b.rs"}, {"src/b.rs", "src/a.rs"}}},
        {"mod files beside roots and mod.rs, below others",
         {{"Cargo.toml", "[package]\nname = \"my-lib\"\n"},
          {"src/lib.rs", "mod a;\nmod b;\nmod missing;\n"},
          {"src/a.rs", "mod c;\n"},
          {"src/c.rs", ""},
          {"src/a/c.rs", ""},
          {"src/b/mod.rs", "mod d;\n"},
          {"src/b/d.rs", ""}},
         {{"src/lib.rs", "src/a.rs"},
          {"src/lib.rs", "src/b/mod.rs"},
          {"src/a.rs", "src/a/c.rs"},
          {"src/b/mod.rs", "src/b/d.rs"}}},
        {"path attributes: beside the file, or below its inline modules",
         {{"src/main.rs", "mod a;\nmod outer {\n    #[path = \"p.rs\"]\n    mod q;\n    mod r;\n}\n"},
          {"src/a.rs", "#[path = \"other/z.rs\"]\nmod z;\n#[path = \"w/mod.rs\"]\nmod w;\n"},
          {"src/other/z.rs", "mod kid;\n"},
          {"src/other/kid.rs", ""},
          {"src/other/z/kid.rs", ""},
          {"src/w/mod.rs", "mod v;\n"},
          {"src/w/v.rs", ""},
          {"src/outer/p.rs", ""},
          {"src/outer/r.rs", ""}},
         {{"src/main.rs", "src/a.rs"},
          {"src/main.rs", "src/outer/p.rs"},
          {"src/main.rs", "src/outer/r.rs"},
          {"src/a.rs", "src/other/z.rs"},
          {"src/other/z.rs", "src/other/kid.rs"},
          {"src/a.rs", "src/w/mod.rs"},
          {"src/w/mod.rs", "src/w/v.rs"}}},
        {"use paths: the deepest module named, from crate, self, super",
         {{"src/lib.rs", "pub mod a;\npub mod b;\nmod outer { pub mod inner; }\npub struct Root;\n"},
          {"src/a.rs", "pub mod c;\nuse crate::b::d::Thing;\nuse self::c::X;\n"},
          {"src/a/c.rs", "use super::Y;\nuse crate::Root;\nfn f() { crate::outer::inner::g(); }\n"},
          {"src/b.rs", "pub mod d;\nuse crate::{a::c, outer::inner::*};\n"},
          {"src/b/d.rs", "use super::super::a::c::Z;\nuse super::*;\n"},
          {"src/outer/inner.rs", "use super::super::b;\n"}},
         {{"src/lib.rs", "src/a.rs"},
          {"src/lib.rs", "src/b.rs"},
          {"src/lib.rs", "src/outer/inner.rs"},
          {"src/a.rs", "src/a/c.rs"},
          {"src/a.rs", "src/b/d.rs"},
          {"src/a/c.rs", "src/a.rs"},
          {"src/a/c.rs", "src/lib.rs"},
          {"src/a/c.rs", "src/outer/inner.rs"},
          {"src/b.rs", "src/b/d.rs"},
          {"src/b.rs", "src/a/c.rs"},
          {"src/b.rs", "src/outer/inner.rs"},
          {"src/b/d.rs", "src/a/c.rs"},
          {"src/b/d.rs", "src/b.rs"},
          {"src/outer/inner.rs", "src/b.rs"}}},
        {"plain paths: a child module, a module of the root, never another crate",
         {{"src/lib.rs", "mod a;\nmod util;\nuse a::Thing;\nuse std::io;\nuse serde::Serialize;\n"},
          {"src/a.rs", "mod c;\nuse c::Y;\nuse util::helper;\nuse io::Read;\n"},
          {"src/a/c.rs", ""},
          {"src/util.rs", ""},
          {"src/io.rs", ""}},
         {{"src/lib.rs", "src/a.rs"},
          {"src/lib.rs", "src/util.rs"},
          {"src/a.rs", "src/a/c.rs"},
          {"src/a.rs", "src/util.rs"}}},
        {"binaries, tests and workspace members use the library by name",
         {{"Cargo.toml", "[package]\nname = \"my-lib\"\n\n[[bin]]\nname = \"extra\"\npath = \"tools/extra.rs\"\n"},
          {"src/lib.rs", "pub mod a;\n"},
          {"src/a.rs", ""},
          {"src/main.rs", "mod cli;\nuse my_lib::a::Thing;\n"},
          {"src/cli.rs", "use my_lib::Top;\n"},
          {"src/bin/tool.rs", "use my_lib::a;\n"},
          {"src/bin/big/main.rs", "mod piece;\n"},
          {"src/bin/big/piece.rs", ""},
          {"tests/it.rs", "use my_lib::a::f;\n"},
          {"tools/extra.rs", "use my_lib::a::f;\n"},
          {"crates/other/Cargo.toml", "[package]\nname = \"other\"\n[lib]\nname = \"renamed\"\n"},
          {"crates/other/src/lib.rs", "use my_lib::a;\npub mod x;\n"},
          {"crates/other/src/x.rs", ""},
          {"crates/user/Cargo.toml", "[package]\nname = \"user\"\n"},
          {"crates/user/src/main.rs", "use renamed::x::Y;\nuse other::x::Z;\n"}},
         {{"src/lib.rs", "src/a.rs"},
          {"src/main.rs", "src/cli.rs"},
          {"src/main.rs", "src/a.rs"},
          {"src/cli.rs", "src/lib.rs"},
          {"src/bin/tool.rs", "src/a.rs"},
          {"src/bin/big/main.rs", "src/bin/big/piece.rs"},
          {"tests/it.rs", "src/a.rs"},
          {"tools/extra.rs", "src/a.rs"},
          {"crates/other/src/lib.rs", "src/a.rs"},
          {"crates/other/src/lib.rs", "crates/other/src/x.rs"},
          {"crates/user/src/main.rs", "crates/other/src/x.rs"}}},
        {"no Cargo.toml: each lib.rs and main.rs is a root; a file none reaches still links its modules",
         {{"one/lib.rs", "mod a;\n"},
          {"one/a.rs", "use crate::a::b;\n"},
          {"two/main.rs", "mod a;\n"},
          {"two/a.rs", ""},
          {"loose/orphan.rs", "mod child;\nuse crate::x;\nuse super::y;\n"},
          {"loose/orphan/child.rs", "use super::Thing;\n"},
          {"loose/x.rs", ""}},
         {{"one/lib.rs", "one/a.rs"},
          {"two/main.rs", "two/a.rs"},
          {"loose/orphan.rs", "loose/orphan/child.rs"},
          {"loose/orphan/child.rs", "loose/orphan.rs"}}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case starts from an empty directory; files left
        // from an earlier tree could otherwise satisfy a module that should be missing.
        TempDir root;
        EXPECT_EQ(testing::links_among("Rust", root, c.files, RUST_EXTENSIONS), c.links) << c.what;
    }
}

// --- rustc as oracle of the module tree --------------------------------------

// The files reachable from `root` over the graph's links.
std::set<std::string> reached(const Links& links, const std::string& root) {
    std::set<std::string> seen{root};
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        const std::string at = todo.back();
        todo.pop_back();
        // Links are sorted by source file first, so those leaving `at` lie next to each other and
        // the loop can stop at the first link with another source.
        for (auto it = links.lower_bound({at, ""}); it != links.end() && it->first == at; ++it) {
            // Only a file seen for the first time is queued, which ends the walk on cycles. The
            // tree below has one: client.rs uses server.rs, which declares handler.rs, which uses
            // client.rs.
            if (seen.insert(it->second).second) {
                todo.push_back(it->second);
            }
        }
    }
    return seen;
}

TEST(RustImportsOracle, ModuleTreeAgreesWithRustc) {
    const std::string rustc = testing::program_path("rustc").value_or("");
    if (rustc.empty()) {
        GTEST_SKIP() << "no rustc";
    }
    TempDir root;
    // Of these 18 files, 13 belong to the crate. The other five are decoys: three named only in
    // comments or a string, unused.rs named nowhere, and gen/out/kid.rs, where kid would be if
    // gen/out.rs were not loaded by a path attribute.
    const std::vector<std::pair<std::string, std::string>> files{
        {"src/lib.rs",
         "//! mod fake;\npub mod net;\nmod util;\nmod inline {\n    pub mod deep;\n"
         "    #[path = \"elsewhere.rs\"]\n    pub mod moved;\n}\n#[path = \"gen/out.rs\"]\nmod generated;\n"
         "const S: &str = r#\"mod fake2;\"#;\nconst C: char = '\"';\npub mod r#type;\n"
         "pub use net::client::Client;\n"},
        {"src/net/mod.rs", "pub mod client;\npub mod server;\n/* mod fake3; /* nested */ */\n"},
        {"src/net/client.rs", "pub struct Client;\nmod retry;\nuse super::server;\n"},
        {"src/net/client/retry.rs", "use crate::util::backoff;\n"},
        {"src/net/server.rs", "fn f<'a>(_x: &'a str) {}\nmod handler;\n"},
        {"src/net/server/handler.rs", "use crate::net::client::Client;\n"},
        {"src/util.rs", "pub mod backoff;\n"},
        {"src/util/backoff.rs", ""},
        {"src/inline/deep.rs", ""},
        {"src/inline/elsewhere.rs", ""},
        {"src/gen/out.rs", "mod kid;\n"},
        {"src/gen/kid.rs", ""},
        {"src/gen/out/kid.rs", ""},
        {"src/type.rs", ""},
        {"src/fake.rs", ""},
        {"src/fake2.rs", ""},
        {"src/net/fake3.rs", ""},
        {"src/unused.rs", ""},
    };
    // This call must come before rustc runs, as it is what puts the files under root.
    const Links links = testing::links_among("Rust", root, files, RUST_EXTENSIONS);
    // The graph also holds links from use paths, but here those lead only to files that mod
    // declarations load anyway, so the reachable set can be compared with rustc's.
    const std::set<std::string> found = reached(links, "src/lib.rs");

    const std::filesystem::path deps = root / "out.d";
    (void)testing::run_process({rustc, "--edition", "2021", "--crate-type", "lib", "--emit=dep-info=" + deps.string(),
                                (root / "src/lib.rs").string()});
    // The dep-info output is a make rule, "target: file file ...", and its first line lists the
    // source files. The process result is ignored, so a failed compile shows up as a wrong set of
    // loaded files.
    std::istringstream lines(testing::read_file(deps));
    std::set<std::string> loaded;
    std::string first;
    std::getline(lines, first);
    // Without a colon, npos + 1 wraps to 0 and the whole line is read. Splitting at whitespace
    // relies on the temporary directory's path having no spaces.
    std::istringstream words(first.substr(first.find(':') + 1));
    for (std::string word; words >> word;) {
        // rustc was given an absolute path and reports absolute ones, so they are made relative to
        // root with forward slashes to match names such as "src/net/mod.rs".
        loaded.insert(std::filesystem::relative(word, root.path()).generic_string());
    }
    std::cout << "[ oracle   ] rustc loads " << loaded.size() << " files; the graph reaches " << found.size() << "\n";
    EXPECT_EQ(found, loaded);
    // Pins the size as well, so that the two sets cannot agree on a tree that both cut short.
    EXPECT_EQ(loaded.size(), 13U);
}

} // namespace
} // namespace quorvane
