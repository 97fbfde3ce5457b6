#include "core/run/run_plan.hpp"

#include "core/base/errors.hpp"
#include "core/catalogue/ecosystem.hpp"
#include "core/run/setting_names.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/exclude.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct WalkedFile {
    fs::path path;
    fs::path rel;
    std::string base;
};

// The run's cancel check, asked where a long walk or plan may stop, and
// remembered once it has said yes.
class CancelLatch {
public:
    explicit CancelLatch(CancelCheck check) : check_(std::move(check)) {}

    bool now() {
        fired_ = fired_ || (check_ && check_());
        return fired_;
    }
    // Asked at every 1,024th call only: the calls come once per file.
    bool every_1024th() { return (++calls_ & 1023U) == 0 ? now() : fired_; }
    [[nodiscard]] bool fired() const { return fired_; }

private:
    CancelCheck check_;
    bool fired_ = false;
    std::size_t calls_ = 0;
};

bool is_vendored_folder(const std::string& name, const std::vector<std::string>& entries) {
    return name == "node_modules" || name == "site-packages" ||
           std::binary_search(entries.begin(), entries.end(), std::string("pyvenv.cfg"));
}

// Top-down, depth-first; a folder's files before its subfolders, each in byte
// order of their names, so every machine plans the same run. Links to folders
// are neither entered nor taken; .git folders are never entered; the output
// folder is skipped when it lies inside the input. Left-out folders are walked
// only for the identities of their files, when outputs could land among them.
class Walker {
public:
    Walker(ExcludeRules& rules, bool use_gitignore, std::optional<FileIdentity> skip_folder, bool track_left_out,
           CancelCheck cancel_check = {})
        : rules_(rules), use_gitignore_(use_gitignore), skip_folder_(skip_folder), track_left_out_(track_left_out),
          cancel_(std::move(cancel_check)) {}

    void walk(const fs::path& input) {
        std::error_code error;
        if (use_gitignore_ && fs::is_directory(fs::symlink_status(input / ".git", error))) {
            std::string text;
            if (read_if_regular(input / ".git" / "info" / "exclude", text)) {
                rules_.add_exclude_file(text);
            }
        }
        walk_folder(input, {}, false, false);
    }

    std::vector<WalkedFile> files;
    std::unordered_set<FileIdentity, FileIdentityHash> identities; // every file, left out or not
    std::vector<std::string> errors;
    std::vector<std::string> vendored; // outermost folders that look vendored, below the input
    // The cancel check stopped the walk: what it found is partial.
    [[nodiscard]] bool cancelled() const { return cancel_.fired(); }

private:
    static bool read_if_regular(const fs::path& path, std::string& text) {
        if (!is_plain_regular_file(path)) {
            return false;
        }
        try {
            text = read_file_bytes(path);
        } catch (const FileError&) {
            return false;
        }
        return true;
    }

