#pragma once

#include "core/run_records.hpp"

#include <string>

namespace quorvane {

// How a front end names its settings in what the engine says: the engine's
// hints must point at something the reader can find ("--exclude" on the
// command line, the Exclude field in the window).
struct SettingNames {
    const char* prompt_cache;  // "--prompt-cache"
    const char* give_key;      // how to supply a key when there is none
    const char* check_key;     // where a refused key came from
    const char* give_encoding; // how to name a file's encoding
    const char* exclude;       // the setting that leaves files out
    const char* no_gitignore;  // how to stop honouring .gitignore
    const char* choose_model;  // how to pick another model
    const char* again;         // how to resume a run that stopped
};

[[nodiscard]] const SettingNames& setting_names(Audience audience);

// "--exclude *.zz matched nothing" / "Exclude: *.zz matched nothing"
[[nodiscard]] std::string unmatched_pattern_warning(const std::string& pattern, Audience audience);

// "leave it out with --exclude env/" / "leave it out by adding env/ to Exclude"
[[nodiscard]] std::string leave_out_hint(const std::string& folder, Audience audience);

} // namespace quorvane
