#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Every catalogue language name, sorted once by plain character-code order.
extern const std::vector<std::string> LANGUAGE_NAMES;

// The language's extensions in catalogue order (first = output extension);
// an empty list for a text that is not a language name.
[[nodiscard]] const std::vector<std::string>& get_extensions(std::string_view lang_name);

// The name prompts use for the language; any other text comes back unchanged.
[[nodiscard]] std::string get_syntax_name(std::string_view lang_name);

// First extension of the language, or ".txt" when it has none.
[[nodiscard]] std::string get_target_extension(std::string_view lang_name);

} // namespace quorvane
