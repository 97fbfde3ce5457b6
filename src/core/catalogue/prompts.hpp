#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The system text of every code conversion.
inline constexpr std::string_view SYSTEM_PROMPT =
    "You are an expert code migration assistant. Your task is to convert source code from one programming "
    "language to another while preserving functionality, structure, and intent.\n"
    "\n"
    "Rules:\n"
    "1. Output ONLY the converted source code \u2014 no explanations, no markdown fences,    no commentary before "
    "or after the code.\n"
    "2. Preserve comments (translate them if they are in a natural language different    from the code's target "
    "audience, otherwise keep as-is).\n"
    "3. Use idiomatic patterns and best practices of the TARGET language.\n"
    "4. Preserve the original file/module structure where possible.\n"
    "5. If a direct equivalent does not exist, use the closest idiomatic alternative    and add a brief TODO "
    "comment.\n"
    "6. Maintain variable/function naming conventions appropriate for the target language    (e.g., camelCase "
    "for Java, snake_case for Python).\n"
    "7. Keep the same logical flow \u2014 do not optimize or refactor beyond what is    necessary for the language "
    "change.\n"
    "8. Do NOT wrap output in markdown code fences (``` ... ```).\n"
    "9. Do NOT add any natural language text before or after the code.\n";

// The system text of every project-file conversion.
inline constexpr std::string_view ECOSYSTEM_SYSTEM_PROMPT =
    "You are an expert at converting project configuration and build files between programming language "
    "ecosystems. Convert the given project file to the equivalent in the target ecosystem.\n"
    "\n"
    "Rules:\n"
    "1. Output ONLY the converted file content \u2014 no explanations, no markdown fences.\n"
    "2. Map dependencies to their equivalent packages in the target ecosystem where    known equivalents exist.\n"
    "3. For dependencies without clear equivalents, add a comment noting they need    manual resolution.\n"
    "4. Preserve the project structure and metadata (name, version, description, etc.).\n"
    "5. Do NOT wrap output in markdown code fences.\n";

// The system text of every interface request (interfaces first).
inline constexpr std::string_view INTERFACE_SYSTEM_PROMPT =
    "You are an expert software engineer planning the conversion of a whole codebase from one programming "
    "language to another.\n"
    "For one source file at a time you write the interface of its converted file: the declarations that other "
    "files of the project use, with full signatures and types, and no function bodies.\n"
    "Every file of the project is then converted against these interfaces, so choose idiomatic names for the "
    "target language and keep them consistent with the file's path.\n"
    "Reply with bare code in the target language, with no explanation and no Markdown.\n";

// A converted priority file that travels with later requests as reference.
struct ContextSnippet {
    std::string file_name;
    std::string text;
};

// What a conversion carries when interfaces come first: the interfaces chosen
// for it (`project`, each named by its output path) and its own. Empty when
// interfaces do not come first.
struct InterfacePieces {
    std::vector<ContextSnippet> project;
    std::string own_path; // the file's output path below the output folder
    std::string own;      // its interface
    // Every file of the run carries the same `project` block: the prompt
    // cache's shared prefix then ends after it.
    bool shared = false;

    [[nodiscard]] bool empty() const { return own_path.empty() && project.empty(); }
};

// The text the pieces add between the context block and the source: what a
// conversion's `context_sha256` is taken of. Empty for empty pieces.
[[nodiscard]] std::string interface_pieces_text(const InterfacePieces& interfaces);
// The project block alone (empty when no interface is chosen).
[[nodiscard]] std::string project_interfaces_block(const std::vector<ContextSnippet>& project);

[[nodiscard]] std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                                            const std::string& target_lang, const std::string& extra_instructions = "",
                                            const std::vector<ContextSnippet>& context_snippets = {},
                                            const InterfacePieces& interfaces = {});

// The length of the part of a user prompt that is the same for every file of a
// run: from its start to the end of the context block, or of a shared project
// interfaces block; 0 without either.
[[nodiscard]] std::size_t shared_prefix_length(const std::string& extra_instructions,
                                               const std::vector<ContextSnippet>& context_snippets,
                                               const std::string& source_lang, const std::string& target_lang,
                                               const InterfacePieces& interfaces = {});

// The request for one file's interface: `source_path` below the input folder
// and `output_path` below the output folder, both with '/'.
[[nodiscard]] std::string build_interface_prompt(const std::string& source_code, const std::string& source_lang,
                                                 const std::string& target_lang, const std::string& extra_instructions,
                                                 const std::string& source_path, const std::string& output_path);

[[nodiscard]] std::string build_ecosystem_prompt(const std::string& source_content, const std::string& source_filename,
                                                 const std::string& target_filename, const std::string& source_lang,
                                                 const std::string& target_lang);

// What a repair request says: the file's original, its conversion as it
// stands, and what the build command reported about it.
struct RepairPrompt {
    std::string source_lang;
    std::string target_lang;
    std::string extra_instructions;               // as in the file's conversion prompt
    std::vector<ContextSnippet> context_snippets; // as in the file's conversion prompt
    InterfacePieces interfaces;                   // as in the file's conversion prompt
    // The current conversions of the files it imports: a build error is most
    // often a mismatch with one of them. After the shared head, so the prompt
    // cache keeps one prefix for every repair.
    std::vector<ContextSnippet> imported_snippets;
    std::string original;    // the source text (a project file: its text)
    std::string output_path; // the conversion's path below the output folder
    std::string converted;   // the conversion's current text
    std::string diagnostics;
};

[[nodiscard]] std::string build_repair_prompt(const RepairPrompt& repair);

// The part of a repair prompt the prompt cache may keep: its instruction line,
// extra instructions and context block (and a shared project interfaces
// block); 0 without either, as for a conversion.
[[nodiscard]] std::size_t repair_prefix_length(const RepairPrompt& repair);

} // namespace quorvane
