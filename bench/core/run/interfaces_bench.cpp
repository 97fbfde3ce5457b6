// What interfaces first costs on a real tree, against a local stand-in for the
// Messages API that bills as the service does (input, cache writes and reads;
// a conversion's reply is its source, an interface's the source's declaration
// lines): requests, tokens and dollars at the model table's prices for
//   0: an ordinary run, 1: the same with --prompt-cache,
//   2: --interfaces, 3: --interfaces --prompt-cache.
// The tree is QUORVANE_BENCH_TREE (Python files), by default pip's own
// sources; QUORVANE_BENCH_BUDGET sets --interfaces-budget.
#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "core/service/models.hpp"
#include "support/fake_api_server.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using quorvane::testing::FakeApiServer;
using quorvane::testing::TempDir;

constexpr const char* MODEL = "claude-sonnet-4-6";

std::filesystem::path bench_tree() {
    const char* tree = std::getenv("QUORVANE_BENCH_TREE");
    return tree != nullptr ? tree : "/usr/lib/python3/dist-packages/pip";
}

void BM_InterfacesBilled(benchmark::State& state) {
    const bool cache = (state.range(0) & 1) != 0;
    const bool interfaces = (state.range(0) & 2) != 0;
    if (!std::filesystem::is_directory(bench_tree())) {
        state.SkipWithError("no tree to convert: set QUORVANE_BENCH_TREE");
        return;
    }
    for (auto _ : state) {
        FakeApiServer server;
        server.set_cache_accounting(true);
        TempDir tmp;
        quorvane::FolderRunArgs args;
        args.input_dir = bench_tree().string();
        args.output_dir = (tmp / "out").string();
        args.source_lang = "Python";
        args.target_lang = "Go";
        args.source_extensions = quorvane::get_extensions("Python");
        args.target_extension = ".go";
        args.jobs = 8;
        args.enable_ecosystem = false;
        args.interfaces = interfaces;
        if (const char* budget = std::getenv("QUORVANE_BENCH_BUDGET")) {
            args.interfaces_budget = std::atoi(budget);
        }
        quorvane::HttpClientOptions options;
        options.api_key = "sk-bench";
        options.base_url = server.base_url();
        quorvane::Migrator migrator(std::make_unique<quorvane::CurlMessagesClient>(options), MODEL);
        migrator.set_prompt_cache(cache);
        const quorvane::MigrationResults results = quorvane::migrate_folder(migrator, args);
        int requests = 0;
        int interface_requests = 0;
        for (const quorvane::FileOutcome& file : results.files) {
            requests += file.requests + file.interface_requests;
            interface_requests += file.interface_requests;
        }
        const auto& usage = results.usage;
        state.counters["files"] = results.success;
        state.counters["failed"] = results.errors;
        state.counters["requests"] = requests;
        state.counters["interface_requests"] = interface_requests;
        state.counters["input"] = static_cast<double>(usage.input_tokens);
        state.counters["output"] = static_cast<double>(usage.output_tokens);
        state.counters["cache_write"] = static_cast<double>(usage.cache_creation_input_tokens);
        state.counters["cache_read"] = static_cast<double>(usage.cache_read_input_tokens);
        state.counters["block_tokens"] =
            results.interfaces ? static_cast<double>(results.interfaces->block_tokens) : 0.0;
        state.counters["imports_mode"] =
            results.interfaces && results.interfaces->mode == quorvane::InterfaceMode::imports ? 1 : 0;
        if (const quorvane::ModelInfo* model = quorvane::builtin_models().find(MODEL)) {
            state.counters["dollars"] = quorvane::cost_of(usage, *model);
        }
    }
}
BENCHMARK(BM_InterfacesBilled)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
