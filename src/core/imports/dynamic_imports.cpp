/*
 * Finds the files that Ruby, Perl and Lua sources load at run time and turns them into links of an
 * import graph. Each language has a tokeniser that cuts the text into Tok views, and a scan
 * function that walks those tokens and returns DynamicImport records; a shared family class keeps
 * the records per file and later looks them up in the SourceIndex. Scanning has to come first,
 * since resolving reads only what was stored. The tokens point into the scanned text, which must
 * outlive them, while the records own their names. The tokenisers work by rule of thumb: the token
 * before a '/', '%' or "<<" decides whether it opens a literal or is an operator.
 */
#include "core/imports/dynamic_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

// ---------------------------------------------------------------------------
// Shared bits of the three scanners.

enum class Kind { word, string, punct, newline, other };

// A token of the scanned text. `value` marks what ends an operand (a
// variable, a closing bracket), after which '/' divides instead of opening a
// regular expression.
struct Tok {
    Kind kind = Kind::other;
    std::string_view text;
    bool plain = true;   // a string without interpolation
    bool spaced = false; // whitespace stands before it
};

// "#{...}" inside a Ruby string, from just after its "{": the index past the
// closing brace. Strings inside are skipped flat, so the cost stays linear.
std::size_t skip_interpolation(std::string_view text, std::size_t at) {
    // The opening brace is already behind `at`, so the count starts at 1 and the brace that brings
    // it to 0 is the one that belongs to "#{".
    int depth = 1;
    while (at < text.size()) {
        const char c = text[at];
        // An escaped byte is stepped over with its backslash, so "\}" does not count. On a
        // backslash at the very end `at` passes the size by one; the loop then stops and the size
        // itself is returned.
        if (c == '\\') {
            at += 2;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) {
                return at + 1;
            }
        } else if (c == '"' || c == '\'') {
            // A brace inside a nested string must not change the depth: in `#{h["}"]}` the quoted
            // one is skipped here. The loop stops on the closing quote, and the increment at the
            // end of the round steps over it.
            ++at;
            while (at < text.size() && text[at] != c) {
                at += text[at] == '\\' ? 2 : 1;
            }
        }
        ++at;
    }
    return text.size();
}

// From just after an opening delimiter to just past its closing one; bracket
// delimiters nest. `interpolated` is set when Ruby's "#{" is met.
std::size_t skip_delimited(std::string_view text, std::size_t at, char open, bool ruby_interpolation,
                           bool* interpolated = nullptr) {
    // A delimiter that closes itself, such as a quote or '/', cannot nest, so its first unescaped
    // repeat ends the text. For a bracket the depth counts: in "(a(b)c)" the inner '(' raises it
    // to 2, the first ')' lowers it to 1 and the second ends the scan.
    const char close = closing_of(open);
    int depth = 1;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\\') {
            at += 2;
            continue;
        }
        // Code inside "#{...}" may hold the delimiter itself, as in "a#{h["k"]}b", so it is
        // skipped as a unit before the delimiter tests below.
        if (ruby_interpolation && c == '#' && at + 1 < text.size() && text[at + 1] == '{') {
            if (interpolated != nullptr) {
                *interpolated = true;
            }
            at = skip_interpolation(text, at + 2);
            continue;
        }
        if (open != close && c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return at + 1;
        }
        ++at;
    }
    return text.size();
}

// `past_end` is the index after the closing delimiter, hence the extra minus one: for "ab" in
// quotes, start 1 and past_end 4 give a length of 4 - 1 - 1 = 2. The start is clamped because
// substr throws when it lies beyond the end of the text.
std::string_view content_between(std::string_view text, std::size_t start, std::size_t past_end) {
    if (past_end <= start || past_end > text.size()) {
        return text.substr(std::min(start, text.size()));
    }
    return text.substr(start, past_end - start - 1);
}

// A heredoc waiting for the end of its line, then its body up to the terminator.
struct Heredoc {
    std::string terminator;
    bool indented = false; // "<<~" and "<<-": the terminator may be indented
};

// At the start of a line: past the bodies of `pending` heredocs.
std::size_t skip_heredoc_bodies(std::string_view text, std::size_t at, std::vector<Heredoc>& pending) {
    // Several heredocs opened on one line have their bodies one after the other, in the order of
    // the openers, so `pending` has to be worked through in that order. A terminator that never
    // comes uses up the rest of the text.
    for (const Heredoc& doc : pending) {
        while (at < text.size()) {
            const std::size_t end = end_of_line(text, at);
            std::string_view line = text.substr(at, end - at);
            at = end + 1;
            // With CRLF line ends the '\r' is still part of the line here and would keep it from
            // matching the terminator.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (doc.indented) {
                while (!line.empty() && is_blank_byte(line.front())) {
                    line.remove_prefix(1);
                }
            }
            if (line == doc.terminator) {
                break;
            }
        }
    }
    // The list is emptied so that the next line end does not skip the same bodies again. `at` can
    // be one past the end after a last line without '\n', which is why it is clamped.
    pending.clear();
    return std::min(at, text.size());
}

// The byte after the word must not continue it: "=begin notes" matches "=begin", "=beginning" does
// not. `at` must not lie beyond the end of the text, or substr throws.
bool starts_line_with(std::string_view text, std::size_t at, std::string_view word) {
    return text.substr(at, word.size()) == word &&
           (at + word.size() >= text.size() || !is_word_byte(text[at + word.size()]));
}

bool is(const Tok& tok, Kind kind, std::string_view text) {
    return tok.kind == kind && tok.text == text;
}

// "<<~ID", "<<-ID", "<<'ID'", "<<ID" from the first '<': the terminator and
// the index past the opener, or nothing when the "<<" is a shift.
std::optional<std::pair<Heredoc, std::size_t>> heredoc_opener(std::string_view text, std::size_t at,
                                                              bool dash_allowed) {
    // The caller has seen both '<', so reading starts behind them. `dash_allowed` is true for Ruby
    // and false for Perl, where a '-' here then fails the word test below and no heredoc is
    // opened.
    std::size_t i = at + 2;
    Heredoc doc;
    if (i < text.size() && (text[i] == '~' || (dash_allowed && text[i] == '-'))) {
        doc.indented = true;
        ++i;
    }
    if (i >= text.size()) {
        return std::nullopt;
    }
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
        const std::size_t end = text.find(c, i + 1);
        // The quoted terminator has to close on the same line; otherwise the quote belongs to
        // something else and the "<<" is left as an operator.
        if (end == std::string_view::npos || end > end_of_line(text, i)) {
            return std::nullopt;
        }
        doc.terminator = std::string(text.substr(i + 1, end - i - 1));
        return std::make_pair(std::move(doc), end + 1);
    }
    // This is what tells `<<EOS` from a shift: in `1 << 2` a blank follows and in `1 <<2` a digit,
    // and neither starts a word.
    if (!is_word_start_byte(c)) {
        return std::nullopt;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_byte(text[end])) {
        ++end;
    }
    doc.terminator = std::string(text.substr(i, end - i));
    return std::make_pair(std::move(doc), end);
}

// ---------------------------------------------------------------------------
// Ruby

