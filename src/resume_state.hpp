#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane {

inline constexpr const char* STATE_FILENAME = ".migration_state.json";
// Where a state file that held no valid JSON is copied before it is replaced.
inline constexpr const char* STATE_BACKUP_FILENAME = ".migration_state.json.bak";
// Written first, then renamed over the state file.
inline constexpr const char* STATE_TEMP_FILENAME = ".migration_state.json.tmp";

using Json = nlohmann::ordered_json;

// A failure to read, decode, hash or store: the message names the file and the cause.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileEntry {
    std::string source_hash;
    std::string source_path;
    std::string output_path;
    std::string status; // "ok" or "error"
    std::string timestamp;
};

struct MigrationState {
    // Loaded values stay as read, whatever their type, until replaced.
    Json source_lang = "";
    Json target_lang = "";
    Json files = Json::object(); // change entries through mark_done

    void mark_done(const std::string& rel_path, const FileEntry& entry);
    [[nodiscard]] bool is_done(const std::string& rel_path, const std::string& current_hash) const;
    // The stored entry unchanged, or nothing.
    [[nodiscard]] std::optional<Json> get_entry(const std::string& rel_path) const;

private:
    // Position of each path in `files`, so that a run of n files does not cost n
    // squared lookups; rebuilt whenever `files` changed size or storage behind its back.
    [[nodiscard]] std::optional<std::size_t> find_position(const std::string& rel_path) const;
    [[nodiscard]] const Json* find_entry(const std::string& rel_path) const;
    mutable std::unordered_map<std::string, std::size_t> index_;
    mutable const void* indexed_storage_ = nullptr;
    mutable std::size_t indexed_size_ = 0;
};

// Decodes bytes by encoding name (any ICU converter name or alias): every
// undecodable sequence becomes one U+FFFD, CR LF and lone CR become LF.
// Returns UTF-8. An unknown encoding is a StateError naming it.
[[nodiscard]] std::string decode_text(std::string_view bytes, const std::string& encoding);

// The whole file as bytes; a StateError names the file and the cause.
[[nodiscard]] std::string read_file_bytes(const std::filesystem::path& path);

// Writes `data` to `temp`, optionally syncs it, then renames it over `target`:
// the target is replaced whole (never written through a link), so a crash
// leaves the old or the new file.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view data,
                  bool sync);

// Reads and decodes a whole file as above.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path, const std::string& encoding = "utf-8");

[[nodiscard]] std::string sha256_hex(std::string_view data);

// SHA-256 of the decoded text in UTF-8, lower-case hex.
[[nodiscard]] std::string file_hash(const std::filesystem::path& filepath, const std::string& encoding = "utf-8");

[[nodiscard]] MigrationState load_state(const std::filesystem::path& output_dir);
void save_state(const std::filesystem::path& output_dir, const MigrationState& state);

// The state file's exact text.
[[nodiscard]] std::string serialize_state(const MigrationState& state);

// Local time as 2025-01-31T14:05:09.123456, the fraction left off at a whole second.
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point when);
[[nodiscard]] std::string local_timestamp();

} // namespace quorvane
