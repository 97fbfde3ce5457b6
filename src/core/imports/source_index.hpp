#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane {

// The run's source files as import resolution looks them up: by path below
// the input folder ('/' between parts), by folder; and the tree's other files
// (a tsconfig.json, a go.mod) read from disk on demand.
class SourceIndex {
public:
    SourceIndex(std::filesystem::path input_folder, const std::vector<std::string>& paths);

    [[nodiscard]] const std::filesystem::path& input_folder() const { return input_folder_; }
    [[nodiscard]] const std::vector<std::string>& paths() const { return *paths_; }

    // The file at `path` (made plain first: "a/./b/../c" is "a/c"); nothing
    // when no source file is there or the path climbs out of the input folder.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view path) const;
    // The source files directly in `folder` ("" is the input folder), in path order.
    [[nodiscard]] const std::vector<std::size_t>& files_in(std::string_view folder) const;
    // Whether `folder` holds a source file, directly or below.
    [[nodiscard]] bool has_folder(std::string_view folder) const;
    // Every folder that holds a source file, directly or below, "" first, in byte order.
    [[nodiscard]] std::vector<std::string> folders() const;

    // A file of the input tree that need not be a source file (a project file),
    // at most 4 MiB, read only when it is a plain file inside the input folder;
    // nothing otherwise.
    [[nodiscard]] std::optional<std::string> read_tree_file(std::string_view path) const;

    // "a/b/c.py" -> "a/b"; "c.py" -> "".
    [[nodiscard]] static std::string_view folder_of(std::string_view path);
    // "a/b/c.py" -> "c.py".
    [[nodiscard]] static std::string_view name_of(std::string_view path);
    // "a/./b/../c" -> "a/c", "" for the folder itself; nothing when it climbs above it.
    [[nodiscard]] static std::optional<std::string> plain_path(std::string_view path);
    // `folder` joined with `path` ("" joins nothing).
    [[nodiscard]] static std::string join(std::string_view folder, std::string_view path);
    // How many leading folders two paths share ("a/b/c.rb" and "a/b/d/e.rb": 2), to rank candidates by nearness.
    [[nodiscard]] static std::size_t shared_folders(std::string_view a, std::string_view b);

private:
    std::filesystem::path input_folder_;
    const std::vector<std::string>* paths_;
    std::unordered_map<std::string, std::size_t> by_path_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_folder_; // every folder with a source below it
};

} // namespace quorvane
