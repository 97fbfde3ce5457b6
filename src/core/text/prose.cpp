#include "core/text/prose.hpp"

#include "core/text/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using View = std::u32string_view;

bool is_letter(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) != 0;
}

bool is_identifier_char(char32_t c) {
    return is_letter(c) || u_isdigit(static_cast<UChar32>(c)) || c == U'_';
}

bool is_cased(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0;
}

bool is_upper(char32_t c) {
    return u_isupper(static_cast<UChar32>(c)) != 0 || u_istitle(static_cast<UChar32>(c)) != 0;
}

bool starts_with(View text, View prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The line without its `inline code` spans (a run of backticks closed by a run
// of the same length); false when a backtick stays unmatched, as in a Go raw
// string or a shell command substitution.
bool strip_inline_code(View line, std::u32string& out, bool& had_code) {
    out.clear();
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != U'`') {
            out.push_back(line[i++]);
            continue;
        }
        std::size_t run = 0;
        while (i + run < line.size() && line[i + run] == U'`') {
            ++run;
        }
        std::size_t j = i + run;
        bool closed = false;
        while (j < line.size()) {
            if (line[j] != U'`') {
                ++j;
                continue;
            }
            std::size_t other = 0;
            while (j + other < line.size() && line[j + other] == U'`') {
                ++other;
            }
            if (other == run) {
                closed = true;
                break;
            }
            j += other;
        }
        if (!closed) {
            return false;
        }
        had_code = true;
        out.push_back(U'x'); // the span reads as one word
        i = j + run;
    }
    return true;
}

// Where a comment or a directive begins a line in some language.
bool opens_with_comment_marker(View text) {
    for (View marker : {View(U"#"), View(U"//"), View(U"/*"), View(U"*"), View(U"--"), View(U";"), View(U"%"),
                        View(U"!"), View(U"REM "), View(U"@"), View(U"<"), View(U"'"), View(U"\""), View(U"(")}) {
        if (starts_with(text, marker)) {
            return true;
        }
    }
    return false;
}

// Whether the character at i is punctuation that prose does not use between words.
bool is_code_mark(View text, std::size_t i) {
    const char32_t c = text[i];
    const char32_t next = i + 1 < text.size() ? text[i + 1] : U'\0';
    const char32_t before = i > 0 ? text[i - 1] : U' ';
    switch (c) {
    case U'{':
    case U'}':
    case U'[':
    case U']':
    case U'=':
    case U'<':
    case U'>':
    case U'|':
    case U'\\':
    case U'$':
    case U'@':
    case U'^':
    case U'~':
    case U'&':
        return true;
    case U';': // "; " joins clauses in prose; a statement ends in it or runs on after it
        return next != U' ';
    case U'#': // "C#" and "F#" are names; "#x" or a lone "#" is not prose
        return !is_letter(before);
    case U'(': // a call: f(x)
        return is_identifier_char(before);
    case U':':
        return next == U':';
    case U'/':
        return next == U'/' || next == U'*';
    case U'*':
        return next == U'/';
    case U'!':
        return next == U'=';
    case U'+':
        if (next == U'+' && is_identifier_char(before)) { // i++, not C++
            return i + 2 < text.size() && is_identifier_char(text[i + 2]);
        }
        return false;
    default:
        return false;
    }
}

bool has_triple_quote(View text) {
    return text.find(U"\"\"\"") != View::npos || text.find(U"\'\'\'") != View::npos;
}

// Punctuation that prose does not use between words, anywhere in the text.
bool has_code_punctuation(View text) {
    if (has_triple_quote(text)) {
        return true; // a triple-quoted string opens or closes
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_code_mark(text, i)) {
            return true;
        }
    }
    return false;
}

