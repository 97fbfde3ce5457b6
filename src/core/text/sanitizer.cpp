#include "core/text/sanitizer.hpp"

#include "core/text/prose.hpp"
#include "core/text/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

// Only LF, CR and CR LF end a line. A form feed, NEL or U+2028 in a reply is
// the code's own character (a page break, a string literal's content) and stays.
constexpr bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r';
}

// Cuts at every line break (CR LF is one); a trailing empty piece is no line.
std::vector<View> split_lines(View text) {
    std::vector<View> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_line_break(text[i])) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
            ++i;
        }
        start = ++i;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

Text join_lines(const std::vector<View>& lines, std::size_t begin, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i) {
        size += lines[i].size() + 1;
    }
    Text out;
    out.reserve(size);
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) {
            out.push_back(U'\n');
        }
        out.append(lines[i]);
    }
    return out;
}

bool is_blank(View line) {
    return trim(line).empty();
}

bool is_letter(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) != 0;
}

char32_t simple_lower(char32_t c) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

struct Prefix {
    Text text;
    // Openers ending in a cased letter must not run on into a word ("Surely" is not "Sure").
    bool needs_word_end = false;
};

using PrefixTable = std::vector<Prefix>;

PrefixTable make_table(std::initializer_list<const char*> prefixes, bool word_ends) {
    PrefixTable table;
    for (const char* p : prefixes) {
        Prefix prefix{utf8_to_u32(p), false};
        const char32_t last = prefix.text.back();
        prefix.needs_word_end = word_ends && is_letter(last) && u_hasBinaryProperty(last, UCHAR_CASED);
        table.push_back(std::move(prefix));
    }
    return table;
}

// Natural-language openers, English first, then Japanese, Spanish, French, German, Korean, Chinese.
// Built once and never destroyed: a worker thread may still read it while the program exits.
const PrefixTable& nl_patterns() {
    static const PrefixTable& table = *new PrefixTable(make_table(
        {
            "Here's",   "Here is",        "Below is",     "The following", "This is",   "This code", "I've", "I have",
            "Note:",    "Let me",         "Sure",         "Certainly",     "Of course",                              //
            "以下",     "これは",         "変換",         "コード",        "次の",      "上記",      "注意", "説明", //
            "Aquí",     "A continuación", "El siguiente", "Este código",                                             //
            "Voici",    "Le code",        "Ci-dessous",                                                              //
            "Hier ist", "Der folgende",   "Das ist",                                                                 //
            "다음은",   "이것은",         "코드",         "변환",                                                    //
            "下面是",   "以下是",         "这是",         "代码",                                                    //
        },
        true));
    return table;
}

// Epilogue openers of the English and Japanese groups; rule lines are tested apart.
const PrefixTable& epilogue_patterns() {
    static const PrefixTable& table = *new PrefixTable(make_table(
        {
            "Key changes", "Key differences", "Key notes", "Note:", "Notes:", "Explanation:", "This converts",
            "This translates", "The main change", "The main difference", "The key change", "The key difference", //
            "主な変更", "主な違い", "注意", "説明", "ポイント", "補足",                                          //
        },
        false));
    return table;
}

constexpr char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

bool letter_matches(char32_t line_char, char32_t prefix_char) {
    if (line_char == prefix_char) {
        return true;
    }
    if (line_char < 0x80 && prefix_char < 0x80) {
        const char32_t lower = ascii_lower(prefix_char);
        return lower >= U'a' && lower <= U'z' && ascii_lower(line_char) == lower;
    }
    if (!is_letter(prefix_char)) {
        return false;
    }
    const char32_t wanted = simple_lower(prefix_char);
    if (simple_lower(line_char) == wanted) {
        return true;
    }
    return (line_char == 0x0131 && wanted == U'i') || (line_char == 0x017F && wanted == U's');
}

bool starts_with_prefix(View trimmed, const Prefix& prefix) {
    if (trimmed.size() < prefix.text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.text.size(); ++i) {
        if (!letter_matches(trimmed[i], prefix.text[i])) {
            return false;
        }
    }
    if (prefix.needs_word_end && trimmed.size() > prefix.text.size()) {
        const char32_t next = trimmed[prefix.text.size()];
        if (next == U'_' || is_letter(next) || u_isdigit(static_cast<UChar32>(next))) {
            return false;
        }
    }
    return true;
}

bool matches_table(View line, const PrefixTable& table) {
    const View trimmed = trim(line);
    if (trimmed.empty()) {
        return false;
    }
    for (const Prefix& prefix : table) {
        if (starts_with_prefix(trimmed, prefix)) {
            return true;
        }
    }
    return false;
}

bool is_natural_language(View line) {
    return matches_table(line, nl_patterns());
}

bool is_rule_line(View line) {
    const View trimmed = trim(line);
    if (trimmed.size() < 3) {
        return false;
    }
    for (char32_t c : trimmed) {
        if (c != U'-') {
            return false;
        }
    }
    return true;
}

