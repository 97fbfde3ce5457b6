#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

// Where interfaces are kept: in the output folder, each at its output's path
// with ".txt" added, so that no build command of the converted tree compiles them.
inline constexpr const char* INTERFACES_FOLDER = ".migration_interfaces";

// The kept file of the interface of the output `output_rel` (below the output folder).
[[nodiscard]] std::filesystem::path interface_file(const std::filesystem::path& output_dir,
                                                   const std::filesystem::path& output_rel);

// The kept interface: nothing when there is none, or when it is no plain file
// inside the output folder, or not UTF-8 (it is then asked for again).
[[nodiscard]] std::optional<std::string> load_interface(const std::filesystem::path& output_dir,
                                                        const std::filesystem::path& output_real,
                                                        const std::filesystem::path& output_rel);

// Writes it whole (replace-by-rename), its folders made inside the output
// folder only; a FileError says why it could not.
void save_interface(const std::filesystem::path& output_dir, const std::filesystem::path& output_real,
                    const std::filesystem::path& output_rel, const std::string& text);

} // namespace quorvane
