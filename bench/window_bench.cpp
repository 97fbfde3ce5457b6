// What the window adds to a run: counting a large tree before it starts (on
// the worker, but the user waits for it) and appending log lines while files
// settle, into a log that already holds a long run's lines.
#include "core/run_plan.hpp"
#include "gui/gui_view.hpp"
#include "support/temp_dir.hpp"

#include <QApplication>
#include <QMainWindow>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace quorvane;

// 100,000 empty .py files in 1,000 folders, made once.
const std::filesystem::path& large_tree() {
    static testing::TempDir root;
    static const bool made = [] {
        for (int folder = 0; folder < 1000; ++folder) {
            const auto dir = root / ("pkg" + std::to_string(folder));
            std::filesystem::create_directories(dir);
            for (int file = 0; file < 100; ++file) {
                std::ofstream(dir / ("m" + std::to_string(file) + ".py"));
            }
        }
        return true;
    }();
    (void)made;
    return root.path();
}

void BM_CountLargeTree(benchmark::State& state) {
    const std::string input = large_tree().string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(count_source_files(input, {".py"}));
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_CountLargeTree)->Unit(benchmark::kMillisecond);

// One file's OK line, appended to a log of 10,000 lines that follows its end.
void BM_LogLine(benchmark::State& state) {
    QMainWindow window;
    MigratorView view(window, std::make_shared<I18n>("en"));
    window.show();
    for (int i = 0; i < 10'000; ++i) {
        view.log(QString("[%1/10000] Processing: pkg/module_%1.py").arg(i));
    }
    for (auto _ : state) {
        view.log("  \u2713 OK \u2192 /tmp/out/pkg/module.go", "success");
    }
}
BENCHMARK(BM_LogLine)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
