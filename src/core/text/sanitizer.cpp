#include "core/text/sanitizer.hpp"

#include "core/text/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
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

bool is_tag_char(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return c == U'_' || c == U'+' || c == U'#' || c == U'-' || c == U'.' || c == U'/';
    }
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

// An indented line sits inside code (a docstring, a comment block), never an epilogue.
bool is_worded_epilogue(View line) {
    return !line.empty() && !is_whitespace(line.front()) && matches_table(line, epilogue_patterns());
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

// Does this non-blank, non-rule line make a rule line above it an epilogue separator?
bool reads_as_prose_after_rule(View line) {
    const View trimmed = trim(line);
    return is_worded_epilogue(line) || is_natural_language(line) || starts_with(trimmed, U"**") ||
           is_markdown_heading(trimmed);
}

// ---- fences ----

constexpr View FENCE = U"```";

bool fence_at(View text, std::size_t i) {
    return text.compare(i, FENCE.size(), FENCE) == 0;
}

constexpr bool is_space_or_tab(char32_t c) {
    return c == U' ' || c == U'\t';
}

// Where the fence markers that begin a line (after optional spaces or tabs)
// stand. Only these open or close a block: a marker inside a line is code
// (a string literal, a doc comment).
std::vector<std::size_t> line_start_fences(View text) {
    std::vector<std::size_t> found;
    bool at_line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (at_line_start && fence_at(text, i)) {
            found.push_back(i);
            at_line_start = false;
            i += FENCE.size() - 1;
        } else if (is_line_break(text[i])) {
            at_line_start = true;
        } else if (!is_space_or_tab(text[i])) {
            at_line_start = false;
        }
    }
    return found;
}

Text strip_fenced_blocks(View text) {
    const std::vector<std::size_t> fences = line_start_fences(text);
    // The first line-start marker at or after a position, or npos.
    const auto fence_from = [&fences](std::size_t from) {
        const auto it = std::lower_bound(fences.begin(), fences.end(), from);
        return it == fences.end() ? View::npos : *it;
    };
    Text out;
    out.reserve(text.size());
    std::size_t p = 0;
    std::size_t next_fence = fence_from(0);
    while (p < text.size()) {
        if (p != next_fence) {
            out.push_back(text[p++]);
            continue;
        }
        std::size_t q = p + FENCE.size();
        while (q < text.size() && is_tag_char(text[q])) {
            ++q;
        }
        std::size_t last_lf = View::npos;
        while (q < text.size() && is_whitespace(text[q])) {
            if (text[q] == U'\n') {
                last_lf = q;
            }
            ++q;
        }
        const std::size_t close = last_lf == View::npos ? View::npos : fence_from(last_lf + 1);
        if (close == View::npos) {
            out.push_back(text[p++]);
            next_fence = fence_from(p);
            continue;
        }
        // The opener's indentation would otherwise run on into the block's first line.
        while (!out.empty() && is_space_or_tab(out.back())) {
            out.pop_back();
        }
        out.append(text.substr(last_lf + 1, close - (last_lf + 1)));
        p = close + FENCE.size();
        next_fence = fence_from(p);
    }
    return out;
}

View strip_leading_fence(View text) {
    if (!starts_with(text, FENCE)) {
        return text;
    }
    std::size_t q = FENCE.size();
    while (q < text.size() && is_tag_char(text[q])) {
        ++q;
    }
    while (q < text.size() && is_whitespace(text[q])) {
        ++q;
    }
    return text.substr(q);
}

View strip_trailing_fence(View text) {
    const View body = trim_end(text);
    if (body.size() < FENCE.size() || body.substr(body.size() - FENCE.size()) != FENCE) {
        return text;
    }
    std::size_t cut = body.size() - FENCE.size();
    if (cut > 0 && text[cut - 1] == U'\n') {
        --cut;
    }
    return text.substr(0, cut);
}

Text strip_all_fences(View text) {
    Text out = strip_fenced_blocks(text);
    const View kept = trim(strip_trailing_fence(strip_leading_fence(out)));
    const std::size_t offset = static_cast<std::size_t>(kept.data() - out.data());
    const std::size_t length = kept.size();
    out.resize(offset + length);
    out.erase(0, offset);
    return out;
}

