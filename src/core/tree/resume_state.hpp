#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane {

inline constexpr const char* STATE_FILENAME = ".migration_state.json";
// Where a state file that held no valid JSON is copied before it is replaced.
inline constexpr const char* STATE_BACKUP_FILENAME = ".migration_state.json.bak";
// Where a state file recorded for another language pair is copied before a run sets its entries aside.
inline constexpr const char* OTHER_PAIR_BACKUP_FILENAME = ".migration_state.other-pair.json";
// Written first, then renamed over the state file.
inline constexpr const char* STATE_TEMP_FILENAME = ".migration_state.json.tmp";

using Json = nlohmann::ordered_json;

struct FileEntry {
    std::string source_hash;
    std::string source_path;
    std::string output_path;
    std::string status; // "ok" or "error"
    std::string timestamp;
    // Interfaces first: the SHA-256 of the interfaces the conversion carried;
    // not written when empty.
    std::string context_sha256 = {};
};

// The resume state of one output folder. Loaded values stay as read, whatever
// their type, until replaced; entries change only through mark_done.
class MigrationState {
public:
    MigrationState() = default;
    MigrationState(Json source_lang, Json target_lang, Json files);

    Json source_lang = "";
    Json target_lang = "";

    // Fail with a StateError when `files` is not an object.
    void mark_done(const std::string& rel_path, const FileEntry& entry);
    [[nodiscard]] bool is_done(const std::string& rel_path, const std::string& current_hash) const;
    // The stored entry unchanged, or nothing.
    [[nodiscard]] std::optional<Json> get_entry(const std::string& rel_path) const;

    [[nodiscard]] const Json& files() const { return files_; }

    // The spelling a path is stored and looked up under: file names are bytes,
    // the file is UTF-8, so a name that is no UTF-8 is spelled losslessly
    // (lossless_utf8_path): two such names never share an entry.
    [[nodiscard]] static std::string stored_key(const std::string& rel_path);

private:
    [[nodiscard]] std::optional<std::size_t> find_position(const std::string& key) const;
    [[nodiscard]] const Json* find_entry(const std::string& rel_path) const;

    Json files_ = Json::object();
    // Position of each key in files_, so a run of n files does not cost n squared lookups.
    mutable std::unordered_map<std::string, std::size_t> index_;
    mutable bool indexed_ = false;
};

[[nodiscard]] std::string sha256_hex(std::string_view data);

// SHA-256 of the decoded text in UTF-8, lower-case hex.
[[nodiscard]] std::string file_hash(const std::filesystem::path& filepath, const std::string& encoding = "utf-8");

// What loading found besides the state.
struct StateLoad {
    bool damaged = false; // the file held no valid JSON: an empty state stands in for it
};

// A StateError when the file cannot be read, is not UTF-8 or holds no object.
// A file that holds no valid JSON reads as an empty state and, with
// `may_write`, is first copied to STATE_BACKUP_FILENAME (a dry run writes nothing).
[[nodiscard]] MigrationState load_state(const std::filesystem::path& output_dir, bool may_write = true,
                                        StateLoad* load = nullptr);
void save_state(const std::filesystem::path& output_dir, const MigrationState& state);

// The state file's exact text.
[[nodiscard]] std::string serialize_state(const MigrationState& state);

// Local time as 2025-01-31T14:05:09.123456, the fraction left off at a whole second.
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point when);
[[nodiscard]] std::string local_timestamp();

} // namespace quorvane