// Markdown's and a chat's dressing before an epilogue's word: emphasis, a
// quote mark, a symbol or emoji ("**Note:**", "> *Note:*", "⚠️ **Note:**"); not "_",
// which begins names.
bool is_dressing(char32_t c) {
    return c == U'*' || c == U'>' || c == U' ' || c == 0xFE0F || c == 0x200D || (c >= 0x2190 && c <= 0x2BFF) ||
           (c >= 0x1F000 && c <= 0x1FAFF);
}

// "**Label:**" or "__Label:__": a bold label that only Markdown writes.
bool is_bold_label(View text) {
    for (const View mark : {View(U"**"), View(U"__")}) {
        if (text.substr(0, 2) != mark) {
            continue;
        }
        const std::size_t close = text.find(mark, 2);
        if (close == View::npos || close < 4) {
            continue;
        }
        const View label = text.substr(2, close - 2);
        const bool colon_inside = label.back() == U':';
        const bool colon_after = close + 2 < text.size() && text[close + 2] == U':';
        if ((colon_inside || colon_after) && label.size() <= 40 &&
            (label.front() < 0x80 ? std::isalpha(static_cast<int>(label.front())) != 0 : true)) {
            return true;
        }
    }
    return false;
}

// An indented line sits inside code (a docstring, a comment block), never an epilogue.
bool is_worded_epilogue(View line) {
    if (line.empty() || is_whitespace(line.front())) {
        return false;
    }
    if (matches_table(line, epilogue_patterns())) {
        return true;
    }
    std::size_t undressed = 0;
    while (undressed < line.size() && is_dressing(line[undressed])) {
        ++undressed;
    }
    if (undressed == 0) {
        return false;
    }
    const View rest = line.substr(undressed);
    const std::size_t bold = line.find_first_not_of(U"> ");
    return (!rest.empty() && matches_table(rest, epilogue_patterns())) ||
           (bold != View::npos && is_bold_label(line.substr(bold)));
}

bool is_epilogue(View line) {
    return is_rule_line(line) || is_worded_epilogue(line);
}

bool starts_with(View text, View prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A Markdown heading: one to six "#" and a space ("## Notes").
bool is_markdown_heading(View trimmed) {
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == U'#') {
        ++hashes;
    }
    return hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && trimmed[hashes] == U' ';
}

bool is_word_char(char32_t c) {
    return is_letter(c) || (c >= U'0' && c <= U'9') || c == U'_';
}