    // Cancel is asked at each folder and every 1,024 names: a large tree is walked for seconds.
    void walk_folder(const fs::path& dir, const fs::path& rel_dir, bool left_out, bool in_vendored) {
        if (cancel_.now()) {
            return;
        }
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator it(dir, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        if (error && !(rel_dir.empty() && error == std::errc::no_such_file_or_directory)) {
            if (!left_out) {
                errors.push_back("could not read the folder " + dir.string() + ": " + error.message());
            }
            if (names.empty()) {
                return;
            }
        }
        std::sort(names.begin(), names.end()); // byte order: char_traits<char> compares as unsigned
        const std::string rel_text = rel_dir.generic_string();
        if (!left_out && use_gitignore_ && std::binary_search(names.begin(), names.end(), std::string(".gitignore"))) {
            std::string text;
            if (read_if_regular(dir / ".gitignore", text)) {
                rules_.add_ignore_file(rel_text, text);
            }
        }
        if (!left_out && !in_vendored && !rel_dir.empty() && is_vendored_folder(rel_dir.filename().string(), names)) {
            vendored.push_back(rel_text);
            in_vendored = true;
        }
        std::vector<std::pair<fs::path, bool>> subfolders;
        for (const std::string& name : names) {
            if (cancel_.every_1024th()) {
                return;
            }
            const fs::path path = dir / name;
            const fs::path rel = rel_dir.empty() ? fs::path(name) : rel_dir / name;
            std::error_code status_error;
            const fs::file_status own = fs::symlink_status(path, status_error);
            if (fs::is_symlink(own)) {
                if (fs::is_directory(fs::status(path, status_error))) {
                    continue;
                }
            } else if (name == ".git") {
                continue; // a repository's own files, or a worktree's pointer to them
            } else if (fs::is_directory(own)) {
                const bool folder_left_out = left_out || rules_.excludes_folder(rel.generic_string());
                if (!folder_left_out || track_left_out_) {
                    subfolders.emplace_back(rel, folder_left_out);
                }
                continue;
            }
            if (auto id = identity_of(path, false)) {
                identities.insert(*id);
            }
            if (!left_out && !rules_.excludes_file(rel.generic_string())) {
                files.push_back({path, rel, name});
            }
        }
        for (const auto& [rel, folder_left_out] : subfolders) {
            const fs::path path = dir / rel.filename();
            if (skip_folder_ && identity_of(path, false) == skip_folder_) {
                continue;
            }
            walk_folder(path, rel, folder_left_out, in_vendored);
        }
    }

    ExcludeRules& rules_;
    bool use_gitignore_;
    std::optional<FileIdentity> skip_folder_;
    bool track_left_out_;
    CancelLatch cancel_;
};

// Position of the extension's dot, if some character other than a dot stands before it.
std::optional<std::size_t> extension_dot(const std::string& base) {
    const auto dot = base.rfind('.');
    if (dot == std::string::npos || base.find_first_not_of('.') >= dot) {
        return std::nullopt;
    }
    return dot;
}

// A language's extensions, compared without regard to case.
class ExtensionSet {
public:
    explicit ExtensionSet(const std::vector<std::string>& extensions) {
        for (const auto& ext : extensions) {
            lowered_.insert(lower_ascii(ext));
        }
    }
    [[nodiscard]] bool matches(const std::string& base) const {
        const auto dot = extension_dot(base);
        return dot && lowered_.count(lower_ascii(base.substr(*dot))) > 0;
    }

private:
    std::set<std::string> lowered_;
};

std::string normal_key(const fs::path& path) {
    return path.lexically_normal().string();
}

// Links must stay inside the input folder, and only regular files are read (a
// pipe would block the run forever).
std::string input_refusal(const WalkedFile& file, const fs::path& input_real) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(file.path, error))) {
        const fs::path target = fs::canonical(file.path, error);
        if (error || !is_within(target, input_real)) {
            return "link points outside the input folder: " + file.path.string();
        }
    }
    const auto status = fs::status(file.path, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return "not a regular file: " + file.path.string();
    }
    return {};
}

class Planner {
public:
    Planner(const FolderRunArgs& args, const fs::path& output_real) : args_(args), output_real_(output_real) {}

    RunPlan plan() {
        std::error_code error;
        input_real_ = fs::weakly_canonical(fs::absolute(args_.input_dir, error), error);
        // Outputs can only land among input files when the two trees overlap;
        // then every input file counts, left out or not.
        const bool overlap = !output_real_.empty() && !input_real_.empty() &&
                             (is_within(output_real_, input_real_) || is_within(input_real_, output_real_));
        ExcludeRules rules(args_.exclude);
        Walker walker(rules, args_.use_gitignore, identity_of(args_.output_dir, true), overlap, args_.cancel_check);
        walker.walk(args_.input_dir);
        if (walker.cancelled()) {
            plan_.cancelled = true; // a partial walk: no file, and no warning that might be wrong
            return std::move(plan_);
        }
        plan_.input_identities = std::move(walker.identities);
        plan_.walk_errors = std::move(walker.errors);

        add_ecosystem_files(walker.files);
        add_source_files(walker.files);
        add_copied_files(walker.files);
        if (cancel_.fired()) {
            plan_.files.clear(); // planned in part
            plan_.cancelled = true;
            return std::move(plan_);
        }
        warn_of_vendored_folders(walker.vendored);
        for (const std::string& pattern : rules.unmatched_patterns()) {
            plan_.warnings.push_back(unmatched_pattern_warning(pattern, args_));
        }
        return std::move(plan_);
    }

private:
    void add_ecosystem_files(const std::vector<WalkedFile>& walked) {
        if (!args_.enable_ecosystem) {
            return;
        }
        const EcosystemMappings mappings = get_ecosystem_mappings(args_.source_lang, args_.target_lang);
        if (mappings.empty()) {
            return;
        }
        for (const WalkedFile& file : walked) {
            if (auto counterpart = find_ecosystem_counterpart(mappings, file.base)) {
                const fs::path rel_folder = file.rel.parent_path(); // empty at the top: no "./" in the output path
                // Several project files of one folder may map to one counterpart:
                // the first keeps its name, each later one is prefixed with its own.
                std::string name = *counterpart;
                fs::path out = fs::path(args_.output_dir) / rel_folder / name;
                while (claimed_.count(normal_key(out)) > 0) {
                    name = file.base + "." + name;
                    out = fs::path(args_.output_dir) / rel_folder / name;
                }
                add(file, FileRole::ecosystem, *counterpart, out);
            }
        }
    }