bool ends_like_a_sentence(View text) {
    while (!text.empty() && (text.back() == U'"' || text.back() == U'\'' || text.back() == U')' ||
                             text.back() == U'*' || text.back() == U'\u201D' || text.back() == U'\u2019')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    switch (text.back()) {
    case U'.':
    case U'!':
    case U'?':
    case U':':
    case U',':
    case U'\u2026': // …
    case U'\u3002': // 。
    case U'\uFF01': // ！
    case U'\uFF1F': // ？
    case U'\uFF1A': // ：
        return true;
    default:
        return false;
    }
}

struct Words {
    std::size_t count = 0;       // tokens that hold a letter
    bool any_lower = false;      // a cased letter in lower case
    std::size_t upper = 0;       // cased letters in upper case
    bool uncased_script = false; // letters of a script without case (CJK, Thai...)
};

Words read_words(View text) {
    Words words;
    bool in_word = false;
    bool word_has_letter = false;
    for (const char32_t c : text) {
        if (is_whitespace(c)) {
            if (in_word && word_has_letter) {
                ++words.count;
            }
            in_word = false;
            word_has_letter = false;
            continue;
        }
        in_word = true;
        if (is_letter(c)) {
            word_has_letter = true;
            if (!is_cased(c)) {
                words.uncased_script = true;
            } else if (is_upper(c)) {
                ++words.upper;
            } else {
                words.any_lower = true;
            }
        }
    }
    if (in_word && word_has_letter) {
        ++words.count;
    }
    return words;
}

// A Markdown list item's marker ("- ", "* ", "+ ", "1. ", "2) "), or 0.
std::size_t list_marker_length(View text) {
    if (text.size() >= 2 && (text[0] == U'-' || text[0] == U'*' || text[0] == U'+') && text[1] == U' ') {
        return 2;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= U'0' && text[digits] <= U'9') {
        ++digits;
    }
    if (digits > 0 && digits < 4 && digits + 1 < text.size() && (text[digits] == U'.' || text[digits] == U')') &&
        text[digits + 1] == U' ') {
        return digits + 2;
    }
    return 0;
}

bool is_heading(View text) {
    std::size_t hashes = 0;
    while (hashes < text.size() && text[hashes] == U'#') {
        ++hashes;
    }
    return hashes >= 1 && hashes <= 6 && hashes + 1 < text.size() && text[hashes] == U' ';
}

// "**Key changes:**", "__Note__": a line that is one bold run.
View unbolded(View text) {
    for (View mark : {View(U"**"), View(U"__")}) {
        if (text.size() > 4 && starts_with(text, mark) && text.substr(text.size() - 2) == mark) {
            return trim(text.substr(2, text.size() - 4));
        }
    }
    return text;
}

enum class Span : unsigned char { plain, aside, literal };

// Which characters stand inside an aside, "(key=value pairs)" or "[PNG data]"
// opened after a space, and which inside a quoted literal, 'x' or "x". Prose
// may quote code there; marks outside them count against the line. A quote
// after a letter is an apostrophe ("I'm", "users'"), and an unclosed one opens
// nothing.
std::vector<Span> read_spans(View text) {
    std::vector<Span> spans(text.size(), Span::plain);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const char32_t before = i > 0 ? text[i - 1] : U' ';
        std::size_t close = View::npos;
        Span kind = Span::aside;
        if ((c == U'(' || c == U'[') && is_whitespace(before)) {
            const char32_t closer = c == U'(' ? U')' : U']';
            int depth = 0;
            for (std::size_t j = i; j < text.size(); ++j) {
                depth += text[j] == c ? 1 : text[j] == closer ? -1 : 0;
                if (depth == 0) {
                    close = j;
                    break;
                }
            }
        } else if ((c == U'"' || c == U'\'') && !is_identifier_char(before)) {
            kind = Span::literal;
            for (std::size_t j = i + 1; j < text.size(); ++j) {
                if (text[j] == c && (j + 1 == text.size() || !is_identifier_char(text[j + 1]))) {
                    close = j > i + 1 ? j : View::npos;
                    break;
                }
            }
        }
        if (close != View::npos) {
            std::fill(spans.begin() + static_cast<std::ptrdiff_t>(i),
                      spans.begin() + static_cast<std::ptrdiff_t>(close) + 1, kind);
            i = close;
        }
    }
    return spans;
}

// What a line's words say about it, read outside its quoted literals.
struct Reading {
    std::size_t words = 0;       // tokens that hold a letter
    std::size_t code_words = 0;  // tokens with a code mark outside asides and literals
    std::size_t later_cased = 0; // words after the first that open with a cased letter
    std::size_t later_lower = 0; // of them, those in lower case
    std::size_t literals = 0;    // quoted literals
    bool any_lower = false;
    bool uncased_script = false;
    View first_word;
    View second_token;
    View last_word;
};

