/*
 * Checks how the interfaces that a converted file's prompt carries are picked under a token
 * budget. Small hand-built import graphs go into choose_interfaces, and the result is read back
 * per slot through carried(). If the block of all interfaces fits, the files share one list;
 * otherwise each file gets its own, walked outwards from its imports. Expected sizes come from
 * building the real prompt block and estimating its tokens, so the chooser's arithmetic is held
 * against the text it stands for.
 */
#include "core/catalogue/prompts.hpp"
#include "core/interfaces/interface_choice.hpp"
#include "core/service/models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// Imports are slots in the same vector, so reordering a test's entries changes its graph.
InterfaceEntry entry(std::string output, std::optional<std::string> text, std::vector<std::size_t> imports = {}) {
    return {std::move(output), std::move(text), std::move(imports)};
}

// The tokens of the block a file would carry, as the prompt writes it.
std::int64_t block_tokens(const std::vector<InterfaceEntry>& entries, const std::vector<std::size_t>& chosen) {
    std::vector<ContextSnippet> snippets;
    // Each chosen slot must have a text, since it is dereferenced unchecked; the order of `chosen`
    // becomes the order in the block.
    for (std::size_t slot : chosen) {
        snippets.push_back({entries[slot].output_path, *entries[slot].text});
    }
    return estimate_tokens(project_interfaces_block(snippets).size());
}

TEST(InterfaceChoiceTest, WhenEverythingFitsEveryFileCarriesTheSameBlockInByteOrderOfOutputs) {
    const std::vector<InterfaceEntry> entries = {
        entry("pkg/b.go", "type B struct{}", {2}), entry("a.go", "func A()", {}), entry("Z.go", "func Z()", {0}),
        entry("blank.go", std::nullopt, {0}), // no interface: carries all, is carried by none
    };
    const InterfaceChoice choice = choose_interfaces(entries, 32000);
    EXPECT_EQ(choice.mode, InterfaceMode::all);
    EXPECT_EQ(interface_mode_name(choice.mode), "all");
    const std::vector<std::size_t> all = {2, 1, 0}; // "Z.go" < "a.go" < "pkg/b.go": bytes, not letters
    // The loop includes slot 3, which has no interface, and files 0 to 2 find their own interface
    // in the shared list too.
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        EXPECT_EQ(choice.carried(slot), all);
    }
    EXPECT_EQ(choice.block_tokens, block_tokens(entries, all));
}

TEST(InterfaceChoiceTest, TheFrameAndItemSizesAreTheBlocksOwn) {
    const std::vector<InterfaceEntry> entries = {entry("x/y.rs", "pub fn y();"), entry("z.rs", "pub struct Z;")};
    const std::vector<ContextSnippet> snippets = {{"x/y.rs", "pub fn y();"}, {"z.rs", "pub struct Z;"}};
    // The sizes must add up to the byte, because a separator left out of the sum would let a
    // chosen block exceed its budget.
    EXPECT_EQ(project_interfaces_block(snippets).size(),
              interface_block_frame_bytes() + interface_item_bytes(entries[0]) + interface_item_bytes(entries[1]));
}

TEST(InterfaceChoiceTest, OverTheBudgetEachFileCarriesWhatItImportsNearestFirst) {
    // 0 imports 3 and 1; 1 imports 2; 3 imports 4; 4 imports 0 (a cycle back).
    const std::string body(700, 'x'); // about 200 tokens each
    // The repeated 4 in c/util.go's imports must not put a/far.go into its block twice.
    const std::vector<InterfaceEntry> entries = {
        entry("main.go", body, {3, 1}),   entry("b/lib.go", body, {2}), entry("a/deep.go", body, {}),
        entry("c/util.go", body, {4, 4}), entry("a/far.go", body, {0}),
    };
    const InterfaceChoice choice = choose_interfaces(entries, 1000); // all five do not fit
    ASSERT_EQ(choice.mode, InterfaceMode::imports);
    // Distance 1 in byte order (b/lib.go, c/util.go), then distance 2 (a/deep.go, a/far.go); never itself.
    EXPECT_EQ(choice.carried(0), (std::vector<std::size_t>{1, 3, 2, 4}));
    EXPECT_EQ(choice.carried(1), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(choice.carried(2).empty());
    // From 3 the walk meets 4, then 0, then 1 (and 3 itself, left out), then 2.
    EXPECT_EQ(choice.carried(3), (std::vector<std::size_t>{4, 0, 1, 2}));
    // File 0's four paths total 34 bytes against 32 for file 3 and 33 for file 4, so no file here
    // has a larger block.
    EXPECT_EQ(choice.block_tokens, block_tokens(entries, choice.carried(0)));
    for (const auto& chosen : choice.chosen) {
        EXPECT_LE(block_tokens(entries, chosen), 1000);
    }
}

TEST(InterfaceChoiceTest, AnInterfaceThatDoesNotFitIsPassedOverAndTheNextTried) {
    const std::vector<InterfaceEntry> entries = {
        entry("main.py", "def main(): ...", {1, 2, 3}),
        entry("a_huge.py", std::string(6000, 'h')), // nearest in byte order, but too large
        entry("b_small.py", "def b(): ..."),
        entry("c_none.py", std::nullopt, {4}), // no interface, yet what it imports is still reached
        entry("d_far.py", "def d(): ..."),
    };
    // The 6000-byte text is about 1700 tokens, which alone rules out the shared block.
    const InterfaceChoice choice = choose_interfaces(entries, 1000);
    ASSERT_EQ(choice.mode, InterfaceMode::imports);
    EXPECT_EQ(choice.carried(0), (std::vector<std::size_t>{2, 4}));
}

TEST(InterfaceChoiceTest, NoInterfaceAtAllLeavesEveryBlockOut) {
    const InterfaceChoice choice =
        choose_interfaces({entry("a.c", std::nullopt), entry("b.c", std::nullopt, {0})}, 1000);
    EXPECT_EQ(choice.mode, InterfaceMode::all);
    // With nothing to carry, the frame is not counted either.
    EXPECT_EQ(choice.block_tokens, 0);
    EXPECT_TRUE(choice.carried(0).empty());
    EXPECT_TRUE(choice.carried(1).empty());
    EXPECT_TRUE(choose_interfaces({}, 1000).all.empty());
}

TEST(InterfaceChoiceTest, ALongChainIsWalkedWithoutRecursionAndStopsWhenTheBudgetIsFull) {
    constexpr std::size_t files = 20000;
    std::vector<InterfaceEntry> entries;
    for (std::size_t i = 0; i < files; ++i) {
        // The modulo closes the ring: the last file imports f0.
        entries.push_back(entry("f" + std::to_string(i), "x", {(i + 1) % files}));
    }
    const InterfaceChoice choice = choose_interfaces(entries, 1000);
    ASSERT_EQ(choice.mode, InterfaceMode::imports);
    EXPECT_EQ(choice.carried(0).front(), 1U);
    EXPECT_LE(block_tokens(entries, choice.carried(0)), 1000);
    // Items this small leave a gap of less than ten tokens when the block is full.
    EXPECT_GT(block_tokens(entries, choice.carried(0)), 990); // filled, not cut short
}

} // namespace
} // namespace quorvane
