/*
 * Runs whole-folder migrations against a fake client inside a throwaway folder and records what
 * the run reports. A test puts sources below `in`, takes its arguments from `args()`, changes them
 * if it wants, and hands them to `run()`. The callbacks set in `args()` fill `logs` and
 * `progress`, while the requests the client received are read from `shared`, which outlives each
 * `Migrator`.
 */
#pragma once

#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvane::testing {

namespace fs = std::filesystem;

// Replies with the source's first line, so each output shows which file it came from.
inline MessageReply echo_first_source_line(const MessageRequest& request) {
    const std::string& prompt = request.user_prompt;
    auto start = prompt.find(") ---\n", prompt.rfind("--- SOURCE ("));
    // Skips the 6 characters of ") ---\n". The search began at the last SOURCE marker, so earlier
    // ones in the prompt don't count. A source without a newline is taken to its end.
    start += 6;
    return {"// from " + prompt.substr(start, prompt.find('\n', start) - start) + "\n", "end_turn", {}};
}

struct FolderRunFixture : ::testing::Test {
    // Declared before `in` and `out`, whose initialisers use it.
    TempDir tmp;
    fs::path in = tmp / "in";
    fs::path out = tmp / "out";
    std::shared_ptr<FakeClient::Shared> shared = std::make_shared<FakeClient::Shared>();
    std::vector<std::pair<std::string, std::string>> logs;
    std::vector<std::tuple<std::string, int, int>> progress;

    FolderRunFixture() { shared->fallback = echo_first_source_line; }

    FolderRunArgs args(const std::string& source = "Python", const std::string& target = "Go") {
        FolderRunArgs a;
        a.input_dir = in.string();
        a.output_dir = out.string();
        a.source_lang = source;
        a.target_lang = target;
        a.source_extensions = get_extensions(source);
        a.target_extension = get_target_extension(target);
        // Both callbacks hold `this`, so the arguments must not outlive the fixture.
        a.on_log = [this](const std::string& m, const std::string& tag) { logs.emplace_back(m, tag); };
        a.on_progress = [this](const std::string& f, int i, int t) { progress.emplace_back(f, i, t); };
        return a;
    }

    MigrationResults run(const FolderRunArgs& a) {
        // Only these two are cleared here, so they describe the latest run.
        logs.clear();
        progress.clear();
        Migrator migrator(std::make_unique<FakeClient>(shared), "test-model");
        // A sleep that returns at once and a constant random value keep runs quick and repeatable.
        migrator.set_sleep([](double) {});
        migrator.set_random([] { return 0.5; });
        return migrate_folder(migrator, a);
    }

    std::vector<std::string> sources_sent() const {
        std::vector<std::string> names;
        for (const auto& r : shared->requests) {
            // Replays the default reply on each recorded request, so entries read "// from <first
            // line>\n", not file names.
            names.push_back(echo_first_source_line(r).text);
        }
        return names;
    }

    bool logged(const std::string& message, const std::string& tag) const {
        return std::find(logs.begin(), logs.end(), std::pair{message, tag}) != logs.end();
    }

    static int count_total(const MigrationResults& r) { return r.success + r.errors + r.skipped + r.resumed; }
};

} // namespace quorvane::testing