// Types a declaration names after a colon ("Note: str", "変換: int").
bool is_type_name(View word) {
    static constexpr View names[] = {
        U"str",    U"int",     U"float", U"bool",   U"bytes", U"list",  U"dict",  U"set",  U"tuple",  U"object",
        U"any",    U"Any",     U"None",  U"i8",     U"i16",   U"i32",   U"i64",   U"i128", U"u8",     U"u16",
        U"u32",    U"u64",     U"u128",  U"f32",    U"f64",   U"usize", U"isize", U"char", U"String", U"string",
        U"number", U"boolean", U"void",  U"double", U"long",  U"rune",  U"error", U"Int",  U"Double", U"Bool",
    };
    for (const View name : names) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

// Whether a line that opens like prose holds a mark of a statement: "=", a
// brace, a call or an index right after a name, a ";" that ends the line or
// runs on, a name's colon followed by a type ("コード = 読み込み()",
// "Note: str = 1"). `Inline code` is an explanation's, and does not count.
bool holds_code_marks(View line) {
    const View text = trim(line);
    bool in_inline_code = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'`') {
            in_inline_code = !in_inline_code;
            continue;
        }
        if (in_inline_code) {
            continue;
        }
        const char32_t before = i > 0 ? text[i - 1] : U' ';
        const char32_t next = i + 1 < text.size() ? text[i + 1] : U'\0';
        switch (c) {
        case U'=':
        case U'{':
        case U'}':
            return true;
        case U';':
            if (next != U' ') {
                return true;
            }
            break;
        case U'(':
        case U'[':
            if (is_word_char(before)) {
                return true;
            }
            break;
        case U':': {
            if (!is_word_char(before)) {
                break;
            }
            std::size_t start = i + 1;
            while (start < text.size() && text[start] == U' ') {
                ++start;
            }
            std::size_t end = start;
            while (end < text.size() && is_word_char(text[end])) {
                ++end;
            }
            const bool ends_declaration = end == text.size() || View(U"=[,)|<;").find(text[end]) != View::npos;
            if (end > start && ends_declaration && is_type_name(text.substr(start, end - start))) {
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return in_inline_code; // a backtick left open starts a template literal or a raw string
}

// A natural-language line that reads as prose, not a statement that opens
// with the same words (a Japanese identifier, a Python name "Note").
bool is_plain_natural_language(View line) {
    return is_natural_language(line) && !holds_code_marks(line);
}

bool is_plain_worded_epilogue(View line) {
    return is_worded_epilogue(line) && !holds_code_marks(line);
}

// Does this non-blank, non-rule line make a rule line above it an epilogue separator?
bool reads_as_prose_after_rule(View line) {
    const View trimmed = trim(line);
    return is_plain_worded_epilogue(line) || is_plain_natural_language(line) || starts_with(trimmed, U"**") ||
           is_markdown_heading(trimmed);
}

// ---- fences ----

constexpr View FENCE = U"```";

constexpr bool is_space_or_tab(char32_t c) {
    return c == U' ' || c == U'\t';
}

// A fence line as CommonMark reads one: at most three columns of indentation,
// then three or more backticks or tildes, then an info string (a backtick
// fence's may hold no backtick). It opens a block; without an info string it
// may also close one opened with the same character and no more of it.
struct Fence {
    char32_t mark = 0;
    std::size_t length = 0;
    View info; // trimmed; empty for a bare fence

    [[nodiscard]] bool has_info() const { return !info.empty(); }
};

std::optional<Fence> read_fence(View line) {
    std::size_t i = 0;
    while (i < line.size() && i < 4 && line[i] == U' ') {
        ++i;
    }
    if (i < line.size() && line[i] == U'\t') {
        return std::nullopt; // a tab reaches the fourth column: indented code, no fence
    }
    if (i > 3 || i >= line.size() || (line[i] != U'`' && line[i] != U'~')) {
        return std::nullopt;
    }
    Fence fence{line[i], 0, {}};
    while (i < line.size() && line[i] == fence.mark) {
        ++fence.length;
        ++i;
    }
    if (fence.length < 3) {
        return std::nullopt;
    }
    fence.info = trim(line.substr(i));
    if (fence.mark == U'`' && fence.info.find(U'`') != View::npos) {
        return std::nullopt; // inline code, not a fence
    }
    return fence;
}

bool closes(const Fence& closer, const Fence& opener) {
    return !closer.has_info() && closer.mark == opener.mark && closer.length >= opener.length;
}

// "```Rust" and "```rust" open blocks of the same language.
bool same_info(const Fence& a, const Fence& b) {
    if (a.info.size() != b.info.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.info.size(); ++i) {
        if (ascii_lower(a.info[i]) != ascii_lower(b.info[i])) {
            return false;
        }
    }
    return true;
}

// ---- strings and comments left open ----

// Where each line that may end a heredoc ("EOF", PHP's "EOT;") last stands. A
// "<<WORD" whose WORD never comes back on a line of its own after it is a
// shift ("x <<FLAG;"), and must not hold the rest of the reply as a string.
class HeredocEnds {
public:
    explicit HeredocEnds(const std::vector<View>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (const View word = delimiter_of(trim(lines[i])); !word.empty()) {
                last_[Text(word)] = i;
            }
        }
    }

    [[nodiscard]] bool ends_after(View delimiter, std::size_t line) const {
        const auto found = last_.find(Text(delimiter));
        return found != last_.end() && found->second > line;
    }

private:
    static View delimiter_of(View line) {
        while (!line.empty() && (line.back() == U';' || line.back() == U',' || line.back() == U')')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.size() > 64) {
            return {};
        }
        for (const char32_t c : line) {
            if (!is_word_char(c)) {
                return {};
            }
        }
        return line;
    }

    std::unordered_map<Text, std::size_t> last_;
};

// Tracks the multi-line strings and block comments left open by the lines
// read so far, so that a docstring's "Notes" section, a comment's "Note:" or a
// "Note:" line inside a Go raw string, a JavaScript template literal, a shell
// heredoc, a Rust or C++ raw string is not taken for an epilogue, nor a fence
// line inside one for the end of the reply's block. Quotes inside comments and
// the like are not told apart; a misread keeps a span open, and inside one
// nothing is cut, so a guess errs on the side of keeping lines. Fence lines
// open and close nothing: their backticks are Markdown's, not a string's.
class OpenSpans {
public:
    // With `ends`, a heredoc opens only when its delimiter comes back later.
    explicit OpenSpans(const HeredocEnds* ends = nullptr) : ends_(ends) {}

    // Reads line number `index` of the text.
    void read(View line, std::size_t index) {
        if (heredoc_) {
            if (ends_heredoc(line)) {
                heredoc_.reset();
            }
            return;
        }
        if (read_fence(line)) {
            return;
        }
        for (std::size_t i = 0; i < line.size();) {
            if (!closer_.empty()) {
                if (line.compare(i, closer_.size(), closer_) == 0) {
                    i += closer_.size();
                    closer_.clear();
                } else {
                    ++i;
                }
                continue;
            }
            if (!may_open_a_span(line[i])) {
                ++i;
                continue;
            }
            if (line.compare(i, 2, U"/*") == 0 && opens_comment(line, i)) {
                closer_ = U"*/";
                i += 2;
            } else if (line.compare(i, 3, U"\"\"\"") == 0 || line.compare(i, 3, U"'''") == 0) {
                closer_ = line.substr(i, 3);
                i += 3;
            } else if (line[i] == U'`') {
                closer_ = U"`"; // a Go raw string, a JavaScript template literal
                ++i;
            } else if (const std::size_t raw = raw_string_opener(line, i); raw > 0) {
                i += raw;
            } else if (const std::size_t heredoc = heredoc_opener(line, i, index); heredoc > 0) {
                i += heredoc;
            } else {
                ++i;
            }
        }
    }
    [[nodiscard]] bool any_open() const { return !closer_.empty() || heredoc_.has_value(); }

    // "/*" opens a comment where a comment can begin: at the line's start or
    // after a blank or a separator. In "text/*", "src/*.py" or a shell glob it is
    // part of a word, not a comment.
    static bool opens_comment(View line, std::size_t at) {
        if (at == 0) {
            return true;
        }
        const char32_t before = line[at - 1];
        return before == U' ' || before == U'\t' || before == U';' || before == U'{' || before == U'}' ||
               before == U'(' || before == U')' || before == U',';
    }

private:
    // The first characters of the openers below; any other goes by at once.
    static constexpr bool may_open_a_span(char32_t c) {
        return c == U'/' || c == U'"' || c == U'\'' || c == U'`' || c == U'r' || c == U'R' || c == U'<';
    }

    // Rust's r"...", r#"..."#, br"..." and C++'s R"delim(...)delim" (and u8R, LR, uR, UR).
    std::size_t raw_string_opener(View line, std::size_t at) {
        const char32_t c = line[at];
        if ((c != U'r' && c != U'R') || (at > 0 && is_word_char(line[at - 1]) && !is_raw_prefix(line, at))) {
            return 0;
        }
        std::size_t i = at + 1;
        if (c == U'r') {
            std::size_t hashes = 0;
            while (i < line.size() && line[i] == U'#') {
                ++hashes;
                ++i;
            }
            if (i >= line.size() || line[i] != U'"' || (hashes == 0 && line.compare(i, 3, U"\"\"\"") == 0)) {
                return 0; // r""" is Python's raw docstring, read as a triple quote
            }
            closer_ = U"\"" + Text(hashes, U'#');
            return i + 1 - at;
        }
        if (i >= line.size() || line[i] != U'"') {
            return 0;
        }
        std::size_t open = i + 1;
        while (open < line.size() && open - i <= 17 && line[open] != U'(' && line[open] != U' ' && line[open] != U'"' &&
               line[open] != U'\\') {
            ++open;
        }
        if (open >= line.size() || line[open] != U'(') {
            return 0;
        }
        closer_ = U")" + Text(line.substr(i + 1, open - i - 1)) + U"\"";
        return open + 1 - at;
    }

    // The letters C++ and Rust put before a raw string's R or r: u8, L, u, U, b.
    static bool is_raw_prefix(View line, std::size_t at) {
        const std::size_t start = at >= 2 && line.compare(at - 2, 2, U"u8") == 0 ? at - 2 : at - 1;
        const View prefix = line.substr(start, at - start);
        if (prefix != U"u8" && prefix != U"L" && prefix != U"u" && prefix != U"U" && prefix != U"b") {
            return false;
        }
        return start == 0 || !is_word_char(line[start - 1]);
    }

    // A heredoc: the shell's and Ruby's <<WORD, <<-WORD, <<~WORD, <<'WORD',
    // <<"WORD", PHP's <<<WORD. The "<<" stands where an operand may begin (a
    // line's start, after a blank, "=" or "("), and the word ends the token
    // ("<<EOF;", "<<~SQL.strip", "f(<<A, <<B)"), so "1<<FLAG" and "(1 <<SHIFT)"
    // are shifts. An unquoted word is written in capitals, as heredocs' are
    // and a shifted variable is not.
    std::size_t heredoc_opener(View line, std::size_t at, std::size_t index) {
        if (line.compare(at, 2, U"<<") != 0) {
            return 0;
        }
        if (at > 0 && !is_whitespace(line[at - 1]) && line[at - 1] != U'=' && line[at - 1] != U'(') {
            return 0;
        }
        std::size_t i = at + 2;
        const bool php = i < line.size() && line[i] == U'<';
        bool indented = php; // PHP 7.3 lets the closing word be indented
        if (php) {
            ++i;
        } else if (i < line.size() && (line[i] == U'-' || line[i] == U'~')) {
            indented = true;
            ++i;
        }
        char32_t quote = 0;
        if (i < line.size() && (line[i] == U'\'' || line[i] == U'"')) {
            quote = line[i++];
        }
        const std::size_t word = i;
        if (i >= line.size() || !(is_letter(line[i]) || line[i] == U'_')) {
            return 0;
        }
        bool lower_case = false;
        while (i < line.size() && is_word_char(line[i])) {
            lower_case = lower_case || (is_letter(line[i]) && u_hasBinaryProperty(line[i], UCHAR_CASED) &&
                                        u_isupper(static_cast<UChar32>(line[i])) == 0);
            ++i;
        }
        const View delimiter = line.substr(word, i - word);
        if (quote != 0) {
            if (i >= line.size() || line[i] != quote) {
                return 0;
            }
            ++i;
        }
        if (i < line.size() && !is_whitespace(line[i]) && View(U";|),.").find(line[i]) == View::npos) {
            return 0;
        }
        if ((quote == 0 && lower_case) || (ends_ != nullptr && !ends_->ends_after(delimiter, index))) {
            return 0;
        }
        heredoc_ = Heredoc{Text(delimiter), indented, php};
        return i - at;
    }

    bool ends_heredoc(View line) const {
        View body = trim_end(line);
        if (heredoc_->indented) {
            body = trim(body);
        }
        while (heredoc_->php && !body.empty() && (body.back() == U';' || body.back() == U',' || body.back() == U')')) {
            body.remove_suffix(1);
        }
        return body == View(heredoc_->delimiter);
    }

    struct Heredoc {
        Text delimiter;
        bool indented = false;
        bool php = false;
    };

    const HeredocEnds* ends_ = nullptr;
    Text closer_; // what ends the open string or comment; empty when none is open
    std::optional<Heredoc> heredoc_;
};

// ---- pairing the fences of a reply ----

// "| Python | Go |" over "|---|---|": a Markdown table.
bool starts_a_table(View line, View next) {
    const View head = trim(line);
    const View rule = trim(next);
    if (head.empty() || head.front() != U'|' || rule.find(U'|') == View::npos || rule.find(U'-') == View::npos) {
        return false;
    }
    for (const char32_t c : rule) {
        if (c != U'|' && c != U'-' && c != U':' && !is_space_or_tab(c)) {
            return false;
        }
    }
    return true;
}

// What the lines of a reply are, for pairing its fences. Only the fence lines
// are kept apart (in order, by their number among fences), so that a reply of
// millions of short lines costs no more than its lines.
class FencedReply {
public:
    explicit FencedReply(const std::vector<View>& lines) : lines_(lines), is_fence_(lines.size(), false) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (const std::optional<Fence> fence = read_fence(lines[i])) {
                is_fence_[i] = true;
                fence_lines_.push_back(i);
                fences_.push_back(*fence);
            }
        }
        after_.assign(fences_.size(), lines.size());
        std::size_t next_non_blank = lines.size();
        std::size_t ordinal = fences_.size();
        for (std::size_t i = lines.size(); i-- > 0 && ordinal > 0;) {
            if (fence_lines_[ordinal - 1] == i) {
                after_[--ordinal] = next_non_blank;
            }
            if (!is_blank(lines[i])) {
                next_non_blank = i;
            }
        }
        mark_epilogues();
        mark_open_spans();
    }

    // The code the reply holds. A reply whose first fence follows code is bare
    // code that holds fence lines of its own (a docstring's example), and stays
    // whole; otherwise its first block is paired with the closing fence that
    // leaves only prose (perhaps with example blocks) or nothing after it, and
    // holds its own inner blocks whole. Blocks of the same language that follow
    // one another with only blank lines between are one reply in parts. When no
    // closing fence fits, the last one that may close it does, and an unclosed
    // block runs to the end.
    std::vector<View> code() const {
        if (fences_.empty()) {
            return lines_;
        }
        const std::size_t first = fence_lines_.front();
        bool code_before = false;
        std::size_t lines_before = 0;
        for (std::size_t i = 0; i < first; ++i) {
            if (!is_blank(lines_[i])) {
                ++lines_before;
                code_before = code_before || !is_prose_line(lines_[i], true);
            }
        }
        if (code_before) {
            // Code before the first fence: the fences are the code's own (a
            // docstring's example), unless one or two lines that do not read as
            // prose stand before a block that ends the reply cleanly, as a
            // caption does ("File: src/main.rs", "Using Result<T, E>:").
            if (lines_before > MAX_CAPTION_LINES) {
                return lines_;
            }
            const Choice choice = choose_closer(0);
            if (!choice.epilogue && !choice.next_block) {
                return lines_;
            }
        }
        std::vector<View> kept;
        std::size_t opener = 0;
        while (true) {
            const Choice choice = choose_closer(opener);
            const std::size_t begin = fence_lines_[opener] + 1;
            const std::size_t end = choice.closer ? fence_lines_[*choice.closer] : lines_.size();
            kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(begin),
                        lines_.begin() + static_cast<std::ptrdiff_t>(end));
            if (!choice.closer) {
                return kept;
            }
            if (!choice.next_block) {
                if (!choice.epilogue && !choice.prose_after) {
                    // Code after the last fence that may close the block joins it.
                    kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(end + 1), lines_.end());
                }
                return kept;
            }
            kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(end + 1),
                        lines_.begin() + static_cast<std::ptrdiff_t>(fence_lines_[*choice.next_block]));
            opener = *choice.next_block;
        }
    }