Reading read_line(View text) {
    const std::vector<Span> spans = read_spans(text);
    Reading reading;
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (spans[i] == Span::literal && (i == 0 || spans[i - 1] != Span::literal)) {
            ++reading.literals;
        }
    }
    for (std::size_t start = 0; start < text.size();) {
        if (is_whitespace(text[start])) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < text.size() && !is_whitespace(text[end])) {
            ++end;
        }
        const View token = text.substr(start, end - start);
        if (++tokens == 2) {
            reading.second_token = token;
        }
        bool has_letter = false;
        bool code = false;
        int opening_case = 0; // 1 upper, -1 lower, 0 none yet or uncased
        for (std::size_t k = start; k < end; ++k) {
            if (spans[k] == Span::plain && (is_code_mark(text, k) || text[k] == U'_')) {
                code = true; // "_" joins an identifier's words
            }
            if (spans[k] == Span::literal || !is_letter(text[k])) {
                continue;
            }
            if (!is_cased(text[k])) {
                reading.uncased_script = true;
            } else if (is_upper(text[k])) {
                opening_case = opening_case == 0 ? 1 : opening_case;
            } else {
                reading.any_lower = true;
                opening_case = opening_case == 0 ? -1 : opening_case;
            }
            has_letter = true;
        }
        reading.code_words += code ? 1 : 0;
        if (has_letter) {
            if (++reading.words == 1) {
                reading.first_word = token;
            } else if (opening_case != 0) {
                ++reading.later_cased;
                reading.later_lower += opening_case < 0 ? 1 : 0;
            }
            reading.last_word = token;
        }
        start = end;
    }
    return reading;
}

bool word_is(View word, std::initializer_list<std::string_view> names) {
    while (!word.empty() && (word.back() == U'.' || word.back() == U',' || word.back() == U';')) {
        word.remove_suffix(1);
    }
    const std::string lowered = lower_ascii(u32_to_utf8(word));
    return std::find(names.begin(), names.end(), lowered) != names.end();
}

