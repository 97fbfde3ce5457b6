// Wall time of a 200-file run against a local stand-in for the Messages API
// that answers after 200 ms, at 1 to 16 requests in flight, and against one
// that admits only 4 requests at once (429 beyond, as a rate-limited account,
// with no retry-after). Counters: the 429s the server sent and the seconds the
// run's retries slept in all. Slow by nature (about three minutes): build/bench/quorvane_parallel_bench. The
// prompt-cache benchmark at the end is quick: --benchmark_filter=PromptCache.
#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "support/fake_api_server.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using quorvane::testing::FakeApiServer;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

constexpr int FILES = 200;

// A Python-to-Go run of `tmp`/in through a real client to the local server.
quorvane::FolderRunArgs python_to_go(const TempDir& tmp, int jobs) {
    quorvane::FolderRunArgs args;
    args.input_dir = (tmp / "in").string();
    args.output_dir = (tmp / "out").string();
    args.source_lang = "Python";
    args.target_lang = "Go";
    args.source_extensions = quorvane::get_extensions("Python");
    args.target_extension = ".go";
    args.jobs = jobs;
    return args;
}

quorvane::HttpClientOptions local(const FakeApiServer& server) {
    quorvane::HttpClientOptions options;
    options.api_key = "sk-bench";
    options.base_url = server.base_url();
    return options;
}
constexpr auto REPLY_DELAY = std::chrono::milliseconds(200);

void run_once(benchmark::State& state, int admitted) {
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        FakeApiServer server;
        server.set_fallback({200, FakeApiServer::message_body("package main\n"), {}, REPLY_DELAY});
        server.set_concurrency_limit(admitted);
        TempDir tmp;
        for (int i = 0; i < FILES; ++i) {
            write_file(tmp / "in" / ("pkg" + std::to_string(i % 10)) / ("m" + std::to_string(i) + ".py"), "x = 1\n");
        }
        quorvane::Migrator migrator(std::make_unique<quorvane::CurlMessagesClient>(local(server)), "bench-model");
        std::mutex slept_mutex;
        double slept = 0;
        migrator.set_sleep([&](double seconds) {
            {
                std::lock_guard lock(slept_mutex);
                slept += seconds;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        });
        const quorvane::FolderRunArgs args = python_to_go(tmp, jobs);
        state.ResumeTiming();

        const quorvane::MigrationResults results = quorvane::migrate_folder(migrator, args);

        state.PauseTiming();
        if (results.success != FILES) {
            state.SkipWithError("not every file converted");
        }
        state.counters["rate_limited"] = server.rate_limited();
        state.counters["peak_in_flight"] = server.peak_concurrency();
        state.counters["retry_wait_s"] = slept;
        state.ResumeTiming();
    }
}

void BM_ParallelRun(benchmark::State& state) {
    run_once(state, 0);
}
BENCHMARK(BM_ParallelRun)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_ParallelRunAdmittingFour(benchmark::State& state) {
    run_once(state, 4);
}
BENCHMARK(BM_ParallelRunAdmittingFour)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

namespace {

// Billed input of a context-heavy run (five priority files of 3 KB, 100 other
// files) with and without --prompt-cache, counted as the service bills it:
// input + 1.25 x cache writes + 0.1 x cache reads.
void BM_PromptCacheBilledInput(benchmark::State& state) {
    const bool cache = state.range(0) != 0;
    for (auto _ : state) {
        FakeApiServer server;
        server.set_cache_accounting(true);
        TempDir tmp;
        for (const char* name : {"config", "types", "models", "constants", "settings"}) {
            write_file(tmp / "in" / (std::string(name) + ".py"), std::string(3000, 'c') + "\n");
        }
        for (int i = 0; i < 100; ++i) {
            write_file(tmp / "in" / ("m" + std::to_string(i) + ".py"),
                       "def f():\n    return " + std::to_string(i) + "\n");
        }
        quorvane::Migrator migrator(std::make_unique<quorvane::CurlMessagesClient>(local(server)), "claude-sonnet-4-6");
        migrator.set_prompt_cache(cache);
        const quorvane::MigrationResults results = quorvane::migrate_folder(migrator, python_to_go(tmp, 8));
        const auto& usage = results.usage;
        state.counters["input"] = static_cast<double>(usage.input_tokens);
        state.counters["cache_write"] = static_cast<double>(usage.cache_creation_input_tokens);
        state.counters["cache_read"] = static_cast<double>(usage.cache_read_input_tokens);
        state.counters["billed_input"] = static_cast<double>(usage.input_tokens) +
                                         1.25 * static_cast<double>(usage.cache_creation_input_tokens) +
                                         0.1 * static_cast<double>(usage.cache_read_input_tokens);
    }
}
BENCHMARK(BM_PromptCacheBilledInput)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
