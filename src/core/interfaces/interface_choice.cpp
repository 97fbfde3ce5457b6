/*
 * Decides whose interfaces each conversion's project block carries within a token budget.
 * choose_interfaces adds up all interfaces first, and if they fit, one shared list serves every
 * entry. Otherwise it walks the import graph once from each entry, the walks sharing one rank
 * table, one mark table and the smallest item size. Sizes are summed in bytes and turned into
 * tokens only to compare or report, so the two byte functions must match what
 * project_interfaces_block writes.
 */
#include "core/interfaces/interface_choice.hpp"

#include "core/catalogue/prompts.hpp"
#include "core/service/models.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace quorvane {
namespace {

// Entries in byte order of their output paths.
void sort_by_output(std::vector<std::size_t>& slots, const std::vector<InterfaceEntry>& entries) {
    // Equal paths fall back to the slot number, because std::sort may otherwise leave them in
    // either order.
    std::sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].output_path < entries[b].output_path ||
               (entries[a].output_path == entries[b].output_path && a < b);
    });
}

// Each entry's place in that order, so that a walk sorts numbers instead of paths.
std::vector<std::size_t> ranks_by_output(const std::vector<InterfaceEntry>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    sort_by_output(order, entries);
    std::vector<std::size_t> rank(entries.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        // Inverts the order: with order {2, 0, 1}, entry 2 gets rank 0, entry 0 rank 1 and entry 1
        // rank 2.
        rank[order[place]] = place;
    }
    return rank;
}

bool fits(std::size_t bytes, int budget) {
    return estimate_tokens(bytes) <= budget;
}

// Breadth first from `start` over its imports, taking each interface that still fits.
std::vector<std::size_t> nearest_interfaces(const std::vector<InterfaceEntry>& entries, std::size_t start, int budget,
                                            std::size_t smallest_item, const std::vector<std::size_t>& rank,
                                            std::vector<std::size_t>& seen_mark, std::size_t& block_bytes) {
    std::vector<std::size_t> chosen;
    block_bytes = 0;
    std::size_t bytes = interface_block_frame_bytes();
    const std::size_t mark = start + 1; // one mark per start, so `seen_mark` is never cleared
    // Marking the start keeps an import cycle from leading back to it and choosing it.
    seen_mark[start] = mark;
    std::vector<std::size_t> level;
    for (std::size_t next : entries[start].imports) {
        // An index past the table is ignored. Marking when queued, not when visited, keeps a file
        // imported by two others from entering twice.
        if (next < entries.size() && seen_mark[next] != mark) {
            seen_mark[next] = mark;
            level.push_back(next);
        }
    }
    while (!level.empty()) {
        std::sort(level.begin(), level.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
        std::vector<std::size_t> following;
        for (std::size_t slot : level) {
            if (entries[slot].text) {
                if (const std::size_t item = interface_item_bytes(entries[slot]); fits(bytes + item, budget)) {
                    bytes += item;
                    chosen.push_back(slot);
                }
            }
            // Imports are followed even when this entry has no text or did not fit, so smaller
            // interfaces behind it can still be reached.
            for (std::size_t next : entries[slot].imports) {
                if (next < entries.size() && seen_mark[next] != mark) {
                    seen_mark[next] = mark;
                    following.push_back(next);
                }
            }
        }
        // smallest_item is the minimum over all entries, so when even that does not fit, no later
        // one can.
        if (!fits(bytes + smallest_item, budget)) {
            break; // nothing more can fit: the rest of the graph need not be walked
        }
        level = std::move(following);
    }
    // Zero bytes tells the caller there is no block, so a frame around nothing is not counted.
    if (!chosen.empty()) {
        block_bytes = bytes;
    }
    return chosen;
}

} // namespace

std::string_view interface_mode_name(InterfaceMode mode) {
    return mode == InterfaceMode::all ? "all" : "imports";
}

// A path of 3 bytes with a text of 5 takes 10 + 3 + 1 + 5 + 1 = 20 bytes, the 10 being the line
// break and "// File: ".
std::size_t interface_item_bytes(const InterfaceEntry& entry) {
    // "\n// File: {path}\n{text}\n", as the project block writes it.
    return 10 + entry.output_path.size() + 1 + (entry.text ? entry.text->size() : 0) + 1;
}

std::size_t interface_block_frame_bytes() {
    // Builds a block with one item of empty path and text, then takes off that item's 10 + 1 + 1
    // bytes. The 12 must change together with interface_item_bytes.
    return project_interfaces_block({{"", ""}}).size() - 12;
}

InterfaceChoice choose_interfaces(const std::vector<InterfaceEntry>& entries, int budget) {
    InterfaceChoice choice;
    choice.budget = budget;

    std::vector<std::size_t> with_text;
    std::size_t all_bytes = interface_block_frame_bytes();
    // The starting maximum is never added to anything, since the function returns early when no
    // entry has text.
    std::size_t smallest_item = std::numeric_limits<std::size_t>::max();
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        if (entries[slot].text) {
            with_text.push_back(slot);
            all_bytes += interface_item_bytes(entries[slot]);
            smallest_item = std::min(smallest_item, interface_item_bytes(entries[slot]));
        }
    }
    if (with_text.empty()) {
        return choice; // nothing to carry: every block is left out
    }
    if (fits(all_bytes, budget)) {
        sort_by_output(with_text, entries);
        choice.block_tokens = estimate_tokens(all_bytes);
        choice.all = std::move(with_text);
        return choice;
    }
    choice.mode = InterfaceMode::imports;
    choice.chosen.resize(entries.size());
    const std::vector<std::size_t> rank = ranks_by_output(entries);
    // Marks are start + 1, so 0 means not seen by any walk.
    std::vector<std::size_t> seen_mark(entries.size(), 0);
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        std::size_t block_bytes = 0;
        choice.chosen[slot] = nearest_interfaces(entries, slot, budget, smallest_item, rank, seen_mark, block_bytes);
        if (block_bytes > 0) {
            choice.block_tokens = std::max(choice.block_tokens, estimate_tokens(block_bytes));
        }
    }
    return choice;
}

} // namespace quorvane