bool ruby_value_expected(const std::vector<Tok>& toks) {
    // Tells whether the next token may start a value, which makes '/', '%', '?' and "<<" open a
    // literal instead of acting as operators. It holds at the start of the text or of a line,
    // after punctuation other than a closing bracket, and after the listed keywords. After another
    // word, a string or any other literal the answer is no, so `a/b` divides.
    if (toks.empty()) {
        return true;
    }
    const Tok& last = toks.back();
    switch (last.kind) {
    case Kind::newline:
        return true;
    case Kind::punct:
        return last.text != ")" && last.text != "]" && last.text != "}";
    case Kind::word: {
        static constexpr std::array<std::string_view, 14> keywords{"if",    "unless", "elsif", "when", "while",
                                                                   "until", "and",    "or",    "not",  "return",
                                                                   "then",  "do",     "else",  "in"};
        return std::find(keywords.begin(), keywords.end(), last.text) != keywords.end();
    }
    default:
        return false;
    }
}

// A command's argument follows: "puts /x/", "p %w[a]" (a word, a space, no space after).
bool ruby_argument_follows(const std::vector<Tok>& toks, std::string_view text, std::size_t at, bool spaced) {
    // Covers a word that may be a method name or a variable, where the spacing decides. `puts /x/`
    // has a blank before the slash and none after, so an argument starts; `a / b` has blanks on
    // both sides and divides; `a /= 2` is ruled out by the '='.
    return !toks.empty() && toks.back().kind == Kind::word && spaced && at + 1 < text.size() &&
           !is_blank_byte(text[at + 1]) && text[at + 1] != '=';
}

// Cuts Ruby text into tokens. Comments, "=begin" blocks, heredoc bodies and what follows "__END__"
// leave no token, so a `require` written there is not found. Line ends do become tokens, because
// ruby_value_expected needs them: a '/' at the start of a line opens a regular expression.
std::vector<Tok> ruby_tokens(std::string_view text) {
    std::vector<Tok> toks;
    std::vector<Heredoc> pending;
    std::size_t at = 0;
    bool line_start = true;
    bool spaced = false;
    // `spaced` describes just the token being pushed, so it is reset after each one; the places
    // that fill `toks` directly have to do the same.
    auto push = [&](Kind kind, std::size_t start, std::size_t end, bool plain = true) {
        toks.push_back({kind, text.substr(start, end - start), plain, spaced});
        spaced = false;
    };
    while (at < text.size()) {
        if (line_start) {
            line_start = false;
            if (starts_line_with(text, at, "=begin")) {
                // To the line that starts with "=end".
                while (at < text.size() && !starts_line_with(text, at, "=end")) {
                    at = end_of_line(text, at) + 1;
                }
                // Steps over the "=end" line as a whole and marks a line start again, so a second
                // block or "__END__" right after it is still seen.
                at = std::min(end_of_line(text, at) + 1, text.size());
                line_start = true;
                continue;
            }
            if (starts_line_with(text, at, "__END__")) {
                break;
            }
        }
        const char c = text[at];
        const char after = at + 1 < text.size() ? text[at + 1] : '\0';
        if (c == '\n') {
            push(Kind::newline, at, at + 1);
            // The bodies are skipped only at the line end, since the rest of the opener's line is
            // still code: in `f(<<A, 'x')` the string after the comma has to be read first.
            at = skip_heredoc_bodies(text, at + 1, pending);
            line_start = true;
            continue;
        }
        // A backslash before the line end joins two lines. No newline token is pushed, so the next
        // token is still judged by the last one of the line above.
        if (is_blank_byte(c) || (c == '\\' && after == '\n')) {
            at += c == '\\' ? 2 : 1;
            spaced = true;
            continue;
        }
        if (c == '#') {
            at = end_of_line(text, at);
            continue;
        }
        // Pushed by hand instead of through `push`, because the token holds the content without
        // its quotes. Single quotes do not interpolate, so "#{" inside them is plain text and the
        // string stays usable as a path.
        if (c == '"' || c == '`' || c == '\'') {
            bool interpolated = false;
            const std::size_t end = skip_delimited(text, at + 1, c, c != '\'', &interpolated);
            toks.push_back({Kind::string, content_between(text, at + 1, end), !interpolated, spaced});
            spaced = false;
            at = end;
            continue;
        }
        // Without this step the quote in `$"` or `$'` would open a string and swallow the code
        // behind it.
        if (c == '$' && after != '\0' && !is_word_byte(after) && after != '{') {
            // $" $' $/ and the other punctuation globals.
            push(Kind::other, at, at + 2);
            at += 2;
            continue;
        }
        // Both tests are needed to keep the conditional operator apart: in `x ?a : b` the word
        // before the '?' means that no value is expected, and in `?ab` the second letter shows
        // that it is no single character.
        if (c == '?' && after != '\0' && !is_blank_byte(after) &&
            (at + 2 >= text.size() || !is_word_byte(text[at + 2])) && ruby_value_expected(toks)) {
            // ?a, ?" : a character literal.
            push(Kind::other, at, at + 2);
            at += 2;
            continue;
        }
        if (c == ':' && (after == '"' || after == '\'')) {
            const std::size_t end = skip_delimited(text, at + 2, after, after == '"');
            push(Kind::other, at, end);
            at = end;
            continue;
        }
        if (is_word_start_byte(c) || is_ascii_digit(c)) {
            std::size_t end = at;
            while (end < text.size() && is_word_byte(text[end])) {
                ++end;
            }
            // A method name keeps its '?' or '!', so `load!` is one word and does not pass for
            // `load`. Before a '=' the sign is left alone: `a!=b` gives "a", "!", "=", "b".
            if (end < text.size() && (text[end] == '?' || text[end] == '!') && is_word_start_byte(c) &&
                (end + 1 >= text.size() || text[end + 1] != '=')) {
                ++end;
            }
            push(Kind::word, at, end);
            at = end;
            continue;
        }
        // Shared by the three cases below; when it is false, '%', '/' and "<<" fall through to
        // plain punctuation.
        const bool operand_next = ruby_value_expected(toks) || ruby_argument_follows(toks, text, at, spaced);
        if (c == '%' && operand_next) {
            std::size_t open = at + 1;
            char letter = '\0';
            // A letter counts as the literal's type only when a delimiter follows directly. `%w[a
            // b]` gives the letter 'w' with '[' as the opener, while `%(a)` has no letter and
            // opens at '('.
            if (open < text.size() && std::string_view("qQwWiIrsx").find(text[open]) != std::string_view::npos &&
                open + 1 < text.size() && !is_word_byte(text[open + 1]) && !is_blank_byte(text[open + 1])) {
                letter = text[open];
                ++open;
            }
            if (open < text.size() && !is_word_byte(text[open]) && !is_blank_byte(text[open]) && text[open] != '=' &&
                text[open] != '\n') {
                // The lower-case q, w, i and s take "#{" literally; the others, and the form
                // without a letter, interpolate.
                const bool interpolates =
                    letter == '\0' || letter == 'Q' || letter == 'W' || letter == 'I' || letter == 'r' || letter == 'x';
                bool interpolated = false;
                const std::size_t end = skip_delimited(text, open + 1, text[open], interpolates, &interpolated);
                // Only `%(...)`, `%q` and `%Q` make one string that can serve as a path. Word
                // lists, symbols, commands and regular expressions are pushed as other, so the
                // path reader refuses them.
                const bool stringy = letter == '\0' || letter == 'q' || letter == 'Q';
                toks.push_back({stringy ? Kind::string : Kind::other, content_between(text, open + 1, end),
                                !interpolated, spaced});
                spaced = false;
                at = end;
                continue;
            }
        }
        if (c == '/' && operand_next) {
            // Interpolation is on so that the slash in `/#{a/b}/` does not end the expression
            // early. The letters right after the end are its flags, as in `/x/im`, and belong to
            // the same token.
            std::size_t end = skip_delimited(text, at + 1, '/', true);
            while (end < text.size() && is_word_start_byte(text[end])) {
                ++end;
            }
            push(Kind::other, at, end);
            at = end;
            continue;
        }
        if (c == '<' && after == '<' && operand_next) {
            if (auto opener = heredoc_opener(text, at, true)) {
                pending.push_back(std::move(opener->first));
                // The token holds the opener, not the body, so it is marked as not plain to keep
                // "<<~EOS" from being read as a path.
                push(Kind::string, at, opener->second, false);
                at = opener->second;
                continue;
            }
        }
        // Each punctuation byte is a token of its own, so "::" arrives as two ':' tokens; the
        // checks on neighbouring tokens rely on this.
        push(Kind::punct, at, at + 1);
        ++at;
    }
    return toks;
}

