#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// Source project-file name -> counterpart file name.
using EcosystemMapping = std::pair<std::string_view, std::string_view>;
// A pair's mappings in table order.
using EcosystemMappings = std::span<const EcosystemMapping>;

struct EcosystemPair {
    std::string_view source_group;
    std::string_view target_group;
    EcosystemMappings mappings;
};

// The tables below are constant data: safe to read from any thread, also during exit.
inline constexpr std::size_t ECOSYSTEM_PAIR_COUNT = 14;
extern const std::array<EcosystemPair, ECOSYSTEM_PAIR_COUNT> ECOSYSTEM_MAP;

// Name fragments; a fragment's position is the score it gives (lower converts earlier).
inline constexpr std::size_t PRIORITY_PATTERN_COUNT = 20;
extern const std::array<std::string_view, PRIORITY_PATTERN_COUNT> PRIORITY_PATTERNS;
inline constexpr int UNSCORED_PRIORITY = 1000;
inline constexpr std::size_t DEFAULT_MAX_CONTEXT_FILES = 5;

// The ecosystem group of a language ("node", "jvm", ...), else the name in lower case.
[[nodiscard]] std::string get_lang_group(std::string_view lang_name);

// The pair's project-file map; empty when the pair of groups has none.
[[nodiscard]] EcosystemMappings get_ecosystem_mappings(std::string_view source_lang, std::string_view target_lang);

// Whether a base name is a project file of the pair, and its counterpart. Names
// match exactly and with case; the keys "*.csproj" and "*.sln" match any base
// name with that ending, so a C# project file is converted too.
[[nodiscard]] std::optional<std::string> find_ecosystem_counterpart(EcosystemMappings mappings,
                                                                    std::string_view base_name);

// 0..19 by the first fragment found in the lower-cased base name without extension; else 1000.
[[nodiscard]] int classify_priority(std::string_view filepath);

// Stable sort by ascending score; the input is left as it was.
[[nodiscard]] std::vector<std::string> sort_files_by_priority(const std::vector<std::string>& filepaths);

// The leading scored part of the sorted list, at most max_context_files paths.
[[nodiscard]] std::vector<std::string> get_priority_files(const std::vector<std::string>& filepaths,
                                                          std::size_t max_context_files = DEFAULT_MAX_CONTEXT_FILES);

} // namespace quorvane
