#pragma once

#include <cstddef>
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

} // namespace quorvane
