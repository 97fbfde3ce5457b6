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

} // namespace
