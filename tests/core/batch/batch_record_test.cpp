// The record of a submitted batch: written whole, read back as written, and a
// damaged one refused with its name rather than taken for none.
#include "core/base/errors.hpp"
#include "core/batch/batch_record.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(BatchRecordFile, IsReadBackAsWrittenAndRemoved) {
    TempDir tmp;
    EXPECT_FALSE(load_batch_record(tmp.path()));
    const BatchRecord record{"msgbatch_01",
                             "2026-12-15T10:00:00Z",
                             "claude-sonnet-4-6",
                             {{"f0", "requirements.txt", "ecosystem", "ab12", "out/go.mod", 1},
                              {"f3", "pkg/caf\u00e9.py", "source", "cd34", "out/pkg/caf\u00e9.go", 2}}};
    save_batch_record(tmp.path(), record);
    EXPECT_EQ(load_batch_record(tmp.path()), record);
    remove_batch_record(tmp.path());
    EXPECT_FALSE(load_batch_record(tmp.path()));
    remove_batch_record(tmp.path()); // gone already: nothing to do
}

TEST(BatchRecordFile, ADamagedRecordIsRefusedByName) {
    TempDir tmp;
    for (const char* text : {"{", "[]", R"({"batch_id": 7})", R"({"batch_id": "b", "submitted": "t", "model": "m"})",
                             R"({"batch_id": "b", "submitted": "t", "model": "m", "requests": [{"path": "a"}]})"}) {
        write_file(tmp / BATCH_RECORD_FILENAME, text);
        try {
            (void)load_batch_record(tmp.path());
            ADD_FAILURE() << text;
        } catch (const StateError& error) {
            EXPECT_NE(std::string(error.what()).find((tmp / BATCH_RECORD_FILENAME).string()), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace quorvane