// A path built by an argument: a plain string, or one below the file's own
// folder (__dir__, File.dirname(__FILE__), File.expand_path('..', __FILE__)).
struct RubyPath {
    bool from_file_folder = false;
    std::string path;
};

// __FILE__ stands for one step below the file's folder: "../x" from it is the folder's x.
constexpr std::string_view FILE_STEP = "\x01";

// Returns the other side unchanged when one is empty, which also keeps back() and front() off
// empty strings. A '/' is added only when neither side brings one: "a" and "b" give "a/b", "a/"
// and "b" give the same.
std::string join_path(std::string_view base, std::string_view path) {
    if (base.empty()) {
        return std::string(path);
    }
    if (path.empty()) {
        return std::string(base);
    }
    std::string joined(base);
    if (joined.back() != '/' && path.front() != '/') {
        joined += '/';
    }
    joined += path;
    return joined;
}

// Reads a path expression by recursive descent: `read` takes one operand and the strings added to
// it with '+', and `operand` calls `read` again for each argument of a File method. What cannot be
// worked out from literals alone gives no value. After a failure `at` may stand in the middle of
// the expression, so the caller must not go on from it. The token vector is held by reference and
// must outlive the reader.
class RubyPathReader {
public:
    explicit RubyPathReader(const std::vector<Tok>& toks) : toks_(toks) {}

    // The path expression at `at`; `at` moves past it.
    std::optional<RubyPath> read(std::size_t& at, int depth = 0) {
        // The depth limit bounds the recursion on deeply nested File calls in odd input; nine
        // levels, 0 to 8, are read.
        if (depth > 8 || at >= toks_.size()) {
            return std::nullopt;
        }
        std::optional<RubyPath> path = operand(at, depth);
        // "__dir__ + '/x'"
        while (path && at + 1 < toks_.size() && is(toks_[at], Kind::punct, "+") && toks_[at + 1].kind == Kind::string &&
               toks_[at + 1].plain) {
            std::string_view piece = toks_[at + 1].text;
            // Below the file's folder the piece is a path part, so its leading slashes go:
            // `__dir__ + '/x'` becomes "x". For two plain strings '+' is mere concatenation, and
            // 'a' + 'b' gives "ab" without a slash.
            if (path->from_file_folder) {
                while (!piece.empty() && piece.front() == '/') {
                    piece.remove_prefix(1);
                }
                path->path = join_path(path->path, piece);
            } else {
                path->path += piece;
            }
            at += 2;
        }
        return path;
    }

private:
    // Moves `at` only on a match, so it can probe for optional tokens such as a parenthesis.
    bool take(std::size_t& at, Kind kind, std::string_view text) {
        if (at < toks_.size() && is(toks_[at], kind, text)) {
            ++at;
            return true;
        }
        return false;
    }

    std::optional<RubyPath> operand(std::size_t& at, int depth) {
        const Tok& tok = toks_[at];
        if (tok.kind == Kind::string) {
            ++at;
            if (tok.plain) {
                return RubyPath{false, std::string(tok.text)};
            }
            // "#{__dir__}/x"
            for (std::string_view prefix :
                 {std::string_view("#{__dir__}"), std::string_view("#{File.dirname(__FILE__)}")}) {
                // The search from index 1 looks for a second interpolation. "#{__dir__}/x" becomes
                // "x" below the file's folder, while "#{__dir__}/#{name}" depends on a variable
                // and is refused.
                if (tok.text.starts_with(prefix) && tok.text.find("#{", 1) == std::string_view::npos) {
                    std::string_view rest = tok.text.substr(prefix.size());
                    while (!rest.empty() && rest.front() == '/') {
                        rest.remove_prefix(1);
                    }
                    return RubyPath{true, std::string(rest)};
                }
            }
            return std::nullopt;
        }
        if (is(tok, Kind::word, "__dir__")) {
            ++at;
            return RubyPath{true, ""};
        }
        if (is(tok, Kind::word, "__FILE__")) {
            ++at;
            return RubyPath{true, std::string(FILE_STEP)};
        }
        // A call needs "File", ".", the method name and at least one token behind it; the bound
        // check makes the reads at +1 and +2 valid.
        if (!is(tok, Kind::word, "File") || at + 3 >= toks_.size() || !is(toks_[at + 1], Kind::punct, ".")) {
            return std::nullopt;
        }
        const std::string_view method = toks_[at + 2].text;
        at += 3;
        const bool parens = take(at, Kind::punct, "(");
        std::vector<RubyPath> args;
        // One argument that cannot be read voids the whole call, since a path with a gap would
        // point to the wrong file.
        while (true) {
            std::optional<RubyPath> arg = read(at, depth + 1);
            if (!arg) {
                return std::nullopt;
            }
            args.push_back(std::move(*arg));
            if (!take(at, Kind::punct, ",")) {
                break;
            }
        }
        if (parens && !take(at, Kind::punct, ")")) {
            return std::nullopt;
        }
        // One ".." is added for the step up. For __FILE__ this gives "\x01/..", one step down and
        // one up, which as a path is the file's own folder; for __dir__ it gives "..", the folder
        // above. A plain string as argument is not handled and ends in no value.
        if (method == "dirname" && args.size() == 1 && args[0].from_file_folder) {
            return RubyPath{true, join_path(args[0].path, "..")};
        }
        if (method == "expand_path" && (args.size() == 1 || args.size() == 2)) {
            if (args.size() == 1) {
                return args[0];
            }
            // The second argument is the folder that the first is relative to, so a first argument
            // that is already anchored is refused. For `File.expand_path('../x', __FILE__)` the
            // parts are joined the other way round, folder first, into "\x01/../x".
            if (args[0].from_file_folder || args[0].path.starts_with("/")) {
                return std::nullopt;
            }
            return RubyPath{args[1].from_file_folder, join_path(args[1].path, args[0].path)};
        }
        if (method == "join" && !args.empty()) {
            RubyPath joined = args[0];
            for (std::size_t i = 1; i < args.size(); ++i) {
                // Only the first part may carry the file's folder; met again further on, it cannot
                // be expressed as a path below that folder.
                if (args[i].from_file_folder) {
                    return std::nullopt;
                }
                joined.path = join_path(joined.path, args[i].path);
            }
            return joined;
        }
        return std::nullopt;
    }

