/*
 * Decides whether a path is excluded, following git's ignore rules. Each pattern line becomes a
 * rule holding a Glob, which compiles the pattern into steps and then follows all possible
 * positions in those steps at once, byte by byte, without backtracking. Command-line rules are
 * asked first, then the ignore files from the deepest folder up, then the exclude file; within a
 * group the last matching rule decides. Command-line lookups also record which patterns have
 * matched, so unmatched_patterns is meaningful only after the paths have been asked about.
 */
#include "core/tree/exclude.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane {

namespace {

using CharSet = std::bitset<256>;

constexpr bool is_glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

CharSet just(char c) {
    CharSet set;
    set.set(static_cast<unsigned char>(c));
    return set;
}

// Sets hold bytes, not characters, so one "?" takes one byte and a two-byte UTF-8 character needs
// two of them.
CharSet all_but_slash() {
    CharSet set;
    set.set();
    set.reset('/');
    return set;
}

CharSet all_chars() {
    CharSet set;
    set.set();
    return set;
}

// The "[:name:]" classes of a bracket, in the C locale as git has them.
struct CharClass {
    std::string_view name;
    bool (*contains)(unsigned char);
};

constexpr bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(unsigned char c) {
    return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(unsigned char c) {
    return is_alpha(c) || is_digit(c);
}
constexpr bool is_graph(unsigned char c) {
    return c > ' ' && c < 127;
}

// Names are compared exactly, case included. In "xdigit", setting bit 0x20 folds 'A' (0x41) to 'a'
// (0x61), so one range covers both cases.
constexpr std::array char_classes = {
    CharClass{"alnum", is_alnum},
    CharClass{"alpha", is_alpha},
    CharClass{"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
    CharClass{"cntrl", [](unsigned char c) { return c < ' ' || c == 127; }},
    CharClass{"digit", is_digit},
    CharClass{"graph", is_graph},
    CharClass{"lower", is_lower},
    CharClass{"print", [](unsigned char c) { return c == ' ' || is_graph(c); }},
    CharClass{"punct", [](unsigned char c) { return is_graph(c) && !is_alnum(c); }},
    CharClass{"space", [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }},
    CharClass{"upper", is_upper},
    CharClass{"xdigit", [](unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }},
};

std::size_t literal_prefix_length(std::string_view pattern) {
    return static_cast<std::size_t>(std::ranges::find_if(pattern, is_glob_special) - pattern.begin());
}

constexpr std::size_t no_match = std::string_view::npos;

// Whether "**" starting at `at` crosses folders: git gives it that meaning only
// between slashes (or at the ends of the pattern).
bool starts_folder_wildcard(std::string_view pattern, std::size_t at, std::size_t end_of_stars, std::size_t start) {
    const bool slash_before = at == 0 || at == start || pattern[at - 1] == '/';
    const std::string_view after = pattern.substr(end_of_stars);
    // The escaped slash counts as a slash here, but it is left in the pattern and compiled as an
    // ordinary step of its own.
    const bool slash_after = after.empty() || after.starts_with('/') || after.starts_with("\\/");
    return end_of_stars - at >= 2 && slash_before && slash_after;
}

// Drops trailing spaces, except those escaped with a backslash, as git does.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t first_trailing_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            first_trailing_space = std::min(first_trailing_space, i);
            continue;
        }
        // Skips the escaped character, so an escaped space does not start the trailing run: "a\"
        // followed by two spaces keeps the first space and loses the second. A lone backslash at
        // the end leaves the line whole.
        if (line[i] == '\\' && ++i == line.size()) {
            return line;
        }
        first_trailing_space = std::string_view::npos;
    }
    return line.substr(0, std::min(first_trailing_space, line.size()));
}

// The pattern of one line of a .gitignore; empty for blank and comment lines.
std::string_view pattern_of_line(std::string_view line) {
    if (line.starts_with('#')) {
        return {};
    }
    // The CR must go before the spaces are trimmed, or it would shield the spaces in front of it.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return trim_trailing_spaces(line);
}

