#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// Source project-file name -> counterpart file name, in table order.
using EcosystemMappings = std::vector<std::pair<std::string, std::string>>;

// Keyed by (source group, target group).
extern const std::map<std::pair<std::string, std::string>, EcosystemMappings> ECOSYSTEM_MAP;

// Name fragments; a fragment's position is the score it gives (lower converts earlier).
extern const std::vector<std::string> PRIORITY_PATTERNS;
inline constexpr int UNSCORED_PRIORITY = 1000;
inline constexpr std::size_t DEFAULT_MAX_CONTEXT_FILES = 5;

// The ecosystem group of a language ("node", "jvm", ...), else the name in lower case.
[[nodiscard]] std::string get_lang_group(std::string_view lang_name);

// The pair's project-file map; empty when the pair of groups has none.
[[nodiscard]] const EcosystemMappings& get_ecosystem_mappings(std::string_view source_lang,
                                                              std::string_view target_lang);

// Whether a base name is a project file of the pair, and its counterpart. Names
// match exactly and with case; the keys "*.csproj" and "*.sln" match any base
// name with that ending, so a C# project file is converted too.
[[nodiscard]] std::optional<std::string> find_ecosystem_counterpart(const EcosystemMappings& mappings,
                                                                    std::string_view base_name);

// 0..19 by the first fragment found in the lower-cased base name without extension; else 1000.
[[nodiscard]] int classify_priority(std::string_view filepath);

// Stable sort by ascending score; the input is left as it was.
[[nodiscard]] std::vector<std::string> sort_files_by_priority(const std::vector<std::string>& filepaths);

// The leading scored part of the sorted list, at most max_context_files paths.
[[nodiscard]] std::vector<std::string> get_priority_files(const std::vector<std::string>& filepaths,
                                                          std::size_t max_context_files = DEFAULT_MAX_CONTEXT_FILES);

} // namespace quorvane