    const std::vector<Tok>& toks_;
};

// ---------------------------------------------------------------------------
// Perl

bool perl_value_expected(const std::vector<Tok>& toks) {
    // The Perl counterpart of ruby_value_expected. Variables are pushed as Kind::other and so
    // count as finished values: `$a / $b` divides, while `split /,/` opens a pattern because
    // "split" is in the list. The lone "x" is there as the repetition operator.
    if (toks.empty()) {
        return true;
    }
    const Tok& last = toks.back();
    if (last.kind == Kind::punct) {
        return last.text != ")" && last.text != "]" && last.text != "}";
    }
    if (last.kind == Kind::word) {
        static constexpr std::array<std::string_view, 22> operators{
            "split", "if",   "unless", "and", "or", "not", "grep", "map", "return", "when", "while",
            "until", "join", "push",   "eq",  "ne", "lt",  "gt",   "le",  "ge",     "cmp",  "x"};
        return std::find(operators.begin(), operators.end(), last.text) != operators.end();
    }
    return false;
}

// Tells whether a byte can open the text of q, s, y and the like. The excluded bytes are those
// that often follow an ordinary word with such a name: in `$h{s}` the next byte is '}' and in `y =
// 1` it is '=', so both stay words. '\0' stands for the end of the text.
bool perl_delimiter(char c) {
    return c != '\0' && !is_word_byte(c) && !is_blank_byte(c) && c != '\n' && c != ';' && c != ')' && c != ']' &&
           c != '}' && c != '>' && c != '=' && c != '-';
}

// Cuts Perl text into tokens. Line ends leave no token, because Perl statements end at ';' and the
// scanner looks for that; `spaced` stays false throughout, as the Perl code does not read it.
std::vector<Tok> perl_tokens(std::string_view text) {
    std::vector<Tok> toks;
    std::vector<Heredoc> pending;
    std::size_t at = 0;
    bool line_start = true;
    auto push = [&](Kind kind, std::size_t start, std::size_t end, bool plain = true) {
        toks.push_back({kind, text.substr(start, std::min(end, text.size()) - start), plain, false});
    };
    while (at < text.size()) {
        if (line_start) {
            line_start = false;
            // Documentation opens with '=' and a word at the start of a line, whatever the word
            // is. An assignment broken before its '=' is normally followed by a blank and is not
            // caught.
            if (text[at] == '=' && at + 1 < text.size() && is_word_start_byte(text[at + 1])) {
                // POD, to the line after "=cut".
                while (at < text.size() && !starts_line_with(text, at, "=cut")) {
                    at = end_of_line(text, at) + 1;
                }
                at = std::min(end_of_line(text, at) + 1, text.size());
                line_start = true;
                continue;
            }
            if (starts_line_with(text, at, "__END__") || starts_line_with(text, at, "__DATA__")) {
                break;
            }
        }
        const char c = text[at];
        const char after = at + 1 < text.size() ? text[at + 1] : '\0';
        if (c == '\n') {
            at = skip_heredoc_bodies(text, at + 1, pending);
            line_start = true;
            continue;
        }
        if (is_blank_byte(c)) {
            ++at;
            continue;
        }
        if (c == '#') {
            at = end_of_line(text, at);
            continue;
        }
        // Variables are taken whole and pushed as other, so `$s` or `@y` does not open a quote and
        // `$require` is no import. '%' and '&' are also operators: '%' counts as a sigil only
        // where a value is expected, '&' only right before a name.
        if (c == '$' || c == '@' || (c == '%' && perl_value_expected(toks)) ||
            (c == '&' && is_word_start_byte(after))) {
            // A variable: "$x", "$A::b", "$#a", "$#{", "${", "$'" (a special one).
            std::size_t end = at + 1;
            if (c == '$' && after == '#') {
                ++end;
            }
            // Colons are part of the name, which keeps `$FindBin::Bin` in one token, as
            // findbin_relative needs it.
            if (end < text.size() && (is_word_start_byte(text[end]) || text[end] == ':')) {
                while (end < text.size() && (is_word_byte(text[end]) || text[end] == ':')) {
                    ++end;
                }
            } else if (c == '$' && end < text.size() && text[end] != '{' && text[end] != '\n') {
                // Special variables such as `$'` or `$/` take exactly one byte, so that byte
                // cannot open a string or a pattern. A '{' is left out and becomes a token of its
                // own.
                ++end;
            }
            push(Kind::other, at, end);
            at = end;
            continue;
        }
        if (c == '"' || c == '`' || c == '\'') {
            const std::size_t end = skip_delimited(text, at + 1, c, false);
            const std::string_view content = content_between(text, at + 1, end);
            // In double quotes or backquotes a '$' or '@' makes the value depend on a variable, so
            // the string is not plain; single quotes leave both as they are.
            toks.push_back(
                {Kind::string, content, c == '\'' || content.find_first_of("$@") == std::string_view::npos, false});
            at = end;
            continue;
        }
        if (is_word_start_byte(c) || is_ascii_digit(c)) {
            std::size_t end = at;
            // "::" is taken along only when a word byte follows, so `Foo::Bar` is one word and a
            // single ':' ends it.
            while (end < text.size() &&
                   (is_word_byte(text[end]) || (text[end] == ':' && end + 2 < text.size() && text[end + 1] == ':' &&
                                                is_word_byte(text[end + 2])))) {
                end += text[end] == ':' ? 2 : 1;
            }
            const std::string_view word = text.substr(at, end - at);
            const bool quote_like = word == "q" || word == "qq" || word == "qw" || word == "qx" || word == "qr" ||
                                    word == "m" || word == "s" || word == "tr" || word == "y";
            // $obj->s(...), sub y {...}, -s $file (a file test)
            const bool after_arrow =
                toks.size() >= 2 && is(toks.back(), Kind::punct, ">") && is(toks[toks.size() - 2], Kind::punct, "-");
            const bool not_quote =
                after_arrow || (!toks.empty() && is(toks.back(), Kind::word, "sub")) || (at > 0 && text[at - 1] == '-');
            if (quote_like && !not_quote) {
                std::size_t open = end;
                while (open < text.size() && is_blank_byte(text[open])) {
                    ++open;
                }
                const char delimiter = open < text.size() ? text[open] : '\0';
                const bool fat_comma = delimiter == '=' && open + 1 < text.size() && text[open + 1] == '>';
                // A '#' opens the text only when it touches the operator: `q#a#` is a string, but
                // in `q #a` a comment starts.
                if (perl_delimiter(delimiter) && !fat_comma && !(delimiter == '#' && open != end)) {
                    std::size_t close = skip_delimited(text, open + 1, delimiter, false);
                    const std::string_view content = content_between(text, open + 1, close);
                    if (word == "s" || word == "tr" || word == "y") {
                        // These operators have two parts. With brackets each part has its own
                        // pair, maybe with blanks or line ends between them and with another
                        // opener: `s{a} (b)`. With a delimiter that closes itself, the one ending
                        // the first part also opens the second, so for `s/a/b/` the skip goes on
                        // directly from there.
                        if (closing_of(delimiter) != delimiter) {
                            while (close < text.size() && (is_blank_byte(text[close]) || text[close] == '\n')) {
                                ++close;
                            }
                            if (close < text.size()) {
                                close = skip_delimited(text, close + 1, text[close], false);
                            }
                        } else {
                            close = skip_delimited(text, close, delimiter, false);
                        }
                    }
                    while (close < text.size() && is_word_start_byte(text[close])) {
                        ++close;
                    }
                    // A qw list is pushed as one string and split later by words_of. Of these
                    // three only qq interpolates, so only qq can turn out not plain.
                    const bool stringy = word == "q" || word == "qq" || word == "qw";
                    toks.push_back({stringy ? Kind::string : Kind::other, content,
                                    word != "qq" || content.find_first_of("$@") == std::string_view::npos, false});
                    at = close;
                    continue;
                }
            }
            push(Kind::word, at, end);
            at = end;
            continue;
        }
        // "//" has to be pushed as one token. Pushed as single bytes, the first '/' would make
        // perl_value_expected true and the second would then open a pattern that swallows the code
        // behind it.
        if (c == '/' && after == '/' && !perl_value_expected(toks)) {
            // Defined-or.
            push(Kind::punct, at, at + 2);
            at += 2;
            continue;
        }
        if (c == '/' && perl_value_expected(toks)) {
            std::size_t end = skip_delimited(text, at + 1, '/', false);
            while (end < text.size() && is_word_start_byte(text[end])) {
                ++end;
            }
            push(Kind::other, at, end);
            at = end;
            continue;
        }
        if (c == '<' && after == '<') {
            // No check of the token before is made here; a shift such as `$a << 2` is turned down
            // by heredoc_opener, because a blank follows the "<<".
            if (auto opener = heredoc_opener(text, at, false)) {
                pending.push_back(std::move(opener->first));
                push(Kind::string, at, opener->second, false);
                at = opener->second;
                continue;
            }
        }
        push(Kind::punct, at, at + 1);
        ++at;
    }
    return toks;
}

