/*
 * Answers path questions about the run's source files from two maps filled once in the
 * constructor, and reads other files of the tree from disk on demand. find and read_tree_file
 * first bring their path to plain form, so one that climbs above the input folder yields nothing;
 * files_in and has_folder match the folder exactly as spelled. Source files are handed out as
 * indexes into the caller's path list.
 */
#include "core/imports/source_index.hpp"

#include "core/tree/file_io.hpp"

#include <algorithm>
#include <system_error>

namespace quorvane {

namespace {

constexpr std::uintmax_t TREE_FILE_LIMIT = 4 * 1024 * 1024;

const std::vector<std::size_t> NO_FILES;

} // namespace

// The list is held by pointer, so it must outlive the index and keep its order. Its paths are
// stored as given, so only those already in plain form can be found by find.
SourceIndex::SourceIndex(std::filesystem::path input_folder, const std::vector<std::string>& paths)
    : input_folder_(std::move(input_folder)), paths_(&paths) {
    by_path_.reserve(paths.size());
    // The input folder gets its entry even when the list is empty.
    by_folder_[""];
    for (std::size_t file = 0; file < paths.size(); ++file) {
        // For a path listed twice the first index stays here, while its folder lists both.
        by_path_.emplace(paths[file], file);
        std::string_view folder = folder_of(paths[file]);
        by_folder_[std::string(folder)].push_back(file);
        // Each folder above it holds a source file below.
        while (!folder.empty()) {
            // "a/b/c.py" has entered "a/b" above and now adds "a". The climb stops at a folder
            // already present, because whichever file added it also added those above.
            folder = folder_of(folder);
            if (!by_folder_.try_emplace(std::string(folder)).second) {
                break;
            }
        }
    }
}

std::optional<std::size_t> SourceIndex::find(std::string_view path) const {
    const std::optional<std::string> plain = plain_path(path);
    if (!plain) {
        return std::nullopt;
    }
    const auto found = by_path_.find(*plain);
    if (found == by_path_.end()) {
        return std::nullopt;
    }
    return found->second;
}

const std::vector<std::size_t>& SourceIndex::files_in(std::string_view folder) const {
    const auto found = by_folder_.find(std::string(folder));
    return found == by_folder_.end() ? NO_FILES : found->second;
}

bool SourceIndex::has_folder(std::string_view folder) const {
    return by_folder_.count(std::string(folder)) > 0;
}

std::vector<std::string> SourceIndex::folders() const {
    std::vector<std::string> folders;
    folders.reserve(by_folder_.size());
    for (const auto& entry : by_folder_) {
        folders.push_back(entry.first);
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::optional<std::string> SourceIndex::read_tree_file(std::string_view path) const {
    const std::optional<std::string> plain = plain_path(path);
    // An empty plain path is the input folder itself, which is no file.
    if (!plain || plain->empty()) {
        return std::nullopt;
    }
    // Every step below the input folder must be a real folder, and the file a
    // plain one: a link could point anywhere.
    std::filesystem::path at = input_folder_;
    std::error_code error;
    for (const auto& part : std::filesystem::path(*plain)) {
        at /= part;
        // symlink_status looks at the link itself, where status would follow it to its target.
        const auto status = std::filesystem::symlink_status(at, error);
        if (error || std::filesystem::is_symlink(status)) {
            return std::nullopt;
        }
    }
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(at, error)) || error) {
        return std::nullopt;
    }
    // The size is checked before the read, so an oversized file is not loaded; exactly 4 MiB still
    // passes.
    const auto size = std::filesystem::file_size(at, error);
    if (error || size > TREE_FILE_LIMIT) {
        return std::nullopt;
    }
    try {
        return read_plain_file_bytes(at);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The result is a view into the argument, so it must not outlive that text.
std::string_view SourceIndex::folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view SourceIndex::name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> SourceIndex::plain_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path or a trailing '/' gives one last empty
    // part, which is dropped below.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            // In "a/../../b" the first ".." removes "a" and the second finds nothing left to
            // remove, so the whole path is refused.
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string plain;
    for (const auto& part : parts) {
        if (!plain.empty()) {
            plain += '/';
        }
        plain += part;
    }
    return plain;
}

std::string SourceIndex::join(std::string_view folder, std::string_view path) {
    if (folder.empty()) {
        return std::string(path);
    }
    if (path.empty()) {
        return std::string(folder);
    }
    std::string joined(folder);
    joined += '/';
    joined += path;
    return joined;
}

std::size_t SourceIndex::shared_folders(std::string_view a, std::string_view b) {
    std::size_t shared = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t a_end = a.find('/', at);
        const std::size_t b_end = b.find('/', at);
        // Only parts followed by '/' count, so file names never do. For "a/b/c.rb" and
        // "a/b/d/e.rb" the slashes at 1 and 3 agree, then the first path has no more: 2.
        if (a_end == std::string_view::npos || a_end != b_end || a.substr(at, a_end - at) != b.substr(at, b_end - at)) {
            return shared;
        }
        ++shared;
        at = a_end + 1;
    }
}

} // namespace quorvane
