#pragma once

#include "core/imports/import_links.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// A link of the graph by the paths of its two files.
using Link = std::pair<std::string, std::string>;
using Links = std::set<Link>;

// The source files below `root` whose name ends with one of `extensions`
// (compared as written), '/' between parts, in byte order. Links are not followed.
inline std::vector<std::string> source_paths(const std::filesystem::path& root,
                                             const std::vector<std::string>& extensions) {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        for (const auto& extension : extensions) {
            if (name.size() > extension.size() && name.ends_with(extension)) {
                paths.push_back(std::filesystem::relative(it->path(), root).generic_string());
                break;
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The graph of `paths` below `root` as a run of `language` builds it, the
// files read from disk.
inline ImportGraph graph_of(const std::string& language, const std::filesystem::path& root,
                            std::vector<std::string> paths) {
    ImportSources sources;
    sources.language = language;
    sources.input_folder = root;
    sources.paths = std::move(paths);
    sources.read = [&](std::size_t file, std::string& why) -> std::optional<std::string> {
        std::ifstream in(root / sources.paths[file], std::ios::binary);
        if (!in) {
            why = "cannot open";
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return build_import_graph(sources);
}

inline Links links_of(const ImportGraph& graph) {
    Links links;
    for (std::size_t file = 0; file < graph.size(); ++file) {
        for (std::size_t target : graph.links(file)) {
            links.emplace(graph.paths()[file], graph.paths()[target]);
        }
    }
    return links;
}

// Writes each (path, text) below `root` and returns the links a run of
// `language` finds among the files whose name ends with one of `extensions`.
inline Links links_among(const std::string& language, const TempDir& root,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<std::string>& extensions) {
    for (const auto& [path, text] : files) {
        write_file(root / path, text);
    }
    return links_of(graph_of(language, root.path(), source_paths(root.path(), extensions)));
}

// Where `program` is on the PATH: run_process starts a program by its path and
// searches no PATH. Nothing when it is not there; an oracle's test then skips.
inline std::optional<std::string> program_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        std::error_code error;
        if (!folder.empty() && std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

// How a found set of links compares with an oracle's.
struct Agreement {
    std::size_t expected = 0; // the oracle's links
    std::size_t found = 0;    // of those, the ones the graph has
    Links missing;            // the oracle's, not the graph's
    Links extra;              // the graph's, not the oracle's
};

inline Agreement compare_links(const Links& graph, const Links& oracle) {
    Agreement agreement;
    agreement.expected = oracle.size();
    for (const auto& link : oracle) {
        if (graph.count(link) != 0) {
            ++agreement.found;
        } else {
            agreement.missing.insert(link);
        }
    }
    for (const auto& link : graph) {
        if (oracle.count(link) == 0) {
            agreement.extra.insert(link);
        }
    }
    return agreement;
}

inline std::string describe(const Links& links, std::size_t at_most = 20) {
    std::string text;
    std::size_t shown = 0;
    for (const auto& [from, to] : links) {
        if (shown++ == at_most) {
            text += "  ...\n";
            break;
        }
        text += "  " + from + " -> " + to + "\n";
    }
    return text;
}

} // namespace quorvane::testing
