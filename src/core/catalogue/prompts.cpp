/*
 * Builds the user texts sent with conversion, interface, project-file and repair requests, and
 * measures how much of a conversion or repair prompt can be cached. Those two kinds are put
 * together from the general to the particular: instruction line, extra instructions, context and a
 * shared interface block come first, and whatever belongs to one file follows. The length
 * functions rebuild that first part with the same helpers as the prompt builders, so text added to
 * the head in a helper is counted too. Nothing is stored between calls; each result depends on the
 * arguments alone.
 */
#include "core/catalogue/prompts.hpp"

#include "core/catalogue/languages.hpp"

namespace quorvane {

namespace {

// Each snippet ends in a line break, so the closing marker a caller appends starts on its own line
// even when the snippet text has no final newline. The order of the list is kept, and a different
// order gives a different text and so a different cacheable prefix.
std::string snippets_text(const std::vector<ContextSnippet>& snippets) {
    std::string text;
    for (const ContextSnippet& snippet : snippets) {
        text += "\n// File: " + snippet.file_name + "\n" + snippet.text + "\n";
    }
    return text;
}

// The extra instructions and the context block, after a prompt's first line.
std::string instructions_and_context(const std::string& extra_instructions,
                                     const std::vector<ContextSnippet>& context_snippets) {
    std::string prompt;
    if (!extra_instructions.empty()) {
        prompt += "\nAdditional instructions: " + extra_instructions + "\n";
    }
    // Without snippets the whole block is left out, markers included, so the model is not shown an
    // empty section.
    if (!context_snippets.empty()) {
        prompt += "\n--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\n" + snippets_text(context_snippets) +
                  "--- END CONTEXT ---\n";
    }
    return prompt;
}

std::string own_interface_block(const InterfacePieces& interfaces) {
    return "\n--- INTERFACE OF THIS FILE (" + interfaces.own_path + "; keep its names and signatures) ---\n" +
           interfaces.own + "\n--- END INTERFACE OF THIS FILE ---\n";
}

// Pieces 1 to 5: the instruction line, extra instructions and the context block.
std::string prompt_head(const std::string& source, const std::string& target, const std::string& extra_instructions,
                        const std::vector<ContextSnippet>& context_snippets) {
    // Only values common to a run belong in this text. A file name added here would make each
    // file's prompt differ from its first line on, and no prefix could be shared.
    return "Convert the following " + source + " code to " + target + ".\n" +
           instructions_and_context(extra_instructions, context_snippets);
}

// The head and, when every file carries the same one, the project interfaces
// block: the part a prompt cache keeps.
std::string shared_head(std::string head, const InterfacePieces& interfaces) {
    // The flag moves the boundary of the head, not the wording of the prompt: a block that is not
    // added here is added by per_file_pieces at the same place.
    if (interfaces.shared) {
        head += project_interfaces_block(interfaces.project);
    }
    return head;
}

// What follows the shared head: the project block when it differs per file, then the file's own interface.
std::string per_file_pieces(const InterfacePieces& interfaces) {
    // Without this test a run that does not put interfaces first would still get an interface
    // block with an empty path and no content.
    if (interfaces.empty()) {
        return {};
    }
    // A shared project block is already in the head, so it is left out here; otherwise the prompt
    // would hold it twice.
    return (interfaces.shared ? std::string() : project_interfaces_block(interfaces.project)) +
           own_interface_block(interfaces);
}

std::string repair_head(const RepairPrompt& repair) {
    // Names the two languages but not the file, so that repairs with the same languages,
    // instructions and context open with identical text. The file's path comes later, in the
    // CONVERTED block.
    return "Fix the " + get_syntax_name(repair.target_lang) + " file below. It was converted from " +
           get_syntax_name(repair.source_lang) +
           ", and the build command reports errors in it. Keep its behaviour and the names that other files use; "
           "change only what the errors require. Return the whole corrected file as bare code, with no "
           "explanation and no Markdown.\n" +
           instructions_and_context(repair.extra_instructions, repair.context_snippets);
}

} // namespace

std::string project_interfaces_block(const std::vector<ContextSnippet>& project) {
    if (project.empty()) {
        return {};
    }
    return "\n--- PROJECT INTERFACES (the other files are converted against these) ---\n" + snippets_text(project) +
           "--- END PROJECT INTERFACES ---\n";
}

std::string interface_pieces_text(const InterfacePieces& interfaces) {
    if (interfaces.empty()) {
        return {};
    }
    // Gives the project block and then the file's own, whatever the shared flag says. This matches
    // the text in the prompt, so the result does not change when only the flag does.
    return project_interfaces_block(interfaces.project) + own_interface_block(interfaces);
}

std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                              const std::string& target_lang, const std::string& extra_instructions,
                              const std::vector<ContextSnippet>& context_snippets, const InterfacePieces& interfaces) {
    const std::string source = get_syntax_name(source_lang);
    // The shared head has to stay at the very start, because shared_prefix_length counts from the
    // first character. Anything put before it or inserted into it here would make that length
    // point at the wrong place.
    std::string prompt =
        shared_head(prompt_head(source, get_syntax_name(target_lang), extra_instructions, context_snippets),
                    interfaces) +
        per_file_pieces(interfaces);
    prompt += "\n--- SOURCE (" + source + ") ---\n" + source_code + "\n--- END SOURCE ---\n";
    return prompt;
}

