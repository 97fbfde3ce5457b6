/*
 * Keeps each output's interface as a text file in a folder tree that mirrors the outputs. Loading
 * and saving both have ensure_folder_inside check the parent folder before touching the file; a
 * refusal there makes a load return nothing and a save throw.
 */
#include "core/interfaces/interface_store.hpp"

#include "core/base/errors.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

namespace quorvane {

namespace fs = std::filesystem;

fs::path interface_file(const fs::path& output_dir, const fs::path& output_rel) {
    fs::path file = output_dir / INTERFACES_FOLDER / output_rel;
    // Appended, not swapped for the extension, so "a.h" and "a.cpp" stay apart as "a.h.txt" and
    // "a.cpp.txt".
    file += ".txt";
    return file;
}

std::optional<std::string> load_interface(const fs::path& output_dir, const fs::path& output_real,
                                          const fs::path& output_rel) {
    const fs::path folder = fs::path(INTERFACES_FOLDER) / output_rel.parent_path();
    if (ensure_folder_inside(output_dir, output_real, folder, false)) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = read_plain_file_bytes(interface_file(output_dir, output_rel));
    } catch (const FileError&) {
        return std::nullopt;
    }
    // A file holding only blanks counts as no interface.
    if (!is_valid_utf8(text) || trim_utf8(text).empty()) {
        return std::nullopt;
    }
    return text;
}

void save_interface(const fs::path& output_dir, const fs::path& output_real, const fs::path& output_rel,
                    const std::string& text) {
    const fs::path folder = fs::path(INTERFACES_FOLDER) / output_rel.parent_path();
    if (auto refusal = ensure_folder_inside(output_dir, output_real, folder, true)) {
        throw FileError(*refusal);
    }
    replace_file(interface_file(output_dir, output_rel), text, true);
}

} // namespace quorvane
