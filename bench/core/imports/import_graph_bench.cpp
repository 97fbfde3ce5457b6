// The import graph of a large tree: 100,000 files in 1,000 packages, each file
// importing five files of other packages and two of the standard library.
// Texts are made in memory, so the figure is scanning and resolution, not disk.

#include "core/imports/import_links.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// The product, 100,000, is the modulus in neighbour() and the figure in the registered benchmark
// names, so a change here has to reach those names too.
constexpr std::size_t PACKAGES = 1000;
constexpr std::size_t FILES_PER_PACKAGE = 100;

// paths[i] and texts[i] belong to the same file: the read callback in build_graph finds a text by
// index, so the two must be pushed together.
struct Tree {
    std::vector<std::string> paths;
    std::vector<std::string> texts;
};

// Deterministic neighbours: file i imports files spread over the tree.
std::size_t neighbour(std::size_t file, std::size_t k) {
    // 7919 shares no factor with 100,000, so for a given k no two files get the same result, and
    // the imports spread out instead of piling up on a few targets. File 0 with k = 1 gives 104729
    // % 100000 = 4729, which is package 47, file 29.
    return (file * 7919 + k * 104729) % (PACKAGES * FILES_PER_PACKAGE);
}

std::string body_lines() {
    // A body of ordinary code, so the scanner reads more than imports.
    std::string body;
    for (int line = 0; line < 60; ++line) {
        // One # sits inside a string and the other starts a Python comment, so a scanner has to
        // tell them apart. The same lines serve all four languages, since nothing here compiles
        // them.
        body += "    value_" + std::to_string(line) + " = compute(\"text # not a comment\", 42)  # a comment\n";
    }
    return body;
}

Tree python_tree() {
    Tree tree;
    const std::string body = "def work():\n" + body_lines();
    for (std::size_t p = 0; p < PACKAGES; ++p) {
        tree.paths.push_back("pkg" + std::to_string(p) + "/__init__.py");
        tree.texts.emplace_back("");
        // __init__.py takes one of the package's 100 places, which leaves mod0 to mod98.
        for (std::size_t f = 0; f < FILES_PER_PACKAGE - 1; ++f) {
            const std::size_t file = p * FILES_PER_PACKAGE + f;
            std::string text = "import os\nimport json\n";
            for (std::size_t k = 0; k < 5; ++k) {
                const std::size_t other = neighbour(file, k);
                // The package is the quotient by 100 but the module the remainder by 99, because
                // there is no mod99. A neighbour of 4729 becomes "from pkg47 import mod76".
                text += "from pkg" + std::to_string(other / FILES_PER_PACKAGE) + " import mod" +
                        std::to_string(other % (FILES_PER_PACKAGE - 1)) + "\n";
            }
            tree.paths.push_back("pkg" + std::to_string(p) + "/mod" + std::to_string(f) + ".py");
            tree.texts.push_back(text + body);
        }
    }
    return tree;
}

Tree cpp_tree() {
    Tree tree;
    const std::string body = "int work() {\n" + body_lines() + "}\n";
    for (std::size_t p = 0; p < PACKAGES; ++p) {
        for (std::size_t f = 0; f < FILES_PER_PACKAGE; ++f) {
            const std::size_t file = p * FILES_PER_PACKAGE + f;
            std::string text = "#include <vector>\n#include <string>\n";
            for (std::size_t k = 0; k < 5; ++k) {
                const std::size_t other = neighbour(file, k);
                // Library folders are siblings, so the path climbs one level first: from
                // lib0/unit0.hpp, "../lib47/unit29.hpp" leads to lib47/unit29.hpp, an entry of
                // paths.
                text += "#include \"../lib" + std::to_string(other / FILES_PER_PACKAGE) + "/unit" +
                        std::to_string(other % FILES_PER_PACKAGE) + ".hpp\"\n";
            }
            tree.paths.push_back("lib" + std::to_string(p) + "/unit" + std::to_string(f) + ".hpp");
            tree.texts.push_back(text + body);
        }
    }
    return tree;
}

