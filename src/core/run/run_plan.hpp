#pragma once

#include "core/run/run_records.hpp"
#include "core/tree/file_io.hpp"

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane {

enum class FileRole { ecosystem, priority, source, copy };

// "ecosystem", "priority", "source" or "copy", as reports name the roles.
[[nodiscard]] const char* role_name(FileRole role);

// One file of a run, with everything decided before the first request.
struct PlannedFile {
    std::filesystem::path path; // the input folder joined with the path below it, as the caller wrote it
    std::filesystem::path rel;  // relative to the input folder; its key in the resume state
    std::string base;           // base name
    FileRole role = FileRole::source;
    std::string counterpart;          // project files: the counterpart's base name
    std::filesystem::path output;     // where its conversion is written
    std::filesystem::path output_rel; // the same below the output folder
    std::string input_refusal;        // set: the file is not read (a link out of the input folder, a pipe)
    std::string output_refusal;       // set: nothing is sent or written (an output outside the output folder)
};

struct RunPlan {
    std::vector<PlannedFile> files; // processing order: project files, sources (priority files first), copies
    // Every file of the input tree, left out or not: no output may replace one.
    std::unordered_set<FileIdentity, FileIdentityHash> input_identities;
    std::vector<std::string> walk_errors; // folders that could not be read, with the reason
    std::vector<std::string> warnings;    // vendored folders, exclude patterns that matched nothing
    bool cancelled = false;               // `args.cancel_check` stopped the walk: no file is planned
};

// Walks the input folder and plans the run: which files, in which order, with
// which output each (two files never share one: a later one keeps its whole
// base name, a.h -> a.h.java, setup.py -> setup.py.package.json), and every
// path-safety check. `output_real` is the resolved output folder.
[[nodiscard]] RunPlan plan_run(const FolderRunArgs& args, const std::filesystem::path& output_real);

// The number of files below `input_dir` whose extension, in lower case, is one
// of `extensions` (lower-cased too), walked as a run walks with the same
// excludes and .gitignore switch; nothing for a missing or unreadable folder.
// `cancel_check` ends the walk early (the count is then partial).
[[nodiscard]] std::size_t count_source_files(const std::string& input_dir, const std::vector<std::string>& extensions,
                                             const std::vector<std::string>& exclude = {}, bool use_gitignore = true,
                                             const CancelCheck& cancel_check = {});

// Writes a planned file's output, replacing the path whole: a new temporary
// file of its own, synced, then renamed, so a crash never leaves a recorded
// output empty. Never writes through a link, never into a folder that resolves
// outside the output folder (`output_real` is that folder resolved), never over
// a file of the input tree. A refusal is a FileError.
void write_planned_output(const RunPlan& plan, const std::string& output_dir, const std::filesystem::path& output_real,
                          const PlannedFile& file, const std::string& text);

// How a priority file's conversion is named when it goes to the model as
// context: its path below the output folder, so two config.go files differ.
[[nodiscard]] std::string context_name(const PlannedFile& file);

} // namespace quorvane
