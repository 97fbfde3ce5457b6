#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The encoding name that asks for detection file by file.
inline constexpr const char* AUTO_ENCODING = "auto";

// Whether `name` is "auto" or a name or alias of an ICU converter.
[[nodiscard]] bool is_known_encoding(const std::string& name);

// Whether text in `encoding` holds NUL bytes as a matter of course (UTF-16, UTF-32).
[[nodiscard]] bool is_wide_encoding(const std::string& encoding);

// Whether `encoding` is UTF-8 or ASCII, whatever its spelling: bytes read as they are.
[[nodiscard]] bool is_utf8_or_ascii(const std::string& encoding);

// The encoding to decode `bytes` with: "UTF-8" for valid UTF-8 (a BOM included;
// dropping it is the decoder's work), else the name of ICU's best guess that a
// converter opens, else "ISO-8859-1", which decodes any bytes.
[[nodiscard]] std::string detect_encoding(std::string_view bytes);

} // namespace quorvane
