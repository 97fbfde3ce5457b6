/*
 * Words the hints and warnings of a folder run so that they name settings as the reader meets
 * them. setting_names fills one set of phrases per audience: fixed flag texts for the command
 * line, or the window's own labels put in quotes. likely_cut_off_warning builds on that set, while
 * unmatched_pattern_warning and leave_out_hint choose their wording from the audience directly.
 * Nothing here keeps state; each function returns a new string or record built from its arguments.
 */
#include "core/run/setting_names.hpp"

#include "core/service/messages.hpp"
#include "core/service/models.hpp"

namespace quorvane {

SettingNames setting_names(const FolderRunArgs& args) {
    if (args.audience == Audience::command_line) {
        return {
            .prompt_cache = "--prompt-cache",
            .give_key = "set ANTHROPIC_API_KEY or pass -k",
            .check_key = "-k or ANTHROPIC_API_KEY",
            .give_encoding = "pass it with -e",
            .choose_encoding = "choose the encoding with -e",
            .exclude = "--exclude",
            .no_gitignore = "--no-gitignore",
            .choose_model = "with -m",
            .again = "run the same command again",
            .max_continuations = "--max-continuations",
        };
    }
    // A label stands quoted in the English sentence around it ("Tenir compte de .gitignore").
    const WindowLabels& label = args.window_labels;
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    // Designated initializers must follow the order in which SettingNames declares its fields. A
    // field left out of either return would compile and stay empty, so a new one needs a text in
    // both.
    return {
        .prompt_cache = quoted(label.prompt_cache),
        .give_key = "set ANTHROPIC_API_KEY or type it under " + quoted(label.api_key),
        .check_key = quoted(label.api_key) + " or ANTHROPIC_API_KEY",
        .give_encoding = "choose it under " + quoted(label.source_encoding),
        .choose_encoding = "choose the encoding under " + quoted(label.source_encoding),
        .exclude = quoted(label.exclude),
        .no_gitignore = "turn off " + quoted(label.gitignore),
        .choose_model = "under " + quoted(label.model),
        .again = "press " + quoted(label.start) + " again",
        .max_continuations = "",
    };
}

std::string unmatched_pattern_warning(const std::string& pattern, const FolderRunArgs& args) {
    return args.audience == Audience::window ? args.window_labels.exclude + ": " + pattern + " matched nothing"
                                             : "--exclude " + pattern + " matched nothing";
}

// A conversion may take its first reply plus the continuations, hence max_continuations + 1: a
// limit of 8 allows 9 replies. An empty names.max_continuations, as the window has it, ends the
// sentence with "more than the 9 allowed"; the command line ends it with "more than the 9 that
// --max-continuations 8 allows".
std::string likely_cut_off_warning(const std::string& path, std::int64_t output_high, int max_continuations,
                                   const FolderRunArgs& args) {
    const SettingNames names = setting_names(args);
    return path + ": likely cut off: its conversion is estimated at up to " + std::to_string(output_high) +
           " tokens, about " + std::to_string(replies_needed(output_high)) + " replies of " +
           std::to_string(MAX_TOKENS) + " tokens, more than the " + std::to_string(max_continuations + 1) +
           (names.max_continuations.empty()
                ? std::string(" allowed")
                : " that " + names.max_continuations + " " + std::to_string(max_continuations) + " allows");
}

std::string copy_unmatched_warning(const std::string& pattern, const FolderRunArgs&) {
    // Only the command line copies files: there is no other name for the setting.
    return "--copy " + pattern + " matched no file to copy (sources and project files are converted, not copied)";
}

std::string leave_out_hint(const std::string& folder, const FolderRunArgs& args) {
    return args.audience == Audience::window
               ? "leave it out by adding " + folder + "/ to \"" + args.window_labels.exclude + "\""
               : "leave it out with --exclude " + folder + "/";
}

} // namespace quorvane
