#pragma once

#include "core/imports/import_graph.hpp"
#include "core/imports/source_index.hpp"

#include <cstddef>
#include <string_view>

namespace quorvane {

// One language family's imports: how its files name what they import, and how
// those names find files, the way the language's own tooling finds them.
//
// `scan` sees each file's text once, in index order, and keeps only what
// resolution needs (a file's text is not kept: a tree may be large). It runs
// in time linear in the text on any input, never throws on odd text, and
// skips comments and strings where an import cannot stand. `resolve` then adds
// the graph's links once every file has been scanned.
class ImportFamily {
public:
    virtual ~ImportFamily() = default;
    virtual void scan(std::size_t file, std::string_view text) = 0;
    virtual void resolve(const SourceIndex& index, ImportGraph& graph) = 0;
};

} // namespace quorvane