    void add_source_files(const std::vector<WalkedFile>& walked) {
        const ExtensionSet extensions(args_.source_extensions);
        std::vector<std::string> found;
        std::unordered_map<std::string, const WalkedFile*> by_path;
        for (const WalkedFile& file : walked) {
            if (extensions.matches(file.base)) {
                found.push_back(file.path.string());
                by_path.emplace(found.back(), &file);
            }
        }
        std::set<std::string> priority;
        if (args_.enable_context && !args_.interfaces) { // interfaces replace the priority files' context
            for (auto& path : get_priority_files(found)) {
                priority.insert(std::move(path));
            }
        }
        for (const auto& path : sort_files_by_priority(found)) {
            // Each file's checks touch the disk: a large tree takes seconds here too.
            if (cancel_.every_1024th()) {
                return;
            }
            const WalkedFile& file = *by_path.at(path);
            const auto dot = extension_dot(file.base);
            const fs::path folder = fs::path(args_.output_dir) / file.rel.parent_path();
            // When two sources would write one path (a.c and a.h to a.java), the
            // later keeps its whole base name (a.h.java).
            fs::path out = folder / (file.base.substr(0, *dot) + args_.target_extension);
            for (std::string name = file.base; claimed_.count(normal_key(out)) > 0;) {
                name += args_.target_extension;
                out = folder / name;
            }
            add(file, priority.count(path) ? FileRole::priority : FileRole::source, {}, out);
        }
    }

    // Files that match --copy and are neither a source nor a project file go
    // across as they are, to the same path below the output folder, under the
    // same guards as outputs. A converted output already at that path wins.
    void add_copied_files(const std::vector<WalkedFile>& walked) {
        if (args_.copy.empty()) {
            return;
        }
        ExcludeRules wanted(args_.copy);
        const ExtensionSet extensions(args_.source_extensions);
        std::set<std::string> planned;
        for (const PlannedFile& file : plan_.files) {
            planned.insert(file.rel.string());
        }
        for (const WalkedFile& file : walked) {
            if (cancel_.every_1024th()) {
                return;
            }
            if (extensions.matches(file.base) || planned.count(file.rel.string()) > 0 || !matches(wanted, file.rel)) {
                continue;
            }
            const fs::path out = fs::path(args_.output_dir) / file.rel;
            if (claimed_.count(normal_key(out)) > 0) {
                plan_.warnings.push_back(file.rel.string() + " is not copied: a converted file is written to " +
                                         out.string());
                continue;
            }
            add(file, FileRole::copy, {}, out);
        }
        for (const std::string& pattern : wanted.unmatched_patterns()) {
            plan_.warnings.push_back(copy_unmatched_warning(pattern, args_));
        }
    }

    // Whether `rel` or a folder it is in matches the rules ("templates/" names a whole folder).
    static bool matches(const ExcludeRules& rules, const fs::path& rel) {
        std::string folder;
        for (const fs::path& part : rel.parent_path()) {
            folder += (folder.empty() ? "" : "/") + part.string();
            if (rules.excludes_folder(folder)) {
                return true;
            }
        }
        return rules.excludes_file(rel.generic_string());
    }