// "A::B" becomes "A/B.pm": at the first ':' of a pair a '/' is written and the second is skipped.
// A single ':' is copied as it is.
std::string perl_module_path(std::string_view module) {
    std::string path;
    for (std::size_t i = 0; i < module.size(); ++i) {
        if (module[i] == ':' && i + 1 < module.size() && module[i + 1] == ':') {
            path += '/';
            ++i;
        } else {
            path += module[i];
        }
    }
    return path + ".pm";
}

// Rejects what can follow `use` without being a module, such as the number in `use 5.010`, and
// list entries such as "-norequire".
bool perl_module_name(std::string_view word) {
    return !word.empty() && is_word_start_byte(word.front());
}

// The words of a string or qw() list.
std::vector<std::string_view> words_of(std::string_view text) {
    // The words are views into the given text; runs of blanks and line ends count as one gap, so
    // no empty word comes out.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (is_blank_byte(text[at]) || text[at] == '\n')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && !is_blank_byte(text[at]) && text[at] != '\n') {
            ++at;
        }
        if (at > start) {
            words.push_back(text.substr(start, at - start));
        }
    }
    return words;
}

// "$FindBin::Bin/../lib" and its kin: the rest below the script's folder.
std::optional<std::string> findbin_relative(std::string_view text) {
    for (std::string_view prefix :
         {std::string_view("$FindBin::RealBin"), std::string_view("$FindBin::Bin"), std::string_view("${FindBin::Bin}"),
          std::string_view("$Bin"), std::string_view("$RealBin")}) {
        // The name must end where the prefix does, so `$Binary` does not pass for `$Bin`; a prefix
        // that ends in '}' is already closed. "$FindBin::Bin/../lib" gives "../lib", and the bare
        // variable gives an empty string, which is still a value and means the folder itself.
        if (text.starts_with(prefix) &&
            (text.size() == prefix.size() || !is_word_byte(text[prefix.size()]) || prefix.back() == '}')) {
            std::string_view rest = text.substr(prefix.size());
            while (!rest.empty() && rest.front() == '/') {
                rest.remove_prefix(1);
            }
            // A further variable in the rest leaves the folder unknown.
            if (rest.find_first_of("$@") != std::string_view::npos) {
                return std::nullopt;
            }
            return std::string(rest);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Lua

// "[[", "[==[" at `at`: the number of '=' signs, or nothing.
std::optional<std::size_t> long_bracket(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '[') {
        return std::nullopt;
    }
    std::size_t level = 0;
    std::size_t i = at + 1;
    while (i < text.size() && text[i] == '=') {
        ++level;
        ++i;
    }
    if (i < text.size() && text[i] == '[') {
        return level;
    }
    return std::nullopt;
}

// From the long bracket at `at`: its content and the index past its close.
std::pair<std::string_view, std::size_t> skip_long(std::string_view text, std::size_t at, std::size_t level) {
    // The opener is two brackets plus `level` signs long: for "[==[" that is 2 + 2 = 4 bytes. Only
    // a close with the same number of signs ends the text, so "]]" inside it is content. Without a
    // close the content runs to the end.
    const std::size_t start = at + level + 2;
    std::string close = "]";
    close.append(level, '=');
    close += ']';
    const std::size_t end = text.find(close, std::min(start, text.size()));
    if (end == std::string_view::npos) {
        return {text.substr(std::min(start, text.size())), text.size()};
    }
    return {text.substr(start, end - start), end + close.size()};
}

// Cuts Lua text into tokens. Blanks, line ends and comments leave no token, so a call and its
// argument are neighbours even when they stand on different lines.
std::vector<Tok> lua_tokens(std::string_view text) {
    std::vector<Tok> toks;
    std::size_t at = 0;
    // A first line "#!..." is no Lua.
    if (text.starts_with("#")) {
        at = end_of_line(text, 0);
    }
    while (at < text.size()) {
        const char c = text[at];
        const char after = at + 1 < text.size() ? text[at + 1] : '\0';
        if (is_blank_byte(c) || c == '\n') {
            ++at;
            continue;
        }
        // This test has to come before the one for '[', or the text of a `--[[ ... ]]` comment
        // would be read as a string. A "--" without a long bracket right behind it ends with the
        // line.
        if (c == '-' && after == '-') {
            if (auto level = long_bracket(text, at + 2)) {
                at = skip_long(text, at + 2, *level).second;
            } else {
                at = end_of_line(text, at);
            }
            continue;
        }
        if (c == '[') {
            if (auto level = long_bracket(text, at)) {
                const auto [content, end] = skip_long(text, at, *level);
                // Long strings know no escapes, so their content is plain as it stands.
                toks.push_back({Kind::string, content, true, false});
                at = end;
                continue;
            }
        }
        if (c == '"' || c == '\'') {
            std::size_t end = at + 1;
            // A line end stops a short string as well, so a missing quote costs one line and not
            // the rest of the file. An escape at the end can push `end` past the text, hence the
            // clamp below.
            while (end < text.size() && text[end] != c && text[end] != '\n') {
                end += text[end] == '\\' ? 2 : 1;
            }
            end = std::min(end, text.size());
            const std::string_view content = text.substr(at + 1, end - at - 1);
            // Escapes are not decoded; a string that has one is marked as not plain, and
            // scan_lua_imports then passes over it.
            toks.push_back({Kind::string, content, content.find('\\') == std::string_view::npos, false});
            at = end + 1;
            continue;
        }
        if (is_word_byte(c)) {
            std::size_t end = at;
            while (end < text.size() && is_word_byte(text[end])) {
                ++end;
            }
            toks.push_back({Kind::word, text.substr(at, end - at), true, false});
            at = end;
            continue;
        }
        toks.push_back({Kind::punct, text.substr(at, 1), true, false});
        ++at;
    }
    return toks;
}

} // namespace

// Looks for the four loading words and hands what follows to RubyPathReader. An argument that
// gives no path is dropped without a trace, and the walk goes on from the very next token.
std::vector<DynamicImport> scan_ruby_imports(std::string_view text) {
    const std::vector<Tok> toks = ruby_tokens(text);
    std::vector<DynamicImport> found;
    RubyPathReader reader(toks);
    for (std::size_t k = 0; k < toks.size(); ++k) {
        const Tok& tok = toks[k];
        if (tok.kind != Kind::word) {
            continue;
        }
        const bool require = tok.text == "require";
        const bool relative = tok.text == "require_relative";
        const bool load = tok.text == "load";
        const bool autoload = tok.text == "autoload";
        if (!require && !relative && !load && !autoload) {
            continue;
        }
        if (k > 0) {
            // obj.require, :require, def require, &:require
            const Tok& prev = toks[k - 1];
            // A call on a receiver is some other method with the same name, except on Kernel,
            // where `Kernel.require 'x'` is the same call as the bare one.
            const bool kernel = is(prev, Kind::punct, ".") && k > 1 && is(toks[k - 2], Kind::word, "Kernel");
            if ((!kernel && (is(prev, Kind::punct, ".") || is(prev, Kind::punct, ":"))) ||
                is(prev, Kind::word, "def") || is(prev, Kind::word, "alias") || is(prev, Kind::punct, "&")) {
                continue;
            }
        }
        std::size_t at = k + 1;
        // The parenthesis is optional and its closing half is not checked, as nothing after the
        // path matters here.
        if (at < toks.size() && is(toks[at], Kind::punct, "(")) {
            ++at;
        }
        // The constant comes first, as ':' and a word or as a string, then a comma. Only after
        // that does `at` stand on the path that the reader below expects.
        if (autoload) {
            // autoload :Name, 'path'
            if (at + 1 < toks.size() && is(toks[at], Kind::punct, ":") && toks[at + 1].kind == Kind::word) {
                at += 2;
            } else if (at < toks.size() && toks[at].kind == Kind::string) {
                ++at;
            } else {
                continue;
            }
            if (at >= toks.size() || !is(toks[at], Kind::punct, ",")) {
                continue;
            }
            ++at;
        }
        const std::optional<RubyPath> path = reader.read(at);
        // An empty path, as from a bare `__dir__`, names a folder and not a file.
        if (!path || path->path.empty()) {
            continue;
        }
        DynamicImport import;
        import.name = path->path;
        import.exact = load;
        // The order of the tests matters: a path built from the file's folder is relative
        // whichever word loads it, so `require File.expand_path('../x', __FILE__)` lands here.
        // `load` and a leading "./" or "../" name a file, and what is left is searched on the load
        // path. `exact` is set for `load` alone, which takes the name without adding ".rb".
        if (path->from_file_folder || relative) {
            import.form = DynamicForm::relative;
        } else if (load || path->path.starts_with("./") || path->path.starts_with("../")) {
            import.form = DynamicForm::file;
        } else {
            import.form = DynamicForm::feature;
        }
        found.push_back(std::move(import));
        // `at` is just past the path, and the loop adds one again, so the walk goes on with the
        // first token after it.
        k = at - 1;
    }
    return found;
}

// Handles `use` and `no` where a statement starts, and `require` and `do` elsewhere too. All
// records are marked exact, because the ".pm" is already added here by perl_module_path.
std::vector<DynamicImport> scan_perl_imports(std::string_view text) {
    const std::vector<Tok> toks = perl_tokens(text);
    std::vector<DynamicImport> found;
    // Keeps out a `use` or `no` that stands inside an expression, such as a hash key after a
    // comma. Comments and line ends leave no token, so the previous token is the end of the
    // statement or block before.
    auto statement_start = [&](std::size_t k) {
        if (k == 0) {
            return true;
        }
        const Tok& prev = toks[k - 1];
        return is(prev, Kind::punct, ";") || is(prev, Kind::punct, "{") || is(prev, Kind::punct, "}");
    };
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        const Tok& tok = toks[k];
        if (tok.kind != Kind::word) {
            continue;
        }
        const Tok& next = toks[k + 1];
        if ((tok.text == "use" || tok.text == "no") && statement_start(k) && next.kind == Kind::word) {
            // The pragma's own module is loaded too: lib.pm, parent.pm, if.pm.
            if (next.text == "lib" || next.text == "parent" || next.text == "base" || next.text == "if") {
                found.push_back({DynamicForm::feature, perl_module_path(next.text), true});
            }
            if (next.text == "lib") {
                // The arguments run up to the ';'. A folder below the script's own becomes
                // relative_lib and is later joined to the file's folder; a plain string becomes
                // lib_dir and is kept as written. `use lib qw(a b)` gives two lib_dir records.
                for (std::size_t at = k + 2; at < toks.size() && !is(toks[at], Kind::punct, ";"); ++at) {
                    const Tok& arg = toks[at];
                    if (arg.kind == Kind::other && findbin_relative(arg.text) && at + 2 < toks.size() &&
                        is(toks[at + 1], Kind::punct, ".") && toks[at + 2].kind == Kind::string && toks[at + 2].plain) {
                        // $FindBin::Bin . '/../lib'
                        std::string_view rest = toks[at + 2].text;
                        while (!rest.empty() && rest.front() == '/') {
                            rest.remove_prefix(1);
                        }
                        found.push_back({DynamicForm::relative_lib, std::string(rest), true});
                        // Skips the '.' and the string just used; otherwise the string would come
                        // up again as a lib_dir of its own.
                        at += 2;
                    } else if (arg.kind == Kind::string && !arg.plain) {
                        if (auto rest = findbin_relative(arg.text)) {
                            found.push_back({DynamicForm::relative_lib, *rest, true});
                        }
                    } else if (arg.kind == Kind::string) {
                        for (std::string_view word : words_of(arg.text)) {
                            found.push_back({DynamicForm::lib_dir, std::string(word), true});
                        }
                    }
                }
                continue;
            }
            if (next.text == "parent" || next.text == "base") {
                // The modules are collected first and recorded after the loop, because
                // "-norequire" applies to the whole list. It can come as the tokens '-' and
                // "norequire" or as a word in a string or qw list, so both are checked. The read
                // at `at - 1` is valid as `at` starts at k + 2.
                std::vector<std::string_view> modules;
                bool norequire = false;
                for (std::size_t at = k + 2; at < toks.size() && !is(toks[at], Kind::punct, ";"); ++at) {
                    if (is(toks[at], Kind::word, "norequire") && is(toks[at - 1], Kind::punct, "-")) {
                        norequire = true;
                    }
                    if (toks[at].kind != Kind::string || !toks[at].plain) {
                        continue;
                    }
                    for (std::string_view word : words_of(toks[at].text)) {
                        norequire = norequire || word == "-norequire";
                        if (perl_module_name(word)) {
                            modules.push_back(word);
                        }
                    }
                }
                if (!norequire) {
                    for (std::string_view module : modules) {
                        found.push_back({DynamicForm::feature, perl_module_path(module), true});
                    }
                }
                continue;
            }
            // Version demands load no module: `use v5.10` arrives as a word with 'v' and a digit.
            // For `use if` only if.pm itself is recorded, above, as the condition and the module
            // behind it are not read.
            if (next.text == "if" || !perl_module_name(next.text) ||
                (next.text.front() == 'v' && next.text.size() > 1 && is_ascii_digit(next.text[1]))) {
                continue;
            }
            found.push_back({DynamicForm::feature, perl_module_path(next.text), true});
            continue;
        }
        if (tok.text == "require" || tok.text == "do") {
            if (k > 0) {
                const Tok& prev = toks[k - 1];
                // `$x->require` is a method call and `sub do` a definition; neither loads
                // anything. The last byte of "->" is enough to tell, since each is a separate
                // token.
                if (is(prev, Kind::punct, ">") || is(prev, Kind::word, "sub")) {
                    continue;
                }
            }
            std::size_t at = k + 1;
            if (is(toks[at], Kind::punct, "(") && at + 1 < toks.size()) {
                ++at;
            }
            const Tok& arg = toks[at];
            // A string is a file path, taken as written, while a bare word is a module: `require
            // "a/b.pl"` gives "a/b.pl" and `require A::B` gives "A/B.pm". A `do { ... }` block has
            // '{' here and matches neither. A word before '(' is a function call whose result is
            // not known.
            if (arg.kind == Kind::string && arg.plain && !arg.text.empty()) {
                found.push_back({DynamicForm::file, std::string(arg.text), true});
            } else if (tok.text == "require" && arg.kind == Kind::word && perl_module_name(arg.text) &&
                       !(at + 1 < toks.size() && is(toks[at + 1], Kind::punct, "("))) {
                found.push_back({DynamicForm::feature, perl_module_path(arg.text), true});
            }
        }
    }
    return found;
}

