#include "core/text/sanitizer.hpp"

#include "core/text/prose.hpp"
#include "core/text/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <optional>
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

// Tracks the multi-line strings and block comments left open by the lines
// read so far, so that a docstring's "Notes" section, a comment's "Note:" or a
// "Note:" line inside a Go raw string, a JavaScript template literal, a shell
// heredoc, a Rust or C++ raw string is not taken for an epilogue. Quotes inside
// comments and the like are not told apart; a misread keeps a span open, and
// inside one nothing is cut, so a guess errs on the side of keeping lines.
class OpenSpans {
public:
    void read(View line) {
        if (heredoc_) {
            if (ends_heredoc(line)) {
                heredoc_.reset();
            }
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
            } else if (const std::size_t heredoc = heredoc_opener(line, i); heredoc > 0) {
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
    static bool is_word_char(char32_t c) { return is_letter(c) || (c >= U'0' && c <= U'9') || c == U'_'; }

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

    // A shell or Ruby heredoc: <<WORD, <<-WORD, <<~WORD, <<'WORD', <<"WORD".
    std::size_t heredoc_opener(View line, std::size_t at) {
        if (line.compare(at, 2, U"<<") != 0 || (at + 2 < line.size() && line[at + 2] == U'<')) {
            return 0;
        }
        std::size_t i = at + 2;
        bool indented = false;
        if (i < line.size() && (line[i] == U'-' || line[i] == U'~')) {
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
        while (i < line.size() && is_word_char(line[i])) {
            ++i;
        }
        const Text delimiter(line.substr(word, i - word));
        if (quote != 0) {
            if (i >= line.size() || line[i] != quote) {
                return 0;
            }
            ++i;
        }
        heredoc_ = Heredoc{delimiter, indented};
        return i - at;
    }

    bool ends_heredoc(View line) const {
        const View body = trim_end(line);
        return (heredoc_->indented ? trim(body) : body) == View(heredoc_->delimiter);
    }

    struct Heredoc {
        Text delimiter;
        bool indented = false;
    };

    Text closer_; // what ends the open string or comment; empty when none is open
    std::optional<Heredoc> heredoc_;
};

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
    bool has_info = false;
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
    Fence fence{line[i], 0, false};
    while (i < line.size() && line[i] == fence.mark) {
        ++fence.length;
        ++i;
    }
    if (fence.length < 3) {
        return std::nullopt;
    }
    const View info = trim(line.substr(i));
    if (fence.mark == U'`' && info.find(U'`') != View::npos) {
        return std::nullopt; // inline code, not a fence
    }
    fence.has_info = !info.empty();
    return fence;
}

bool closes(const Fence& closer, const Fence& opener) {
    return !closer.has_info && closer.mark == opener.mark && closer.length >= opener.length;
}

// What the lines of a reply are, for pairing its fences.
class FencedReply {
public:
    explicit FencedReply(const std::vector<View>& lines) : lines_(lines), fences_(lines.size()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            fences_[i] = read_fence(lines[i]);
            fence_count_ += fences_[i] ? 1 : 0;
        }
        mark_epilogues();
    }

    // The code the reply holds. A reply whose first fence follows code is bare
    // code that holds fence lines of its own (a docstring's example), and stays
    // whole; otherwise its first block is paired with the closing fence that
    // leaves only prose (perhaps with example blocks) or nothing after it, and
    // holds its own inner blocks whole. Blocks that follow one another with
    // only blank lines between are one reply in parts. When no closing fence
    // fits, the last one that may close it does, and an unclosed block runs to
    // the end.
    std::vector<View> code() const {
        std::size_t first = 0;
        bool code_before = false;
        std::size_t lines_before = 0;
        while (first < lines_.size() && !fences_[first]) {
            if (!is_blank(lines_[first])) {
                ++lines_before;
                code_before = code_before || !is_prose_line(lines_[first], true);
            }
            ++first;
        }
        if (first == lines_.size()) {
            return lines_;
        }
        if (code_before) {
            // Code before the first fence: the fences are the code's own (a
            // docstring's example), unless one or two lines that do not read as
            // prose stand before a block that ends the reply cleanly, as a
            // caption does ("File: src/main.rs", "Using Result<T, E>:").
            if (lines_before > MAX_CAPTION_LINES) {
                return lines_;
            }
            const Choice choice = choose_closer(first, 0);
            if (!choice.epilogue && !choice.next_block) {
                return lines_;
            }
        }
        std::vector<View> kept;
        std::size_t opener = first;
        while (true) {
            const Choice choice = choose_closer(opener, 0);
            const std::size_t end = choice.closer.value_or(lines_.size());
            kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(opener + 1),
                        lines_.begin() + static_cast<std::ptrdiff_t>(end));
            if (!choice.closer) {
                return kept;
            }
            if (!choice.next_block) {
                if (!choice.epilogue) {
                    // Code after the last fence that may close the block joins it.
                    kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(end + 1), lines_.end());
                }
                return kept;
            }
            kept.insert(kept.end(), lines_.begin() + static_cast<std::ptrdiff_t>(end + 1),
                        lines_.begin() + static_cast<std::ptrdiff_t>(*choice.next_block));
            opener = *choice.next_block;
        }
    }

