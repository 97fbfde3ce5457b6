/*
 * Turns a reply that may wrap code in Markdown fences and chatty sentences into bare source text.
 * sanitize_code_output decodes UTF-8 to UTF-32, trims, removes the fences, cuts the prose around
 * the code, tidies the line ends and encodes again. Fences must go first: a fence line left in
 * place would stop the search for opening prose and stay in the code. The helpers pass views into
 * strings owned by their callers, so a buffer has to outlive the views cut from it. The functions
 * in sanitizer_detail run single steps on UTF-8 input.
 */
#include "sanitizer.hpp"

#include "unicode_text.hpp"

#include <unicode/uchar.h>

#include <vector>

namespace quorvane {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

// The same set as Python's str.splitlines, so a form feed or U+2028 ends a line too and comes back
// from join_lines as LF.
constexpr bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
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
        // For "a\r\nb" the break is found at 1, "a" is stored, the LF is skipped and start becomes
        // 3, so "b" follows without an empty line between.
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

// Joins the lines in [begin, end) with LF between them and none after the last; an empty range
// gives an empty text.
Text join_lines(const std::vector<View>& lines, std::size_t begin, std::size_t end) {
    Text out;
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

// Letters and digits of any script plus a few signs, so that fence tags such as c++, c# or
// objective-c are consumed whole.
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
        // back() needs a character, so a table may hold no empty prefix. "Sure" ends in a cased
        // letter and gets the word-end test; "Note:" ends in a sign and "以下" in a letter without
        // case, so both may run straight into what follows.
        const char32_t last = prefix.text.back();
        prefix.needs_word_end = word_ends && is_letter(last) && u_hasBinaryProperty(last, UCHAR_CASED);
        table.push_back(std::move(prefix));
    }
    return table;
}

// Natural-language openers, English first, then Japanese, Spanish, French, German, Korean, Chinese.
const PrefixTable& nl_patterns() {
    // Built on the first call and then kept, so the prefixes are decoded only once; C++ makes this
    // initialisation thread-safe.
    static const PrefixTable table = make_table(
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
        true);
    return table;
}

// Epilogue openers of the English and Japanese groups; rule lines are tested apart.
const PrefixTable& epilogue_patterns() {
    // No word end is asked for, so "The key change" also covers "The key changes are".
    static const PrefixTable table = make_table(
        {
            "Key changes", "Key differences", "Key notes", "Note:", "Notes:", "Explanation:", "This converts",
            "This translates", "The main change", "The main difference", "The key change", "The key difference", //
            "主な変更", "主な違い", "注意", "説明", "ポイント", "補足",                                          //
        },
        false);
    return table;
}

bool letter_matches(char32_t line_char, char32_t prefix_char) {
    if (line_char == prefix_char) {
        return true;
    }
    // Signs and spaces in a prefix must match exactly; only letters are compared without case.
    if (!is_letter(prefix_char)) {
        return false;
    }
    const char32_t wanted = simple_lower(prefix_char);
    if (simple_lower(line_char) == wanted) {
        return true;
    }
    // Dotless i and long s are already lower case, so simple_lower leaves them alone; here they
    // count as the i and s whose capitals they share.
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
    // "Sure, here it is" passes because a comma follows the prefix; "Surely", "Sure_1" and "Sure2"
    // do not.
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
    // Two hyphens alone are not enough, so a bare "--" is no rule.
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

// Judges a line on its own. strip_preamble_epilogue does not use it, because there a rule line
// also depends on what comes after it.
bool is_epilogue(View line) {
    return is_rule_line(line) || is_worded_epilogue(line);
}

bool starts_with(View text, View prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Does this non-blank, non-rule line make a rule line above it an epilogue separator?
bool reads_as_prose_after_rule(View line) {
    const View trimmed = trim(line);
    // The space after the hash matters: "# Notes" reads as a heading, "#include" does not.
    return is_worded_epilogue(line) || is_natural_language(line) || starts_with(trimmed, U"**") ||
           starts_with(trimmed, U"# ");
}

// ---- fences ----

constexpr View FENCE = U"```";

std::vector<std::size_t> next_fence_table(View text) {
    // next[i]: first fence marker at or after i, or npos. Keeps pass 1 linear.
    std::vector<std::size_t> next(text.size() + 1, View::npos);
    // Filled from the back, so each entry either is a marker itself or copies its right neighbour.
    // The extra last entry lets a caller ask about the position just past the text.
    for (std::size_t i = text.size(); i-- > 0;) {
        next[i] = starts_with(text.substr(i), FENCE) ? i : next[i + 1];
    }
    return next;
}

// Replaces each closed block by its content and keeps the text outside. For "```go\nx\n```" the
// tag ends at 5, the LF there is last_lf, the closing marker is at 8, and "x\n" is copied.
Text strip_fenced_blocks(View text) {
    const auto next_fence = next_fence_table(text);
    Text out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        if (next_fence[p] != p) {
            out.push_back(text[p++]);
            continue;
        }
        std::size_t q = p + FENCE.size();
        while (q < text.size() && is_tag_char(text[q])) {
            ++q;
        }
        std::size_t last_lf = View::npos;
        // Runs over blank lines too, but the content starts after the last LF, so the indentation
        // of the first code line survives while the blank lines above it go.
        while (q < text.size() && is_whitespace(text[q])) {
            if (text[q] == U'\n') {
                last_lf = q;
            }
            ++q;
        }
        const std::size_t close = last_lf == View::npos ? View::npos : next_fence[last_lf + 1];
        // Without a line break after the tag, or without a closing marker, this is no block: one
        // character is copied and the search goes on from the next.
        if (close == View::npos) {
            out.push_back(text[p++]);
            continue;
        }
        out.append(text.substr(last_lf + 1, close - (last_lf + 1)));
        p = close + FENCE.size();
    }
    return out;
}

// Handles a block that was opened but never closed, as when a reply is cut off;
// strip_fenced_blocks leaves that marker in place.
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
    // At most one LF before the marker goes with it; trailing space after the marker is lost in
    // either case.
    if (cut > 0 && text[cut - 1] == U'\n') {
        --cut;
    }
    return text.substr(0, cut);
}

