/*
 * Fixes the exact text of the prompts that carry interfaces: the request that asks for one, the
 * conversion that receives them and the repair that repeats them. In the latter two, the project
 * block comes before the file's own interface, so that the text common to several files forms one
 * unbroken head. The prefix functions return the length of that head, which the cache needs to
 * know where to split.
 */
#include "core/catalogue/prompts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// Empty instructions leave out their whole section, as the first case shows. The source has no
// final newline in either case, and the builder adds one so that the end marker starts on its own
// line.
TEST(InterfacePromptTest, TheInterfaceRequestSaysWhatItIsAndWhereTheFileGoes) {
    EXPECT_EQ(build_interface_prompt("def f(): pass", "Python", "Go", "", "pkg/a.py", "pkg/a.go"),
              "Write the interface of the Go file that this Python file becomes.\n"
              "\n--- SOURCE (Python: pkg/a.py) ---\ndef f(): pass\n--- END SOURCE ---\n"
              "\nThe converted file will be pkg/a.go.\n");
    EXPECT_EQ(build_interface_prompt("x", "Python", "Go", "Use generics.", "a.py", "a.go"),
              "Write the interface of the Go file that this Python file becomes.\n"
              "\nAdditional instructions: Use generics.\n"
              "\n--- SOURCE (Python: a.py) ---\nx\n--- END SOURCE ---\n"
              "\nThe converted file will be a.go.\n");
    // Pins just the two ends of the prompt; the count of 38 has to equal the length of the literal
    // beside it.
    EXPECT_EQ(INTERFACE_SYSTEM_PROMPT.substr(0, 38), "You are an expert software engineer pl");
    EXPECT_TRUE(INTERFACE_SYSTEM_PROMPT.ends_with("with no explanation and no Markdown.\n"));
}

// The project block lists the file being converted as well, so b.go appears twice: once among the
// others and once as its own interface.
TEST(InterfacePromptTest, AConversionCarriesTheProjectBlockThenItsOwnInterfaceBeforeTheSource) {
    InterfacePieces pieces;
    pieces.project = {{"a.go", "func A()"}, {"b.go", "func B()"}};
    pieces.own_path = "b.go";
    pieces.own = "func B()";
    const std::string pieces_text = "\n--- PROJECT INTERFACES (the other files are converted against these) ---\n"
                                    "\n// File: a.go\nfunc A()\n"
                                    "\n// File: b.go\nfunc B()\n"
                                    "--- END PROJECT INTERFACES ---\n"
                                    "\n--- INTERFACE OF THIS FILE (b.go; keep its names and signatures) ---\n"
                                    "func B()\n--- END INTERFACE OF THIS FILE ---\n";
    EXPECT_EQ(interface_pieces_text(pieces), pieces_text);
    const std::string head = "Convert the following Python code to Go.\n\nAdditional instructions: Be terse.\n";
    const std::string source = "\n--- SOURCE (Python) ---\ndef b(): pass\n--- END SOURCE ---\n";
    // The shared flag changes the prefix length and not a character of the prompt.
    for (const bool shared : {false, true}) {
        pieces.shared = shared;
        const std::string prompt = build_user_prompt("def b(): pass", "Python", "Go", "Be terse.", {}, pieces);
        EXPECT_EQ(prompt, head + pieces_text + source);
        // Shared by every file: the cache's prefix ends with the project block.
        const std::size_t prefix = shared_prefix_length("Be terse.", {}, "Python", "Go", pieces);
        // The prefix stops where the text starts to differ from file to file. Without the flag it
        // is 0, although the block is there.
        EXPECT_EQ(prefix, shared ? prompt.find("\n--- INTERFACE OF THIS FILE") : 0U);
    }
    pieces.project.clear(); // no interface chosen: only the file's own
    EXPECT_EQ(interface_pieces_text(pieces), "\n--- INTERFACE OF THIS FILE (b.go; keep its names and signatures) ---\n"
                                             "func B()\n--- END INTERFACE OF THIS FILE ---\n");
    // The flag is still true from the last pass of the loop, but with neither a project block nor
    // context there is nothing to share.
    EXPECT_EQ(shared_prefix_length("", {}, "Python", "Go", pieces), 0U);
    // Leaving out the last three arguments must mean the same as passing them empty.
    EXPECT_EQ(build_user_prompt("x", "Python", "Go"), build_user_prompt("x", "Python", "Go", "", {}, {}));
    EXPECT_EQ(interface_pieces_text({}), "");
}

// The pieces have to stand before the original source, which belongs to one file; after it they
// could not be part of a common prefix.
TEST(InterfacePromptTest, ARepairCarriesTheSamePiecesAfterItsHead) {
    RepairPrompt repair;
    repair.source_lang = "Python";
    repair.target_lang = "Go";
    repair.interfaces.project = {{"a.go", "func A()"}};
    repair.interfaces.own_path = "b.go";
    repair.interfaces.own = "func B()";
    repair.interfaces.shared = true;
    repair.original = "def b(): pass";
    repair.output_path = "b.go";
    repair.converted = "func B() {}";
    repair.diagnostics = "b.go:1: error";
    const std::string prompt = build_repair_prompt(repair);
    const std::size_t pieces = prompt.find(interface_pieces_text(repair.interfaces));
    ASSERT_NE(pieces, std::string::npos);
    EXPECT_LT(pieces, prompt.find("--- ORIGINAL"));
    // As in a conversion, the prefix covers the repair's head and the project block and ends
    // before the file's own interface.
    EXPECT_EQ(repair_prefix_length(repair), prompt.find("\n--- INTERFACE OF THIS FILE"));
}

} // namespace
} // namespace quorvane
