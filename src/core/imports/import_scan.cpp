/*
 * Cuts source text into tokens for the import scanners, and adds small text helpers for ASCII
 * case, blanks and brackets. Lexer::next passes over blanks and comments and returns one token at
 * a time, with the style flags deciding what counts as a comment or a string. The position only
 * moves forward, also on unclosed input, which keeps the work linear. All the skipping code shares
 * at_ and line_, so whatever steps over a line break must count it.
 */
#include "core/imports/import_scan.hpp"

namespace quorvane {

void Lexer::skip_line() {
    // Stops on the line break, not past it, so that next() still returns it as a token and counts
    // the line.
    while (at_ < text_.size() && text_[at_] != '\n') {
        ++at_;
    }
}

void Lexer::skip_block_comment() {
    // At the "/*" that opens it.
    at_ += 2;
    int depth = 1;
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c == '\n') {
            ++line_;
        } else if (c == '*' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
            at_ += 2;
            if (--depth == 0) {
                return;
            }
            continue;
        } else if (style_.nested_block_comments && c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
            at_ += 2;
            ++depth;
            continue;
        }
        ++at_;
    }
}

bool Lexer::three_quotes(char quote) const {
    return at_ + 2 < text_.size() && text_[at_] == quote && text_[at_ + 1] == quote && text_[at_ + 2] == quote;
}

// The content is returned as written, without its quotes and with escapes left undecoded. The
// token carries the line it opened on, even when line_ has moved on.
Token Lexer::string_token(std::size_t start_line) {
    const char quote = text_[at_];
    const bool triple = style_.triple_quote_strings && quote != '`' && three_quotes(quote);
    const bool multiline = triple || quote == '`';
    at_ += triple ? 3 : 1;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
        const char c = text_[at_];
        // Skipping two bytes keeps an escaped quote from closing the string. It also steps over an
        // escaped line break, which must be counted here and lets even a one-line string go on.
        if (c == '\\' && style_.backslash_escapes && at_ + 1 < text_.size()) {
            if (text_[at_ + 1] == '\n') {
                ++line_;
            }
            at_ += 2;
            continue;
        }
        if (c == '\n') {
            if (!multiline) {
                // An unclosed string ends with its line.
                return {TokenKind::string, text_.substr(start, at_ - start), start_line};
            }
            // Only triple-quoted and backtick strings get here; the one-line case above leaves the
            // break for next() to return.
            ++line_;
        } else if (c == quote && (!triple || three_quotes(quote))) {
            const std::string_view content = text_.substr(start, at_ - start);
            at_ += triple ? 3 : 1;
            return {TokenKind::string, content, start_line};
        }
        ++at_;
    }
    return {TokenKind::string, text_.substr(start), start_line};
}

Token Lexer::next() {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        // The zero byte stands in at the end of the text, so the two-byte tests below need no
        // bounds check.
        const char after = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
        if (c == '\n') {
            ++at_;
            // The token gets the number of the line it ends; line_ grows after that.
            return {TokenKind::newline, text_.substr(at_ - 1, 1), line_++};
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++at_;
            continue;
        }
        if (style_.slash_comments && c == '/' && after == '/') {
            skip_line();
            continue;
        }
        if (style_.slash_comments && c == '/' && after == '*') {
            skip_block_comment();
            continue;
        }
        if ((style_.hash_comments && c == '#') || (style_.dash_comments && c == '-' && after == '-')) {
            skip_line();
            continue;
        }
        if (c == '"' || (c == '\'' && style_.single_quote_strings) || (c == '`' && style_.backtick_strings)) {
            return string_token(line_);
        }
        const std::size_t start = at_;
        if (is_identifier_byte(c)) {
            while (at_ < text_.size() && is_identifier_byte(text_[at_])) {
                ++at_;
            }
            // The first byte alone decides: a run that begins with a digit is one number token,
            // letters included.
            const bool digit = c >= '0' && c <= '9';
            return {digit ? TokenKind::number : TokenKind::identifier, text_.substr(start, at_ - start), line_};
        }
        // Punctuation comes one byte at a time, so ":=" arrives as two tokens.
        ++at_;
        return {TokenKind::punctuation, text_.substr(start, 1), line_};
    }
    // Repeated on each further call, so a caller's loop must test for it to finish.
    return {TokenKind::end, {}, line_};
}

Token Lexer::next_on_any_line() {
    Token token = next();
    while (token.kind == TokenKind::newline) {
        token = next();
    }
    return token;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

// Only `text` is lowered: a `lower_word` with a capital letter never matches.
bool starts_with_folded(std::string_view text, std::string_view lower_word) {
    if (text.size() < lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        if (ascii_lower(text[i]) != lower_word[i]) {
            return false;
        }
    }
    return true;
}

bool equals_folded(std::string_view text, std::string_view lower_word) {
    return text.size() == lower_word.size() && starts_with_folded(text, lower_word);
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && is_space_byte(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space_byte(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

char closing_of(char open) {
    switch (open) {
    case '(':
        return ')';
    case '[':
        return ']';
    case '{':
        return '}';
    case '<':
        return '>';
    // Any other byte closes itself, as a quote or a bar does.
    default:
        return open;
    }
}

} // namespace quorvane
