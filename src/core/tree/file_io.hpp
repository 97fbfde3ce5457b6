#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// Device and inode: what names one file, however its path is spelled.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 1'000'003u ^
                                          static_cast<std::uint64_t>(id.inode));
    }
};

// The identity of what the path names; with follow_links false a link is itself.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_links);

// Whether the path is a regular file itself (a link to one does not count).
[[nodiscard]] bool is_plain_regular_file(const std::filesystem::path& path);

// Whether `child` equals `root` or lies below it, comparing path components.
[[nodiscard]] bool is_within(const std::filesystem::path& child, const std::filesystem::path& root);

// The whole file as bytes; a FileError names the file and the cause.
[[nodiscard]] std::string read_file_bytes(const std::filesystem::path& path);
// The same for a regular file only: a link, a FIFO or a device is a FileError.
[[nodiscard]] std::string read_plain_file_bytes(const std::filesystem::path& path);

// Writes `data` to a new temporary file named `temp_prefix` plus a unique
// suffix (created exclusively), optionally syncs it, then renames it over
// `target`: the target is replaced whole (never written through a link), so a
// crash leaves the old or the new file. A FileError names the target and the cause.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_prefix, std::string_view data,
                  bool sync);
// The same with the temporary file beside the target, hidden.
void replace_file(const std::filesystem::path& target, std::string_view data, bool sync);

// Checks, and with `create` makes, the folder `root / rel_folder` one component
// at a time. A part that exists must be a folder; a link is followed only when
// it resolves inside `root_real` (the real path of `root`). Nothing is created
// through a link that leaves it. Returns the reason for a refusal, or nothing.
[[nodiscard]] std::optional<std::string> ensure_folder_inside(const std::filesystem::path& root,
                                                              const std::filesystem::path& root_real,
                                                              const std::filesystem::path& rel_folder, bool create);

// An exclusive advisory lock on a folder, held through an open descriptor of
// the folder itself, so no lock file is ever left behind.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Fails at once with a FileError when another holder has the folder.
    [[nodiscard]] static FolderLock acquire(const std::filesystem::path& folder);

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The output folder of a run, ready before the first request: created if
// missing, checked to be a writable folder, resolved and locked.
struct OutputFolder {
    std::filesystem::path real; // its resolved path
    FolderLock lock;
};

[[nodiscard]] OutputFolder prepare_output_folder(const std::filesystem::path& output_dir);

// Reads and decodes a whole file with decode_text.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path, const std::string& encoding = "utf-8",
                                         std::size_t* replaced = nullptr);

} // namespace quorvane