// Finds `require`, `dofile` and `loadfile` with a literal string. The loop stops one token early,
// so there is always a token to look at behind the word.
std::vector<DynamicImport> scan_lua_imports(std::string_view text) {
    const std::vector<Tok> toks = lua_tokens(text);
    std::vector<DynamicImport> found;
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        const Tok& tok = toks[k];
        const bool require = is(tok, Kind::word, "require");
        const bool file = is(tok, Kind::word, "dofile") || is(tok, Kind::word, "loadfile");
        if (!require && !file) {
            continue;
        }
        // A field or method of some table, or a function being defined under that name, is not the
        // global one.
        if (k > 0 && (is(toks[k - 1], Kind::punct, ".") || is(toks[k - 1], Kind::punct, ":") ||
                      is(toks[k - 1], Kind::word, "function"))) {
            continue;
        }
        std::size_t at = k + 1;
        // require("x"), require "x", pcall(require, "x")
        if (is(toks[at], Kind::punct, "(") || is(toks[at], Kind::punct, ",")) {
            ++at;
        }
        if (at >= toks.size() || toks[at].kind != Kind::string || !toks[at].plain || toks[at].text.empty()) {
            continue;
        }
        std::string name(toks[at].text);
        // Lua module names use dots for folders, so "a.b" becomes "a/b", and the extension is
        // added when it is looked up. A file name keeps its dots and is marked exact.
        if (require) {
            std::replace(name.begin(), name.end(), '.', '/');
        }
        found.push_back({require ? DynamicForm::feature : DynamicForm::file, std::move(name), file});
    }
    return found;
}

