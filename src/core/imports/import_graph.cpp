/*
 * Collects links between files as index pairs and derives the cycles, a summary line and DOT text
 * from them. add_link only appends and marks the lists unsettled; links, link_count and cycles
 * call settle first, which sorts and merges the lists through mutable members although these
 * readers are const. The first read after an added link therefore writes shared state and must not
 * run beside another read. The summary and the DOT text are built through those same readers.
 */
#include "core/imports/import_graph.hpp"

#include "core/text/unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

// paths_ is declared before links_ and so is initialised first: paths_.size() reads the filled
// member, not the parameter that was moved from.
ImportGraph::ImportGraph(std::vector<std::string> paths) : paths_(std::move(paths)), links_(paths_.size()) {}

void ImportGraph::add_link(std::size_t from, std::size_t to) {
    // An index outside the graph is dropped without a sign, like a self-link. The other methods
    // rely on this: each stored target is a valid index.
    if (from == to || from >= links_.size() || to >= links_.size()) {
        return;
    }
    links_[from].push_back(to);
    settled_ = false;
}

void ImportGraph::settle() const {
    if (settled_) {
        return;
    }
    // Sorting must come first, since std::unique merges only neighbours: {7, 2, 7} becomes {2, 7,
    // 7} and then {2, 7}.
    for (auto& targets : links_) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    }
    settled_ = true;
}

const std::vector<std::size_t>& ImportGraph::links(std::size_t file) const {
    settle();
    // The index is not checked here, so `file` must be below size(). A later add_link to this file
    // changes the list behind the reference.
    return links_[file];
}

std::vector<std::string> ImportGraph::imported_paths(std::size_t file) const {
    std::vector<std::string> paths;
    for (std::size_t target : links(file)) {
        paths.push_back(paths_[target]);
    }
    // The links come in index order, which need not be the byte order of their paths.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::size_t ImportGraph::link_count() const {
    settle();
    std::size_t count = 0;
    for (const auto& targets : links_) {
        count += targets.size();
    }
    return count;
}

std::vector<std::vector<std::size_t>> ImportGraph::cycles() const {
    settle();
    // Tarjan's strongly connected components, with an explicit stack: a chain
    // of a hundred thousand imports must not exhaust the call stack.
    constexpr std::size_t unvisited = static_cast<std::size_t>(-1);
    const std::size_t count = links_.size();
    // `order` numbers the files as they are first visited; `low` is the smallest such number a
    // file is known to reach among files still on `stack`.
    std::vector<std::size_t> order(count, unvisited);
    std::vector<std::size_t> low(count, 0);
    std::vector<bool> on_stack(count, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls; // (file, next link to follow)
    std::vector<std::vector<std::size_t>> found;
    std::size_t next_order = 0;
    for (std::size_t root = 0; root < count; ++root) {
        if (order[root] != unvisited) {
            continue;
        }
        calls.emplace_back(root, 0);
        order[root] = low[root] = next_order++;
        stack.push_back(root);
        on_stack[root] = true;
        while (!calls.empty()) {
            // These references point into `calls`. The link counter is advanced before
            // emplace_back below, which may move the elements, and neither reference is used after
            // it.
            auto& [file, link] = calls.back();
            if (link < links_[file].size()) {
                const std::size_t target = links_[file][link++];
                if (order[target] == unvisited) {
                    order[target] = low[target] = next_order++;
                    stack.push_back(target);
                    on_stack[target] = true;
                    calls.emplace_back(target, 0);
                } else if (on_stack[target]) {
                    // A visited target that is off the stack belongs to a component already
                    // closed. It cannot lead back here, so it must not lower this number.
                    low[file] = std::min(low[file], order[target]);
                }
                continue;
            }
            // Copied because pop_back ends the life of the element `file` refers to.
            const std::size_t done = file;
            calls.pop_back();
            if (!calls.empty()) {
                // The importer takes over what its finished target reached, as a recursive version
                // would do on return.
                low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            }
            // Only the first visited file of a component keeps low equal to order. For 0 -> 1 -> 2
            // -> 0, file 2 gets low 0 and hands it to 1 and then 0; file 0 alone passes this test
            // and pops 2, 1 and 0.
            if (low[done] != order[done]) {
                continue;
            }
            std::vector<std::size_t> component;
            std::size_t member = 0;
            do {
                member = stack.back();
                stack.pop_back();
                on_stack[member] = false;
                component.push_back(member);
            } while (member != done);
            // A component of one file is no cycle, since add_link refuses self-links.
            if (component.size() > 1) {
                std::sort(component.begin(), component.end());
                found.push_back(std::move(component));
            }
        }
    }
    // Components close in the order the search finishes them. No file is in two of them, so
    // comparing the sets comes down to their first files.
    std::sort(found.begin(), found.end());
    return found;
}

std::string imports_summary_line(const ImportGraph& graph) {
    std::size_t in_cycles = 0;
    for (const auto& cycle : graph.cycles()) {
        in_cycles += cycle.size();
    }
    return "Imports: " + std::to_string(graph.link_count()) + " link(s) among " + std::to_string(graph.size()) +
           " source file(s); " + std::to_string(in_cycles) + " file(s) in import cycles";
}

namespace {

// A DOT string: quotes and backslashes escaped, line breaks spelled out.
std::string dot_quoted(std::string_view path) {
    // Graphviz reads UTF-8: a name that is not keeps its bytes as escapes.
    const std::string text = lossless_utf8_path(path);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\0') {
            quoted += " 0x"; // where the bytes of a name that is no UTF-8 follow
        } else if (c == '\n') {
            // Writes a backslash and an n, not a line break. A carriage return is dropped, so CR
            // LF gives a single break.
            quoted += "\\n";
        } else if (c != '\r') {
            quoted += c;
        }
    }
    return quoted + "\"";
}

} // namespace

std::string import_graph_dot(const ImportGraph& graph) {
    std::string dot = "digraph imports {\n    node [shape=box];\n";
    const auto cycles = graph.cycles();
    std::vector<bool> clustered(graph.size(), false);
    for (std::size_t number = 0; number < cycles.size(); ++number) {
        // Graphviz draws a subgraph as a box only when its name begins with "cluster", so the
        // prefix has to stay.
        dot += "    subgraph cluster_" + std::to_string(number + 1) + " {\n        label=\"import cycle " +
               std::to_string(number + 1) + "\";\n";
        for (std::size_t file : cycles[number]) {
            clustered[file] = true;
            dot += "        " + dot_quoted(graph.paths()[file]) + ";\n";
        }
        dot += "    }\n";
    }
    for (std::size_t file = 0; file < graph.size(); ++file) {
        if (!clustered[file]) {
            dot += "    " + dot_quoted(graph.paths()[file]) + ";\n";
        }
    }
    for (std::size_t file = 0; file < graph.size(); ++file) {
        for (std::size_t target : graph.links(file)) {
            // DOT identifies a node by its text, so both ends must be quoted exactly as in the
            // node lines above, or the edge would create new nodes.
            dot += "    " + dot_quoted(graph.paths()[file]) + " -> " + dot_quoted(graph.paths()[target]) + ";\n";
        }
    }
    return dot + "}\n";
}

} // namespace quorvane
