#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Decodes bytes by encoding name (any ICU converter name or alias): every
// undecodable sequence becomes one U+FFFD, CR LF and lone CR become LF.
// Returns UTF-8. An unknown encoding is a FileError naming it. With `replaced`,
// also tells how many byte sequences became U+FFFD.
[[nodiscard]] std::string decode_text(std::string_view bytes, const std::string& encoding,
                                      std::size_t* replaced = nullptr);

} // namespace quorvane
