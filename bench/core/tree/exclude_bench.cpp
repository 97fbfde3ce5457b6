#include "core/tree/exclude.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The usual patterns of a project, asked about one source file deep in a tree.
void BM_ExcludeTypicalFile(benchmark::State& state) {
    const quorvane::ExcludeRules rules({".git/", "node_modules/", ".venv/", "build/", "*_pb2.py", "*.min.js",
                                        "src/generated/*", "**/fixtures/", "!keep.py"});
    const std::string path = "services/billing/internal/handlers/invoice_handler.py";
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules.excludes_file(path));
    }
}
BENCHMARK(BM_ExcludeTypicalFile);

// Stars that a backtracking matcher would try in every split: `state.range(0)`
// of them before a character the name lacks.
void BM_ExcludeManyStars(benchmark::State& state) {
    std::string pattern;
    for (int64_t i = 0; i < state.range(0); ++i) {
        pattern += "*a";
    }
    const quorvane::ExcludeRules rules({pattern + "b"});
    const std::string name(200, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules.excludes_file(name));
    }
}
BENCHMARK(BM_ExcludeManyStars)->Arg(13)->Arg(40);

} // namespace
