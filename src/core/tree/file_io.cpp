/*
 * Wraps the POSIX and std::filesystem calls a run needs to read whole files, replace a file in one
 * step, and prepare and lock its output folder. Both byte readers open a descriptor and hand it to
 * one shared loop; writes go to a fresh temporary name that is renamed over the target only after
 * everything is written and closed. prepare_output_folder yields the resolved path of the kind
 * ensure_folder_inside expects as root_real. Failures surface as FileError, except that
 * ensure_folder_inside returns its reason and the small queries answer false or nothing.
 */
#include "core/tree/file_io.hpp"

#include "core/base/errors.hpp"
#include "core/text/text_decode.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvane {
namespace fs = std::filesystem;

namespace {

std::string system_message(int error) {
    return std::strerror(error);
}

} // namespace

// A failed call, a missing path included, gives nothing. A dangling link has an identity only with
// follow_links false, since stat looks for its target.
std::optional<FileIdentity> identity_of(const fs::path& path, bool follow_links) {
    struct stat info {};
    const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

bool is_plain_regular_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whole components are compared, so /out/ab is not within /out/a. The test is lexical: neither
// links nor ".." are resolved, so both paths must be resolved beforehand for the answer to hold on
// disk.
bool is_within(const fs::path& child, const fs::path& root) {
    if (root.empty()) {
        return false; // an unresolved root contains nothing
    }
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        // The root /out/ iterates as "/", "out" and an empty last part; stopping there lets the
        // child /out, which has no such part, still count as within it.
        if (r->empty() && std::next(r) == root.end()) {
            break; // a trailing separator on the root
        }
        if (c == child.end() || *c != *r) {
            return false;
        }
    }
    return true;
}

namespace {

// Takes over fd: it is closed on a read error as well as at the end of the file, so callers must
// not close it again.
std::string read_open_file(int fd, const fs::path& path) {
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The close below may overwrite errno, so the cause is saved first.
            const int error = errno;
            ::close(fd);
            throw FileError("Could not read " + path.string() + ": " + system_message(error));
        }
        if (got == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

} // namespace

std::string read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError("Could not open " + path.string() + ": " + system_message(errno));
    }
    return read_open_file(fd, path);
}

std::string read_plain_file_bytes(const fs::path& path) {
    // Not through a link, and never blocking on a FIFO or a device.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        throw FileError("Could not open " + path.string() + ": " +
                        (errno == ELOOP ? std::string("it is a link") : system_message(errno)));
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so the file checked is the very one read even
    // if the name changes hands meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FileError("Could not read " + path.string() + ": it is not a regular file");
    }
    return read_open_file(fd, path);
}

namespace {

// Twelve hex digits: enough that two writers, or a name planted in advance, never meet.
std::string unique_suffix() {
    // One engine per thread, seeded once, needs no lock. Each digit uses four bits, so twelve take
    // 48 of the 64 drawn.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix(12, '0');
    std::uint64_t bits = engine();
    for (char& c : suffix) {
        c = digits[bits & 0xf];
        bits >>= 4;
    }
    return suffix;
}

} // namespace

// The temporary file must lie on the target's file system, because rename cannot cross from one to
// another. The new file gets mode 0644 less the umask; the old target's mode is not copied.
void replace_file(const fs::path& target, const fs::path& temp_prefix, std::string_view data, bool sync) {
    // O_EXCL on a fresh name: a leftover temporary file, or a link (hard or
    // symbolic) planted at a name, is never written through.
    // The temporary name must fit where the target's fits: a name near the
    // limit (255 bytes on most file systems) gives up its tail, never the write.
    std::string prefix_name = temp_prefix.filename().string();
    const long limit =
        ::pathconf(temp_prefix.parent_path().empty() ? "." : temp_prefix.parent_path().c_str(), _PC_NAME_MAX);
    const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
    constexpr std::size_t SUFFIX = 13; // "." and twelve hex digits
    if (prefix_name.size() + SUFFIX > name_max) {
        // With a limit of 255, a 250-byte prefix would need 263 bytes; it is cut to 242, and 242 +
        // 13 is exactly 255. prefix_name[cut] is the first byte dropped, so a continuation byte
        // there means the cut would split a character.
        std::size_t cut = name_max > SUFFIX ? name_max - SUFFIX : 1;
        while (cut > 1 && (static_cast<unsigned char>(prefix_name[cut]) & 0xC0) == 0x80) {
            --cut; // never inside a UTF-8 sequence
        }
        prefix_name.resize(cut);
    }
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_prefix.parent_path() / prefix_name;
        temp += "." + unique_suffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name already taken is worth trying another suffix; any other error ends the loop
        // at once.
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw FileError("Could not write " + target.string() + ": " + system_message(errno));
    }
    int failure = 0;
    while (!data.empty() && failure == 0) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written >= 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            failure = errno;
        }
    }
    // The flush comes before the rename, so that after a crash the target's name does not lead to
    // content that never reached the disk.
    if (failure == 0 && sync && ::fsync(fd) != 0) {
        failure = errno;
    }
    // Some file systems report a failed write only at close, so its result counts too, but an
    // earlier failure stays the reported cause.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temp.c_str());
        throw FileError("Could not write " + target.string() + ": " + system_message(failure));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        failure = errno;
        ::unlink(temp.c_str());
        throw FileError("Could not replace " + target.string() + ": " + system_message(failure));
    }
}