private:
    // Fences are named by their number among the reply's fences.
    struct Choice {
        std::optional<std::size_t> closer;
        bool epilogue = false;                 // only prose, example blocks or nothing follow the closer
        bool prose_after = false;              // what follows begins with prose, a caption or a table
        std::optional<std::size_t> next_block; // the next part of a reply in several blocks
    };

    // The closer of the block opened by fence `opener`, worked out once per opener.
    Choice choose_closer(std::size_t opener) const {
        if (const auto known = choices_.find(opener); known != choices_.end()) {
            return known->second;
        }
        const Choice choice = pair_closer(opener);
        choices_.emplace(opener, choice);
        return choice;
    }

    // The first closer outside any string or comment, holding the block's
    // inner fences in pairs, that leaves only an epilogue after it or is
    // followed by the next part of the reply; else a closer with only an
    // epilogue after it whatever stands before it; else the last that may
    // close the block.
    Choice pair_closer(std::size_t opener) const {
        const Fence& open = fences_[opener];
        std::optional<std::size_t> last;
        std::size_t inner = 0; // a block opened inside this one and not closed yet, when inner_open
        bool inner_open = false;
        for (std::size_t j = opener + 1; j < fences_.size(); ++j) {
            const Fence& fence = fences_[j];
            if (inner_open) {
                inner_open = !closes(fence, fences_[inner]);
                continue;
            }
            if (closes(fence, open)) {
                last = j;
                // A fence inside a string or comment (a docstring's example, a
                // heredoc's Markdown) is the code's own, whatever follows it.
                if (!open_before_[fence_lines_[j]]) {
                    if (ends_reply(j, open)) {
                        return {j, true, false, std::nullopt};
                    }
                    const Fence* next = fence_at(after_[j]);
                    if (fences_.size() <= MAX_PART_FENCES && next != nullptr && same_info(*next, open) &&
                        completes(choose_closer(j + 1))) {
                        return {j, false, false, j + 1};
                    }
                }
            }
            inner = j; // it did not end this block, so it opens one inside it
            inner_open = true;
        }
        // An inner opener that nothing closes (a reST underline of tildes, a
        // lone fence in a docstring) held every closer back: the first closer
        // outside a string with only an epilogue after it ends the block all
        // the same; failing that, since a stray quote may read as a string
        // left open to the end, the last closer with only an epilogue after it.
        std::optional<std::size_t> last_clean_end;
        for (std::size_t j = opener + 1; j < fences_.size(); ++j) {
            if (closes(fences_[j], open) && ends_reply(j, open)) {
                if (!open_before_[fence_lines_[j]]) {
                    return {j, true, false, std::nullopt};
                }
                last_clean_end = j;
            }
        }
        if (last_clean_end) {
            return {last_clean_end, true, false, std::nullopt};
        }
        if (last && open_before_[fence_lines_[*last]]) {
            return {}; // the last fence that could close it stands inside a string: the block is unclosed
        }
        if (last && prose_follows(*last)) {
            // "Run it with:" and an indented command, a table: the reply's words, not code.
            return {last, false, true, std::nullopt};
        }
        return {last, false, false, std::nullopt};
    }

    static bool completes(const Choice& choice) {
        return choice.closer && (choice.epilogue || choice.prose_after || choice.next_block);
    }

    // The fence on line `line`, if it is one.
    const Fence* fence_at(std::size_t line) const {
        if (line >= lines_.size() || !is_fence_[line]) {
            return nullptr;
        }
        const auto at = std::lower_bound(fence_lines_.begin(), fence_lines_.end(), line);
        return &fences_[static_cast<std::size_t>(at - fence_lines_.begin())];
    }

    // Nothing, or only an epilogue, follows fence `j` that may close the block
    // opened by `open`. A block of another language right after it is an
    // example (a Cargo.toml beside the Rust file); one of the same language is
    // the next part of the reply.
    bool ends_reply(std::size_t j, const Fence& open) const {
        const std::size_t after = after_[j];
        if (after == lines_.size()) {
            return true;
        }
        const Fence* next = fence_at(after);
        return epilogue_from_[after] && (next == nullptr || (next->has_info() && !same_info(*next, open)));
    }

    // What follows fence `j` opens with a prose line, a caption, a heading,
    // bold or a table, whatever comes after that.
    bool prose_follows(std::size_t j) const {
        const std::size_t after = after_[j];
        if (after == lines_.size() || is_fence_[after]) {
            return false;
        }
        const View line = lines_[after];
        const View trimmed = trim(line);
        if (is_sentence_comment(line)) {
            return false;
        }
        return is_plain_natural_language(line) || is_plain_worded_epilogue(line) || is_prose_line(line, false) ||
               is_markdown_heading(trimmed) || (starts_with(trimmed, U"**") && is_prose_line(line, true)) ||
               (after + 1 < lines_.size() && starts_a_table(line, lines_[after + 1]));
    }

    // epilogue_from_[i]: lines i to the end are prose, blank lines and fenced
    // example blocks, and line i is not blank. Read from the end backwards. An
    // example block is closed by the nearest bare fence of its character at
    // least as long as its opener (as CommonMark pairs them), and counts only
    // when an epilogue or nothing follows that closer.
    void mark_epilogues() {
        epilogue_from_.assign(lines_.size() + 1, false);
        std::vector<bool> epilogue_after(fences_.size(), false); // for a bare fence: only an epilogue follows it
        // Per fence character, the bare fences below the current line, the
        // nearest last, each shorter than every one farther down: a nearer
        // fence as long hides the farther one from every opener above it.
        std::vector<std::pair<std::size_t, std::size_t>> backticks; // (length, fence)
        std::vector<std::pair<std::size_t, std::size_t>> tildes;
        bool rest_ok = true; // the lines after the current one
        std::size_t ordinal = fences_.size();
        for (std::size_t k = lines_.size(); k-- > 0;) {
            bool ok = false;
            if (is_fence_[k]) {
                const std::size_t j = --ordinal;
                const Fence& fence = fences_[j];
                auto& closers = fence.mark == U'`' ? backticks : tildes;
                const auto past = std::partition_point(
                    closers.begin(), closers.end(), [&](const auto& closer) { return closer.first >= fence.length; });
                ok = past != closers.begin() && epilogue_after[std::prev(past)->second];
                if (!fence.has_info()) {
                    epilogue_after[j] = rest_ok;
                    while (!closers.empty() && closers.back().first <= fence.length) {
                        closers.pop_back();
                    }
                    closers.emplace_back(fence.length, j);
                }
            } else if (is_blank(lines_[k])) {
                continue; // a blank line passes the verdict of what follows on
            } else {
                ok = rest_ok && is_epilogue_prose(lines_[k]);
            }
            epilogue_from_[k] = ok;
            rest_ok = ok;
        }
    }

    // open_before_[i]: a string or comment is open before line i, reading from
    // the line after the first fence. A part that follows a closer outside
    // any string starts from none open, so the one reading serves every block.
    void mark_open_spans() {
        open_before_.assign(lines_.size(), false);
        if (fences_.empty()) {
            return;
        }
        const HeredocEnds ends(lines_);
        OpenSpans spans(&ends);
        for (std::size_t i = fence_lines_.front() + 1; i < lines_.size(); ++i) {
            open_before_[i] = spans.any_open();
            spans.read(lines_[i], i);
        }
    }

    static bool is_epilogue_prose(View line) {
        return !is_sentence_comment(line) && (is_natural_language(line) || is_worded_epilogue(line) ||
                                              is_rule_line(line) || is_prose_line(line, true));
    }

    // "# Copyright (c) the authors.": a heading does not end in a full stop, a
    // comment in Python, Ruby or the shell may.
    static bool is_sentence_comment(View line) {
        const View trimmed = trim(line);
        return is_markdown_heading(trimmed) && trimmed.back() == U'.';
    }

    // A reply in parts is rare; with more fences than this, no parts are sought.
    static constexpr std::size_t MAX_PART_FENCES = 64;
    static constexpr std::size_t MAX_CAPTION_LINES = 2;

    const std::vector<View>& lines_;
    std::vector<bool> is_fence_;
    std::vector<std::size_t> fence_lines_; // the line of each fence
    std::vector<Fence> fences_;
    std::vector<std::size_t> after_; // the first line after each fence that is not blank
    std::vector<bool> epilogue_from_;
    std::vector<bool> open_before_;
    mutable std::unordered_map<std::size_t, Choice> choices_;
};

