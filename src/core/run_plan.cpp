/*
 * Decides which files of the input folder take part in a run, in what role and under which output
 * path. Planner walks the tree once, then adds project files and after them source files; each
 * added file claims its output path, so a later file that would land on the same path gets a
 * longer name. Refusals are stored with the planned file instead of being thrown. by_rel is built
 * last, from the finished list, and planned_for answers from it. count_source_files shares only
 * the walk and the extension test.
 */
#include "core/run_plan.hpp"

#include "core/ecosystem.hpp"
#include "core/exclude.hpp"
#include "core/unicode_text.hpp"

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

// Top-down, depth-first; a folder's files before its subfolders, both in listing
// order. Links to folders are neither entered nor taken; unlistable folders are
// passed over; the output folder is skipped when it lies inside the input.
void walk_folder(const fs::path& dir, const fs::path& rel_dir, const std::optional<FileIdentity>& skip_folder,
                 const ExcludeRules& exclude, std::vector<WalkedFile>& files) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        return;
    }
    std::vector<std::pair<fs::path, fs::path>> subfolders;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const fs::directory_entry& entry = *it;
        const fs::path name = entry.path().filename();
        const fs::path rel = rel_dir.empty() ? name : rel_dir / name;
        std::error_code status_error;
        const fs::file_status own = entry.symlink_status(status_error);
        // symlink_status looks at the entry itself, status at what a link leads to. A link to a
        // file, or one whose target is missing, falls through and is taken as a file;
        // input_refusal judges it later.
        if (fs::is_symlink(own)) {
            if (fs::is_directory(entry.status(status_error))) {
                continue;
            }
        } else if (fs::is_directory(own)) {
            if (exclude.empty() || !exclude.excludes_folder(rel.generic_string())) {
                subfolders.emplace_back(dir / name, rel);
            }
            continue;
        }
        if (exclude.empty() || !exclude.excludes_file(rel.generic_string())) {
            files.push_back({dir / name, rel, name.string()});
        }
    }
    for (const auto& [path, rel] : subfolders) {
        if (skip_folder && identity_of(path, false) == skip_folder) {
            continue;
        }
        walk_folder(path, rel, skip_folder, exclude, files);
    }
}

// Position of the extension's dot, if some character other than a dot stands before it.
std::optional<std::size_t> extension_dot(const std::string& base) {
    const auto dot = base.rfind('.');
    // In "a.c" the dot at 1 follows the letter at 0, so 1 is returned. In ".gitignore" the only
    // dot is at 0 and the first other character at 1, so there is no extension; a name of dots
    // alone has none either.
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
        // substr keeps the dot, so the configured extensions must start with one. Only the last
        // part counts: "a.tar.gz" is looked up as ".gz".
        return dot && lowered_.count(lower_ascii(base.substr(*dot))) > 0;
    }

private:
    std::set<std::string> lowered_;
};

// Reduces a path to one spelling before it is claimed: at the top level, project files are built
// as out/./name and sources as out/name, and both must give the same key.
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
    // status follows links, so a link to a pipe inside the input folder is refused here as well. A
    // path that no longer exists passes this test.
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
        std::vector<WalkedFile> walked;
        // Both passes see the same tree; one listing serves them.
        walk_folder(args_.input_dir, {}, identity_of(args_.output_dir, true), ExcludeRules(args_.exclude), walked);
        // The identities must be complete before the first add, because output_refusal looks them
        // up to keep an output off the walked files, whether they are converted or not.
        for (const WalkedFile& file : walked) {
            if (auto id = identity_of(file.path, false)) {
                plan_.input_identities.insert(*id);
            }
        }
        std::error_code error;
        input_real_ = fs::weakly_canonical(fs::absolute(args_.input_dir, error), error);

        // Project files go first and so claim their names first; a source that maps to the same
        // path is the one renamed.
        add_ecosystem_files(walked);
        add_source_files(walked);
        // One input can be planned twice, as a project file and as a source, so a path maps to a
        // list of positions.
        for (std::size_t i = 0; i < plan_.files.size(); ++i) {
            plan_.by_rel[plan_.files[i].rel.string()].push_back(i);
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
                const fs::path rel_folder = file.rel.has_parent_path() ? file.rel.parent_path() : fs::path(".");
                // Several project files of one folder may map to one counterpart:
                // the first keeps its name, each later one is prefixed with its own.
                std::string name = *counterpart;
                fs::path out = fs::path(args_.output_dir) / rel_folder / name;
                // If a.toml and b.cfg in one folder both map to build.x, the second is written as
                // b.cfg.build.x. The counterpart handed to add stays build.x.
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
        if (args_.enable_context) {
            for (auto& path : get_priority_files(found)) {
                priority.insert(std::move(path));
            }
        }
        for (const auto& path : sort_files_by_priority(found)) {
            const WalkedFile& file = *by_path.at(path);
            const auto dot = extension_dot(file.base);
            const fs::path folder = fs::path(args_.output_dir) / file.rel.parent_path();
            // When two sources would write one path (a.c and a.h to a.java), the
            // later keeps its whole base name (a.h.java).
            fs::path out = folder / (file.base.substr(0, *dot) + args_.target_extension);
            // Suppose a.c, a.h.c and a.h come in this order with .java as the target: they get
            // a.java, a.h.java and, since both of those are taken, a.h.java.java. The extension is
            // appended until a free path is found.
            for (std::string name = file.base; claimed_.count(normal_key(out)) > 0;) {
                name += args_.target_extension;
                out = folder / name;
            }
            add(file, priority.count(path) ? FileRole::priority : FileRole::source, {}, out);
        }
    }

    // A refused file still claims its path and stays in the plan, so the names of the others do
    // not depend on refusals.
    void add(const WalkedFile& file, FileRole role, std::string counterpart, const fs::path& out) {
        claimed_.insert(normal_key(out));
        PlannedFile planned{file.path, file.rel, file.base, role, std::move(counterpart), out, {}, {}};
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
        return {};
    }

    const FolderRunArgs& args_;
    const fs::path& output_real_;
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
    case FileRole::source:
        break;
    }
    return "source";
}

// The pointers lead into files, so they hold only while the plan lives and files is not changed. A
// path that is not in the plan gives an empty list.
std::vector<const PlannedFile*> RunPlan::planned_for(const std::filesystem::path& rel) const {
    std::vector<const PlannedFile*> found;
    if (const auto it = by_rel.find(rel.string()); it != by_rel.end()) {
        for (std::size_t position : it->second) {
            found.push_back(&files[position]);
        }
    }
    return found;
}

RunPlan plan_run(const FolderRunArgs& args, const std::filesystem::path& output_real) {
    return Planner(args, output_real).plan();
}

// Walks without exclude rules and without skipping an output folder, so the number can be higher
// than what plan_run takes from the same folder. A folder that cannot be listed counts as 0.
std::size_t count_source_files(const std::string& input_dir, const std::vector<std::string>& extensions) {
    std::vector<WalkedFile> walked;
    walk_folder(input_dir, {}, std::nullopt, ExcludeRules(), walked);
    const ExtensionSet set(extensions);
    return static_cast<std::size_t>(
        std::count_if(walked.begin(), walked.end(), [&set](const WalkedFile& file) { return set.matches(file.base); }));
}

} // namespace quorvane