void replace_file(const fs::path& target, std::string_view data, bool sync) {
    // For out/a.txt the prefix is out/.a.txt.quorvane-tmp, to which the other overload adds a dot
    // and twelve hex digits.
    replace_file(target, target.parent_path() / ("." + target.filename().string() + ".quorvane-tmp"), data, sync);
}

std::optional<std::string> ensure_folder_inside(const fs::path& root, const fs::path& root_real,
                                                const fs::path& rel_folder, bool create) {
    if (root_real.empty()) {
        return "the output folder " + root.string() + " could not be resolved";
    }
    fs::path current = root;
    for (const fs::path& part : rel_folder) {
        if (part.empty() || part == ".") {
            continue;
        }
        current /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                return "Could not examine the folder " + current.string() + ": " + system_message(errno);
            }
            if (!create) {
                return std::nullopt; // everything below is made fresh, inside
            }
            // EEXIST is accepted because another process may have made the name since the first
            // lstat; the second one finds out what is there, and the checks below judge it.
            if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) {
                return "Could not create the folder " + current.string() + ": " + system_message(errno);
            }
            if (::lstat(current.c_str(), &info) != 0) {
                return "Could not create the folder " + current.string() + ": " + system_message(errno);
            }
        }
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            const fs::path target = fs::canonical(current, error);
            // A dangling link cannot be resolved, so it is refused here as well.
            if (error || !is_within(target, root_real)) {
                return "output folder resolves outside the output folder: " + current.string();
            }
            if (!fs::is_directory(target, error)) {
                return "output folder is blocked by a file that is not a folder: " + current.string();
            }
        } else if (!S_ISDIR(info.st_mode)) {
            return "output folder is blocked by a file that is not a folder: " + current.string();
        }
    }
    return std::nullopt;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Leaving -1 behind makes sure only one object closes the descriptor; a second close could
        // hit an unrelated file.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the descriptor releases the lock
    }
}

FolderLock FolderLock::acquire(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError("Could not open the output folder " + folder.string() + ": " + system_message(errno));
    }
    // flock ties the lock to this opening of the folder, so a second acquire fails even within the
    // same process while the first is held. LOCK_NB reports EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw FileError("another run is using the output folder " + folder.string());
        }
        throw FileError("Could not lock the output folder " + folder.string() + ": " + system_message(error));
    }
    return FolderLock(fd);
}

OutputFolder prepare_output_folder(const fs::path& output_dir) {
    std::error_code error;
    const auto status = fs::status(output_dir, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        throw FileError("Could not create the output folder " + output_dir.string() + ": a file that is not a " +
                        "folder has that name.");
    }
    fs::create_directories(output_dir, error);
    if (error) {
        throw FileError("Could not create the output folder " + output_dir.string() + ": " + error.message());
    }
    if (::access(output_dir.c_str(), W_OK | X_OK) != 0) {
        throw FileError("The output folder " + output_dir.string() + " is not writable: " + system_message(errno));
    }
    OutputFolder folder;
    folder.real = fs::canonical(output_dir, error);
    if (error || folder.real.empty()) {
        throw FileError("Could not resolve the output folder " + output_dir.string() + ": " +
                        (error ? error.message() : std::string("no path")));
    }
    // Locked last, once the folder exists and is resolved. The lock lives only as long as the
    // returned object, so the caller must keep that for the whole run.
    folder.lock = FolderLock::acquire(output_dir);
    return folder;
}

std::string read_text_file(const std::filesystem::path& path, const std::string& encoding, std::size_t* replaced) {
    return decode_text(read_file_bytes(path), encoding, replaced);
}

} // namespace quorvane