std::string_view last_name(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

} // namespace

Glob::Glob(std::string_view pattern, Against against) {
    // git compares the pattern's leading literal part on its own, so for
    // whole-path patterns a "**" right after it counts as the start.
    const std::size_t start = against == Against::path ? literal_prefix_length(pattern) : 0;
    std::size_t i = 0;
    // Every turn appends steps in pattern order, and a position in steps_ is also a state in
    // matches, with steps_.size() as the accepting one. A malformed pattern clears can_match_,
    // which ends the loop and makes matches return false for any text.
    while (can_match_ && i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 == pattern.size()) {
                can_match_ = false;
                break;
            }
            steps_.push_back({Step::Kind::one, just(pattern[i + 1])});
            i += 2;
        } else if (c == '?') {
            steps_.push_back({Step::Kind::one, all_but_slash()});
            ++i;
        } else if (c == '[') {
            i = compile_bracket(pattern, i);
            can_match_ = i != no_match;
        } else if (c == '*') {
            const std::size_t end = pattern.find_first_not_of('*', i);
            std::size_t end_of_stars = end == std::string_view::npos ? pattern.size() : end;
            if (!starts_folder_wildcard(pattern, i, end_of_stars, start)) {
                steps_.push_back({Step::Kind::many, all_but_slash()});
            } else if (end_of_stars < pattern.size() && pattern[end_of_stars] == '/') {
                // "**/": no folder at all, or any run ending in a slash.
                steps_.push_back({Step::Kind::fork, {}, steps_.size() + 3});
                steps_.push_back({Step::Kind::many, all_chars()});
                steps_.push_back({Step::Kind::one, just('/')});
                ++end_of_stars; // the slash is in
            } else {
                steps_.push_back({Step::Kind::many, all_chars()});
            }
            i = end_of_stars;
        } else {
            steps_.push_back({Step::Kind::one, just(c)});
            ++i;
        }
    }
}

// Reads the bracket opening at `open` as git's wildmatch does; returns the
// index after it, or no_match when git would never match the pattern.
std::size_t Glob::compile_bracket(std::string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) {
        ++i;
    }
    CharSet chars;
    unsigned char previous = 0; // the last single character, the start of a range
    // The body runs before "]" is looked for, so a "]" in first place is a member: "[]a]" holds
    // "]" and "a". Reaching the end without a closing "]" enters the body once more, which returns
    // no_match.
    do {
        if (i >= pattern.size()) {
            return no_match;
        }
        auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\') {
            if (++i == pattern.size()) {
                return no_match;
            }
            c = static_cast<unsigned char>(pattern[i]);
            chars.set(c);
        } else if (c == '-' && previous != 0 && i + 1 < pattern.size() && pattern[i + 1] != ']') {
            c = static_cast<unsigned char>(pattern[++i]);
            if (c == '\\') {
                if (++i == pattern.size()) {
                    return no_match;
                }
                c = static_cast<unsigned char>(pattern[i]);
            }
            // `ch` is wider than a byte so that the loop ends when c is 255. A reversed range such
            // as "z-a" adds nothing beyond the "z" already set.
            for (unsigned ch = previous; ch <= c; ++ch) {
                chars.set(ch);
            }
            // Leaves no start for another range: "[a-c-e]" holds a, b, c, "-" and e.
            c = 0;
        } else if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const std::size_t name_start = i + 2;
            const std::size_t close = pattern.find(']', name_start);
            if (close == std::string_view::npos) {
                return no_match;
            }
            if (close == name_start || pattern[close - 1] != ':') {
                chars.set('['); // not a class after all: a plain "["
            } else {
                // For "[[:digit:]]" name_start is 3 and close is 9, so the name is the 5 bytes
                // from 3.
                const std::string_view name = pattern.substr(name_start, close - 1 - name_start);
                const auto* found = std::ranges::find(char_classes, name, &CharClass::name);
                if (found == char_classes.end()) {
                    return no_match;
                }
                for (unsigned ch = 0; ch < 256; ++ch) {
                    chars[ch] = chars[ch] || found->contains(static_cast<unsigned char>(ch));
                }
                c = 0;
                // Stops on the class's own "]"; the increment below steps over it, so it isn't
                // taken for the end of the bracket.
                i = close;
            }
        } else {
            chars.set(c);
        }
        previous = c;
        ++i;
    } while (i >= pattern.size() || pattern[i] != ']');
    if (negated) {
        chars.flip();
    }
    // Must follow the flip, which would otherwise let "[!a]" match a slash. Because of this even
    // "[/]" matches nothing.
    chars.reset('/');
    steps_.push_back({Step::Kind::one, chars});
    return i + 1;
}

