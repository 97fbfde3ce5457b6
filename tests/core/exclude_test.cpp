/*
 * Checks which paths a set of exclude patterns drops, first by asking ExcludeRules about single
 * paths and then through a whole migrate_folder run. The first test needs no files on disk, since
 * its paths are plain strings paired with a folder flag. The second writes a real tree, runs a
 * Migrator on a fake client and compares both the reported files and the number of requests, so an
 * excluded file that still cost a request would show up.
 */
#include "core/exclude.hpp"

#include "core/languages.hpp"
#include "core/migrator.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using testing::FakeClient;
using testing::TempDir;
using testing::write_file;

TEST(Exclude, PatternsFollowGitignoreRules) {
    struct Case {
        std::vector<std::string> patterns;
        std::string rel;
        bool is_folder;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {{"*_pb2.py"}, "api_pb2.py", false, true},
        {{"*_pb2.py"}, "deep/er/api_pb2.py", false, true},
        {{"*_pb2.py"}, "api_pb2.pyc", false, false},
        {{"*.min.js"}, "static/app.min.js", false, true},
        {{"node_modules/"}, "node_modules", true, true},
        {{"node_modules/"}, "web/node_modules", true, true},
        {{"node_modules/"}, "node_modules", false, false}, // a file of that name stays
        {{"vendor"}, "lib/vendor", true, true},            // no slash: a folder too
        {{"src/generated/*"}, "src/generated/a.py", false, true},
        {{"src/generated/*"}, "src/generated/x/a.py", false, false}, // "*" stays in one folder
        {{"src/generated/*"}, "lib/src/generated/a.py", false, false},
        {{"src/**/test_*.py"}, "src/test_a.py", false, true},
        {{"src/**/test_*.py"}, "src/x/y/test_a.py", false, true},
        {{"**/fixtures/"}, "a/b/fixtures", true, true},
        {{"/build/"}, "build", true, true},
        {{"/build/"}, "sub/build", true, false},
        {{"docs/**"}, "docs/a/b.py", false, true},
        {{"?.py"}, "a.py", false, true},
        {{"?.py"}, "ab.py", false, false},
        {{"a.py", "b.py"}, "b.py", false, true},
        {{}, "a.py", false, false},
    };
    for (const Case& c : cases) {
        const ExcludeRules rules(c.patterns);
        const bool excluded = c.is_folder ? rules.excludes_folder(c.rel) : rules.excludes_file(c.rel);
        // The last case has no patterns, and front() on an empty vector is undefined, hence the
        // check before it.
        EXPECT_EQ(excluded, c.excluded) << (c.patterns.empty() ? "" : c.patterns.front()) << " on " << c.rel;
    }
}

TEST(Exclude, ExcludedFilesAndFoldersAreNeitherSourcesNorProjectFiles) {
    TempDir tmp;
    write_file(tmp / "in/app.py", "a = 1\n");
    write_file(tmp / "in/api_pb2.py", "generated = 1\n");
    write_file(tmp / "in/.venv/lib/site.py", "s = 1\n");
    write_file(tmp / "in/.venv/requirements.txt", "pip\n");
    write_file(tmp / "in/requirements.txt", "flask\n");
    // The client is moved into the migrator, so the test keeps its own pointer to the shared state
    // to count the requests afterwards.
    auto shared = std::make_shared<FakeClient::Shared>();
    Migrator migrator(std::make_unique<FakeClient>(shared), "m");
    FolderRunArgs args;
    args.input_dir = (tmp / "in").string();
    args.output_dir = (tmp / "out").string();
    args.source_lang = "Python";
    args.target_lang = "JavaScript";
    args.source_extensions = get_extensions("Python");
    args.target_extension = ".js";
    args.exclude = {".venv/", "*_pb2.py"};
    const MigrationResults results = migrator.migrate_folder(args);
    std::vector<std::string> paths;
    for (const FileOutcome& file : results.files) {
        paths.push_back(file.path);
    }
    // Vectors compare in order, so requirements.txt must be reported before app.py although it
    // sorts after it.
    EXPECT_EQ(paths, (std::vector<std::string>{"requirements.txt", "app.py"}));
    EXPECT_EQ(shared->requests.size(), 2u);
}

} // namespace
} // namespace quorvane