// "Select name from users where active": a statement's keywords, with no end.
bool reads_as_sql(View text, const Reading& reading) {
    if (!word_is(reading.first_word, {"select", "insert", "update", "delete", "create", "drop", "alter", "with",
                                      "merge", "grant", "revoke", "truncate", "upsert"})) {
        return false;
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t space = text.find(U' ', start);
        const std::size_t end = space == View::npos ? text.size() : space;
        if (start > 0 && word_is(text.substr(start, end - start),
                                 {"from", "into", "set", "table", "where", "values", "view", "index", "join", "by"})) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Whether a line that could be a short sentence is more likely a statement of
// a language written in words (COBOL, Smalltalk, ABAP, BASIC, SQL). Only a
// file's lines are read so: a reply's own text may well say "Happy Coding!".
bool reads_as_statement(const Reading& reading, bool opens_with_digit) {
    if (reading.later_cased > 0 && reading.later_lower == 0) {
        return true; // "Stop Run.", "Select Name From Users": every word capitalised
    }
    if (reading.literals > 0 && reading.words < 3) {
        return true; // Display "Hello, world".  Transcript show: 'Hi'.
    }
    if (opens_with_digit && reading.words < 3) {
        return true; // a level or line number: "01 Customer-Record."
    }
    return reading.words <= 3 && word_is(reading.last_word, {"division", "section"}); // "Identification division."
}

bool reads_as_sentence(View text, bool markdown) {
    if (text.empty() || opens_with_comment_marker(text) || has_triple_quote(text)) {
        return false;
    }
    const Reading reading = read_line(text);
    if (reading.words == 0) {
        return false;
    }
    if (reading.uncased_script) {
        // A sentence of Chinese or Japanese: code in those scripts has code punctuation.
        return !has_code_punctuation(text);
    }
    const char32_t first = text.front();
    const bool opens_with_digit = first >= U'0' && first <= U'9';
    if (!is_letter(first) && !opens_with_digit) {
        return false;
    }
    if (is_letter(first) && is_cased(first) && !is_upper(first)) {
        return false; // "import os", "end if", "return x": keyword structure
    }
    if (!reading.any_lower) {
        return false; // "STOP RUN.", "END PROGRAM": shouting is code (COBOL, Fortran, SQL)
    }
    if (!markdown && reads_as_statement(reading, opens_with_digit)) {
        return false;
    }
    for (const View op : {View(U"="), View(U":="), View(U"+="), View(U"-="), View(U"<-"), View(U"->"), View(U"=>")}) {
        if (reading.second_token == op) {
            return false; // an assignment: "Result = ..."
        }
    }
    const char32_t last = text.back();
    if (last == U';' || last == U'{' || last == U'}' || last == U'\\' || last == U'(' || last == U'[' || last == U'=') {
        return false; // a statement or a block goes on
    }
    if (!ends_like_a_sentence(text)) {
        return reading.words >= 5 && reading.code_words == 0 && (markdown || !reads_as_sql(text, reading));
    }
    // A long sentence may name an operator or a path outside parentheses
    // ("empty & has nothing", "protoc --go_out=."): one such word in eight.
    return reading.code_words <= reading.words / 8;
}

} // namespace

bool is_prose_line(View line, bool markdown) {
    View text = trim(line);
    if (text.empty()) {
        return false;
    }
    std::u32string stripped;
    bool had_inline_code = false;
    if (markdown) {
        if (is_heading(text)) {
            return true;
        }
        if (const View bold = unbolded(text); bold.size() != text.size()) {
            return !has_code_punctuation(bold); // a caption or a heading in bold
        }
        if (const std::size_t marker = list_marker_length(text); marker > 0) {
            // A list item of an explanation: words and inline code, nothing a statement holds.
            if (!strip_inline_code(text.substr(marker), stripped, had_inline_code)) {
                return false;
            }
            const View item = trim(View(stripped));
            return !item.empty() && !has_code_punctuation(item) && read_words(item).count > 0;
        }
    }
    if (!markdown) {
        text = trim(text.substr(list_marker_length(text))); // an item of a list is read as a sentence of its own
    }
    if (!strip_inline_code(text, stripped, had_inline_code)) {
        return false;
    }
    const View rest = trim(View(stripped));
    if (markdown && !rest.empty() && rest.back() == U':' && !has_code_punctuation(rest) &&
        read_words(rest).count <= 8 && (had_inline_code || rest.find(U' ') == View::npos || is_upper(rest.front()))) {
        return true; // a caption before code: "main.go:", "`app.js`:", "File main.go:"
    }
    return reads_as_sentence(rest, markdown);
}

bool reads_as_prose(std::string_view text) {
    const std::u32string wide = utf8_to_u32(text);
    const View all(wide);
    bool any = false;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = start;
        while (end < all.size() && all[end] != U'\n' && all[end] != U'\r') {
            ++end;
        }
        const View line = all.substr(start, end - start);
        if (!trim(line).empty()) {
            if (!is_prose_line(line, false)) {
                return false;
            }
            any = true;
        }
        if (end == all.size()) {
            break;
        }
        start = end + 1;
    }
    return any;
}

bool opens_with_refusal(std::string_view reply) {
    std::size_t start = 0;
    std::string_view first;
    while (start < reply.size()) {
        const std::size_t end = reply.find('\n', start);
        const std::string_view line = reply.substr(start, end == std::string_view::npos ? reply.npos : end - start);
        if (!trim_utf8(line).empty()) {
            first = line;
            break;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    const std::u32string wide = utf8_to_u32(first);
    if (first.empty() || !is_prose_line(wide, true)) {
        return false;
    }
    const std::string lowered = lower_ascii(first);
    for (const char* marker :
         {"sorry", "i can't", "i can\u2019t", "i cannot", "i'm unable", "i am unable", "i'm not able", "i won't",
          "could you", "please provide", "please send", "appears to be truncated", "is truncated", "\u7533\u3057\u8a33",
          "lo siento", "leider", "d\u00e9sol\u00e9"}) {
        if (lowered.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace quorvane
