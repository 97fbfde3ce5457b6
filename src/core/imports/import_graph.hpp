#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Which source file of a run imports which: one node per source file (its path
// below the input folder, '/' between parts), one link per file it imports.
// Imports of anything that is not a file of the run are no links.
class ImportGraph {
public:
    ImportGraph() = default;
    explicit ImportGraph(std::vector<std::string> paths);

    [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
    [[nodiscard]] std::size_t size() const { return paths_.size(); }

    // `from` imports `to`; a file importing itself is no link, a repeat is one.
    void add_link(std::size_t from, std::size_t to);
    // A file whose imports could not be read: it keeps no links, and the dry run says why.
    void add_warning(std::string warning) { warnings_.push_back(std::move(warning)); }

    // The files `file` imports, in ascending index order.
    [[nodiscard]] const std::vector<std::size_t>& links(std::size_t file) const;
    // Their paths, in byte order.
    [[nodiscard]] std::vector<std::string> imported_paths(std::size_t file) const;
    [[nodiscard]] std::size_t link_count() const;
    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

    // The import cycles: each strongly connected set of more than one file,
    // its files in ascending index order; the sets ordered by their first file.
    [[nodiscard]] std::vector<std::vector<std::size_t>> cycles() const;

private:
    std::vector<std::string> paths_;
    // Sorts and merges each file's links once they are read: a file that
    // imports a package of a thousand files adds them one by one.
    void settle() const;

    mutable std::vector<std::vector<std::size_t>> links_;
    mutable bool settled_ = true;
    std::vector<std::string> warnings_;
};

// "Imports: 12 link(s) among 40 source file(s); 3 file(s) in import cycles"
[[nodiscard]] std::string imports_summary_line(const ImportGraph& graph);

// The graph as Graphviz DOT: a node per file, an edge per link, the files of
// each cycle in a cluster of their own.
[[nodiscard]] std::string import_graph_dot(const ImportGraph& graph);

} // namespace quorvane
