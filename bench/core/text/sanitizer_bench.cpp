#include "core/text/sanitizer.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A reply of about `bytes` bytes: a preamble, one fenced block of code with
// some non-ASCII comments, and an epilogue.
std::string make_reply(std::size_t bytes) {
    std::string reply = "Here is the converted code:\n\n```go\n";
    const std::string line = "    result := compute(alpha, beta) // вычисление 計算 \t\n";
    while (reply.size() < bytes) {
        reply += line;
    }
    reply += "```\n\nKey changes:\n- used Go idioms\n";
    return reply;
}

void BM_SanitizeReply(benchmark::State& state) {
    const std::string reply = make_reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvane::sanitize_code_output(reply));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_SanitizeReply)->Arg(64 << 10)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// A reply of 64 fences where every closer may end a block or join the next as
// a part ("```py", code, "```", code, "```"...), then about `bytes` of code: a
// search for the closer that tries each pairing anew rescans the whole reply
// for every one it tries.
std::string make_fence_maze(std::size_t bytes) {
    std::string reply = "```py\nx=1\n```\n";
    for (int i = 0; i < 20; ++i) {
        reply += "```py\nx=1\n```\nx=1\n```\n";
    }
    reply += "```py\nx=1\n```\nx=1\n";
    while (reply.size() < bytes) {
        reply += "x = 2\n";
    }
    return reply;
}

void BM_SanitizeFenceMaze(benchmark::State& state) {
    const std::string reply = make_fence_maze(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvane::sanitize_code_output(reply));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_SanitizeFenceMaze)->Arg(64 << 10)->Arg(1200 << 10)->Unit(benchmark::kMillisecond);

} // namespace