// "```ruby print(1)```": a whole reply on one line, which Markdown reads as
// inline code. Its code is what stands between the marks, after the tag.
std::optional<View> one_line_block(View reply) {
    const View line = trim(reply);
    if (line.size() <= 2 * FENCE.size() || line.substr(0, FENCE.size()) != FENCE ||
        line.substr(line.size() - FENCE.size()) != FENCE || line.find_first_of(U"\r\n") != View::npos) {
        return std::nullopt;
    }
    View inner = line.substr(FENCE.size(), line.size() - 2 * FENCE.size());
    if (inner.find(U'`') != View::npos) {
        return std::nullopt;
    }
    if (const std::size_t space = inner.find(U' '); space != View::npos && space > 0) {
        inner = inner.substr(space + 1); // the language tag
    }
    return trim(inner);
}

// The reply's lines with its fences resolved.
std::vector<View> unfenced_lines(View reply) {
    if (const auto inline_block = one_line_block(reply)) {
        return {*inline_block};
    }
    const std::vector<View> lines = split_lines(reply);
    return FencedReply(lines).code();
}

// ---- preamble and epilogue ----

constexpr std::size_t PREAMBLE_WINDOW = 5;

struct LineRange {
    std::size_t start = 0;
    std::size_t end = 0;
};

