/*
 * Supplies the wording of the engine's hints for each front end: Audience::window selects the
 * window's field names, any other value the command-line options.
 */
#include "core/setting_names.hpp"

namespace quorvane {

const SettingNames& setting_names(Audience audience) {
    // Filled by position, so the order must follow the fields of SettingNames. Being static, both
    // tables outlive the references handed out.
    static const SettingNames command_line{
        "--prompt-cache",
        "set ANTHROPIC_API_KEY or pass -k",
        "-k or ANTHROPIC_API_KEY",
        "pass it with -e",
        "--exclude",
        "--no-gitignore",
        "with -m",
        "run the same command again",
    };
    static const SettingNames window{
        "Prompt cache",
        "set ANTHROPIC_API_KEY or type it under API Key",
        "API Key or ANTHROPIC_API_KEY",
        "choose it under Source Encoding",
        "Exclude",
        "turn off Honour .gitignore",
        "under Model",
        "start the migration again",
    };
    return audience == Audience::window ? window : command_line;
}

std::string unmatched_pattern_warning(const std::string& pattern, Audience audience) {
    return audience == Audience::window ? "Exclude: " + pattern + " matched nothing"
                                        : "--exclude " + pattern + " matched nothing";
}

std::string leave_out_hint(const std::string& folder, Audience audience) {
    // `folder` comes without a trailing slash, since one is added here: "env" becomes "env/".
    return audience == Audience::window ? "leave it out by adding " + folder + "/ to Exclude"
                                        : "leave it out with --exclude " + folder + "/";
}

} // namespace quorvane
