#include "core/text/prose.hpp"

#include "core/text/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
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

// Whether the line ends as a sentence does; a comma counts only with `comma`
// (prose wrapped over lines), since a list of arguments ends in one too.
bool ends_like_a_sentence(View text, bool comma = true) {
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
    case U'\u2026': // …
    case U'\u3002': // 。
    case U'\uFF01': // ！
    case U'\uFF1F': // ？
    case U'\uFF1A': // ：
        return true;
    case U',':
        return comma;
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
    bool comment = false;        // "//" (not in a URL), "/*" or "*/" outside asides and literals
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
                const View rest = text.substr(k);
                reading.comment = reading.comment || starts_with(rest, U"/*") || starts_with(rest, U"*/") ||
                                  (starts_with(rest, U"//") && (k == 0 || text[k - 1] != U':'));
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
    if (reading.code_words > 0 || has_code_punctuation(text)) {
        // Only a sentence of five words or more, ended as one, may quote code in
        // parentheses or quotes, or name an identifier, an operator or a path
        // outside them ("empty & has nothing", "protoc --go_out=."): one such
        // word in eight.
        return reading.words >= 5 && ends_like_a_sentence(text, false) && !reading.comment &&
               reading.code_words <= reading.words / 8;
    }
    if (!ends_like_a_sentence(text)) {
        return reading.words >= 5 && (markdown || !reads_as_sql(text, reading));
    }
    return true;
}

// Calls `visit` with each line of the text, without its line end, until it returns false.
template <typename Visit> void for_each_line(std::string_view text, Visit visit) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!visit(line)) {
            return;
        }
        start = end + 1;
    }
}

std::string_view trim_ascii(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\f\v");
    return first == std::string_view::npos ? std::string_view()
                                           : text.substr(first, text.find_last_not_of(" \t\f\v") - first + 1);
}

bool is_fence_line(std::string_view line) {
    const std::string_view text = trim_ascii(line);
    return text.starts_with("```") || text.starts_with("~~~");
}

// The sentences of a line in lower case, with typographic apostrophes made plain.
std::vector<std::string> sentences_of(View line) {
    std::u32string plain(line);
    std::replace(plain.begin(), plain.end(), U'\u2019', U'\'');
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= plain.size(); ++i) {
        const bool end = i == plain.size() || ((plain[i] == U'.' || plain[i] == U'!' || plain[i] == U'?' ||
                                                plain[i] == U'\u3002' || plain[i] == U'\uFF1F') &&
                                               (i + 1 == plain.size() || is_whitespace(plain[i + 1])));
        if (!end) {
            continue;
        }
        const std::size_t stop = std::min(i + 1, plain.size());
        View sentence = trim(View(plain).substr(start, stop - start));
        while (!sentence.empty() && (sentence.front() == U'*' || sentence.front() == U'_' || sentence.front() == U'#' ||
                                     sentence.front() == U'>' || sentence.front() == U' ')) {
            sentence.remove_prefix(1); // "**Sorry, but...**", "> I can't..."
        }
        if (!sentence.empty()) {
            sentences.push_back(lower_ascii(u32_to_utf8(sentence)));
        }
        start = stop;
    }
    return sentences;
}

bool opens(std::string_view sentence, std::string_view words) {
    return sentence.substr(0, words.size()) == words &&
           (sentence.size() == words.size() || !std::isalnum(static_cast<unsigned char>(sentence[words.size()])));
}

bool holds(std::string_view sentence, std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [sentence](std::string_view phrase) { return sentence.find(phrase) != std::string_view::npos; });
}

// The word after `lead` (and after any "-ly" adverb or "to"), without punctuation.
std::string_view verb_after(std::string_view sentence, std::string_view lead) {
    std::size_t at = lead.size();
    for (;;) {
        while (at < sentence.size() && (sentence[at] == ' ' || sentence[at] == ',')) {
            ++at;
        }
        std::size_t end = at;
        while (end < sentence.size() && (std::isalpha(static_cast<unsigned char>(sentence[end])) != 0)) {
            ++end;
        }
        const std::string_view word = sentence.substr(at, end - at);
        if (word.empty() || (word != "to" && word != "be" && word != "able" && !word.ends_with("ly"))) {
            return word;
        }
        at = end;
    }
}

// "Here is the Rust version.", "Below is the converted file:": the file follows.
bool announces_code(const std::string& sentence) {
    if (holds(sentence, {"here is", "here's", "here are", "below is", "below are", "the following", "converted code",
                         "converted file", "i converted", "i've converted", "i have converted", "rewritten"})) {
        return true;
    }
    for (std::size_t at = sentence.find("version"); at != std::string::npos; at = sentence.find("version", at + 1)) {
        const std::size_t after = at + std::string_view("version").size();
        if (after + 1 >= sentence.size() || std::isdigit(static_cast<unsigned char>(sentence[after + 1])) == 0) {
            return true; // "the Go version", not "version 3.12"
        }
    }
    return false;
}

// Whether a declining sentence goes on to say what was done about it: "I
// can't keep the exceptions, so errors are Results", "...; I kept it as a
// string". What follows must decline nothing itself ("so I can't convert it").
bool tells_a_workaround(const std::string& sentence) {
    for (std::string_view clause :
         {", so ", " i kept ", " i used ", " i replaced ", " i left ", " i've ", " i have ", " instead of "}) {
        const std::size_t at = sentence.find(clause);
        if (at != std::string::npos && !holds(sentence.substr(at), {"can't", "cannot", "can not", "unable", "not able",
                                                                    "won't", "nothing", "no code", "please", "?"})) {
            return true;
        }
    }
    return false;
}

