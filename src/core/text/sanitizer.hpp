#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Cleans a model reply down to bare code: removes Markdown fences, a natural-
// language preamble, an epilogue and trailing whitespace. Returns either the
// empty text or LF-joined lines ending in exactly one LF. Never fails; input
// that is not valid UTF-8 has each bad byte read as U+FFFD.
[[nodiscard]] std::string sanitize_code_output(std::string_view text);

// Whether a fence line that begins the next piece of a reply cut off after
// `kept` (whole lines) opens the reply's block again, as a model starts a
// continuation, rather than being a line of the code: so when the kept text
// holds no fence yet, or its block is still open with no block of the code's
// own (a docstring's example) open inside it.
[[nodiscard]] bool opens_the_block_again(std::string_view kept);

namespace sanitizer_detail {
// Exposed for tests; UTF-8 in, UTF-8 out.
[[nodiscard]] std::string strip_all_fences(std::string_view text);
[[nodiscard]] std::string strip_preamble_epilogue(std::string_view text);
[[nodiscard]] bool is_natural_language_line(std::string_view line);
[[nodiscard]] bool is_epilogue_line(std::string_view line);
} // namespace sanitizer_detail

} // namespace quorvane
