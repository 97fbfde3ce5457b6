#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Decodes UTF-8; every byte that does not start a valid sequence becomes U+FFFD.
[[nodiscard]] std::u32string utf8_to_u32(std::string_view text);
[[nodiscard]] std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, std::u32string_view text);
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 sequence at byte i, or U+FFFD when none starts there;
// returns the number of bytes read.
std::size_t append_utf8_sequence(std::string& out, std::string_view text, std::size_t i);
// The text with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);
// A path ('/' between its parts) in a UTF-8 spelling that keeps distinct paths
// distinct: a part that is valid UTF-8 stays as it is; any other part becomes
// its to_valid_utf8 spelling, a NUL (which no file name holds) and its bytes in
// hex, so caf\xe9 and caf\xe8 never meet.
[[nodiscard]] std::string lossless_utf8_path(std::string_view path);
// Length of the valid UTF-8 sequence starting at byte i, or 0 if none starts there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The whitespace set used for trimming everywhere in the program (never a locale's).
[[nodiscard]] constexpr bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

[[nodiscard]] std::u32string_view trim(std::u32string_view text);
// Lower-cases A-Z only; for extensions, header names and name fragments.
[[nodiscard]] std::string lower_ascii(std::string_view text);
[[nodiscard]] std::u32string_view trim_end(std::u32string_view text);
// Trims a UTF-8 text by the same whitespace set; other bytes are kept as they are.
[[nodiscard]] std::string trim_utf8(std::string_view text);

} // namespace quorvane