// A line an epilogue is made of: prose, a list item, a heading, a rule, bold, a blank line.
bool fits_an_epilogue(View line) {
    const View text = trim(line);
    if (text.empty() || is_rule_line(line) || is_natural_language(line) || is_worded_epilogue(line) ||
        is_prose_line(line, true)) {
        return true;
    }
    if (text.size() >= 2 && (text[0] == U'-' || text[0] == U'*' || text[0] == U'+') && text[1] == U' ') {
        return true; // "- Used std::vector<int> for the list": an explanation's item, whatever it holds
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= U'0' && text[digits] <= U'9') {
        ++digits;
    }
    return digits > 0 && digits + 1 < text.size() && (text[digits] == U'.' || text[digits] == U')') &&
           text[digits + 1] == U' ';
}

// The lines that stay once the preamble and the epilogue are gone.
LineRange code_lines(const std::vector<View>& lines) {
    const std::size_t count = lines.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < count && i < PREAMBLE_WINDOW; ++i) {
        if (is_plain_natural_language(lines[i])) {
            start = i + 1;
        } else if (is_blank(lines[i])) {
            if (start > 0) {
                start = i + 1;
            }
        } else {
            break;
        }
    }

    // A rule line ends the code only when prose, a heading or nothing follows it, so
    // SQL, Lua or Ada separator comments and docstring underlines survive. A run of
    // rules and blanks shares one verdict, decided by the first other line after it.
    // Inside a string or comment left open above, nothing is an epilogue.
    // An epilogue is the end of a reply: a line that opens one ends the code
    // only when nothing but an epilogue's lines follow it (a POD block's
    // "NOTE:", a YAML key, a Japanese identifier are followed by code).
    std::vector<bool> epilogue_from(count + 1, true);
    for (std::size_t i = count; i-- > start;) {
        epilogue_from[i] = epilogue_from[i + 1] && fits_an_epilogue(lines[i]);
    }
    std::vector<bool> inside(count, false); // a string or comment is open before the line
    std::size_t end = count;
    const HeredocEnds heredoc_ends(lines);
    OpenSpans spans(&heredoc_ends);
    for (std::size_t i = start; i < count; ++i) {
        inside[i] = spans.any_open();
        if (spans.any_open()) {
            spans.read(lines[i], i);
            continue;
        }
        if (!is_rule_line(lines[i])) {
            if (is_plain_worded_epilogue(lines[i]) && epilogue_from[i + 1]) {
                end = i;
                break;
            }
            spans.read(lines[i], i);
            continue;
        }
        std::size_t next = i + 1;
        while (next < count && (is_blank(lines[next]) || is_rule_line(lines[next]))) {
            inside[next] = false;
            ++next;
        }
        if (next == count || (reads_as_prose_after_rule(lines[next]) && epilogue_from[next])) {
            end = i;
            break;
        }
        i = next - 1; // the rules in between are code too, and open or close nothing
    }
    while (end > start && is_blank(lines[end - 1])) {
        --end;
    }
    // A closing sentence goes, but never the last line of a string it closes.
    while (end > start && is_plain_natural_language(lines[end - 1]) && !inside[end - 1]) {
        --end;
    }
    return {start, end};
}