Text strip_all_fences(View text) {
    const Text blocks_removed = strip_fenced_blocks(text);
    // The result is copied into a new Text because the views point into blocks_removed, which ends
    // with this call.
    return Text(trim(strip_trailing_fence(strip_leading_fence(blocks_removed))));
}

// ---- preamble and epilogue ----

constexpr std::size_t PREAMBLE_WINDOW = 5;

Text strip_preamble_epilogue(View text) {
    const std::vector<View> lines = split_lines(text);
    if (lines.empty()) {
        return Text(text);
    }
    const std::size_t count = lines.size();

    std::size_t start = 0;
    for (std::size_t i = 0; i < count && i < PREAMBLE_WINDOW; ++i) {
        if (is_natural_language(lines[i])) {
            start = i + 1;
        } else if (is_blank(lines[i])) {
            // Blank lines are dropped only once an opener was seen. For "Here is the code:", "",
            // "int x;" start goes to 1, then 2, and the code line ends the loop.
            if (start > 0) {
                start = i + 1;
            }
        } else {
            break;
        }
    }

    // A rule line ends the code only when prose, a heading or nothing follows it, so
    // SQL, Lua or Ada separator comments and docstring underlines survive. Computed
    // back to front once, so a long run of rules stays linear.
    std::vector<bool> rule_ends_code(count, false);
    // True at first, so a rule with nothing but blank lines below it ends the code. A rule leaves
    // the value alone, so stacked rules share one answer: "x = 1", "---", "Key changes" ends at
    // the rule, while "---" above "SELECT 1" stays.
    bool prose_follows = true;
    for (std::size_t i = count; i-- > start;) {
        if (is_blank(lines[i])) {
            continue;
        }
        if (is_rule_line(lines[i])) {
            rule_ends_code[i] = prose_follows;
        } else {
            prose_follows = reads_as_prose_after_rule(lines[i]);
        }
    }

    std::size_t end = count;
    for (std::size_t i = start; i < count; ++i) {
        if (is_rule_line(lines[i]) ? rule_ends_code[i] : is_worded_epilogue(lines[i])) {
            end = i;
            break;
        }
    }
    while (end > start && is_blank(lines[end - 1])) {
        --end;
    }
    // Closing sentences that match no epilogue opener, such as "Let me know", are cut here. Blank
    // lines this uncovers are removed by final_pass.
    while (end > start && is_natural_language(lines[end - 1])) {
        --end;
    }
    return join_lines(lines, start, end);
}

Text final_pass(View text) {
    std::vector<View> lines = split_lines(text);
    for (View& line : lines) {
        line = trim_end(line);
    }
    std::size_t begin = 0;
    std::size_t end = lines.size();
    while (begin < end && lines[begin].empty()) {
        ++begin;
    }
    while (end > begin && lines[end - 1].empty()) {
        --end;
    }
    // Nothing but blank lines gives an empty text, not a lone LF; all other results end in exactly
    // one LF.
    if (begin == end) {
        return {};
    }
    Text out = join_lines(lines, begin, end);
    out.push_back(U'\n');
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
    const Text code = strip_preamble_epilogue(unfenced);
    return u32_to_utf8(final_pass(code));
}

namespace sanitizer_detail {

std::string strip_all_fences(std::string_view text) {
    // The qualified name is needed: inside this namespace the plain name would find this function
    // and hide the one on UTF-32 text.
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
