// What the window adds to a run: counting a large tree before it starts (on
// the worker, but the user waits for it) and appending log lines while files
// settle, into a log that already holds a long run's lines.
#include "core/report/run_estimate.hpp"
#include "core/run/run_plan.hpp"
#include "gui/gui_view.hpp"
#include "support/temp_dir.hpp"

#include <QApplication>
#include <QMainWindow>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

// Cancel pressed while a plan of the large tree walks or reads it: the time
// from the press to the plan's return (what the user waits for "Cancelled").
void BM_CancelAPlan(benchmark::State& state) {
    FolderRunArgs args;
    args.input_dir = large_tree().string();
    args.output_dir = (large_tree() / "out").string();
    args.source_lang = "Python";
    args.target_lang = "Go";
    args.source_extensions = {".py"};
    args.target_extension = ".go";
    args.enable_resume = false;
    std::atomic<bool> cancel{false};
    args.cancel_check = [&cancel] { return cancel.load(); };
    const auto after = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        cancel = false;
        std::chrono::steady_clock::time_point pressed;
        std::thread presser([&] {
            std::this_thread::sleep_for(after);
            pressed = std::chrono::steady_clock::now();
            cancel = true;
        });
        const RunEstimate estimate = estimate_folder(args, nullptr);
        const auto returned = std::chrono::steady_clock::now();
        presser.join();
        if (!estimate.cancelled) {
            state.SkipWithError("the plan ended before the press");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(returned - pressed).count());
    }
}
// Pressed while the tree is walked, while its files are planned, and while they are read.
BENCHMARK(BM_CancelAPlan)->Arg(300)->Arg(1500)->Arg(3500)->UseManualTime()->Unit(benchmark::kMillisecond);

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