Text strip_preamble_epilogue(View text) {
    const std::vector<View> lines = split_lines(text);
    if (lines.empty()) {
        return Text(text);
    }
    const LineRange range = code_lines(lines);
    return join_lines(lines, range.start, range.end);
}

// The reply's text as code: fences and the lines outside the code gone, every
// line's own content kept (trailing blanks of a string literal are the code's),
// blank lines at both ends dropped, each line ended by one LF.
std::string final_pass(const std::vector<View>& lines, LineRange range) {
    while (range.start < range.end && is_blank(lines[range.start])) {
        ++range.start;
    }
    while (range.end > range.start && is_blank(lines[range.end - 1])) {
        --range.end;
    }
    std::string out;
    for (std::size_t i = range.start; i < range.end; ++i) {
        append_utf8(out, lines[i]);
        out.push_back('\n');
    }
    return out;
}

} // namespace

std::string sanitize_code_output(std::string_view text) {
    const Text reply = utf8_to_u32(text);
    if (trim(reply).empty()) {
        return {};
    }
    const std::vector<View> lines = unfenced_lines(reply);
    const LineRange range = lines.empty() ? LineRange{} : code_lines(lines);
    return final_pass(lines, range);
}

bool opens_the_block_again(std::string_view kept) {
    const Text text = utf8_to_u32(kept);
    const std::vector<View> lines = split_lines(text);
    std::size_t first = 0;
    std::size_t code_lines_before = 0;
    while (first < lines.size() && !read_fence(lines[first])) {
        if (!is_blank(lines[first]) && !is_prose_line(lines[first], true) && !is_natural_language(lines[first])) {
            ++code_lines_before;
        }
        ++first;
    }
    if (first == lines.size()) {
        // Bare code so far: a fence wraps the rest, unless it stands inside a
        // string or heredoc the code left open (a prompt template's example).
        OpenSpans spans;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            spans.read(lines[i], i);
        }
        return !spans.any_open();
    }
    // After code, every fence is the code's own; after prose or a caption of a
    // line or two ("File: src/main.rs"), the first opens the reply's block.
    const bool code_before = code_lines_before > 2;
    const Fence outer = *read_fence(lines[first]);
    bool outer_open = !code_before;
    Fence inner = outer; // a block of the code's own, when inner_open
    bool inner_open = code_before;
    OpenSpans spans; // no heredoc's end can be looked for: it may be in the part still to come
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        const std::optional<Fence> fence = read_fence(lines[i]);
        if (!fence) {
            spans.read(lines[i], i);
        } else if (inner_open) {
            inner_open = !closes(*fence, inner);
        } else if (outer_open && closes(*fence, outer) && !spans.any_open()) {
            outer_open = false;
        } else {
            inner = *fence;
            inner_open = true;
        }
    }
    return !inner_open && !spans.any_open() && (outer_open || code_before);
}

namespace sanitizer_detail {

std::string strip_all_fences(std::string_view text) {
    const Text reply = utf8_to_u32(text);
    const std::vector<View> lines = unfenced_lines(reply);
    LineRange range{0, lines.size()};
    while (range.start < range.end && is_blank(lines[range.start])) {
        ++range.start;
    }
    while (range.end > range.start && is_blank(lines[range.end - 1])) {
        --range.end;
    }
    return u32_to_utf8(join_lines(lines, range.start, range.end));
}

std::string strip_preamble_epilogue(std::string_view text) {
    return u32_to_utf8(quorvane::strip_preamble_epilogue(utf8_to_u32(text)));
}

bool is_natural_language_line(std::string_view line) {
    return is_natural_language(utf8_to_u32(line));
}

bool is_epilogue_line(std::string_view line) {
    return is_epilogue(utf8_to_u32(line));
}

} // namespace sanitizer_detail

} // namespace quorvane
