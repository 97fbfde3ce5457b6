/*
 * Checks the import graph and the parts it is built from, starting with hand-made links and ending
 * with a whole build from fake sources. The graph tests feed numbered links in and read back
 * links, cycles, the summary line and the DOT text. The index tests look paths up in a list and
 * read files from a temporary tree, while the lexer tests flatten text into kind and text pairs.
 * Files are known by their position in the path list throughout, so expected values are indices
 * rather than names.
 */
#include "core/imports/import_graph.hpp"
#include "core/imports/import_links.hpp"
#include "core/imports/import_scan.hpp"
#include "core/imports/source_index.hpp"
#include "support/import_tree.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using testing::TempDir;

// Names the files f0, f1 and so on, so index and name agree, and passes the links on unfiltered.
// Repeated and self links therefore reach add_link, which is what the counting test relies on.
ImportGraph graph_with(std::size_t files, const std::vector<std::pair<std::size_t, std::size_t>>& links) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files; ++i) {
        paths.push_back("f" + std::to_string(i));
    }
    ImportGraph graph(std::move(paths));
    for (const auto& [from, to] : links) {
        graph.add_link(from, to);
    }
    return graph;
}

TEST(ImportGraphTest, LinksAreCountedOnceAndNeverToItself) {
    // Five links go in and three stay: the second {0, 2} is a repeat and {1, 1} is a self link.
    // File 0 gets 2 before 1, yet its links must come back in ascending order.
    ImportGraph graph = graph_with(3, {{0, 2}, {0, 1}, {0, 2}, {1, 1}, {2, 0}});
    EXPECT_EQ(graph.links(0), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(graph.links(1).empty());
    EXPECT_EQ(graph.link_count(), 3U);
}

TEST(ImportGraphTest, CyclesAreTheStronglyConnectedSetsOfMoreThanOneFile) {
    struct Case {
        const char* name;
        std::size_t files;
        std::vector<std::pair<std::size_t, std::size_t>> links;
        // Members ascend within a cycle, and cycles are ordered by their smallest member. The
        // comparison is exact, so a correct set in another order fails.
        std::vector<std::vector<std::size_t>> cycles;
    };
    // The last case enters the ring 3, 2, 1 from file 0 by way of 3, so the result must not depend
    // on where the walk first meets the cycle. In the joined case the link 1 to 3 has no way back,
    // which keeps {0, 1} and {3, 4, 5} apart.
    const std::vector<Case> cases = {
        {"no links", 3, {}, {}},
        {"a chain", 4, {{0, 1}, {1, 2}, {2, 3}}, {}},
        {"a self import is no cycle", 2, {{0, 0}, {0, 1}}, {}},
        {"two files import each other", 3, {{0, 2}, {2, 0}}, {{0, 2}}},
        {"a ring of three and a tail", 5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}}, {{0, 1, 2}}},
        {"two cycles joined one way", 6, {{0, 1}, {1, 0}, {1, 3}, {3, 4}, {4, 5}, {5, 3}}, {{0, 1}, {3, 4, 5}}},
        {"a cycle found from its middle", 4, {{3, 2}, {2, 1}, {1, 3}, {0, 3}}, {{1, 2, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graph_with(c.files, c.links).cycles(), c.cycles) << c.name;
    }
}

// A walk that recursed once per file would go 200000 calls deep here and could exhaust the stack.
TEST(ImportGraphTest, ALongChainAndOneHugeCycleNeedNoDeepStack) {
    constexpr std::size_t files = 200000;
    std::vector<std::pair<std::size_t, std::size_t>> chain;
    // Stops one short of the last file, giving 199999 links from 0 to 199999 with no way back.
    for (std::size_t i = 0; i + 1 < files; ++i) {
        chain.emplace_back(i, i + 1);
    }
    EXPECT_TRUE(graph_with(files, chain).cycles().empty());
    // This one link from the last file to the first turns the whole chain into a single cycle.
    chain.emplace_back(files - 1, 0);
    const auto cycles = graph_with(files, chain).cycles();
    ASSERT_EQ(cycles.size(), 1U);
    EXPECT_EQ(cycles[0].size(), files);
}

TEST(ImportGraphTest, SummaryLineCountsLinksFilesAndFilesInCycles) {
    // Files 0 and 1 form the cycle. File 2 is reached from it without leading back, and 3 to 4
    // stands apart, so 2 of the 5 files count.
    EXPECT_EQ(imports_summary_line(graph_with(5, {{0, 1}, {1, 0}, {1, 2}, {3, 4}})),
              "Imports: 4 link(s) among 5 source file(s); 2 file(s) in import cycles");
    EXPECT_EQ(imports_summary_line(ImportGraph{}),
              "Imports: 0 link(s) among 0 source file(s); 0 file(s) in import cycles");
}

TEST(ImportGraphTest, ImportedPathsAreInByteOrder) {
    // In index order the targets of file 2 would read z.py, B.py, a/b.py. Sorting by bytes puts
    // the capital B (0x42) before the small a (0x61), whatever the order of files or links.
    ImportGraph graph({"z.py", "B.py", "a.py", "a/b.py"});
    graph.add_link(2, 0);
    graph.add_link(2, 3);
    graph.add_link(2, 1);
    EXPECT_EQ(graph.imported_paths(2), (std::vector<std::string>{"B.py", "a/b.py", "z.py"}));
}

// Graphviz itself reads the DOT: every node and edge, the cycle as a cluster,
// and names that need quoting.
TEST(ImportGraphTest, DotIsReadByGraphvizWithCyclesAsClusters) {
    // An absent program becomes an empty string, which leads to a skip instead of a failure on
    // machines without Graphviz.
    const std::string graphviz = testing::program_path("dot").value_or("");
    if (graphviz.empty()) {
        GTEST_SKIP() << "Graphviz (dot) is not installed";
    }
    // The names cover quotes, a backslash, multi-byte UTF-8 and a lone byte 0xE9, which is not
    // valid UTF-8. Files 0 and 1 will import each other and make up the one cycle.
    ImportGraph graph({"pkg/a.py", "pkg/b \"quoted\".py", "back\\slash.py", "lone.py", "ünï/cödé.py", "caf\xe9.py"});
    graph.add_link(0, 1);
    graph.add_link(1, 0);
    graph.add_link(1, 2);
    graph.add_link(4, 0);
    graph.add_link(5, 3);
    const std::string dot = import_graph_dot(graph);
    TempDir dir;
    testing::write_file(dir / "graph.dot", dot);
    // The canonical form Graphviz writes back: one line per node and edge.
    const auto result = testing::run_process({graphviz, "-Tcanon", (dir / "graph.dot").string()});
    // Stops the test here on failure, since the text searches below need real output. The DOT
    // source is printed along with the error to show what was refused.
    ASSERT_EQ(result.status, 0) << result.err << dot;
    for (const char* expected :
         {"subgraph cluster_1", "\"pkg/a.py\" -> \"pkg/b \\\"quoted\\\".py\"",
          "\"pkg/b \\\"quoted\\\".py\" -> \"back\\\\slash.py\"", "\"lone.py\"", "\"ünï/cödé.py\" -> \"pkg/a.py\""}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
    }
    // The cluster holds the two files of the cycle and no other.
    const auto cluster = result.out.substr(result.out.find("subgraph cluster_1"));
    // Cutting at the first closing brace keeps nodes written after the cluster out of the search
    // for lone.py.
    const auto body = cluster.substr(0, cluster.find('}'));
    EXPECT_NE(body.find("pkg/a.py"), std::string::npos);
    EXPECT_EQ(body.find("lone.py"), std::string::npos);
    // Rendering to SVG goes further than the canonical form, as labels are laid out too. Graphviz
    // can warn about bad encoding and still exit with 0, hence the separate look at its error
    // text.
    const auto svg = testing::run_process({graphviz, "-Tsvg", (dir / "graph.dot").string()});
    EXPECT_EQ(svg.status, 0) << svg.err;
    EXPECT_EQ(svg.err.find("UTF"), std::string::npos) << svg.err; // a name that is no UTF-8 is spelled as one
    EXPECT_EQ(dot.find('\0'), std::string::npos);
}

TEST(SourceIndexTest, FindsRunFilesByPlainPathOnly) {
    const std::vector<std::string> paths = {"a.py", "pkg/b.py", "pkg/sub/c.py"};
    // The root holds none of these files, so the lookups below have to be answered from the path
    // list.
    const SourceIndex index("/nowhere", paths);
    struct Case {
        const char* path;
        std::optional<std::size_t> found;
    };
    // Dots and doubled slashes are resolved in the text of the path. In pkg/../../a.py the first
    // .. cancels pkg and the second climbs above the root, so nothing is found even though a.py
    // exists. A folder such as pkg is no file either.
    for (const Case& c : std::vector<Case>{{"a.py", 0},
                                           {"./a.py", 0},
                                           {"pkg/./sub/../b.py", 1},
                                           {"pkg//sub/c.py", 2},
                                           {"../a.py", std::nullopt},
                                           {"pkg/../../a.py", std::nullopt},
                                           {"pkg", std::nullopt},
                                           {"missing.py", std::nullopt}}) {
        EXPECT_EQ(index.find(c.path), c.found) << c.path;
    }
    // Direct children alone count: pkg/sub/c.py is missing from the files of pkg.
    EXPECT_EQ(index.files_in("pkg"), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(index.files_in("nothing").empty());
    EXPECT_TRUE(index.has_folder("pkg/sub"));
    EXPECT_TRUE(index.has_folder(""));
    // A folder must match by whole name, so pk is not found merely because pkg starts with it.
    EXPECT_FALSE(index.has_folder("pk"));
    // The root is a folder too, written as the empty string, and intermediate folders appear
    // alongside it in order.
    EXPECT_EQ(index.folders(), (std::vector<std::string>{"", "pkg", "pkg/sub"}));
    EXPECT_EQ(SourceIndex::folder_of("a/b/c.py"), "a/b");
    EXPECT_EQ(SourceIndex::name_of("a/b/c.py"), "c.py");
    EXPECT_EQ(SourceIndex::join("", "x"), "x");
    EXPECT_EQ(SourceIndex::join("a", "x"), "a/x");
}

TEST(SourceIndexTest, ReadsTreeFilesButNotThroughLinksOrOutOfTheTree) {
    TempDir outside;
    testing::write_file(outside / "secret.json", "{\"outside\": true}");
    TempDir tree;
    testing::write_file(tree / "tsconfig.json", "{}");
    testing::write_file(tree / "sub/go.mod", "module example.com/x\n");
    std::filesystem::create_directory_symlink(outside.path(), tree / "linked");
    std::filesystem::create_symlink(outside / "secret.json", tree / "alias.json");
    // The list is empty on purpose: reading a tree file does not require that it be one of the
    // listed sources.
    const std::vector<std::string> paths;
    const SourceIndex index(tree.path(), paths);
    EXPECT_EQ(index.read_tree_file("tsconfig.json"), "{}");
    EXPECT_EQ(index.read_tree_file("sub/../sub/go.mod"), "module example.com/x\n");
    EXPECT_EQ(index.read_tree_file("linked/secret.json"), std::nullopt);
    EXPECT_EQ(index.read_tree_file("alias.json"), std::nullopt);
    // Leads to the real file when both temporary folders share a parent, so a refusal here comes
    // from leaving the tree and not from a missing file.
    EXPECT_EQ(index.read_tree_file("../" + outside.path().filename().string() + "/secret.json"), std::nullopt);
    EXPECT_EQ(index.read_tree_file("sub"), std::nullopt);
    EXPECT_EQ(index.read_tree_file("missing.json"), std::nullopt);
}

// Asks for tokens across line ends, so newline tokens do not show up in the result. The loop ends
// at the end token, which means every call has to move forward or this never returns.
std::vector<std::pair<TokenKind, std::string>> tokens_of(std::string_view text, const LexStyle& style) {
    std::vector<std::pair<TokenKind, std::string>> tokens;
    Lexer lexer(text, style);
    for (Token token = lexer.next_on_any_line(); token.kind != TokenKind::end; token = lexer.next_on_any_line()) {
        tokens.emplace_back(token.kind, std::string(token.text));
    }
    return tokens;
}

TEST(LexerTest, SkipsCommentsAndKeepsStringsWhole) {
    using K = TokenKind;
    LexStyle c_like;
    // String tokens come without their quotes but with escapes left as written, so the backslash
    // before the inner quote stays in the text.
    EXPECT_EQ(tokens_of("a /* import x */ b // import y\n'c' \"d\\\"e\"", c_like),
              (std::vector<std::pair<K, std::string>>{
                  {K::identifier, "a"}, {K::identifier, "b"}, {K::string, "c"}, {K::string, "d\\\"e"}}));
    LexStyle nested;
    nested.nested_block_comments = true;
    EXPECT_EQ(tokens_of("/* a /* b */ c */ d", nested), (std::vector<std::pair<K, std::string>>{{K::identifier, "d"}}));
    EXPECT_EQ(tokens_of("/* a /* b */ c */ d", c_like),
              (std::vector<std::pair<K, std::string>>{
                  {K::identifier, "c"}, {K::punctuation, "*"}, {K::punctuation, "/"}, {K::identifier, "d"}}));
    LexStyle python;
    // Two slashes are an operator in Python, so treating them as a comment would swallow the rest
    // of a line.
    python.slash_comments = false;
    python.hash_comments = true;
    python.triple_quote_strings = true;
    EXPECT_EQ(tokens_of("# import a\n\"\"\"import b\n\"\"\" import c", python),
              (std::vector<std::pair<K, std::string>>{
                  {K::string, "import b\n"}, {K::identifier, "import"}, {K::identifier, "c"}}));
}

TEST(LexerTest, AnUnclosedStringEndsWithItsLineAndOddBytesPass) {
    using K = TokenKind;
    LexStyle style;
    // The string gives up at the line end, so one missing quote cannot hide the import on the next
    // line.
    EXPECT_EQ(tokens_of("x = \"open\nimport y", style),
              (std::vector<std::pair<K, std::string>>{{K::identifier, "x"},
                                                      {K::punctuation, "="},
                                                      {K::string, "open"},
                                                      {K::identifier, "import"},
                                                      {K::identifier, "y"}}));
    // An unclosed comment, a lone quote, NUL and high bytes: every call moves on.
    const std::string odd = std::string("a\0b\xff\xfe/*", 8) + "'";
    // The explicit length of 8 keeps the NUL after a from cutting the text short, and also takes
    // in the literal's own terminator. A lexer that stood still would hang in tokens_of instead of
    // throwing.
    EXPECT_NO_THROW((void)tokens_of(odd, style));
    Lexer lexer("a\nb", style);
    // Unlike the call used in tokens_of, next() reports the line end as a token. Lines count from
    // 1.
    EXPECT_EQ(lexer.next().line, 1U);
    EXPECT_EQ(lexer.next().kind, K::newline);
    EXPECT_EQ(lexer.next().line, 2U);
}

TEST(ImportLinksTest, UnreadableFilesWarnAndLanguagesWithoutImportsHaveNoLinks) {
    for (const char* language : {"SQL", "Batch", "Scratch", "LabVIEW (G)", "no such language"}) {
        EXPECT_EQ(import_family_for(language), nullptr) << language;
    }
    ImportSources sources;
    sources.language = "Python";
    sources.input_folder = "/nowhere";
    sources.paths = {"a.py", "b.py"};
    // Stands in for reading from disk: the index refers to the path list, and an empty result with
    // a reason in why is how a failed read is reported.
    sources.read = [](std::size_t file, std::string& why) -> std::optional<std::string> {
        if (file == 1) {
            why = "permission denied";
            return std::nullopt;
        }
        return std::string("import b\n");
    };
    const ImportGraph graph = build_import_graph(sources);
    EXPECT_EQ(graph.warnings(), (std::vector<std::string>{"Imports of b.py not read: permission denied"}));
    // The unreadable file keeps its place in the graph, so indices still match the path list.
    EXPECT_EQ(graph.size(), 2U);
    int asked = 0;
    // The first question gets false (1 > 1) and the second gets true (2 > 1). The missing warning
    // shows that b.py was not even tried.
    sources.stop = [&asked] { return ++asked > 1; };
    EXPECT_EQ(build_import_graph(sources).warnings().size(), 0U); // stopped before the second file
}

} // namespace
} // namespace quorvane
