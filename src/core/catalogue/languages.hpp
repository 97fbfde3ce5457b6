#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

inline constexpr std::size_t LANGUAGE_COUNT = 66;

// Every catalogue language name, sorted by plain character-code order. Constant
// data: safe to read from any thread, at any time, also during exit.
extern const std::array<std::string_view, LANGUAGE_COUNT> LANGUAGE_NAMES;

[[nodiscard]] bool is_language_name(std::string_view lang_name);

// The catalogue name a typed name stands for: the name itself, or the one
// name it equals but for ASCII case ("python" -> "Python", "c#" -> "C#");
// nothing when it matches none, or several.
[[nodiscard]] std::optional<std::string_view> catalogue_name(std::string_view typed);

// The language's extensions in catalogue order (first = output extension);
// an empty list for a text that is not a language name.
[[nodiscard]] std::vector<std::string> get_extensions(std::string_view lang_name);

// The name prompts use for the language; any other text comes back unchanged.
[[nodiscard]] std::string get_syntax_name(std::string_view lang_name);

// First extension of the language, or ".txt" when it has none.
[[nodiscard]] std::string get_target_extension(std::string_view lang_name);

} // namespace quorvane
