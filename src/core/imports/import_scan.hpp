#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// How a language writes comments and strings, for the lexer below.
struct LexStyle {
    bool slash_comments = true;         // "// ..." and "/* ... */"
    bool nested_block_comments = false; // "/* /* */ */" closes once per opener (Rust, Kotlin, Scala, Swift)
    bool hash_comments = false;         // "# ..." to the end of the line
    bool dash_comments = false;         // "-- ..." to the end of the line
    bool single_quote_strings = true;   // '...' is a string (false: a character or apostrophe of no concern)
    bool backtick_strings = false;      // `...`, across lines
    bool triple_quote_strings = false;  // """...""" and '''...''', across lines
    bool backslash_escapes = true;      // "\"" does not close a string
};

enum class TokenKind { identifier, string, number, punctuation, newline, end };

// One token; `text` points into the scanned text. For a string it is the
// content between the quotes, escapes left as written.
struct Token {
    TokenKind kind = TokenKind::end;
    std::string_view text;
    std::size_t line = 1;
};

// A forward-only lexer over any bytes: every call moves on, comments are
// skipped, a string ends at its quote or (single-line strings) at the end of
// the line, so odd or cut text costs linear time and never throws. Identifier
// characters are ASCII letters, digits, '_', '$' and every byte above 0x7f.
class Lexer {
public:
    Lexer(std::string_view text, const LexStyle& style) : text_(text), style_(style) {}

    // The next token; newlines come as tokens of their own.
    [[nodiscard]] Token next();
    // The next token that is not a newline.
    [[nodiscard]] Token next_on_any_line();

    [[nodiscard]] std::size_t offset() const { return at_; }

private:
    void skip_line();
    void skip_block_comment();
    [[nodiscard]] bool three_quotes(char quote) const;
    Token string_token(std::size_t start_line);

    std::string_view text_;
    LexStyle style_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

[[nodiscard]] constexpr bool is_identifier_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '$' || byte >= 0x80;
}

// Byte classes the families' own scanners share, so that each language's
// scanner agrees on what a digit, a word or a space is. ASCII only: every byte
// above 0x7f counts as a letter, whatever the encoding.

[[nodiscard]] constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
// A byte that may begin a word: an ASCII letter, '_' or a byte above 0x7f.
[[nodiscard]] constexpr bool is_word_start_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte >= 0x80;
}
// A byte of a word: is_identifier_byte without '$', which most languages leave out of names.
[[nodiscard]] constexpr bool is_word_byte(char c) {
    return is_word_start_byte(c) || is_ascii_digit(c);
}
// White space inside a line: ' ', '\t', '\r', '\f', '\v' (not '\n', which scanners count as a line end).
[[nodiscard]] constexpr bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
// Any white space: a blank byte or '\n'.
[[nodiscard]] constexpr bool is_space_byte(char c) {
    return is_blank_byte(c) || c == '\n';
}
// `c` made small when an ASCII capital, for case-blind keywords (COBOL, PHP, VB.NET...).
[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with ASCII capitals made small, for languages whose names ignore case.
[[nodiscard]] std::string ascii_lowered(std::string_view text);
// Whether `text` begins with `lower_word` in any case; `lower_word` must be written in small letters.
[[nodiscard]] bool starts_with_folded(std::string_view text, std::string_view lower_word);
// Whether `text` is `lower_word` in any case; `lower_word` must be written in small letters.
[[nodiscard]] bool equals_folded(std::string_view text, std::string_view lower_word);
// `text` without white space (is_space_byte) at either end.
[[nodiscard]] std::string_view trim_space(std::string_view text);
// The index of the '\n' that ends the line holding `at`, or the text's size on the last line.
[[nodiscard]] inline std::size_t end_of_line(std::string_view text, std::size_t at) {
    const std::size_t end = text.find('\n', std::min(at, text.size()));
    return end == std::string_view::npos ? text.size() : end;
}
// The byte that closes `open`: ')' for '(', ']', '}', '>' likewise; any other byte closes itself ("|x|").
[[nodiscard]] char closing_of(char open);

// Whether a Lexer token is the punctuation byte `c`.
[[nodiscard]] inline bool is_punct(const Token& token, char c) {
    return token.kind == TokenKind::punctuation && token.text.size() == 1 && token.text[0] == c;
}
// Whether a Lexer token is the identifier `word`.
[[nodiscard]] inline bool is_word(const Token& token, std::string_view word) {
    return token.kind == TokenKind::identifier && token.text == word;
}

} // namespace quorvane
