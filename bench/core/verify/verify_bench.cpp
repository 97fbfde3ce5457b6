// What the verify step adds to a run besides the build itself: reading a
// large build output for the files it names, and starting a command.
#include "core/verify/build_diagnostics.hpp"
#include "core/verify/command_runner.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quorvane;

// A GCC-like output of about 1 MiB over a tree of 3,000 files: each error
// with its heading, source line and caret, every tenth file named.
void BM_ReadDiagnostics(benchmark::State& state) {
    std::vector<std::string> files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back("pkg" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".cpp");
    }
    std::string output;
    for (int i = 0; output.size() < 1024 * 1024; i = (i + 10) % 3000) {
        const std::string& file = files[static_cast<std::size_t>(i)];
        output += file + ": In function 'int f" + std::to_string(i) + "()':\n" + file +
                  ":12:5: error: 'missing' was not declared in this scope\n   12 |     return missing;\n"
                  "      |            ^~~~~~~\n";
    }
    const DiagnosticsReader reader(".", files);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.read(output));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ReadDiagnostics)->Unit(benchmark::kMillisecond);

// Outputs shaped to make a reader slow or big: a token of digits followed by
// many ":1x" (a naive line-position scan goes back over it at every colon), and
// a flood of bare newlines. Both should cost time and memory in proportion to
// their size.
void BM_ReadHostileDiagnostics(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    std::string output;
    if (state.range(0) == 0) {
        output = "12345";
        while (output.size() < size) {
            output += ":1x";
        }
    } else {
        output.assign(size, '\n');
    }
    const DiagnosticsReader reader(".", {"a.cpp", "b.cpp"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.read(output));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
    state.SetLabel(state.range(0) == 0 ? "digits and :1x" : "bare newlines");
}
BENCHMARK(BM_ReadHostileDiagnostics)
    ->Args({0, 800 << 10})
    ->Args({0, 8 << 20})
    ->Args({1, 16 << 20})
    ->Unit(benchmark::kMillisecond);

void BM_RunTrueCommand(benchmark::State& state) {
    ShellCommand shell_job;
    shell_job.command = "true";
    shell_job.working_dir = ".";
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_command(shell_job));
    }
}
BENCHMARK(BM_RunTrueCommand)->Unit(benchmark::kMillisecond);

} // namespace