std::size_t shared_prefix_length(const std::string& extra_instructions,
                                 const std::vector<ContextSnippet>& context_snippets, const std::string& source_lang,
                                 const std::string& target_lang, const InterfacePieces& interfaces) {
    // The flag alone is not enough: with an empty project list the shared block is an empty text
    // and adds nothing to the head.
    const bool shared_block = interfaces.shared && !interfaces.project.empty();
    // With neither block the common part is just the instruction line and any extra instructions,
    // and 0 is returned instead of that short length.
    if (context_snippets.empty() && !shared_block) {
        return 0;
    }
    // Builds the head again just to measure it, with the arguments in the order build_user_prompt
    // uses. The result is in bytes, not characters. With context snippets and an interface block
    // that is not shared, it ends right after the END CONTEXT line.
    return shared_head(prompt_head(get_syntax_name(source_lang), get_syntax_name(target_lang), extra_instructions,
                                   context_snippets),
                       interfaces)
        .size();
}

std::string build_interface_prompt(const std::string& source_code, const std::string& source_lang,
                                   const std::string& target_lang, const std::string& extra_instructions,
                                   const std::string& source_path, const std::string& output_path) {
    const std::string source = get_syntax_name(source_lang);
    std::string prompt =
        "Write the interface of the " + get_syntax_name(target_lang) + " file that this " + source + " file becomes.\n";
    if (!extra_instructions.empty()) {
        prompt += "\nAdditional instructions: " + extra_instructions + "\n";
    }
    prompt += "\n--- SOURCE (" + source + ": " + source_path + ") ---\n" + source_code + "\n--- END SOURCE ---\n";
    // The output path comes after the source and tells the model which file its declarations are
    // for, so that names can fit the path.
    prompt += "\nThe converted file will be " + output_path + ".\n";
    return prompt;
}

std::string build_ecosystem_prompt(const std::string& source_content, const std::string& source_filename,
                                   const std::string& target_filename, const std::string& source_lang,
                                   const std::string& target_lang) {
    // Takes no extra instructions, context or interfaces, so a project file is converted from its
    // own text and the two file names.
    return "Convert this " + get_syntax_name(source_lang) + " project file (" + source_filename + ") to its " +
           get_syntax_name(target_lang) + " equivalent (" + target_filename + ").\n" + "\n" + "--- SOURCE (" +
           source_filename + ") ---\n" + source_content + "\n--- END SOURCE ---\n";
}

std::string build_repair_prompt(const RepairPrompt& repair) {
    // Follows the same order as a conversion prompt, so repair_prefix_length can measure the head
    // in the same way.
    std::string prompt = shared_head(repair_head(repair), repair.interfaces) + per_file_pieces(repair.interfaces);
    // These snippets differ from file to file, so they must stay behind the shared head.
    if (!repair.imported_snippets.empty()) {
        prompt += "\n--- CONVERTED FILES IT IMPORTS (as they stand now) ---\n" +
                  snippets_text(repair.imported_snippets) + "--- END IMPORTED FILES ---\n";
    }
    prompt += "\n--- ORIGINAL (" + get_syntax_name(repair.source_lang) + ") ---\n" + repair.original +
              "\n--- END ORIGINAL ---\n";
    prompt += "\n--- CONVERTED (" + repair.output_path + ") ---\n" + repair.converted + "\n--- END CONVERTED ---\n";
    prompt += "\n--- ERRORS ---\n" + repair.diagnostics + "\n--- END ERRORS ---\n";
    return prompt;
}

std::size_t repair_prefix_length(const RepairPrompt& repair) {
    // Uses the same rule as shared_prefix_length but measures repair_head, whose opening differs
    // from that of a conversion. The two lengths are therefore not interchangeable.
    const bool shared_block = repair.interfaces.shared && !repair.interfaces.project.empty();
    return repair.context_snippets.empty() && !shared_block
               ? 0
               : shared_head(repair_head(repair), repair.interfaces).size();
}

} // namespace quorvane