namespace {

enum class Language { ruby, perl, lua };

// Works in two steps for one language: `scan` stores the records of each file under its number,
// and `resolve` turns them into links once the index of the whole tree exists. The file numbers
// must be the positions in index.paths(), because resolve uses the same number for both.
class DynamicFamily final : public ImportFamily {
public:
    explicit DynamicFamily(Language language) : language_(language) {}

    // The list grows to fit the number, so files can come in any order, and one that was skipped
    // keeps an empty list. Scanning a file again replaces its records.
    void scan(std::size_t file, std::string_view text) override {
        if (found_.size() <= file) {
            found_.resize(file + 1);
        }
        switch (language_) {
        case Language::ruby:
            found_[file] = scan_ruby_imports(text);
            break;
        case Language::perl:
            found_[file] = scan_perl_imports(text);
            break;
        case Language::lua:
            found_[file] = scan_lua_imports(text);
            break;
        }
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        // Folders named "lib" anywhere: the load path of a tree of several gems or dists.
        std::vector<std::string> lib_folders;
        for (const std::string& folder : index.folders()) {
            // The "lib" at the root is left out, since Ruby and Perl files already have it on
            // their load path below.
            if (!folder.empty() && folder != "lib" && SourceIndex::name_of(folder) == "lib") {
                lib_folders.push_back(folder);
            }
        }
        const LibIndex libs = index_libs(index, lib_folders);
        for (std::size_t file = 0; file < found_.size() && file < index.paths().size(); ++file) {
            const std::string& path = index.paths()[file];
            const std::string folder(SourceIndex::folder_of(path));
            // Perl's "use lib" folders come first on its @INC.
            std::vector<std::string> load_path;
            for (const DynamicImport& import : found_[file]) {
                if (import.form == DynamicForm::lib_dir) {
                    load_path.push_back(import.name);
                } else if (import.form == DynamicForm::relative_lib) {
                    // Taken from the folder of the file that holds the `use lib`, while the plain
                    // folders above are kept as they were written.
                    load_path.push_back(SourceIndex::join(folder, import.name));
                }
            }
            if (language_ == Language::lua) {
                load_path.insert(load_path.end(), {"", "lua", "src"});
            } else {
                // The defaults go behind the folders of `use lib`, and the first match wins. Ruby
                // and Perl try "lib" and then the root; Lua tries the root, then "lua" and "src".
                load_path.insert(load_path.end(), {"lib", ""});
            }
            for (const DynamicImport& import : found_[file]) {
                // An import that leads to no file of the tree, such as one of an installed
                // package, simply adds no link.
                if (auto target = resolve_one(index, path, folder, load_path, libs, import)) {
                    graph.add_link(file, *target);
                }
            }
        }
    }

private:
    // The "lib" folders and, for each path below one of them, the files there:
    // (position in `folders`, file), built once per resolve.
    struct LibIndex {
        std::vector<std::string> folders;
        std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> below;
    };

    static LibIndex index_libs(const SourceIndex& index, const std::vector<std::string>& lib_folders) {
        LibIndex libs;
        libs.folders = lib_folders;
        // The keys are views into libs.folders, so that vector must not change while the map is in
        // use.
        std::unordered_map<std::string_view, std::size_t> position;
        for (std::size_t at = 0; at < libs.folders.size(); ++at) {
            position.emplace(libs.folders[at], at);
        }
        if (position.empty()) {
            return libs;
        }
        for (std::size_t file = 0; file < index.paths().size(); ++file) {
            const std::string_view path = index.paths()[file];
            // Each folder above the file is tested, as "lib" folders can be nested. With "a/lib"
            // and "a/lib/b/lib" both listed, "a/lib/b/lib/c.rb" is entered as "b/lib/c.rb" for the
            // first and as "c.rb" for the second. A later search is then one hash lookup instead
            // of a probe of each folder.
            for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
                 slash = path.find('/', slash + 1)) {
                if (auto lib = position.find(path.substr(0, slash)); lib != position.end()) {
                    libs.below[std::string(path.substr(slash + 1))].emplace_back(lib->second, file);
                }
            }
        }
        return libs;
    }