// Marks the states reachable without reading a byte: a many step may be passed over, and a fork
// leads to both of its targets. These moves all go to a higher index, so one forward pass is
// enough.
void Glob::close_over_empty_steps(std::vector<char>& alive) const {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        if (!alive[i]) {
            continue;
        }
        if (steps_[i].kind != Step::Kind::one) {
            alive[i + 1] = 1;
        }
        if (steps_[i].kind == Step::Kind::fork) {
            alive[steps_[i].skip_to] = 1;
        }
    }
}

bool Glob::matches(std::string_view text) const {
    if (!can_match_) {
        return false;
    }
    // One slot more than there are steps: the last is the accepting state. It has no way onward,
    // so the pattern must cover the whole text, not just a part of it.
    std::vector<char> alive(steps_.size() + 1, 0);
    std::vector<char> next(steps_.size() + 1, 0);
    alive[0] = 1;
    close_over_empty_steps(alive);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        std::ranges::fill(next, 0);
        bool any_alive = false;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (!alive[i] || !steps_[i].chars[c]) {
                continue;
            }
            // A many step stays where it is, and the closure below then also opens the step after
            // it; a one step moves on. A fork has an empty set and never reads a byte.
            next[steps_[i].kind == Step::Kind::many ? i : i + 1] = 1;
            any_alive = true;
        }
        if (!any_alive) {
            return false;
        }
        close_over_empty_steps(next);
        alive.swap(next);
    }
    return alive.back() != 0;
}

ExcludeRules::ExcludeRules(const std::vector<std::string>& patterns)
    : patterns_(patterns), pattern_matched_(patterns.size(), false) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (add_rule(command_line_, pattern_of_line(patterns[i]))) {
            // A blank or comment pattern adds no rule, so positions in command_line_ and patterns_
            // can differ: for {"", "*.o"} the only rule gets index 1.
            command_line_.back().pattern = i;
        }
    }
}

bool ExcludeRules::add_rule(Rules& rules, std::string_view pattern) {
    if (pattern.empty()) {
        return false;
    }
    // The marks are peeled off in a fixed order: "!" first, then the trailing slash, and only then
    // is a remaining slash looked for. So "build/" is still compared with names at any depth,
    // while "/build" is tied to the folder of its rule file.
    const bool negated = pattern.starts_with('!');
    if (negated) {
        pattern.remove_prefix(1);
    }
    const bool folders_only = pattern.ends_with('/');
    if (folders_only) {
        pattern.remove_suffix(1);
    }
    const bool name_only = pattern.find('/') == std::string_view::npos;
    if (!name_only && pattern.starts_with('/')) {
        pattern.remove_prefix(1);
    }
    rules.push_back({.glob = Glob(pattern, name_only ? Glob::Against::name : Glob::Against::path),
                     .negated = negated,
                     .folders_only = folders_only,
                     .name_only = name_only});
    return true;
}

