#pragma once

#include <string_view>

namespace quorvane {

// Whether a line reads as prose rather than code of any language: words that
// open with a capital (or a script without case), no comment marker, no keyword
// structure, and an end like a sentence's or five or more words without one. A
// sentence of five words or more that ends with . ! ? or : may quote code in
// parentheses, quotes or inline code, and name one word of code in eight
// outside them ("empty & has nothing"); any other line with code punctuation is
// code. A rule that is unsure calls the line code. Markdown's headings, list
// items, bold captions and "file:" labels count as prose only with `markdown`,
// since a reply's own text may use them around its code while a source file's
// "# comment" is code; without it, short lines that read as statements of a
// language written in words ("Stop Run.", Display "Hi".) are code too.
[[nodiscard]] bool is_prose_line(std::u32string_view line, bool markdown);

// Whether a cleaned reply is prose only: it has a line that is not blank, and
// every such line reads as prose (an apology, a refusal, an explanation).
[[nodiscard]] bool reads_as_prose(std::string_view text);

// Whether a reply opens with a refusal, an apology or a question instead of
// the file ("I can't convert this faithfully. The problem is this line:"),
// quoting at most a few lines of it. A sentence must open with the refusal
// ("I cannot", "Sorry, but", "Could you send...?"); a remark before a whole
// file ("Here's the Go version. I can't keep the exceptions, so...") is none,
// and in a reply without fences a first "# ..." line is a comment.
[[nodiscard]] bool opens_with_refusal(std::string_view reply);

} // namespace quorvane
