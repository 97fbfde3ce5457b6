#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One source file as the choice sees it.
struct InterfaceEntry {
    std::string output_path;          // below the output folder, with '/'
    std::optional<std::string> text;  // its interface; nothing when it has none (failed, blank, binary)
    std::vector<std::size_t> imports; // the entries whose files it imports
};

enum class InterfaceMode {
    all,     // every conversion carries every interface: one block for the whole run
    imports, // each carries those of the files it imports, nearest first, up to the budget
};

[[nodiscard]] std::string_view interface_mode_name(InterfaceMode mode); // "all" or "imports"

struct InterfaceChoice {
    InterfaceMode mode = InterfaceMode::all;
    int budget = 0;
    // The estimated tokens of the project block: the one block in `all`, the
    // largest any file carries in `imports`.
    std::int64_t block_tokens = 0;
    // `all`: the entries whose interfaces every block holds, in their order
    // (held once: a tree of thousands of files would otherwise hold it thousands of times).
    std::vector<std::size_t> all;
    // `imports`: for each entry, the entries whose interfaces its block holds, in their order.
    std::vector<std::vector<std::size_t>> chosen;

    // What the entry's block holds, in either mode.
    [[nodiscard]] const std::vector<std::size_t>& carried(std::size_t entry) const {
        return mode == InterfaceMode::all ? all : chosen[entry];
    }
};

// When every interface together fits `budget` tokens (estimated as the dry run
// estimates), each entry carries all of them in byte order of their output
// paths. Otherwise each carries those of the files it imports, then of the
// files those import, and so on: breadth first, in byte order of output paths
// within one distance; an interface that does not fit what is left is passed
// over and the next one tried. An entry never carries itself in `imports`.
[[nodiscard]] InterfaceChoice choose_interfaces(const std::vector<InterfaceEntry>& entries, int budget);

// The bytes one interface adds to a project block, and the block's own frame.
[[nodiscard]] std::size_t interface_item_bytes(const InterfaceEntry& entry);
[[nodiscard]] std::size_t interface_block_frame_bytes();

} // namespace quorvane