    // `name` as steps up and a plain path below them: "a/../../b" is 1 up, then "b".
    // No value when a part is empty after all (the folder itself).
    static std::optional<std::pair<std::size_t, std::string>> split_name(std::string_view name) {
        std::vector<std::string_view> parts;
        std::size_t up = 0;
        std::size_t start = 0;
        while (start <= name.size()) {
            std::size_t end = name.find('/', start);
            if (end == std::string_view::npos) {
                end = name.size();
            }
            const std::string_view part = name.substr(start, end - start);
            // ".." takes back the last part, or counts as a step up when none is left. Empty parts
            // and "." are dropped, so doubled or trailing slashes do no harm. The result can serve
            // as a key of LibIndex::below, which holds no such parts.
            if (part == "..") {
                if (parts.empty()) {
                    ++up;
                } else {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        if (parts.empty()) {
            return std::nullopt;
        }
        std::string plain;
        for (const std::string_view part : parts) {
            if (!plain.empty()) {
                plain += '/';
            }
            plain += part;
        }
        return std::pair<std::size_t, std::string>(up, std::move(plain));
    }

    // The nearest "lib" folder that has one of `names` (the first name it has):
    // the one sharing most folders with `path`, the first in order on a tie.
    static std::optional<std::size_t> nearest_lib(const SourceIndex& index, const std::string& path,
                                                  const LibIndex& libs, const std::vector<std::string>& names) {
        // (position of the lib folder, file), each lib folder once, with its first name.
        std::vector<std::pair<std::size_t, std::size_t>> candidates;
        std::unordered_map<std::size_t, bool> seen;
        // The first file found for a lib folder stays, so the names have to be tried in order of
        // preference.
        const auto take = [&](std::size_t lib, std::size_t file) {
            if (seen.emplace(lib, true).second) {
                candidates.emplace_back(lib, file);
            }
        };
        for (const std::string& name : names) {
            const auto split = split_name(name);
            if (!split) {
                continue;
            }
            if (split->first == 0) {
                if (auto found = libs.below.find(split->second); found != libs.below.end()) {
                    for (const auto& [lib, file] : found->second) {
                        take(lib, file);
                    }
                }
                continue;
            }
            // Above the lib folder ("../x"): rare, probed folder by folder.
            for (std::size_t lib = 0; lib < libs.folders.size(); ++lib) {
                // A folder that already has a file is not probed again, as `take` would drop the
                // result anyway.
                if (seen.count(lib) == 0) {
                    if (auto found = index.find(SourceIndex::join(libs.folders[lib], name))) {
                        take(lib, *found);
                    }
                }
            }
        }
        std::optional<std::size_t> best;
        std::size_t best_lib = 0;
        std::size_t best_shared = 0;
        for (const auto& [lib, file] : candidates) {
            const std::size_t shared = SourceIndex::shared_folders(path, libs.folders[lib] + "/");
            // The position is compared on a tie because the candidates come in the order of names
            // and files, not of folders; without it the choice would depend on that order.
            if (!best || shared > best_shared || (shared == best_shared && lib < best_lib)) {
                best = file;
                best_lib = lib;
                best_shared = shared;
            }
        }
        return best;
    }

    // The names a feature may have on disk.
    std::vector<std::string> feature_names(const DynamicImport& import) const {
        // Ends the matter for Perl, whose records are all exact, for Ruby's `load` and for Lua's
        // file calls. Below here are only Lua's `require` and Ruby's other forms.
        if (import.exact) {
            return {import.name};
        }
        if (language_ == Language::lua) {
            // The order is the preference: "a/b.lua" is taken before "a/b/init.lua".
            return {import.name + ".lua", import.name + "/init.lua"};
        }
        // Ruby: "x" is x.rb; "x.rb" itself; "x.so" a compiled extension, never a run file.
        const std::string_view name = SourceIndex::name_of(import.name);
        const auto dot = name.rfind('.');
        // Only the last part of the path is examined, so a dot in a folder name does not count. An
        // ending that is not listed belongs to the name: "x.y" is looked up as "x.y.rb".
        if (dot != std::string_view::npos) {
            const std::string_view extension = name.substr(dot);
            if (extension == ".rb") {
                return {import.name};
            }
            if (extension == ".so" || extension == ".o" || extension == ".dll" || extension == ".bundle" ||
                extension == ".dylib") {
                // An empty list makes resolve_one give up at once, so a compiled extension is not
                // linked to a source of the same name.
                return {};
            }
        }
        return {import.name + ".rb"};
    }

    // Tries the names in the given order below one folder and stops at the first that exists.
    static std::optional<std::size_t> find_in(const SourceIndex& index, std::string_view base,
                                              const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            if (auto found = index.find(SourceIndex::join(base, name))) {
                return found;
            }
        }
        return std::nullopt;
    }

    // Finds the file of one import, going from the most specific place to the widest: the places
    // its form demands, then the load path in order, then other "lib" folders. The first hit wins.
    // The two lib forms only shaped `load_path` and never give a link themselves.
    std::optional<std::size_t> resolve_one(const SourceIndex& index, const std::string& path, const std::string& folder,
                                           const std::vector<std::string>& load_path, const LibIndex& libs,
                                           const DynamicImport& import) const {
        const std::vector<std::string> names = feature_names(import);
        if (names.empty() || import.name.starts_with("/")) {
            return std::nullopt;
        }
        switch (import.form) {
        case DynamicForm::lib_dir:
        case DynamicForm::relative_lib:
            return std::nullopt;
        case DynamicForm::relative:
            // There is no fallback: a name relative to the file that is missing from its folder
            // stays unresolved, rather than being matched to a file of the same name elsewhere.
            return find_in(index, folder, names);
        case DynamicForm::file: {
            // The working folder (the tree's root, as a run from there has it), then
            // the file's own folder; Ruby's load and Perl's do search the load path too.
            if (auto found = find_in(index, "", names)) {
                return found;
            }
            if (auto found = find_in(index, folder, names)) {
                return found;
            }
            // A leading "./" or "../" fixes the place, so the load path is not searched. Other
            // file names leave the switch and go on to it.
            if (import.name.starts_with("./") || import.name.starts_with("../")) {
                return std::nullopt;
            }
            break;
        }
        case DynamicForm::feature:
            break;
        }
        for (const std::string& base : load_path) {
            if (auto found = find_in(index, base, names)) {
                return found;
            }
        }
        // The "lib" folders spread over the tree matter to Ruby and Perl only, so Lua stops after
        // its load path.
        if (language_ == Language::lua) {
            return std::nullopt;
        }
        // Then the nearest other "lib" folder that has it.
        return nearest_lib(index, path, libs, names);
    }

    Language language_;
    // One list of records per file, indexed by file number; it may be shorter than the index when
    // the last files were never scanned, so resolve checks both sizes.
    std::vector<std::vector<DynamicImport>> found_;
};

} // namespace

// The names are compared exactly, including case. Any other language gives a null pointer, which
// the caller has to check before use.
std::unique_ptr<ImportFamily> dynamic_import_family(std::string_view language) {
    if (language == "Ruby") {
        return std::make_unique<DynamicFamily>(Language::ruby);
    }
    if (language == "Perl") {
        return std::make_unique<DynamicFamily>(Language::perl);
    }
    if (language == "Lua") {
        return std::make_unique<DynamicFamily>(Language::lua);
    }
    return nullptr;
}

} // namespace quorvane