// A sentence that declines the file or asks for something before it: "I can't
// convert this", "Sorry, but", "Could you send the rest?", "... is truncated".
// A remark about the conversion ("I can't keep the exceptions, so...", "Sorry
// for the wait!", "Could you note that...") declines nothing.
bool declines(const std::string& sentence) {
    static constexpr std::string_view REFUSED[] = {
        "convert",   "translate", "help",     "assist",     "do",        "complete", "process", "port",
        "rewrite",   "produce",   "proceed",  "provide",    "continue",  "finish",   "see",     "access",
        "read",      "open",      "parse",    "determine",  "tell",      "comply",   "fulfill", "migrate",
        "transform", "transpile", "reliably", "accurately", "faithfully"};
    static constexpr std::string_view ASKED[] = {"provide", "send",    "share",   "paste",  "upload", "include",
                                                 "clarify", "confirm", "specify", "attach", "give",   "supply",
                                                 "tell",    "explain", "let",     "add",    "post",   "check"};
    const auto is_one_of = [](std::string_view word, const auto& list) {
        return std::find(std::begin(list), std::end(list), word) != std::end(list);
    };
    if (holds(sentence, {"truncated", "cut off", "is incomplete", "appears incomplete", "appears to be incomplete",
                         "seems incomplete", "seems to be incomplete", "\u7533\u3057\u8a33", "\u62b1\u6b49",
                         "\u5bf9\u4e0d\u8d77"})) {
        return true;
    }
    for (std::string_view lead : {"lo siento", "leider", "d\u00e9sol\u00e9", "desole"}) {
        if (opens(sentence, lead)) {
            return true;
        }
    }
    for (std::string_view lead : {"i'm sorry", "i am sorry", "sorry", "i apologize", "i apologise", "my apologies",
                                  "apologies", "unfortunately", "i'm afraid", "i am afraid"}) {
        if (opens(sentence, lead)) {
            return holds(sentence,
                         {" but ", "but,", "can't", "cannot", "can not", "unable", "not able", "won't", "will not",
                          "not possible", "impossible", "don't have", "do not have", "no code", "nothing to"}) &&
                   !tells_a_workaround(sentence);
        }
    }
    for (std::string_view lead : {"i can't", "i cannot", "i can not", "i'm unable", "i am unable", "i'm not able",
                                  "i am not able", "i won't", "i will not", "i'm not going", "i couldn't"}) {
        if (opens(sentence, lead)) {
            return is_one_of(verb_after(sentence, lead), REFUSED) && !tells_a_workaround(sentence);
        }
    }
    for (std::string_view lead : {"i need", "i would need", "i'd need", "i'll need", "i will need"}) {
        if (opens(sentence, lead)) {
            return !tells_a_workaround(sentence); // "I need the definitions of BaseModel to convert this."
        }
    }
    if (opens(sentence, "please")) {
        return is_one_of(verb_after(sentence, "please"), ASKED);
    }
    if (!sentence.ends_with('?')) {
        return false;
    }
    if (opens(sentence, "would you like")) {
        return true; // offering something other than the file
    }
    for (std::string_view lead : {"could you", "can you", "would you", "will you"}) {
        if (opens(sentence, lead)) {
            std::string_view verb = verb_after(sentence, lead);
            if (verb == "please") {
                verb = verb_after(sentence.substr(sentence.find("please")), "please");
            }
            return is_one_of(verb, ASKED);
        }
    }
    return false;
}

// The most lines of code a refusal quotes from the file it declines.
constexpr std::size_t MAX_QUOTED_LINES = 6;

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
    // Without fences a reply is bare code, whose "# ..." lines are comments, not headings.
    bool fenced = false;
    for_each_line(reply, [&fenced](std::string_view line) {
        fenced = is_fence_line(line);
        return !fenced;
    });
    // A refusal quotes a line or two of the file; a reply that goes on to a
    // whole file, or says it does, is a conversion with a remark before it.
    bool opening = true;
    bool refused = false;
    bool in_block = false;
    bool code_seen = false;
    std::size_t code_lines = 0;
    for_each_line(reply, [&](std::string_view line) {
        if (trim_ascii(line).empty()) {
            return true;
        }
        std::u32string wide = utf8_to_u32(line);
        if (opening) {
            opening = false;
            if (fenced) {
                std::erase(wide, U'*'); // "**Sorry, but I can't convert this file.**"
            }
            if (!is_prose_line(wide, fenced)) {
                return false;
            }
            const std::vector<std::string> sentences = sentences_of(trim(wide));
            refused = std::any_of(sentences.begin(), sentences.end(), declines);
            if (!refused) {
                return false;
            }
        }
        if (!in_block && !code_seen) {
            const std::vector<std::string> sentences = sentences_of(trim(wide));
            if (std::any_of(sentences.begin(), sentences.end(), announces_code)) {
                refused = false;
                return false;
            }
        }
        if (is_fence_line(line)) {
            in_block = !in_block;
            code_seen = true;
        } else if (in_block || !is_prose_line(wide, fenced)) {
            code_seen = true;
            if (++code_lines > MAX_QUOTED_LINES) {
                refused = false;
                return false;
            }
        }
        return true;
    });
    return refused;
}

} // namespace quorvane