Tree typescript_tree() {
    Tree tree;
    const std::string body = "export function work() {\n" + body_lines() + "}\n";
    for (std::size_t p = 0; p < PACKAGES; ++p) {
        for (std::size_t f = 0; f < FILES_PER_PACKAGE; ++f) {
            const std::size_t file = p * FILES_PER_PACKAGE + f;
            std::string text = "import * as fs from 'fs';\nimport path from \"node:path\";\n";
            for (std::size_t k = 0; k < 5; ++k) {
                const std::size_t other = neighbour(file, k);
                // The specifier leaves out the .ts that the entries of paths end in, so the text
                // alone does not spell the target's full path.
                text += "import { x" + std::to_string(k) + " } from '../lib" +
                        std::to_string(other / FILES_PER_PACKAGE) + "/unit" +
                        std::to_string(other % FILES_PER_PACKAGE) + "';\n";
            }
            tree.paths.push_back("lib" + std::to_string(p) + "/unit" + std::to_string(f) + ".ts");
            tree.texts.push_back(text + body);
        }
    }
    return tree;
}

Tree java_tree() {
    Tree tree;
    // The last brace closes the class, whose opening line is put in front of this body for each
    // file.
    const std::string body = "  void work() {\n" + body_lines() + "  }\n}\n";
    for (std::size_t p = 0; p < PACKAGES; ++p) {
        for (std::size_t f = 0; f < FILES_PER_PACKAGE; ++f) {
            const std::size_t file = p * FILES_PER_PACKAGE + f;
            std::string text = "package org.app.p" + std::to_string(p) + ";\nimport java.util.List;\n";
            for (std::size_t k = 0; k < 5; ++k) {
                const std::size_t other = neighbour(file, k);
                text += "import org.app.p" + std::to_string(other / FILES_PER_PACKAGE) + ".Unit" +
                        std::to_string(other % FILES_PER_PACKAGE) + ";\n";
            }
            const std::string name = "Unit" + std::to_string(f);
            // The folders below src repeat the package name, so the import org.app.p47.Unit29
            // matches src/org/app/p47/Unit29.java.
            tree.paths.push_back("src/org/app/p" + std::to_string(p) + "/" + name + ".java");
            tree.texts.push_back(text + "class " + name + " {\n" + body);
        }
    }
    return tree;
}

void build_graph(benchmark::State& state, const std::string& language, Tree (*make)()) {
    // Made before the timed loop, so generating the texts does not count. The library may call
    // this function several times to settle the iteration count, and each call makes the tree
    // again.
    const Tree tree = make();
    std::size_t bytes = 0;
    for (const auto& text : tree.texts) {
        bytes += text.size();
    }
    std::size_t links = 0;
    for (auto _ : state) {
        ImportSources sources;
        sources.language = language;
        sources.input_folder = "/nonexistent-bench-tree";
        sources.paths = tree.paths;
        // Returns a copy of the text, so that copy is part of the measured time, as is the copy of
        // the paths above.
        sources.read = [&](std::size_t file, std::string&) -> std::optional<std::string> { return tree.texts[file]; };
        const ImportGraph graph = build_import_graph(sources);
        links = graph.link_count();
        // The search for cycles is timed along with the build; DoNotOptimize keeps the compiler
        // from dropping its unused result.
        benchmark::DoNotOptimize(graph.cycles());
    }
    state.counters["files"] = static_cast<double>(tree.paths.size());
    state.counters["links"] = static_cast<double>(links);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(build_graph, python_100k_files, std::string("Python"), python_tree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_graph, cpp_100k_files, std::string("C++"), cpp_tree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_graph, typescript_100k_files, std::string("TypeScript"), typescript_tree)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_graph, java_100k_files, std::string("Java"), java_tree)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quorvane
