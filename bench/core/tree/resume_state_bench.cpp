/*
 * Times saving, loading and serializing a migration state of 10,000 entries. The state is made up
 * in memory before the timed loops, and its source and output files are never created; only the
 * save and load benchmarks use a temp folder, which they remove afterwards.
 */
#include "core/tree/resume_state.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

quorvane::MigrationState make_state(int entries) {
    quorvane::MigrationState state;
    state.source_lang = "Python";
    state.target_lang = "Go";
    for (int i = 0; i < entries; ++i) {
        const std::string rel = "pkg" + std::to_string(i % 100) + "/module_" + std::to_string(i) + ".py";
        // The hash is taken from the path, as there is no file content to read; it still has the
        // form of a real SHA-256.
        state.mark_done(rel, {quorvane::sha256_hex(rel), "input/" + rel, "output/" + rel + ".go", "ok",
                              "2025-01-31T14:05:09.123456"});
    }
    return state;
}

fs::path bench_dir() {
    const fs::path dir = fs::temp_directory_path() / ("quorvane-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    return dir;
}

void BM_SaveState(benchmark::State& st) {
    const auto state = make_state(static_cast<int>(st.range(0)));
    const fs::path dir = bench_dir();
    for (auto _ : st) {
        quorvane::save_state(dir, state);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveState)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadState(benchmark::State& st) {
    const fs::path dir = bench_dir();
    // Saved once before the loop, so only reading it back is timed.
    quorvane::save_state(dir, make_state(static_cast<int>(st.range(0))));
    for (auto _ : st) {
        benchmark::DoNotOptimize(quorvane::load_state(dir));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LoadState)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace

namespace {
void BM_SerializeState(benchmark::State& st) {
    const auto state = make_state(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        benchmark::DoNotOptimize(quorvane::serialize_state(state));
    }
}
BENCHMARK(BM_SerializeState)->Arg(10'000)->Unit(benchmark::kMillisecond);
} // namespace
