#pragma once

#include "core/imports/import_graph.hpp"
#include "core/run/run_plan.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace quorvane {

// The import graph of a planned run: its nodes are the plan's source files
// (priority files too), and each knows its place in the plan.
struct RunImports {
    ImportGraph graph;
    std::vector<std::size_t> slots;                // each node's place in the plan
    std::vector<std::optional<std::size_t>> nodes; // each planned file's node; nothing for project files and copies
    bool cancelled = false;                        // the cancel check stopped the reading: links are missing

    // The planned files that the file at `slot` imports, in plan order.
    [[nodiscard]] std::vector<std::size_t> imported_slots(std::size_t slot) const;
};

// Reads each source file of `plan` as the run reads it (its encoding) and
// builds the graph. Never throws for a file: one that cannot be read keeps no
// links and leaves a warning. `args.cancel_check` ends the reading early.
[[nodiscard]] RunImports plan_imports(const FolderRunArgs& args, const RunPlan& plan);

} // namespace quorvane