private:
    struct Choice {
        std::optional<std::size_t> closer;
        bool epilogue = false;                 // only prose, example blocks or nothing follow the closer
        std::optional<std::size_t> next_block; // the next part of a reply in several blocks
    };

    // How deep the search for a reply in parts may go: it is rare, and each
    // level scans the fences after it again.
    static constexpr int MAX_PARTS = 8;

    // The closer of the block opened at `opener`: the first that leaves only an
    // epilogue after it and holds the block's inner fences in pairs; else the
    // first after which another block of the reply follows; else the last that
    // may close it.
    Choice choose_closer(std::size_t opener, int depth) const {
        const Fence open = *fences_[opener];
        std::optional<std::size_t> last;
        std::optional<std::size_t> parts;
        std::optional<std::size_t> parts_next;
        std::optional<Fence> inner; // a block opened inside this one and not closed yet
        for (std::size_t j = opener + 1; j < lines_.size(); ++j) {
            if (!fences_[j]) {
                continue;
            }
            const Fence& fence = *fences_[j];
            if (inner) {
                if (closes(fence, *inner)) {
                    inner.reset();
                }
                continue;
            }
            if (closes(fence, open)) {
                last = j;
                const std::size_t after = next_non_blank(j + 1);
                if (after == lines_.size() || (epilogue_from_[after] && !fences_[after])) {
                    return {j, true, std::nullopt};
                }
                if (!parts && depth < MAX_PARTS && fence_count_ <= MAX_PART_FENCES && fences_[after] &&
                    fences_[after]->has_info && completes(choose_closer(after, depth + 1))) {
                    parts = j;
                    parts_next = after;
                }
            }
            inner = fence; // it did not end this block, so it opens one inside it
        }
        if (parts) {
            return {parts, false, parts_next};
        }
        if (last && inside_a_string(opener, *last)) {
            return {}; // the last fence that could close it stands inside a string: the block is unclosed
        }
        // An inner opener that nothing closes (a reST underline of tildes, a
        // lone fence in a docstring) held every closer back: the first closer
        // with only an epilogue after it ends the block all the same.
        for (std::size_t j = opener + 1; j < lines_.size(); ++j) {
            if (fences_[j] && closes(*fences_[j], open)) {
                const std::size_t after = next_non_blank(j + 1);
                if (after == lines_.size() || (epilogue_from_[after] && !fences_[after])) {
                    return {j, true, std::nullopt};
                }
            }
        }
        return {last, false, std::nullopt};
    }

    static bool completes(const Choice& choice) { return choice.closer && (choice.epilogue || choice.next_block); }

    // Whether a string or comment opened inside the block is still open at line `at`.
    bool inside_a_string(std::size_t opener, std::size_t at) const {
        OpenSpans spans;
        for (std::size_t i = opener + 1; i < at; ++i) {
            spans.read(lines_[i]);
        }
        return spans.any_open();
    }

    std::size_t next_non_blank(std::size_t from) const {
        while (from < lines_.size() && is_blank(lines_[from])) {
            ++from;
        }
        return from;
    }

    // epilogue_from_[i]: lines i to the end are prose, blank lines and fenced
    // example blocks, and line i is not blank. Read from the end backwards.
    void mark_epilogues() {
        epilogue_from_.assign(lines_.size() + 1, false);
        bool rest_ok = true; // the lines after the current one
        // Per fence character, the longest closing fence so far after which only an epilogue follows.
        std::size_t longest_backtick = 0;
        std::size_t longest_tilde = 0;
        for (std::size_t k = lines_.size(); k-- > 0;) {
            const View line = lines_[k];
            bool ok = false;
            if (fences_[k]) {
                const Fence& fence = *fences_[k];
                const std::size_t longest = fence.mark == U'`' ? longest_backtick : longest_tilde;
                ok = longest >= fence.length; // it opens a block some later fence closes, an epilogue after it
                if (!fence.has_info && rest_ok) {
                    (fence.mark == U'`' ? longest_backtick : longest_tilde) = std::max(longest, fence.length);
                }
            } else if (is_blank(line)) {
                epilogue_from_[k] = false;
                continue; // a blank line passes the verdict of what follows on
            } else {
                ok = rest_ok && is_epilogue_prose(line);
            }
            epilogue_from_[k] = ok;
            rest_ok = ok;
        }
    }

    static bool is_epilogue_prose(View line) {
        return is_natural_language(line) || is_worded_epilogue(line) || is_rule_line(line) || is_prose_line(line, true);
    }

    static constexpr std::size_t MAX_PART_FENCES = 64;
    static constexpr std::size_t MAX_CAPTION_LINES = 2;

    const std::vector<View>& lines_;
    std::vector<std::optional<Fence>> fences_;
    std::size_t fence_count_ = 0;
    std::vector<bool> epilogue_from_;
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
    // An epilogue is the end of a reply: a line that opens one ends the code
    // only when nothing but an epilogue's lines follow it (a POD block's
    // "NOTE:", a YAML key, a Japanese identifier are followed by code).
    std::vector<bool> epilogue_from(count + 1, true);
    for (std::size_t i = count; i-- > start;) {
        epilogue_from[i] = epilogue_from[i + 1] && fits_an_epilogue(lines[i]);
    }
    std::vector<bool> inside(count, false); // a string or comment is open before the line
    std::size_t end = count;
    OpenSpans spans;
    for (std::size_t i = start; i < count; ++i) {
        inside[i] = spans.any_open();
        if (spans.any_open()) {
            spans.read(lines[i]);
            continue;
        }
        if (!is_rule_line(lines[i])) {
            if (is_worded_epilogue(lines[i]) && epilogue_from[i + 1]) {
                end = i;
                break;
            }
            spans.read(lines[i]);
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
    while (end > start && is_natural_language(lines[end - 1]) && !inside[end - 1]) {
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
