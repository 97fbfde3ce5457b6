/*
 * Checks that recording one file's output leaves another file's state entry alone when one output
 * path is the tail of the other. A real plan is made for two such files, their outcomes are
 * recorded through the ledger in both orders, and the state is then asked for each entry.
 */
#include "core/run/run_state.hpp"

#include "core/run/file_check.hpp"
#include "core/run/run_plan.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Files converted in either order (with parallel requests the deeper one may
// finish first) keep their entries: test_json/test_enum.rs ends in
// test_enum.rs, and is no output of the other file all the same.
TEST(StateLedger, AnOutputNeverSupersedesAnEntryForALongerPathOfItsName) {
    for (const bool deeper_first : {true, false}) {
        SCOPED_TRACE(deeper_first);
        TempDir tmp;
        write_file(tmp.path() / "in/test_enum.py", "a\n");
        write_file(tmp.path() / "in/test_json/test_enum.py", "b\n");
        FolderRunArgs args;
        args.input_dir = (tmp.path() / "in").string();
        args.output_dir = (tmp.path() / "out").string();
        args.source_lang = "Python";
        args.target_lang = "Rust";
        args.source_extensions = {".py"};
        args.target_extension = ".rs";
        // fs::canonical in the next step fails on a path that does not exist.
        fs::create_directories(args.output_dir);
        const RunPlan plan = plan_run(args, fs::canonical(args.output_dir));
        ASSERT_EQ(plan.files.size(), 2u);
        MigrationState state;
        StateLedger ledger(args, state, plan);
        // Stands in for a finished conversion: the ledger is given the outcome alone, and no
        // output file is written.
        const auto record = [&](std::size_t slot) {
            FileOutcome outcome;
            outcome.status = "ok";
            outcome.output = plan.files[slot].output.string();
            outcome.source_hash = "hash";
            ledger.record(plan.files[slot], outcome);
        };
        // Slot 0 is test_enum.py and slot 1 the deeper file, so the first round records 1 then 0,
        // the second 0 then 1.
        record(deeper_first ? 1 : 0);
        record(deeper_first ? 0 : 1);
        for (const PlannedFile& file : plan.files) {
            const auto entry = state.get_entry(state_key(file));
            ASSERT_TRUE(entry) << file.rel;
            EXPECT_EQ((*entry)["status"], "ok") << file.rel;
        }
    }
}

} // namespace
} // namespace quorvane