void ExcludeRules::add_lines(Rules& rules, std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3); // git skips a UTF-8 byte order mark
    }
    while (!text.empty()) {
        // The min calls handle a last line without LF: the line then runs to the end, and the
        // remaining text becomes empty rather than being cut past its end.
        const std::size_t end = std::min(text.find('\n'), text.size());
        add_rule(rules, pattern_of_line(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// `base` is the folder's path without a trailing slash, empty for the root, since excludes looks
// it up in that form. Calling this again for the same folder appends, and the later lines take
// precedence.
void ExcludeRules::add_ignore_file(std::string_view base, std::string_view text) {
    add_lines(ignore_files_[std::string(base)], text);
}

void ExcludeRules::add_exclude_file(std::string_view text) {
    add_lines(exclude_file_, text);
}

bool ExcludeRules::Rule::matches(std::string_view rel, bool is_folder) const {
    if (folders_only && !is_folder) {
        return false;
    }
    return glob.matches(name_only ? last_name(rel) : rel);
}

// Walks from the end, so the first hit is the last matching line: with "*.log" then "!keep.log",
// keep.log yields false. No value means that no rule applies, which differs from false.
std::optional<bool> ExcludeRules::last_match(const Rules& rules, std::string_view rel, bool is_folder) {
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (rule->matches(rel, is_folder)) {
            return !rule->negated;
        }
    }
    return std::nullopt;
}

// Although const, this writes pattern_matched_. It goes on after a verdict so that overridden
// patterns are recorded too: for "*.o" then "!a.o", the path a.o is kept, yet both count as
// matched.
std::optional<bool> ExcludeRules::command_line_verdict(std::string_view rel, bool is_folder) const {
    std::optional<bool> verdict;
    for (auto rule = command_line_.rbegin(); rule != command_line_.rend(); ++rule) {
        // Past the deciding rule, only patterns not yet seen to match are worth a look.
        if (verdict && pattern_matched_[rule->pattern]) {
            continue;
        }
        if (rule->matches(rel, is_folder)) {
            pattern_matched_[rule->pattern] = true;
            verdict = verdict.value_or(!rule->negated);
        }
    }
    return verdict;
}

// Judges `rel` alone, not the folders above it: "build/" does not exclude build/x.o when asked
// about that file, so a caller walking a tree must ask about each folder before entering it.
bool ExcludeRules::excludes(std::string_view rel, bool is_folder) const {
    // Tests whether there is a verdict, not its value, so a "!" pattern on the command line also
    // settles the matter and keeps the files below from excluding the path.
    if (const auto verdict = command_line_verdict(rel, is_folder)) {
        return *verdict;
    }
    // The .gitignore files of the folders above `rel`, deepest first.
    for (std::string_view base = rel; !ignore_files_.empty();) {
        // The first cut removes the entry's own name, so a/b/c.txt visits "a/b", "a" and "".
        // Patterns see the path relative to each: c.txt, b/c.txt and a/b/c.txt.
        const auto slash = base.rfind('/');
        base = slash == std::string_view::npos ? std::string_view{} : base.substr(0, slash);
        if (const auto file = ignore_files_.find(base); file != ignore_files_.end()) {
            if (const auto verdict =
                    last_match(file->second, rel.substr(base.empty() ? 0 : base.size() + 1), is_folder)) {
                return *verdict;
            }
        }
        if (base.empty()) {
            break;
        }
    }
    return last_match(exclude_file_, rel, is_folder).value_or(false);
}

bool ExcludeRules::excludes_file(std::string_view rel) const {
    return excludes(rel, false);
}

bool ExcludeRules::excludes_folder(std::string_view rel) const {
    return excludes(rel, true);
}

bool ExcludeRules::empty() const {
    return command_line_.empty() && ignore_files_.empty() && exclude_file_.empty();
}

// Returns the patterns as they were given, in their original order and with any "!" or slash still
// on them.
std::vector<std::string> ExcludeRules::unmatched_patterns() const {
    std::vector<std::string> unmatched;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (!pattern_matched_[i]) {
            unmatched.push_back(patterns_[i]);
        }
    }
    return unmatched;
}

} // namespace quorvane
