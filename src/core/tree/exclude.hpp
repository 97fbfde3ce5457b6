#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A .gitignore glob: "*" and "?" within one name, "[a-z]", "[!a]", "[^a]" and
// "[[:digit:]]" brackets, "\" escapes, and "**" across folders when it stands
// between slashes. Matching walks the text once, carrying the set of pattern
// positions still alive, so its time is at most text length times pattern
// length: no pattern can make it backtrack.
class Glob {
public:
    enum class Against : std::uint8_t {
        name, // the last name of a path
        path, // a path below the folder of the rule
    };
    Glob(std::string_view pattern, Against against);

    [[nodiscard]] bool matches(std::string_view text) const;

private:
    struct Step {
        enum class Kind : std::uint8_t {
            one,  // one character of `chars`
            many, // any run of characters of `chars`
            fork, // go on at the next step or at `skip_to`, reading nothing
        };
        Kind kind = Kind::one;
        std::bitset<256> chars;
        std::size_t skip_to = 0;
    };
    [[nodiscard]] std::size_t compile_bracket(std::string_view pattern, std::size_t open);
    void close_over_empty_steps(std::vector<char>& alive) const;

    std::vector<Step> steps_;
    bool can_match_ = true; // false for an unclosed bracket, an unknown class or a trailing "\"
};

// Files and folders left out of a run, in the .gitignore pattern language, from
// three sources (highest precedence first): --exclude patterns, the input
// tree's .gitignore files (a deeper one above a shallower one), and
// .git/info/exclude. Within a source the last matching pattern decides, and
// "!" re-includes what an earlier pattern left out. A pattern without a slash
// matches a name at any depth; one with a slash at the start or in the middle
// is anchored to the folder of its source; a trailing slash matches folders
// only. "#" starts a comment, "\" escapes the next character, and trailing
// spaces are dropped unless escaped.
//
// The walk asks about a path only when its parent folders are not excluded: as
// in git, nothing below an excluded folder can be re-included.
class ExcludeRules {
public:
    ExcludeRules() = default;
    // Command-line patterns, relative to the input folder; above every file's
    // rules. Each is read as one line of a .gitignore.
    explicit ExcludeRules(const std::vector<std::string>& patterns);

    // The rules of a .gitignore found in folder `base` ("/"-separated, relative
    // to the input folder; "" for the input folder itself).
    void add_ignore_file(std::string_view base, std::string_view text);
    // .git/info/exclude of the repository whose work tree is the input folder:
    // below every other rule.
    void add_exclude_file(std::string_view text);

    // Whether the path itself is excluded, its parent folders being walked (not
    // excluded). `rel` uses "/". Notes which command-line patterns matched.
    [[nodiscard]] bool excludes_file(std::string_view rel) const;
    [[nodiscard]] bool excludes_folder(std::string_view rel) const;
    [[nodiscard]] bool empty() const;

    // The command-line patterns that matched no path asked about so far, in
    // the order given.
    [[nodiscard]] std::vector<std::string> unmatched_patterns() const;

private:
    struct Rule {
        Glob glob;
        bool negated = false;
        bool folders_only = false;
        bool name_only = false;  // no slash: the last name, at any depth below the rule's folder
        std::size_t pattern = 0; // which command-line pattern it came from

        // `rel` is relative to the folder of the rule.
        [[nodiscard]] bool matches(std::string_view rel, bool is_folder) const;
    };
    using Rules = std::vector<Rule>;

    [[nodiscard]] bool excludes(std::string_view rel, bool is_folder) const;
    [[nodiscard]] std::optional<bool> command_line_verdict(std::string_view rel, bool is_folder) const;
    [[nodiscard]] static std::optional<bool> last_match(const Rules& rules, std::string_view rel, bool is_folder);
    static bool add_rule(Rules& rules, std::string_view pattern);
    static void add_lines(Rules& rules, std::string_view text);

    std::vector<std::string> patterns_;
    Rules command_line_;
    std::map<std::string, Rules, std::less<>> ignore_files_; // by folder
    Rules exclude_file_;
    mutable std::vector<bool> pattern_matched_;
};

} // namespace quorvane
