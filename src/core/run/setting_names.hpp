#pragma once

#include "core/run/run_records.hpp"

#include <cstdint>
#include <string>

namespace quorvane {

// How the reader's front end names the settings the engine's hints point at:
// a hint must name something the reader can find ("--exclude" on the command
// line, the Exclude field, under its label in the interface's language, in the
// window).
struct SettingNames {
    std::string prompt_cache;      // "--prompt-cache"
    std::string give_key;          // how to supply a key when there is none
    std::string check_key;         // where a refused key came from
    std::string give_encoding;     // how to name a file's encoding ("if ..., pass it with -e")
    std::string choose_encoding;   // the same as a sentence of its own
    std::string exclude;           // the setting that leaves files out
    std::string no_gitignore;      // how to stop honouring .gitignore
    std::string choose_model;      // how to pick another model
    std::string again;             // how to resume a run that stopped
    std::string max_continuations; // the setting for more continuations; empty where there is none
};

[[nodiscard]] SettingNames setting_names(const FolderRunArgs& args);

// "--exclude *.zz matched nothing" / "Exclude: *.zz matched nothing"
[[nodiscard]] std::string unmatched_pattern_warning(const std::string& pattern, const FolderRunArgs& args);

// "a.py: likely cut off: its conversion is estimated at up to 300000 tokens, about 19 replies of
// 16384 tokens, more than the 9 that --max-continuations 8 allows"
[[nodiscard]] std::string likely_cut_off_warning(const std::string& path, std::int64_t output_high,
                                                 int max_continuations, const FolderRunArgs& args);

// "--copy *.json matched nothing to copy" / "Copy: *.json matched nothing to copy"
[[nodiscard]] std::string copy_unmatched_warning(const std::string& pattern, const FolderRunArgs& args);

// "leave it out with --exclude env/" / "leave it out by adding env/ to Exclude"
[[nodiscard]] std::string leave_out_hint(const std::string& folder, const FolderRunArgs& args);

} // namespace quorvane
