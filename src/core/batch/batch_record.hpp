#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// What a submitted batch holds, kept in the output folder from the moment the
// service names the batch until every result is applied: a run started again
// goes on waiting for it instead of paying twice.
inline constexpr const char* BATCH_RECORD_FILENAME = ".migration_batch.json";

struct BatchEntry {
    std::string custom_id;
    std::string path;                // below the input folder, as the state file keys it
    std::string role;                // "ecosystem" or "source"
    std::string source_sha256;       // of the text that was sent
    std::string output;              // the planned output
    int batches = 1;                 // batches this file has been in, this one included
    std::string request_sha256 = {}; // what was asked (request_fingerprint); empty in older records
    bool operator==(const BatchEntry&) const = default;
};

struct BatchRecord {
    std::string batch_id;
    std::string submitted; // UTC, 2026-12-15T10:00:00Z
    std::string model;
    std::vector<BatchEntry> entries;
    bool operator==(const BatchRecord&) const = default;
};

// Written whole (a temporary file, synced, renamed), as the state file is.
void save_batch_record(const std::filesystem::path& output_dir, const BatchRecord& record);

// Nothing when there is no record; a StateError naming the file when it cannot
// be read or is not one (it is then left as it is).
[[nodiscard]] std::optional<BatchRecord> load_batch_record(const std::filesystem::path& output_dir);

void remove_batch_record(const std::filesystem::path& output_dir);

} // namespace quorvane
