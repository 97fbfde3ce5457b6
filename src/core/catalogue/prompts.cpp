#include "core/catalogue/prompts.hpp"

#include "core/catalogue/languages.hpp"

namespace quorvane {

namespace {

// The extra instructions and the context block, after a prompt's first line.
std::string instructions_and_context(const std::string& extra_instructions,
                                     const std::vector<ContextSnippet>& context_snippets) {
    std::string prompt;
    if (!extra_instructions.empty()) {
        prompt += "\nAdditional instructions: " + extra_instructions + "\n";
    }
    if (!context_snippets.empty()) {
        prompt += "\n--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\n";
        for (const ContextSnippet& snippet : context_snippets) {
            prompt += "\n// File: " + snippet.file_name + "\n" + snippet.text + "\n";
        }
        prompt += "--- END CONTEXT ---\n";
    }
    return prompt;
}

// Pieces 1 to 5: the instruction line, extra instructions and the context block.
std::string prompt_head(const std::string& source, const std::string& target, const std::string& extra_instructions,
                        const std::vector<ContextSnippet>& context_snippets) {
    return "Convert the following " + source + " code to " + target + ".\n" +
           instructions_and_context(extra_instructions, context_snippets);
}

std::string repair_head(const RepairPrompt& repair) {
    return "Fix the " + get_syntax_name(repair.target_lang) + " file below. It was converted from " +
           get_syntax_name(repair.source_lang) +
           ", and the build command reports errors in it. Keep its behaviour and the names that other files use; "
           "change only what the errors require. Return the whole corrected file as bare code, with no "
           "explanation and no Markdown.\n" +
           instructions_and_context(repair.extra_instructions, repair.context_snippets);
}

} // namespace

std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                              const std::string& target_lang, const std::string& extra_instructions,
                              const std::vector<ContextSnippet>& context_snippets) {
    const std::string source = get_syntax_name(source_lang);
    std::string prompt = prompt_head(source, get_syntax_name(target_lang), extra_instructions, context_snippets);
    prompt += "\n--- SOURCE (" + source + ") ---\n" + source_code + "\n--- END SOURCE ---\n";
    return prompt;
}

std::size_t shared_prefix_length(const std::string& extra_instructions,
                                 const std::vector<ContextSnippet>& context_snippets, const std::string& source_lang,
                                 const std::string& target_lang) {
    if (context_snippets.empty()) {
        return 0;
    }
    return prompt_head(get_syntax_name(source_lang), get_syntax_name(target_lang), extra_instructions, context_snippets)
        .size();
}

std::string build_ecosystem_prompt(const std::string& source_content, const std::string& source_filename,
                                   const std::string& target_filename, const std::string& source_lang,
                                   const std::string& target_lang) {
    return "Convert this " + get_syntax_name(source_lang) + " project file (" + source_filename + ") to its " +
           get_syntax_name(target_lang) + " equivalent (" + target_filename + ").\n" + "\n" + "--- SOURCE (" +
           source_filename + ") ---\n" + source_content + "\n--- END SOURCE ---\n";
}

std::string build_repair_prompt(const RepairPrompt& repair) {
    std::string prompt = repair_head(repair);
    if (!repair.imported_snippets.empty()) {
        prompt += "\n--- CONVERTED FILES IT IMPORTS (as they stand now) ---\n";
        for (const ContextSnippet& snippet : repair.imported_snippets) {
            prompt += "\n// File: " + snippet.file_name + "\n" + snippet.text + "\n";
        }
        prompt += "--- END IMPORTED FILES ---\n";
    }
    prompt += "\n--- ORIGINAL (" + get_syntax_name(repair.source_lang) + ") ---\n" + repair.original +
              "\n--- END ORIGINAL ---\n";
    prompt += "\n--- CONVERTED (" + repair.output_path + ") ---\n" + repair.converted + "\n--- END CONVERTED ---\n";
    prompt += "\n--- ERRORS ---\n" + repair.diagnostics + "\n--- END ERRORS ---\n";
    return prompt;
}

std::size_t repair_prefix_length(const RepairPrompt& repair) {
    return repair.context_snippets.empty() ? 0 : repair_head(repair).size();
}

} // namespace quorvane
