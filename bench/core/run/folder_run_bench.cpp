/*
 * Times whole folder migrations of 10,000 tiny Python files to Go, with a fake client answering
 * the requests, so no model or network time is in the figures. One benchmark measures first runs
 * and clears the output after each pass; the other fills the output once, then measures runs that
 * find the work already done. Each makes its own tree under the temp folder and deletes it at the
 * end.
 */
#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "support/fake_client.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using quorvane::testing::FakeClient;

constexpr int FILE_COUNT = 10'000;

// 10,000 small Python files, 10 per folder, in folders three levels deep.
fs::path make_tree() {
    const fs::path root = fs::temp_directory_path() / ("quorvane-bench-tree-" + std::to_string(std::random_device{}()));
    for (int i = 0; i < FILE_COUNT; ++i) {
        // The digits of i pick the folders: 1234 goes to a1/b2/c3, together with 1230 to 1239.
        const fs::path folder = root / "in" / ("a" + std::to_string(i / 1000)) / ("b" + std::to_string(i / 100 % 10)) /
                                ("c" + std::to_string(i / 10 % 10));
        fs::create_directories(folder);
        std::ofstream(folder / ("module_" + std::to_string(i) + ".py"))
            << "def f" << i << "():\n    return " << i << "\n";
    }
    return root;
}

quorvane::MigrationResults run_once(const fs::path& root, bool resume) {
    auto shared = std::make_shared<FakeClient::Shared>();
    shared->fallback = [](const quorvane::MessageRequest&) {
        return quorvane::MessageReply{"x := 1\n", "end_turn", {}};
    };
    quorvane::Migrator migrator(std::make_unique<FakeClient>(shared));
    quorvane::FolderRunArgs args;
    args.input_dir = (root / "in").string();
    // BM_FolderRun deletes its output by these same two names, so they must change together.
    args.output_dir = (root / (resume ? "out" : "out-no-resume")).string();
    args.source_lang = "Python";
    args.target_lang = "Go";
    args.source_extensions = quorvane::get_extensions("Python");
    args.target_extension = ".go";
    args.enable_resume = resume;
    return quorvane::migrate_folder(migrator, args);
}

void BM_FolderRun(benchmark::State& state) {
    const bool resume = state.range(0) != 0;
    const fs::path root = make_tree();
    for (auto _ : state) {
        const auto results = run_once(root, resume);
        if (results.success != FILE_COUNT) {
            state.SkipWithError("not every file converted");
        }
        // Clearing the output is kept out of the timing, and without it a further pass with resume
        // on could find finished work.
        state.PauseTiming();
        fs::remove_all(root / (resume ? "out" : "out-no-resume"));
        state.ResumeTiming();
    }
    fs::remove_all(root);
}
// First run, with resume off (no state saves) and on: the difference is the cost of the saves.
BENCHMARK(BM_FolderRun)->ArgName("resume")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ResumedRun(benchmark::State& state) {
    const fs::path root = make_tree();
    // This untimed run must have resume on: it leaves the output and saved state in "out", where
    // the timed runs look for them.
    run_once(root, true);
    for (auto _ : state) {
        const auto results = run_once(root, true);
        if (results.resumed != FILE_COUNT) {
            state.SkipWithError("not every file resumed");
        }
    }
    fs::remove_all(root);
}
BENCHMARK(BM_ResumedRun)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