// ---- preamble and epilogue ----

constexpr std::size_t PREAMBLE_WINDOW = 5;

struct LineRange {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Tracks the triple-quoted strings and block comments left open by the lines
// read so far, so a docstring's "Notes" section or a comment's "Note:" is not
// taken for an epilogue. Quotes inside comments and the like are not told
// apart: a close enough guess for telling code from trailing prose.
class OpenSpans {
public:
    void read(View line) {
        for (std::size_t i = 0; i < line.size();) {
            if (in_block_comment_) {
                if (line.compare(i, 2, U"*/") == 0) {
                    in_block_comment_ = false;
                    i += 2;
                    continue;
                }
            } else if (line.compare(i, 2, U"/*") == 0 && opens_comment(line, i)) {
                in_block_comment_ = true;
                i += 2;
                continue;
            }
            if (line.compare(i, 3, U"\"\"\"") == 0) {
                double_quoted_ = !double_quoted_;
                i += 3;
            } else if (line.compare(i, 3, U"'''") == 0) {
                single_quoted_ = !single_quoted_;
                i += 3;
            } else {
                ++i;
            }
        }
    }
    [[nodiscard]] bool any_open() const { return in_block_comment_ || double_quoted_ || single_quoted_; }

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
    bool in_block_comment_ = false;
    bool double_quoted_ = false; // an odd count of """ so far
    bool single_quoted_ = false; // an odd count of ''' so far
};

// The lines that stay once the preamble and the epilogue are gone.
LineRange code_lines(const std::vector<View>& lines) {
    const std::size_t count = lines.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < count && i < PREAMBLE_WINDOW; ++i) {
        if (is_natural_language(lines[i])) {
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
    // Code never ends inside a string or comment: when the reply would, the
    // spans were misread (a "/*" or quotes inside a string) and say nothing.
    OpenSpans whole;
    for (std::size_t i = start; i < count; ++i) {
        whole.read(lines[i]);
    }
    const bool trust_spans = !whole.any_open();
    std::size_t end = count;
    OpenSpans spans;
    for (std::size_t i = start; i < count; ++i) {
        if (trust_spans && spans.any_open()) {
            spans.read(lines[i]);
            continue;
        }
        if (!is_rule_line(lines[i])) {
            if (is_worded_epilogue(lines[i])) {
                end = i;
                break;
            }
            spans.read(lines[i]);
            continue;
        }
        std::size_t next = i + 1;
        while (next < count && (is_blank(lines[next]) || is_rule_line(lines[next]))) {
            ++next;
        }
        if (next == count || reads_as_prose_after_rule(lines[next])) {
            end = i;
            break;
        }
        i = next - 1; // the rules in between are code too, and open or close nothing
    }
    while (end > start && is_blank(lines[end - 1])) {
        --end;
    }
    while (end > start && is_natural_language(lines[end - 1])) {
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

// Trailing whitespace goes from every line; empty lines at both ends go.
std::string final_pass(std::vector<View> lines, LineRange range) {
    for (std::size_t i = range.start; i < range.end; ++i) {
        lines[i] = trim_end(lines[i]);
    }
    while (range.start < range.end && lines[range.start].empty()) {
        ++range.start;
    }
    while (range.end > range.start && lines[range.end - 1].empty()) {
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
    const View trimmed = trim(reply);
    if (trimmed.empty()) {
        return {};
    }
    const Text unfenced = strip_all_fences(trimmed);
    // The lines after preamble and epilogue removal are exactly the lines the
    // joined text would split into again, so the final pass works on them directly.
    std::vector<View> lines = split_lines(unfenced);
    const LineRange range = lines.empty() ? LineRange{} : code_lines(lines);
    return final_pass(std::move(lines), range);
}

namespace sanitizer_detail {

std::string strip_all_fences(std::string_view text) {
    return u32_to_utf8(quorvane::strip_all_fences(utf8_to_u32(text)));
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