    // A virtual environment or installed packages are rarely meant to be converted.
    void warn_of_vendored_folders(const std::vector<std::string>& folders) {
        for (const std::string& folder : folders) {
            const std::string prefix = folder + "/";
            std::set<std::string> inside;
            for (const PlannedFile& file : plan_.files) {
                if (file.rel.generic_string().starts_with(prefix)) {
                    inside.insert(file.rel.generic_string());
                }
            }
            if (!inside.empty()) {
                plan_.warnings.push_back(
                    folder + "/ looks vendored (installed packages or a virtual environment) and holds " +
                    std::to_string(inside.size()) + " file(s) to convert; " + leave_out_hint(folder, args_));
            }
        }
    }

    void add(const WalkedFile& file, FileRole role, std::string counterpart, const fs::path& out) {
        claimed_.insert(normal_key(out));
        PlannedFile planned{file.path, file.rel, file.base, role, std::move(counterpart), out, {}, {}, {}};
        planned.output_rel = (file.rel.parent_path() / out.filename()).lexically_normal();
        planned.input_refusal = input_refusal(file, input_real_);
        planned.output_refusal = output_refusal(out, file.rel.parent_path());
        plan_.files.push_back(std::move(planned));
    }

    // Every output goes to a folder inside the output folder and never over an input file.
    std::string output_refusal(const fs::path& out, const fs::path& rel_folder) {
        if (auto id = identity_of(out, false); id && plan_.input_identities.count(*id)) {
            return "output would overwrite an input file: " + out.string();
        }
        if (auto refusal = ensure_folder_inside(args_.output_dir, output_real_, rel_folder, false)) {
            return *refusal;
        }
        // The state, its backups, the batch record, kept replies and interfaces
        // and the verify log all live at the output folder's top as
        // .migration_*: no output may take their place or go inside them.
        const fs::path folder = rel_folder.lexically_normal();
        if ((folder.empty() || folder == ".") && out.filename().string().starts_with(".migration_")) {
            return "output would overwrite the program's own file " + out.filename().string() +
                   " in the output folder: " + out.string();
        }
        if (!folder.empty() && folder.begin()->string().starts_with(".migration_")) {
            return "output would go into the program's own folder " + folder.begin()->string() +
                   " in the output folder: " + out.string();
        }
        return {};
    }

    const FolderRunArgs& args_;
    const fs::path& output_real_;
    CancelLatch cancel_{args_.cancel_check};
    fs::path input_real_;
    std::unordered_set<std::string> claimed_;
    RunPlan plan_;
};

} // namespace

const char* role_name(FileRole role) {
    switch (role) {
    case FileRole::ecosystem:
        return "ecosystem";
    case FileRole::priority:
        return "priority";
    case FileRole::copy:
        return "copy";
    case FileRole::source:
        break;
    }
    return "source";
}

RunPlan plan_run(const FolderRunArgs& args, const std::filesystem::path& output_real) {
    return Planner(args, output_real).plan();
}

std::size_t count_source_files(const std::string& input_dir, const std::vector<std::string>& extensions,
                               const std::vector<std::string>& exclude, bool use_gitignore,
                               const CancelCheck& cancel_check) {
    ExcludeRules rules(exclude);
    Walker walker(rules, use_gitignore, std::nullopt, false, cancel_check);
    walker.walk(input_dir);
    const ExtensionSet set(extensions);
    return static_cast<std::size_t>(std::count_if(walker.files.begin(), walker.files.end(),
                                                  [&set](const WalkedFile& file) { return set.matches(file.base); }));
}

void write_planned_output(const RunPlan& plan, const std::string& output_dir, const fs::path& output_real,
                          const PlannedFile& file, const std::string& text) {
    const fs::path& path = file.output;
    if (auto id = identity_of(path, false); id && plan.input_identities.count(*id)) {
        throw FileError("output would overwrite an input file: " + path.string());
    }
    if (auto refusal = ensure_folder_inside(output_dir, output_real, file.rel.parent_path(), true)) {
        throw FileError(*refusal);
    }
    replace_file(path, text, true);
}

std::string context_name(const PlannedFile& file) {
    return to_valid_utf8(file.output_rel.generic_string());
}

} // namespace quorvane
