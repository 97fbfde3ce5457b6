/*
 * Turns the import statements of one source file into links to other files of the tree, for the
 * languages in the table near the end. Work runs in two steps: a per-language scanner reads a
 * file's text and appends references, each a kind and a name, and a per-language resolver later
 * matches them against the index of paths. Most scanners share one lexer driven by a Style, the
 * Lisp dialects add a small bracket reader, and a Context caches lookups during one resolve.
 * OtherFamily drives both steps, so the files must be scanned before resolve runs, which gathers
 * the declared names of all files first.
 */
#include "core/imports/other_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

using Refs = std::vector<OtherRef>;

// ---------------------------------------------------------------------------
// Text helpers

constexpr bool is_upper(char c) {
    // ASCII capitals only. The Elixir and Haskell scanners use this to tell a module name from a
    // variable or a keyword, so a name that begins with a non-ASCII capital is passed over.
    return c >= 'A' && c <= 'Z';
}

// The length test comes first, so b[i] is in range throughout the loop, and strings of different
// length are told apart without reading a byte.
bool same_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The size test is needed for meaning, not just speed: substr clips at the end, and the clipped
// piece would then be compared with a longer prefix.
bool starts_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_ci(text.substr(0, prefix.size()), prefix);
}

// The size test must come first: with a suffix longer than the text the subtraction would wrap
// around to a huge offset, and substr would throw.
bool ends_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && same_ci(text.substr(text.size() - suffix.size()), suffix);
}

// Builds a new string, so the result owns its bytes. References are stored with forward slashes
// for the languages whose source may use backslashes, since the resolvers split and join on '/'.
std::string slashes(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Returns a view into its argument. A call on a temporary, as in add(out, kind,
// without_leading_slashes(slashes(x))), holds only because add copies the name before the full
// expression ends; storing the view in a variable there would leave it dangling.
std::string_view without_leading_slashes(std::string_view path) {
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        path.remove_prefix(1);
    }
    return path;
}

// Scanners append through this one function, so they may pass an empty name for "nothing found"
// and need no test of their own. Names of 4096 bytes or more are dropped as well; 4095 is the
// longest one kept.
void add(Refs& out, OtherRefKind kind, std::string_view name) {
    if (!name.empty() && name.size() < 4096) {
        out.push_back({kind, std::string(name)});
    }
}

// The lines of `text`, each without its newline.
template <typename Visit> void each_line(std::string_view text, Visit visit) {
    // Stepping to end + 1 goes past the newline, or one past the end on a last line without one,
    // and both stop the loop. "a\nb\n" therefore gives "a" and "b" with no empty third line, while
    // an empty line in the middle is visited as "".
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = end_of_line(text, at);
        visit(text.substr(at, end - at));
        at = end + 1;
    }
}

// ---------------------------------------------------------------------------
// A lexer with each language's comments and strings.

struct Block {
    // An empty opener marks an unused slot: the lexer's prefix test refuses empty text, so
    // value-initialised entries in the arrays of Style do nothing.
    std::string_view open;
    std::string_view close;
    // With nesting, an inner opener must be closed too: "{- a {- b -} c -}" is one comment.
    // Without it the first closer ends the block, however many openers came before.
    bool nests = false;
    char not_after = '\0'; // "###" opens a block in CoffeeScript, "####" does not
};

// The defaults describe a language with both quote kinds as strings and backslash escapes; a
// scanner switches off what its language lacks. `sq` is tested before `sq_char` in lex, so a style
// that wants short character literals must also set `sq` to false, or the quote opens a string
// first.
struct Style {
    std::array<std::string_view, 3> line{};
    std::array<Block, 2> blocks{};
    bool dq = true;               // "..."
    bool sq = true;               // '...'
    bool sq_char = false;         // 'x' is a short character literal; a lone ' is an operator or a prime
    bool backtick = false;        // `...`
    bool triple = false;          // """...""" and '''...'''
    bool escapes = true;          // "\"" does not close
    // These bytes may stand inside a word, and may begin one too, except '.' and '/', which only
    // continue a word. With ".", "A.B" is one token but ".B" is a dot and a word.
    std::string_view word_extra;  // bytes that go on a word besides letters, digits and '_'
    std::string_view char_prefix; // "$" Erlang, "\\" Clojure, "#\\" Lisp, "?" Elixir, "0'" Prolog
    bool haskell_dashes = false;  // "-->" is an operator, "-- x" a comment
    bool star_lines = false;      // ABAP: '*' in the first column comments the line
    bool sigils = false;          // Elixir: ~r/.../, ~s(...)
};

// `punct` is one byte in the common case, but a whole character literal also arrives as punct, and
// a sigil as a bare '~', so neither can be mistaken for a name or a path. `newline` tokens appear
// only when the caller of lex asks for them.
enum class T { word, string, punct, newline };

// `text` is a view of the scanned source. For a string it leaves out the quotes while `offset`
// still points at the opening one, so offset + text.size() is not where a string token ends; for
// the other kinds it is.
struct Tok {
    T kind = T::punct;
    std::string_view text;
    std::size_t offset = 0; // of the token's first byte (a string's quote)
    // True for the first token after a line break, whatever its indentation. Line breaks inside a
    // block comment or a string do not count, so a token that follows a comment closing on a later
    // line keeps the state from before the comment.
    bool line_start = false;
};

// A run of dashes followed by one of these bytes is an operator in Haskell. '|' is in the set, so
// "--|" is an operator while "-- |" starts a comment, because a blank comes after the dashes
// there.
bool is_haskell_symbol(char c) {
    return std::string_view("!#$%&*+./<=>?@\\^|-~:").find(c) != std::string_view::npos;
}

// From just after an opening delimiter to just past its close; brackets nest.
std::size_t skip_delimited(std::string_view text, std::size_t at, char open, bool escapes = true) {
    // Depth starts at 1 because the caller stands just after the opener. In "(a(b)c)d" a start at
    // 1 gives 7, the index of d. When opener and closer are the same byte, as for quotes or '/',
    // nothing nests and the first closer ends it. Unclosed input, or a backslash as its last byte,
    // gives text.size().
    const char close = closing_of(open);
    int depth = 1;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\\' && escapes) {
            at += 2;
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

// Works in one pass; at each byte the tests run in a fixed order, and the order carries meaning. A
// longer form must be tried before a shorter one that begins it: block openers before line
// openers, so "#[" is not taken for a "#" comment in Nim, and triple quotes before single ones.
// Malformed input is no error: an unclosed comment or string runs to the end. Tokens are views, so
// `text` must outlive them.
std::vector<Tok> lex(std::string_view text, const Style& style, bool keep_newlines = false) {
    std::vector<Tok> toks;
    std::size_t at = 0;
    bool line_start = true;
    // Clearing the flag after each token is what makes only the first token of a line carry
    // line_start. A newline token takes the flag too, which is why the newline branch sets it
    // again after pushing.
    const auto push = [&](T kind, std::string_view piece, std::size_t offset) {
        toks.push_back({kind, piece, offset, line_start});
        line_start = false;
    };
    // substr clips at the end of the text, so a piece cut short simply compares unequal. It would
    // throw if `at` lay beyond the end, hence the bounds test before each use in the loops below.
    const auto starts = [&](std::string_view what) { return !what.empty() && text.substr(at, what.size()) == what; };
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n') {
            if (keep_newlines) {
                push(T::newline, text.substr(at, 1), at);
            }
            line_start = true;
            ++at;
            continue;
        }
        if (is_blank_byte(c)) {
            ++at;
            continue;
        }
        // The byte before must be a newline, not merely blanks: an indented '*' is a
        // multiplication, and taking it for a comment would drop the rest of a continued
        // expression.
        if (style.star_lines && c == '*' && (at == 0 || text[at - 1] == '\n')) {
            at = end_of_line(text, at);
            continue;
        }
        bool skipped = false;
        for (const Block& block : style.blocks) {
            // For CoffeeScript's "###" the byte after the opener is checked: in "####" it is
            // another '#', so the block is refused and the plain "#" opener below comments the
            // line. At the end of the text there is no next byte and the block is accepted.
            if (starts(block.open) && (block.not_after == '\0' || at + block.open.size() >= text.size() ||
                                       text[at + block.open.size()] != block.not_after)) {
                int depth = 1;
                at += block.open.size();
                while (at < text.size() && depth > 0) {
                    // The closer is tested before the opener. Where both are the same text, as
                    // with "###", the other order would never come back to depth 0 if such a block
                    // were set to nest.
                    if (starts(block.close)) {
                        --depth;
                        at += block.close.size();
                    } else if (block.nests && starts(block.open)) {
                        ++depth;
                        at += block.open.size();
                    } else {
                        ++at;
                    }
                }
                skipped = true;
                break;
            }
        }
        if (skipped) {
            continue;
        }
        for (std::string_view opener : style.line) {
            if (!starts(opener)) {
                continue;
            }
            // The whole run of dashes is measured, not just two: "---- x" is a comment, since a
            // blank follows the run, and "--->" is an operator. Refusing the opener lets the
            // dashes fall through to single punctuation tokens.
            if (style.haskell_dashes && opener == "--") {
                std::size_t end = at;
                while (end < text.size() && text[end] == '-') {
                    ++end;
                }
                if (end < text.size() && is_haskell_symbol(text[end])) {
                    continue; // an operator such as -->
                }
            }
            // Stops on the newline rather than after it, so the newline branch still runs, marks
            // the next token as first on its line and emits a newline token when asked.
            at = end_of_line(text, at);
            skipped = true;
            break;
        }
        if (skipped) {
            continue;
        }
        // A character such as Erlang's $" would otherwise open a string and swallow the code after
        // it. One byte is taken after the prefix, or two when it is a backslash: $\n becomes a
        // three-byte token. The clamp covers a backslash at the very end.
        if (starts(style.char_prefix) && at + style.char_prefix.size() < text.size()) {
            std::size_t end = at + style.char_prefix.size();
            end += text[end] == '\\' ? 2 : 1;
            end = std::min(end, text.size());
            push(T::punct, text.substr(at, end - at), at);
            at = end;
            continue;
        }
        // The body of a sigil is skipped so that code-like text in it yields no references; only a
        // '~' token is left behind. After the letters comes the delimiter: three quotes run to the
        // next same three, a bracket nests to its partner, and a quote, '/' or '|' ends at its
        // next unescaped twin. With another byte there `end` stays equal to `open` and the '~' is
        // lexed as plain punctuation.
        if (style.sigils && c == '~' && at + 2 < text.size() && is_word_start_byte(text[at + 1])) {
            std::size_t open = at + 1;
            while (open < text.size() && is_word_start_byte(text[open])) {
                ++open;
            }
            if (open < text.size()) {
                const char delimiter = text[open];
                std::size_t end = open;
                if (text.substr(open, 3) == "\"\"\"" || text.substr(open, 3) == "'''") {
                    const std::size_t close = text.find(text.substr(open, 3), open + 3);
                    end = close == std::string_view::npos ? text.size() : close + 3;
                } else if (std::string_view("/|\"'([{<").find(delimiter) != std::string_view::npos) {
                    end = skip_delimited(text, open + 1, delimiter);
                }
                if (end > open) {
                    push(T::punct, text.substr(at, 1), at);
                    at = end;
                    continue;
                }
            }
        }
        // The token's text lies between the two triples: for three quotes, ab and three quotes at
        // 0, `close` is 5, the text is the 2 bytes from 3, and lexing goes on at 8. Backslashes
        // are not heeded here, the next three quotes close it. Unclosed, the text runs to the end
        // of the source.
        if (style.triple && (c == '"' || c == '\'') && text.substr(at, 3) == std::string(3, c)) {
            const std::size_t close = text.find(text.substr(at, 3), at + 3);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            push(T::string, text.substr(at + 3, end - at - 3), at);
            at = std::min(end + 3, text.size());
            continue;
        }
        // Strings may span lines. Where escapes are off a backslash is an ordinary byte, which
        // Windows paths need, and a doubled quote inside simply ends one string token and starts
        // another.
        if ((c == '"' && style.dq) || (c == '\'' && style.sq) || (c == '`' && style.backtick)) {
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != c) {
                end += (text[end] == '\\' && style.escapes) ? 2 : 1;
            }
            // A step of two over a trailing backslash can pass the end; without the clamp the
            // length below would reach beyond the text.
            end = std::min(end, text.size());
            push(T::string, text.substr(at + 1, end - at - 1), at);
            at = std::min(end + 1, text.size());
            continue;
        }
        // The byte before decides: after a word byte the quote is a prime or an attribute mark, as
        // in Ada's X'First, and must not open a literal. If no closing quote comes within the
        // window on this line, nothing is skipped and the quote is lexed by the rules below.
        if (c == '\'' && style.sq_char && (at == 0 || !is_word_byte(text[at - 1]))) {
            // 'x', '\n': skipped whole when it closes soon on the same line.
            std::size_t end = at + 1;
            while (end < text.size() && end < at + 12 && text[end] != '\'' && text[end] != '\n') {
                end += text[end] == '\\' ? 2 : 1;
            }
            if (end < text.size() && end < at + 12 && text[end] == '\'') {
                push(T::punct, text.substr(at, end + 1 - at), at);
                at = end + 1;
                continue;
            }
        }
        const bool extra = style.word_extra.find(c) != std::string_view::npos;
        // A word starts with a word byte or an extra byte other than '.' and '/', then runs on
        // over both sets. With the Lisp extras ":require", "a.b/c" and "#:use-module" each come
        // out as one word, so the readers can compare them whole.
        if (is_word_byte(c) || (extra && c != '.' && c != '/')) {
            std::size_t end = at + 1;
            while (end < text.size() &&
                   (is_word_byte(text[end]) || style.word_extra.find(text[end]) != std::string_view::npos)) {
                ++end;
            }
            push(T::word, text.substr(at, end - at), at);
            at = end;
            continue;
        }
        push(T::punct, text.substr(at, 1), at);
        ++at;
    }
    return toks;
}

bool is(const Tok& tok, T kind, std::string_view text) {
    return tok.kind == kind && tok.text == text;
}
// The bounds test lets scanners look ahead without checking. It also covers looking back from the
// first token: k - 1 wraps to the largest index when k is 0, which is not below the size, so the
// answer is false. The word helpers below share this.
bool punct(const std::vector<Tok>& toks, std::size_t at, std::string_view text) {
    return at < toks.size() && is(toks[at], T::punct, text);
}
bool word(const std::vector<Tok>& toks, std::size_t at, std::string_view text) {
    return at < toks.size() && is(toks[at], T::word, text);
}
// For languages whose keywords ignore case, such as Ada, Pascal, VHDL and ABAP; `word` above
// compares exactly.
bool word_ci(const std::vector<Tok>& toks, std::size_t at, std::string_view text) {
    return at < toks.size() && toks[at].kind == T::word && same_ci(toks[at].text, text);
}
bool string_at(const std::vector<Tok>& toks, std::size_t at) {
    return at < toks.size() && toks[at].kind == T::string;
}
// Two tokens written with nothing between them: "@import", "#load", "`include".
bool adjacent(const std::vector<Tok>& toks, std::size_t at) {
    // Only meaningful when the first token is not a string, because a string's text is shorter
    // than its source by the quotes. The callers here test for a punctuation mark or a word first.
    return at + 1 < toks.size() && toks[at].offset + toks[at].text.size() == toks[at + 1].offset;
}

// The index of the bracket that closes the one at `at`, or the end.
std::size_t matching(const std::vector<Tok>& toks, std::size_t at) {
    // Reads toks[at] without a check, so the caller must have found the opener already. Only
    // brackets of the same kind are counted; others in between are ignored. For an unclosed
    // bracket the result is toks.size(), and a caller that adds 1 must keep testing against the
    // size.
    const std::string_view open = toks[at].text;
    const std::string close(1, closing_of(open.empty() ? '(' : open[0]));
    int depth = 0;
    for (std::size_t k = at; k < toks.size(); ++k) {
        if (is(toks[k], T::punct, open)) {
            ++depth;
        } else if (is(toks[k], T::punct, close) && --depth == 0) {
            return k;
        }
    }
    return toks.size();
}

// ---------------------------------------------------------------------------
// S-expressions (Clojure, Lisp, Scheme, Racket)

struct Node {
    // Lists, vectors and maps carry `kids` and an empty `text`; atoms and strings carry `text` and
    // no kids. The text is a view of the source, not of the token vector, so nodes may outlive the
    // tokens they were read from.
    enum class Kind { list, vector, map, atom, string } kind = Kind::atom;
    std::string_view text;
    std::vector<Node> kids;

    // Maps are left out on purpose of the searches: a form inside { } is read into the tree but
    // each_form does not go down into it.
    [[nodiscard]] bool is_list() const { return kind == Kind::list || kind == Kind::vector; }
    // Empty when the node is not a list, has no kids, or begins with something other than an atom.
    // Callers compare the result with non-empty names, so an empty head matches none of them.
    [[nodiscard]] std::string_view head() const {
        return is_list() && !kids.empty() && kids[0].kind == Kind::atom ? kids[0].text : std::string_view{};
    }
};

// A recursive reader over the token list that builds nodes and tolerates unbalanced brackets. It
// keeps a reference to the tokens, so they must live until forms() returns; a temporary in the
// same expression is enough.
class Reader {
public:
    explicit Reader(const std::vector<Tok>& toks) : toks_(toks) {}

    // A read that yields nothing, as for a stray closer, is dropped and the loop goes on. It ends
    // because read moves past at least one token each time it is called with tokens left.
    std::vector<Node> forms() {
        std::vector<Node> forms;
        while (at_ < toks_.size()) {
            std::optional<Node> node = read(0);
            if (node) {
                forms.push_back(std::move(*node));
            }
        }
        return forms;
    }

private:
    std::optional<Node> read(int depth) {
        while (at_ < toks_.size()) {
            const Tok& tok = toks_[at_];
            if (tok.kind == T::string) {
                ++at_;
                return Node{Node::Kind::string, tok.text, {}};
            }
            if (tok.kind == T::word) {
                ++at_;
                std::string_view text = tok.text;
                // The quote is a word byte in the Lisp style, so 'a.b arrives as one word and
                // loses its quote here. A lone quote before a bracket, as in '[a.b], becomes an
                // atom with empty text in front of the bracketed node; code that walks the kids
                // must pass over it.
                while (!text.empty() && (text.front() == '\'' || text.front() == '`')) {
                    text.remove_prefix(1);
                }
                return Node{Node::Kind::atom, text, {}};
            }
            const char c = tok.text.empty() ? ' ' : tok.text[0];
            if (c == '(' || c == '[' || c == '{') {
                ++at_;
                Node node{c == '(' ? Node::Kind::list : c == '[' ? Node::Kind::vector : Node::Kind::map, {}, {}};
                const std::string_view close = c == '(' ? ")" : c == '[' ? "]" : "}";
                // Only the closer that fits this opener ends the node. A closer of another kind is
                // stepped over, so "(a ] b)" still reads as a list of a and b.
                while (at_ < toks_.size() && !is(toks_[at_], T::punct, close)) {
                    if (is(toks_[at_], T::punct, ")") || is(toks_[at_], T::punct, "]") ||
                        is(toks_[at_], T::punct, "}")) {
                        ++at_; // a stray closer
                        continue;
                    }
                    // Past 64 levels tokens are dropped one at a time in place of a deeper call,
                    // so a long run of open brackets cannot exhaust the call stack. skip_one moves
                    // forward by one token, which keeps this loop finite.
                    std::optional<Node> kid = depth < 64 ? read(depth + 1) : skip_one();
                    if (kid) {
                        node.kids.push_back(std::move(*kid));
                    }
                }
                // Steps over the closer. When the tokens ran out first this leaves at_ one beyond
                // the size, which is why the tests on it use "<" and not "!=".
                ++at_;
                return node;
            }
            // A closer with no open bracket of its own: it is consumed so that forms() makes
            // progress, and yields no node.
            if (c == ')' || c == ']' || c == '}') {
                ++at_;
                return std::nullopt;
            }
            // Quote, quasiquote, metadata, reader dispatch: the form that follows counts.
            ++at_;
        }
        return std::nullopt;
    }

    std::optional<Node> skip_one() {
        ++at_;
        return std::nullopt;
    }

    const std::vector<Tok>& toks_;
    std::size_t at_ = 0;
};

// Every list below `nodes` whose head is one of `heads`, outermost first.
void each_form(const std::vector<Node>& nodes, const std::vector<std::string_view>& heads,
               const std::function<void(const Node&)>& visit, int depth = 0) {
    // The same bound as the reader's: together they keep recursion shallow whatever the input
    // nests.
    if (depth > 64) {
        return;
    }
    for (const Node& node : nodes) {
        if (!node.is_list()) {
            continue;
        }
        // A matching form is handed to the visitor whole and is not searched further. A visitor
        // that needs something deeper, such as the clauses of define-library, must walk the kids
        // itself. Forms with other heads are searched, so a load inside a let or a when is found.
        if (std::find(heads.begin(), heads.end(), node.head()) != heads.end()) {
            visit(node);
        } else {
            each_form(node.kids, heads, visit, depth + 1);
        }
    }
}

// Single quotes are switched off as strings because ' quotes a form here. The many extra bytes
// keep names such as call/cc or #:select in one token. The prefix "#\" makes #\( a character,
// which would otherwise open a list that nothing closes.
Style lisp_style() {
    Style style;
    style.line = {";"};
    style.blocks = {Block{"#|", "|#", true}};
    style.sq = false;
    style.word_extra = "-*+!?<>=/:.&%'#$~@^";
    style.char_prefix = "#\\";
    return style;
}

// ---------------------------------------------------------------------------
// Scanners, one per language

void scan_abap(std::string_view text, Refs& out) {
    // In ABAP the double quote starts a comment, so it is a line opener and not a string mark;
    // text stands in '...' or `...`, and a backslash in it is an ordinary byte.
    Style style;
    style.line = {"\""};
    style.dq = false;
    style.backtick = true;
    style.escapes = false;
    style.star_lines = true;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k < toks.size(); ++k) {
        // INCLUDE counts only where a statement can start: as the first token, after the '.' that
        // ends a statement, or after a ':'. Elsewhere it may be a field or variable of that name.
        if (!word_ci(toks, k, "INCLUDE") || (k > 0 && !punct(toks, k - 1, ".") && !punct(toks, k - 1, ":"))) {
            continue;
        }
        std::size_t at = k + 1;
        // The colon starts a chained statement with several names. "INCLUDE: za, zb IF FOUND."
        // adds za, goes on after the comma, adds zb, steps over the two words IF FOUND, and stops
        // at the period because no comma follows.
        if (punct(toks, at, ":")) {
            ++at;
        }
        // INCLUDE TYPE and INCLUDE STRUCTURE are parts of a structure, not programs.
        while (at < toks.size() && toks[at].kind == T::word && !word_ci(toks, at, "TYPE") &&
               !word_ci(toks, at, "STRUCTURE")) {
            add(out, OtherRefKind::module, toks[at].text);
            ++at;
            if (word_ci(toks, at, "IF") && word_ci(toks, at + 1, "FOUND")) {
                at += 2;
            }
            if (!punct(toks, at, ",")) {
                break;
            }
            ++at;
        }
    }
}

// A dotted name from `at`: "A.B.C"; `at` moves past it.
std::string dotted_name(const std::vector<Tok>& toks, std::size_t& at) {
    // The '.' is taken only when a word comes after it, so a period that ends a statement is left
    // for the caller. Without a word at `at` the result is empty and `at` stays put, which the
    // callers read as the end of the list. Blanks around the dots do not matter, as the lexer
    // dropped them.
    std::string name;
    while (at < toks.size() && toks[at].kind == T::word) {
        name += toks[at].text;
        ++at;
        if (!punct(toks, at, ".") || at + 1 >= toks.size() || toks[at + 1].kind != T::word) {
            break;
        }
        name += '.';
        ++at;
    }
    return name;
}

void scan_ada(std::string_view text, Refs& out) {
    // Single quotes are character literals in Ada and also mark attributes, as in X'First, so they
    // go through the short-literal rule of the lexer and do not open strings.
    Style style;
    style.line = {"--"};
    style.sq = false;
    style.sq_char = true;
    style.escapes = false;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k < toks.size(); ++k) {
        if (!word_ci(toks, k, "with")) {
            continue;
        }
        // A context clause starts a statement: "with", "limited with", "private with".
        std::size_t before = k;
        // Steps back over "limited" and "private" to the word that starts the clause; what stands
        // before that must be a semicolon or nothing. This drops the other uses of `with`, such as
        // "is new T with record", where a name or keyword comes before.
        while (before > 0 && (word_ci(toks, before - 1, "limited") || word_ci(toks, before - 1, "private"))) {
            --before;
        }
        if (before > 0 && !punct(toks, before - 1, ";")) {
            continue;
        }
        std::size_t at = k + 1;
        // Generic formal subprograms and packages: "with function F ...".
        if (word_ci(toks, at, "function") || word_ci(toks, at, "procedure") || word_ci(toks, at, "package")) {
            continue;
        }
        // Reads the comma list: "with A, B.C;" adds A, then B.C, and stops at the semicolon. An
        // empty name means the list is malformed and ends it too.
        while (at < toks.size()) {
            const std::string name = dotted_name(toks, at);
            if (name.empty()) {
                break;
            }
            add(out, OtherRefKind::module, name);
            if (!punct(toks, at, ",")) {
                break;
            }
            ++at;
        }
    }
}

// The argument of an include directive: "x", <x> or a bare word.
std::string_view directive_argument(std::string_view rest) {
    // Takes what follows the directive word. `foo.inc ; note` gives foo.inc, as a bare word ends
    // at a blank, ';' or '#'. A quoted or <...> name ends at its closer; when that is absent the
    // result is empty and add drops it.
    rest = trim_space(rest);
    if (rest.empty()) {
        return {};
    }
    const char open = rest.front();
    if (open == '"' || open == '\'' || open == '<') {
        const std::size_t close = rest.find(closing_of(open), 1);
        return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_blank_byte(rest[end]) && rest[end] != ';' && rest[end] != '#') {
        ++end;
    }
    return rest.substr(0, end);
}

void scan_assembly(std::string_view text, Refs& out) {
    bool in_block = false;
    each_line(text, [&](std::string_view line) {
        if (in_block) {
            const std::size_t close = line.find("*/");
            if (close == std::string_view::npos) {
                return;
            }
            in_block = false;
            // Code may follow the closer on the same line, so the rest of the line is still looked
            // at.
            line.remove_prefix(close + 2);
        }
        const std::string_view code = trim_space(line);
        for (std::string_view directive : {"%include", ".include", "include"}) {
            // The byte after the directive must be a blank or a double quote, so a longer word
            // such as includelib is not taken for include. The leading '%' or '.' makes the three
            // directives exclude each other at the start of a line.
            if (starts_ci(code, directive) && code.size() > directive.size() &&
                (is_blank_byte(code[directive.size()]) || code[directive.size()] == '"')) {
                const std::string_view argument = directive_argument(code.substr(directive.size()));
                add(out, OtherRefKind::path, slashes(argument));
                break;
            }
        }
        const std::size_t open = line.rfind("/*");
        if (open != std::string_view::npos && line.find("*/", open) == std::string_view::npos) {
            in_block = true;
        }
    });
}

void scan_autohotkey(std::string_view text, Refs& out) {
    bool in_block = false;
    each_line(text, [&](std::string_view line) {
        const std::string_view code = trim_space(line);
        if (in_block) {
            in_block = !code.starts_with("*/");
            return;
        }
        if (code.starts_with("/*")) {
            in_block = code.find("*/") == std::string_view::npos;
            return;
        }
        std::string_view rest;
        // The longer directive is tested first because #Include is a prefix of it; the other order
        // would leave "Again" at the front of the path. The numbers 13 and 8 are the lengths of
        // the two words.
        if (starts_ci(code, "#IncludeAgain")) {
            rest = code.substr(13);
        } else if (starts_ci(code, "#Include")) {
            rest = code.substr(8);
        } else {
            return;
        }
        rest = trim_space(rest);
        // Accepts the older form with a comma, `#Include, file`, and then the "*i " option, which
        // tells AutoHotkey to go on when the file is missing. Neither belongs to the path.
        if (rest.starts_with(",")) {
            rest = trim_space(rest.substr(1));
        }
        if (starts_ci(rest, "*i ")) {
            rest = trim_space(rest.substr(3));
        }
        // A semicolon starts a comment only after a blank, so a name like a;b.ahk stays whole.
        const std::size_t comment = rest.find(" ;");
        if (comment != std::string_view::npos) {
            rest = trim_space(rest.substr(0, comment));
        }
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
            rest = rest.substr(1, rest.size() - 2);
        }
        if (rest.empty() || rest.front() == '<') {
            return; // a library of the user's or the standard library folder
        }
        // Both variables are taken as the including file's own folder and give a `here` reference.
        // `%A_ScriptDir%\lib\x.ahk` becomes "lib/x.ahk". The separator after the variable is
        // removed, or the rest would look like an absolute path.
        for (std::string_view prefix : {"%A_ScriptDir%", "%A_LineFile%\\..", "%A_LineFile%/.."}) {
            if (starts_ci(rest, prefix)) {
                add(out, OtherRefKind::here, without_leading_slashes(slashes(rest.substr(prefix.size()))));
                return;
            }
        }
        // Another variable in the path has a value that the text does not give, so the include is
        // left out.
        if (rest.find('%') == std::string_view::npos) {
            add(out, OtherRefKind::path, slashes(rest));
        }
    });
}

// Shell: words with their quotes, command by command.
struct ShellScanner {
    std::string_view text;
    // The cursor that scan and word share. skip_parens takes and returns a position and does not
    // move it, so its callers must store the result here.
    std::size_t at = 0;
    // Terminators read since the last line break. The bodies begin on the next line, in the order
    // the operators were written, so they are held until the newline is reached.
    std::vector<std::string> heredocs;
    std::set<std::string> script_dir_vars; // DIR="$(dirname "$0")" and the like

    // From `$(`: past the matching ')', quotes inside skipped. Iterative: each
    // "$( opens a level on an explicit stack, so no input can exhaust the call stack.
    std::size_t skip_parens(std::size_t i) {
        struct Level {
            int depth = 0;
            bool quoted = false; // inside "..." of this level
        };
        // The first level starts at depth 0 and the caller points at the '(' itself, which raises
        // it to 1. For $(a "$(b)") the inner "$(" pushes a second level; its ')' brings that to 0
        // and pops it, the quote then closes in the first level, and the last ')' returns the
        // index after it.
        std::vector<Level> levels(1);
        while (i < text.size()) {
            // Taken anew in each round, because emplace_back may move the levels in memory. After
            // it or pop_back the old reference must not be used again.
            Level& level = levels.back();
            const char c = text[i];
            if (level.quoted) {
                if (c == '"') {
                    level.quoted = false;
                    ++i;
                } else if (c == '\\') {
                    i += 2;
                } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
                    levels.emplace_back();
                    ++i;
                } else {
                    ++i;
                }
                continue;
            }
            if (c == '\\') {
                i += 2;
                continue;
            }
            // Inside single quotes the shell gives no byte a special meaning, so the next single
            // quote closes the text, backslashes or not.
            if (c == '\'') {
                const std::size_t close = text.find('\'', i + 1);
                i = close == std::string_view::npos ? text.size() : close + 1;
                continue;
            }
            if (c == '"') {
                level.quoted = true;
                ++i;
                continue;
            }
            if (c == '(') {
                ++level.depth;
            } else if (c == ')' && --level.depth == 0) {
                if (levels.size() == 1) {
                    return i + 1;
                }
                levels.pop_back(); // back inside the enclosing "..."
            }
            ++i;
        }
        return text.size();
    }

    // One word from `at`, quotes kept.
    std::string_view word() {
        // The word ends at a blank or an operator byte outside quotes. `"$(dirname "$0")/x.sh"` is
        // one word: within the double quotes a $( ... ) is skipped whole, so the inner quotes do
        // not end the outer ones. Quotes are kept, and `unquoted` removes them later.
        const std::size_t start = at;
        while (at < text.size()) {
            const char c = text[at];
            if (is_blank_byte(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
                c == ')') {
                break;
            }
            if (c == '\\') {
                at += 2;
            } else if (c == '\'') {
                const std::size_t close = text.find('\'', at + 1);
                at = close == std::string_view::npos ? text.size() : close + 1;
            } else if (c == '"') {
                ++at;
                while (at < text.size() && text[at] != '"') {
                    if (text[at] == '\\') {
                        ++at;
                    } else if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '(') {
                        at = skip_parens(at + 1);
                        continue;
                    }
                    ++at;
                }
                ++at;
            } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '(') {
                at = skip_parens(at + 1);
            } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '{') {
                const std::size_t close = text.find('}', at);
                at = close == std::string_view::npos ? text.size() : close + 1;
            } else if (c == '`') {
                const std::size_t close = text.find('`', at + 1);
                at = close == std::string_view::npos ? text.size() : close + 1;
            } else {
                ++at;
            }
        }
        // The two-byte steps and the unconditional step over a closing quote can pass the end, so
        // the cursor is clamped before the view is cut.
        at = std::min(at, text.size());
        return text.substr(start, at - start);
    }

    static std::string unquoted(std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '"' || raw[i] == '\'') {
                continue;
            }
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                ++i;
            }
            out += raw[i];
        }
        return out;
    }

    // An expansion that stands for the script's own folder.
    bool script_dir(std::string_view expansion) const {
        // True for $(dirname ...), for anything built on BASH_SOURCE, for ${0%...}, and for a
        // variable recorded earlier. The braces are stripped before the lookup, so $DIR and ${DIR}
        // both search for DIR. The argument must start with '$', which substr(1) removes.
        if (expansion.find("dirname") != std::string_view::npos ||
            expansion.find("BASH_SOURCE") != std::string_view::npos || expansion.starts_with("${0%")) {
            return true;
        }
        std::string_view name = expansion.substr(1);
        if (name.starts_with("{") && name.ends_with("}")) {
            name = name.substr(1, name.size() - 2);
        }
        return script_dir_vars.count(std::string(name)) != 0;
    }

    // Handles the operand of source. For `"$DIR/lib/a.sh"` with DIR known as the script's folder,
    // the first expansion is $DIR, the rest is /lib/a.sh, and lib/a.sh is added as lying beside
    // the script. Absolute and home paths are left out, as are paths that contain other
    // expansions.
    void argument(std::string_view raw, Refs& out) const {
        const std::string path = unquoted(raw);
        if (path.empty() || path.starts_with("/") || path.starts_with("~")) {
            return;
        }
        if (!path.starts_with("$")) {
            if (path.find('$') == std::string::npos && path.find('`') == std::string::npos) {
                add(out, OtherRefKind::path, path);
            }
            return;
        }
        // The first expansion, then "/rest".
        std::size_t end = 1;
        // Parentheses are counted, so $(dirname $(pwd))/x ends the expansion at the outer ')'.
        // When it never closes, `end` reaches the size of the path and no rest remains.
        if (path.size() > 1 && path[1] == '(') {
            int depth = 0;
            for (end = 1; end < path.size(); ++end) {
                depth += path[end] == '(' ? 1 : path[end] == ')' ? -1 : 0;
                if (depth == 0) {
                    ++end;
                    break;
                }
            }
        } else if (path.size() > 1 && path[1] == '{') {
            end = path.find('}');
            end = end == std::string::npos ? path.size() : end + 1;
        } else {
            while (end < path.size() && is_word_byte(path[end])) {
                ++end;
            }
        }
        end = std::min(end, path.size());
        const std::string_view rest = std::string_view(path).substr(end);
        if (script_dir(std::string_view(path).substr(0, end)) && rest.starts_with("/") &&
            rest.find('$') == std::string_view::npos) {
            add(out, OtherRefKind::here, without_leading_slashes(rest));
        }
    }

    void scan(Refs& out) {
        // `command` is true while the next word would be a command name. That is so at the start,
        // after a newline or one of ; & | ( ), after a keyword such as `then`, and after
        // NAME=value. It keeps `echo source x` from being read as an import.
        bool command = true;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n') {
                ++at;
                // Skips the bodies that were announced on the line just ended, first to last, so
                // lines that look like commands in them add nothing. Leading tabs are stripped
                // before the comparison, and so is a trailing carriage return. A body without its
                // terminator takes the rest of the file.
                for (const std::string& terminator : heredocs) {
                    while (at < text.size()) {
                        const std::size_t end = end_of_line(text, at);
                        std::string_view line = text.substr(at, end - at);
                        at = end + 1;
                        while (!line.empty() && line.front() == '\t') {
                            line.remove_prefix(1);
                        }
                        if (!line.empty() && line.back() == '\r') {
                            line.remove_suffix(1);
                        }
                        if (line == terminator) {
                            break;
                        }
                    }
                }
                // The last step was end + 1, which may lie beyond the text when the file does not
                // end in a newline.
                at = std::min(at, text.size());
                heredocs.clear();
                command = true;
                continue;
            }
            if (is_blank_byte(c)) {
                ++at;
                continue;
            }
            if (c == '\\' && at + 1 < text.size() && text[at + 1] == '\n') {
                at += 2;
                continue;
            }
            // Reached only where a word would begin, as word() takes a '#' in the middle: in a#b
            // it is part of the word, as in the shell.
            if (c == '#') {
                at = end_of_line(text, at);
                continue;
            }
            if (c == '<' && text.substr(at, 2) == "<<" && text.substr(at, 3) != "<<<") {
                at += 2;
                if (at < text.size() && text[at] == '-') {
                    ++at;
                }
                while (at < text.size() && is_blank_byte(text[at])) {
                    ++at;
                }
                // The terminator may be quoted, as in 'EOF'; the line that ends the body is
                // written without the quotes, so they are removed before it is stored.
                const std::string terminator = unquoted(word());
                if (!terminator.empty()) {
                    heredocs.push_back(terminator);
                }
                continue;
            }
            if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>') {
                // The word after a redirection sign is a file name, not a command, so the flag
                // goes off for these two and on for the separators.
                command = c != '<' && c != '>';
                ++at;
                continue;
            }
            const std::string_view raw = word();
            if (raw.empty()) {
                ++at;
                continue;
            }
            if (!command) {
                continue;
            }
            if (raw == "source" || raw == ".") {
                while (at < text.size() && is_blank_byte(text[at])) {
                    ++at;
                }
                // The operand is the next word, however it is quoted. Further words are passed to
                // the sourced script, so `command` goes off and they are skipped.
                argument(word(), out);
                command = false;
                continue;
            }
            static constexpr std::array<std::string_view, 12> keywords{"if",    "then", "do",   "else", "elif", "while",
                                                                       "until", "!",    "time", "{",    "}",    "exec"};
            if (std::find(keywords.begin(), keywords.end(), raw) != keywords.end()) {
                // The flag stays on: after `if`, `then`, `!` and the others here a command
                // follows, so `if source x.sh` is found.
                continue;
            }
            const std::size_t equals = raw.find('=');
            // The part before the first '=' must be a plain variable name. For `DIR="$(dirname
            // "$0")"` the unquoted value contains dirname, so DIR is recorded, and a later `.
            // "$DIR/x.sh"` resolves beside the script. The assignment must come first in the text,
            // as the scan goes through it once.
            if (equals != std::string_view::npos && equals > 0 && is_word_start_byte(raw[0]) &&
                std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(equals), is_word_byte)) {
                // NAME=value: a script folder when the value is one; the command comes next.
                const std::string value = unquoted(raw.substr(equals + 1));
                if (value.find("dirname") != std::string::npos || value.find("BASH_SOURCE") != std::string::npos) {
                    script_dir_vars.insert(std::string(raw.substr(0, equals)));
                }
                continue;
            }
            command = false;
        }
    }
};

void scan_shell(std::string_view text, Refs& out) {
    ShellScanner scanner;
    scanner.text = text;
    scanner.scan(out);
}

bool web_url(std::string_view path) {
    return path.find("://") != std::string_view::npos || path.starts_with("//") || starts_ci(path, "data:");
}

// "a.css?v=2#x" becomes "a.css"; the query and the fragment are for the server and the browser and
// are no part of the file name.
std::string_view without_query(std::string_view path) {
    const std::size_t cut = path.find_first_of("?#");
    return cut == std::string_view::npos ? path : path.substr(0, cut);
}

void scan_css(std::string_view text, Refs& out) {
    Style style;
    style.line = {};
    style.blocks = {Block{"/*", "*/"}};
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        // '@' and `import` must touch, as they are two tokens for the lexer but one keyword in
        // CSS.
        if (!punct(toks, k, "@") || !adjacent(toks, k) || !word_ci(toks, k + 1, "import")) {
            continue;
        }
        std::string_view path;
        if (string_at(toks, k + 2)) {
            path = toks[k + 2].text;
        } else if (word_ci(toks, k + 2, "url") && punct(toks, k + 3, "(")) {
            if (string_at(toks, k + 4)) {
                path = toks[k + 4].text;
            } else {
                // An unquoted url( ends at its ')' on the same line; a newline or ';'
                // first leaves it unclosed, with no path.
                const std::size_t start = toks[k + 3].offset + 1;
                // The path is cut from the source text and not from tokens, as the lexer would
                // split an unquoted path at its slashes and dots.
                const std::size_t close = text.find_first_of(")\n;", start);
                if (close != std::string_view::npos && text[close] == ')') {
                    path = trim_space(text.substr(start, close - start));
                }
            }
        }
        // An unclosed or empty url( leaves an empty path here, which is not a web address and is
        // then dropped by add.
        path = without_query(trim_space(path));
        if (!web_url(path)) {
            add(out, OtherRefKind::path, path);
        }
    }
}

void scan_scss(std::string_view text, Refs& out) {
    Style style;
    style.line = {"//"};
    style.blocks = {Block{"/*", "*/"}};
    const std::vector<Tok> toks = lex(text, style);
    // Names that lead to no stylesheet of the tree are dropped: the built-in sass: modules,
    // url(...), web addresses and "~" package paths. A name ending in .css stays a plain CSS
    // import in Sass and is dropped as well.
    const auto keep = [&](std::string_view name) {
        name = trim_space(name);
        if (name.empty() || web_url(name) || starts_ci(name, "sass:") || starts_ci(name, "url(") ||
            ends_ci(name, ".css") || name.starts_with("~")) {
            return;
        }
        add(out, OtherRefKind::path, name);
    };
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        if (!punct(toks, k, "@") || !adjacent(toks, k) ||
            !(word(toks, k + 1, "import") || word(toks, k + 1, "use") || word(toks, k + 1, "forward"))) {
            continue;
        }
        std::size_t at = k + 2;
        if (string_at(toks, at)) {
            // Steps by two over a string and its comma, so `@import 'a', 'b'` gives both. In `@use
            // "a" as b` no comma follows the string, and the loop ends after a.
            while (string_at(toks, at)) {
                keep(toks[at].text);
                if (!punct(toks, at + 1, ",")) {
                    break;
                }
                at += 2;
            }
            continue;
        }
        // The indented syntax: @import a, b/c
        const std::size_t start = toks[at].offset;
        // The names are unquoted, so the list is cut from the source up to the line's end, a ';'
        // or a // comment. Splitting at commas gives "a" and " b/c" for the example above, and
        // `keep` trims the blank.
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != ';' && text.substr(end, 2) != "//") {
            ++end;
        }
        std::string_view list = text.substr(start, end - start);
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            keep(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
}

// Clojure's libspecs: a.b, [a.b :as c], (prefix [b :as c] d), [prefix b c].
void clojure_lib(const Node& node, const std::string& prefix, Refs& out, int depth = 0) {
    // Limits how deep prefix lists may nest; anything deeper is dropped.
    if (depth > 8) {
        return;
    }
    if (node.kind == Node::Kind::atom) {
        // Skips keywords such as :reload and the empty atom that the reader leaves for a lone
        // quote, as in (require '[a.b :as c]).
        if (!node.text.empty() && node.text.front() != ':') {
            add(out, OtherRefKind::module, prefix + std::string(node.text));
        }
        return;
    }
    if (!node.is_list() || node.kids.empty() || node.kids[0].kind != Node::Kind::atom ||
        node.kids[0].text.starts_with(":")) {
        return;
    }
    const std::string name = prefix + std::string(node.kids[0].text);
    // One name alone, or a name followed by a keyword, is a library with options. Anything else is
    // a prefix list: (a.b [c :as d] e) goes to the loop, which calls back with the prefix "a.b."
    // and adds a.b.c and a.b.e. The size test must come first, as kids[1] need not exist.
    if (node.kids.size() == 1 || (node.kids[1].kind == Node::Kind::atom && node.kids[1].text.starts_with(":"))) {
        add(out, OtherRefKind::module, name);
        return;
    }
    for (std::size_t i = 1; i < node.kids.size(); ++i) {
        clojure_lib(node.kids[i], name + ".", out, depth + 1);
    }
}

void scan_clojure(std::string_view text, Refs& out) {
    Style style = lisp_style();
    // Clojure has no #| |# comment, so the Lisp block is removed, and its characters are written
    // \x, which is why the prefix changes as well. Left as it was, \( would open a list.
    style.blocks = {};
    style.char_prefix = "\\";
    std::vector<Tok> toks = lex(text, style);
    // Only top-level forms count: a (comment ...) block is never loaded.
    const std::vector<Node> forms = Reader(toks).forms();
    for (const Node& form : forms) {
        const std::string_view head = form.head();
        // The namespace name is recorded as a declaration; the resolver compares it with the
        // file's path to find the source root. All kids are looked at as possible clauses, since
        // the name and a docstring have an empty head and match none of the four.
        if (head == "ns" && form.kids.size() >= 2 && form.kids[1].kind == Node::Kind::atom) {
            add(out, OtherRefKind::declares, form.kids[1].text);
            for (const Node& clause : form.kids) {
                const std::string_view kind = clause.head();
                if (kind == ":require" || kind == ":use" || kind == ":require-macros" || kind == ":use-macros") {
                    for (std::size_t i = 1; i < clause.kids.size(); ++i) {
                        clojure_lib(clause.kids[i], "", out);
                    }
                }
            }
        } else if (head == "require" || head == "use") {
            for (std::size_t i = 1; i < form.kids.size(); ++i) {
                clojure_lib(form.kids[i], "", out);
            }
        } else if (head == "load") {
            for (std::size_t i = 1; i < form.kids.size(); ++i) {
                if (form.kids[i].kind == Node::Kind::string) {
                    add(out, OtherRefKind::path, form.kids[i].text);
                }
            }
        }
    }
}

// `import x from './y'`, `import './y'`, `export * from './y'`: the path.
std::optional<std::string_view> module_source(const std::vector<Tok>& toks, std::size_t k) {
    // A string right after the keyword is the bare form, import './y'. Otherwise the code looks
    // ahead for `from` followed by a string.
    if (string_at(toks, k + 1)) {
        return toks[k + 1].text;
    }
    int depth = 0;
    // A newline ends the statement only outside braces, so a list of names may span lines. A
    // semicolon or another import or export ends it anywhere. The bound of 400 tokens keeps a
    // brace that never closes from making each import search the whole file.
    for (std::size_t at = k + 1; at < toks.size() && at < k + 400; ++at) {
        const Tok& tok = toks[at];
        if (tok.kind == T::newline && depth == 0) {
            return std::nullopt;
        }
        if (is(tok, T::punct, "{")) {
            ++depth;
        } else if (is(tok, T::punct, "}")) {
            --depth;
        } else if (is(tok, T::punct, ";") || (tok.kind == T::word && (tok.text == "import" || tok.text == "export"))) {
            return std::nullopt;
        } else if (tok.kind == T::word && tok.text == "from" && string_at(toks, at + 1)) {
            return toks[at + 1].text;
        }
    }
    return std::nullopt;
}

void scan_coffeescript(std::string_view text, Refs& out) {
    Style style;
    style.line = {"#"};
    style.blocks = {Block{"###", "###", false, '#'}};
    style.triple = true;
    style.backtick = true;
    // Newlines are kept because module_source needs them to see where a statement without a
    // semicolon ends.
    const std::vector<Tok> toks = lex(text, style, true);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        // A dot before the word makes it a method of some object, not the loader. The parenthesis
        // is optional: `require './x'` and `require('./x')` both lead to the string.
        if (word(toks, k, "require") && !(k > 0 && punct(toks, k - 1, "."))) {
            const std::size_t at = punct(toks, k + 1, "(") ? k + 2 : k + 1;
            if (string_at(toks, at)) {
                add(out, OtherRefKind::path, toks[at].text);
            }
        } else if ((word(toks, k, "import") || word(toks, k, "export")) && toks[k].line_start) {
            if (auto source = module_source(toks, k)) {
                add(out, OtherRefKind::path, *source);
            }
        }
    }
}

void scan_crystal(std::string_view text, Refs& out) {
    Style style;
    style.line = {"#"};
    style.sq = false;
    style.sq_char = true;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        // Only a string directly after the word counts, since Crystal's require takes a literal.
        if (word(toks, k, "require") && !(k > 0 && punct(toks, k - 1, ".")) && string_at(toks, k + 1)) {
            add(out, OtherRefKind::path, toks[k + 1].text);
        }
    }
}

void scan_d(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"/*", "*/"}, Block{"/+", "+/", true}};
    style.line = {"//"};
    style.sq = false;
    style.sq_char = true;
    style.backtick = true;
    const std::vector<Tok> toks = lex(text, style);
    bool module_seen = false;
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        // The declaration may be the first token or follow a ';' or the ')' of an attribute with
        // arguments. It must end in ';' to be accepted, and after the first one accepted no other
        // is looked for.
        if (!module_seen && word(toks, k, "module") && (k == 0 || punct(toks, k - 1, ";") || punct(toks, k - 1, ")"))) {
            std::size_t at = k + 1;
            const std::string name = dotted_name(toks, at);
            if (punct(toks, at, ";")) {
                add(out, OtherRefKind::declares, name);
                module_seen = true;
            }
            continue;
        }
        // import("x") is an expression that reads a file as text, not a module import, and a
        // member called import is preceded by a dot; both are skipped.
        if (!word(toks, k, "import") || punct(toks, k + 1, "(") || (k > 0 && punct(toks, k - 1, "."))) {
            continue;
        }
        std::size_t at = k + 1;
        while (at < toks.size()) {
            // Steps over the local name of a renamed import. "import io = std.stdio, a.b : c;"
            // adds std.stdio, goes on after the comma, adds a.b, and stops at the colon, so the
            // symbol c is not taken for a module.
            if (toks[at].kind == T::word && punct(toks, at + 1, "=")) {
                at += 2; // import io = std.stdio;
            }
            const std::string name = dotted_name(toks, at);
            if (name.empty()) {
                break;
            }
            add(out, OtherRefKind::module, name);
            if (!punct(toks, at, ",")) {
                break; // ";" or ": symbols;"
            }
            ++at;
        }
    }
}

void scan_dart(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"/*", "*/", true}};
    style.line = {"//"};
    style.triple = true;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        if (!(word(toks, k, "import") || word(toks, k, "export") || word(toks, k, "part"))) {
            continue;
        }
        // A directive starts the file or follows the end of a statement, a block or an
        // annotation's arguments. This keeps variables and parameters called `part` from matching.
        if (k > 0 && !punct(toks, k - 1, ";") && !punct(toks, k - 1, "}") && !punct(toks, k - 1, ")")) {
            continue;
        }
        if (word(toks, k, "part") && word(toks, k + 1, "of")) {
            continue; // "part of" points back at the library, which links here
        }
        if (!string_at(toks, k + 1)) {
            continue;
        }
        add(out, OtherRefKind::path, toks[k + 1].text);
        // import 'a.dart' if (dart.library.io) 'b.dart';
        for (std::size_t at = k + 2; at + 1 < toks.size() && !punct(toks, at, ";"); ++at) {
            if (punct(toks, at, ")") && string_at(toks, at + 1)) {
                add(out, OtherRefKind::path, toks[at + 1].text);
            }
        }
    }
}

void scan_pascal(std::string_view text, Refs& out) {
    Style style;
    style.line = {"//"};
    // Compiler directives such as {$IFDEF} look like comments to the lexer and vanish, so the
    // units of both branches of a condition are read.
    style.blocks = {Block{"{", "}"}, Block{"(*", "*)"}};
    style.dq = false;
    style.escapes = false;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        // The clause must follow a semicolon or one of the two section words. `contains` is the
        // list of a package file; without the test on the token before, a method call of that name
        // would match.
        if (!(word_ci(toks, k, "uses") || word_ci(toks, k, "contains")) ||
            (k > 0 && !punct(toks, k - 1, ";") && !word_ci(toks, k - 1, "interface") &&
             !word_ci(toks, k - 1, "implementation"))) {
            continue;
        }
        std::size_t at = k + 1;
        while (at < toks.size()) {
            const std::string name = dotted_name(toks, at);
            if (name.empty()) {
                break;
            }
            // "uses A, B in 'sub\b.pas';" adds the module A and, for B, the path sub/b.pas in
            // place of its name, because the path says exactly where the unit lies.
            if (word_ci(toks, at, "in") && string_at(toks, at + 1)) {
                add(out, OtherRefKind::path, slashes(toks[at + 1].text));
                at += 2;
            } else {
                add(out, OtherRefKind::module, name);
            }
            if (!punct(toks, at, ",")) {
                break;
            }
            ++at;
        }
    }
}

void scan_elixir(std::string_view text, Refs& out) {
    Style style;
    style.line = {"#"};
    style.triple = true;
    style.char_prefix = "?";
    style.sigils = true;
    // With '.' among the word bytes "A.B" is one token. '?' and '!' may end a function name; the
    // '?' character prefix is tested before words in the lexer, but a '?' inside a word is already
    // taken by the word.
    style.word_extra = ".?!";
    const std::vector<Tok> toks = lex(text, style, true);
    // `depth` is the block depth inside the module's body. The module is still open while the
    // current depth is at least this value.
    struct Open {
        std::string name;
        int depth;
    };
    std::vector<Open> modules;
    int depth = 0;
    // A directive must begin a statement: the first token, or after a newline, a ';' or a `do`.
    // This is why newlines are kept in the tokens.
    const auto statement_start = [&](std::size_t k) {
        return k == 0 || toks[k - 1].kind == T::newline || punct(toks, k - 1, ";") || word(toks, k - 1, "do");
    };
    for (std::size_t k = 0; k < toks.size(); ++k) {
        const Tok& tok = toks[k];
        if (tok.kind != T::word) {
            continue;
        }
        // `do` and `fn` each open a block that `end` closes. The keyword form `do:` has no `end`,
        // so it is told apart by the colon that touches it; counting it would leave every later
        // module nested too deep.
        if ((tok.text == "do" && !(adjacent(toks, k) && punct(toks, k + 1, ":"))) || tok.text == "fn") {
            ++depth;
            continue;
        }
        if (tok.text == "end") {
            --depth;
            // For A holding B, the entries have depths 1 and 2. The `end` of B brings the depth to
            // 1 and pops B, since 2 > 1; the `end` of A brings it to 0 and pops A.
            while (!modules.empty() && modules.back().depth > depth) {
                modules.pop_back();
            }
            continue;
        }
        if (tok.text == "defmodule" && k + 1 < toks.size() && toks[k + 1].kind == T::word &&
            is_upper(toks[k + 1].text.front())) {
            std::string name(toks[k + 1].text);
            if (!modules.empty()) {
                // A module written inside another carries the outer name: defmodule B inside A
                // declares A.B, which is the name that other files refer to.
                name = modules.back().name + "." + name;
            }
            add(out, OtherRefKind::declares, name);
            // The `do` that follows has not been counted yet, hence depth + 1.
            modules.push_back({name, depth + 1});
            continue;
        }
        if (!(tok.text == "alias" || tok.text == "import" || tok.text == "require" || tok.text == "use") ||
            !statement_start(k) || k + 1 >= toks.size() || toks[k + 1].kind != T::word) {
            continue;
        }
        std::string name(toks[k + 1].text);
        if (name.starts_with("__MODULE__.") && !modules.empty()) {
            // The first 10 bytes are __MODULE__ itself; the dot stays. Inside module A,
            // __MODULE__.C becomes A.C.
            name = modules.back().name + name.substr(10);
        }
        if (!is_upper(name.front())) {
            continue;
        }
        // The lexer takes the dot into the word and stops at the brace, so "alias A.{B, C}" starts
        // with the word "A." and gives A.B and A.C.
        if (name.ends_with(".") && punct(toks, k + 2, "{")) {
            // alias A.{B, C}
            for (std::size_t at = k + 3; at < toks.size() && !punct(toks, at, "}"); ++at) {
                if (toks[at].kind == T::word) {
                    add(out, OtherRefKind::module, name + std::string(toks[at].text));
                }
            }
            continue;
        }
        while (name.ends_with(".")) {
            name.pop_back();
        }
        add(out, OtherRefKind::module, name);
    }
}

void scan_elm(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"{-", "-}", true}};
    style.line = {"--"};
    style.sq = false;
    style.sq_char = true;
    style.triple = true;
    style.word_extra = ".";
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        // Imports and the module header begin a line in Elm, so the same words elsewhere, for
        // instance in a record, are passed over.
        if (!toks[k].line_start || toks[k + 1].kind != T::word) {
            continue;
        }
        if (word(toks, k, "import")) {
            add(out, OtherRefKind::module, toks[k + 1].text);
        } else if (word(toks, k, "module") || (word(toks, k, "port") && word(toks, k + 1, "module")) ||
                   (word(toks, k, "effect") && word(toks, k + 1, "module"))) {
            // The name is the word after `module`, which is one token further on when `port` or
            // `effect` comes first. The declared name later helps to find the source root of the
            // file.
            const std::size_t at = word(toks, k, "module") ? k + 1 : k + 2;
            if (at < toks.size() && toks[at].kind == T::word) {
                add(out, OtherRefKind::declares, toks[at].text);
            }
        }
    }
}

void scan_erlang(std::string_view text, Refs& out) {
    Style style;
    style.line = {"%"};
    style.char_prefix = "$";
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 3 < toks.size(); ++k) {
        // Attributes have the shape -name( at the start of a line; a minus sign inside an
        // expression fails one of these tests.
        if (!punct(toks, k, "-") || !toks[k].line_start || !punct(toks, k + 2, "(")) {
            continue;
        }
        const Tok& arg = toks[k + 3];
        if (word(toks, k + 1, "include") && arg.kind == T::string) {
            add(out, OtherRefKind::path, arg.text);
        } else if (word(toks, k + 1, "include_lib") && arg.kind == T::string) {
            add(out, OtherRefKind::listed, arg.text); // "app/include/x.hrl"
        } else if ((word(toks, k + 1, "import") || word(toks, k + 1, "behaviour") || word(toks, k + 1, "behavior")) &&
                   (arg.kind == T::word || arg.kind == T::string)) {
            add(out, OtherRefKind::module, arg.text);
        }
    }
}

void scan_fsharp(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"(*", "*)", true}};
    style.line = {"//"};
    style.sq = false;
    style.sq_char = true;
    style.triple = true;
    // Newlines are kept since a #load takes all the strings on its line and has no other end mark.
    const std::vector<Tok> toks = lex(text, style, true);
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        if (!punct(toks, k, "#") || !adjacent(toks, k) || !word(toks, k + 1, "load")) {
            continue;
        }
        std::size_t at = k + 2;
        for (; at < toks.size() && toks[at].kind != T::newline; ++at) {
            if (toks[at].kind == T::string) {
                add(out, OtherRefKind::here, slashes(toks[at].text));
            }
        }
        // `at` stands on the newline, and the loop's own step then moves to the first token of the
        // next line.
        k = at; // the rest of the line is read
    }
}

// PHP's and Hack's require/include: 'x', __DIR__ . '/x', dirname(__FILE__) . '/x'.
void scan_hack(std::string_view text, Refs& out) {
    Style style;
    style.line = {"//", "#"};
    style.blocks = {Block{"/*", "*/"}};
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        if (!(word_ci(toks, k, "require") || word_ci(toks, k, "require_once") || word_ci(toks, k, "include") ||
              word_ci(toks, k, "include_once")) ||
            (k > 0 && (punct(toks, k - 1, ">") || punct(toks, k - 1, ":") || word(toks, k - 1, "function")))) {
            continue;
        }
        std::size_t at = punct(toks, k + 1, "(") ? k + 2 : k + 1;
        if (string_at(toks, at)) {
            add(out, OtherRefKind::path, toks[at].text);
            continue;
        }
        if (word(toks, at, "__DIR__")) {
            ++at;
        } else if (word(toks, at, "dirname") && punct(toks, at + 1, "(") && word(toks, at + 2, "__FILE__") &&
                   punct(toks, at + 3, ")")) {
            // The four tokens are dirname, (, __FILE__ and ). Next must come a '.' and a string,
            // so `dirname(__FILE__) . '/x.php'` gives x.php below the file's own folder. Paths
            // built from other parts are skipped.
            at += 4;
        } else {
            continue;
        }
        if (punct(toks, at, ".") && string_at(toks, at + 1)) {
            add(out, OtherRefKind::here, without_leading_slashes(toks[at + 1].text));
        }
    }
}

// The code of a literate Haskell file: "> " lines, or \begin{code} blocks.
std::string unlit(std::string_view text) {
    // Lines that are not code become empty lines. If \begin{code} occurs anywhere, only such
    // blocks count and the ">" marks are ignored.
    std::string code;
    const bool latex = text.find("\\begin{code}") != std::string_view::npos;
    bool inside = false;
    each_line(text, [&](std::string_view line) {
        if (latex) {
            if (line.starts_with("\\begin{code}")) {
                inside = true;
            } else if (line.starts_with("\\end{code}")) {
                inside = false;
            } else if (inside) {
                code += line;
            }
        } else if (line.starts_with(">")) {
            // A blank takes the place of the '>', so the code keeps its column, and the first word
            // is still the first token of its line, as the import scan requires.
            code += ' ';
            code += line.substr(1);
        }
        code += '\n';
    });
    return code;
}

void scan_haskell_code(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"{-", "-}", true}};
    style.line = {"--"};
    style.haskell_dashes = true;
    style.sq = false;
    style.sq_char = true;
    // A quote may stand inside a name, as in x', and the dot keeps Data.Map in one token.
    style.word_extra = "'.";
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        if (word(toks, k, "module") && toks[k].line_start && toks[k + 1].kind == T::word) {
            add(out, OtherRefKind::declares, toks[k + 1].text);
            continue;
        }
        if (!word(toks, k, "import") || !toks[k].line_start) {
            continue;
        }
        std::size_t at = k + 1;
        // These modifiers and the package string may come in several orders, so they are skipped
        // in a loop. What remains must start with a capital, or it is no module name.
        while (word(toks, at, "safe") || word(toks, at, "qualified") || string_at(toks, at)) {
            ++at; // import safe qualified "package" A.B
        }
        if (at < toks.size() && toks[at].kind == T::word && is_upper(toks[at].text.front())) {
            add(out, OtherRefKind::module, toks[at].text);
        }
    }
}

// Parts a literate file's imports from the plain ones: resolution knows the file's extension.
constexpr std::string_view LITERATE = "\x01literate";

void scan_haskell(std::string_view text, Refs& out) {
    scan_haskell_code(text, out);
    // The scanner is not told the file's extension, so it records both readings: references before
    // the marker come from the text as plain Haskell, those after it from the literate code lines.
    // The marker is added for each file, and resolve_haskell splits the list at it.
    add(out, OtherRefKind::declares, LITERATE);
    if (text.starts_with(">") || text.find("\n>") != std::string_view::npos ||
        text.find("\\begin{code}") != std::string_view::npos) {
        scan_haskell_code(unlit(text), out);
    }
}

void scan_julia(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"#=", "=#", true}};
    style.line = {"#"};
    style.sq = false;
    style.sq_char = true;
    style.triple = true;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        if (!word(toks, k, "include") || !punct(toks, k + 1, "(") || (k > 0 && punct(toks, k - 1, "."))) {
            continue;
        }
        if (string_at(toks, k + 2)) {
            add(out, OtherRefKind::here, toks[k + 2].text);
            continue;
        }
        // include(joinpath(@__DIR__, "a", "b.jl"))
        if (!word(toks, k + 2, "joinpath") || !punct(toks, k + 3, "(")) {
            continue;
        }
        // Only paths made of @__DIR__ and string literals are accepted. The pieces are joined with
        // '/', and the call must close right after the last one; a variable among them leaves
        // another token there, and nothing is added.
        std::string path;
        bool ok = true;
        std::size_t at = k + 4;
        if (punct(toks, at, "@") && word(toks, at + 1, "__DIR__")) {
            at += 2;
        } else {
            ok = false;
        }
        while (ok && punct(toks, at, ",") && string_at(toks, at + 1)) {
            path = path.empty() ? std::string(toks[at + 1].text) : path + "/" + std::string(toks[at + 1].text);
            at += 2;
        }
        if (ok && punct(toks, at, ")")) {
            add(out, OtherRefKind::here, path);
        }
    }
}

void scan_lisp(std::string_view text, Refs& out) {
    const std::vector<Node> forms = Reader(lex(text, lisp_style())).forms();
    each_form(forms, {"load", "LOAD"}, [&](const Node& form) {
        if (form.kids.size() < 2) {
            return;
        }
        const Node& arg = form.kids[1];
        if (arg.kind == Node::Kind::string) {
            add(out, OtherRefKind::path, arg.text);
        } else if (same_ci(arg.head(), "merge-pathnames") && arg.kids.size() >= 2 &&
                   arg.kids[1].kind == Node::Kind::string) {
            add(out, OtherRefKind::path, arg.kids[1].text);
        }
    });
}

// A Scheme library name, (a b c) -> "a/b/c", through (only (a b) x) and its kin.
std::optional<std::string> library_name(const Node& node, int depth = 0) {
    if (!node.is_list() || node.kids.empty() || depth > 8) {
        return std::nullopt;
    }
    // Import modifiers wrap the real name in their second element, so the search goes inward:
    // (only (a b) x) gives "a/b". The second element must be a list; otherwise the word is an
    // ordinary part of a name.
    const std::string_view head = node.head();
    if ((head == "only" || head == "except" || head == "prefix" || head == "rename" || head == "library" ||
         head == "for") &&
        node.kids.size() >= 2 && node.kids[1].is_list()) {
        return library_name(node.kids[1], depth + 1);
    }
    if (node.kids[0].is_list()) {
        return library_name(node.kids[0], depth + 1); // Guile: ((a b) #:select (x))
    }
    std::string name;
    // Name parts are joined until something else appears. In (rnrs base (6)) the version is a list
    // and ends the name at "rnrs/base"; numbers such as in (srfi 1) are atoms and give "srfi/1".
    for (const Node& piece : node.kids) {
        if (piece.kind != Node::Kind::atom || piece.text.starts_with("#:") || piece.text.starts_with(":")) {
            break;
        }
        name += name.empty() ? "" : "/";
        name += piece.text;
    }
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

void scan_scheme(std::string_view text, Refs& out) {
    const std::vector<Node> forms = Reader(lex(text, lisp_style())).forms();
    // `library` is not among the heads, so each_form goes down into it and finds the import form
    // inside. define-library is listed and handed over whole, which is why its clauses are walked
    // by hand below.
    each_form(forms, {"load", "include", "include-ci", "import", "use-modules", "define-module", "define-library"},
              [&](const Node& form) {
                  const std::string_view head = form.head();
                  if (head == "load" || head == "include" || head == "include-ci") {
                      for (std::size_t i = 1; i < form.kids.size(); ++i) {
                          if (form.kids[i].kind == Node::Kind::string) {
                              add(out, OtherRefKind::path, form.kids[i].text);
                          }
                      }
                  } else if (head == "import" || head == "use-modules") {
                      for (std::size_t i = 1; i < form.kids.size(); ++i) {
                          if (auto name = library_name(form.kids[i])) {
                              add(out, OtherRefKind::module, *name);
                          }
                      }
                  } else if (head == "define-module") {
                      // Starts at 2, after the module's own name. Each #:use-module keyword is
                      // followed by its specification, so i + 1 must exist. Lists have empty text
                      // and cannot match the keyword.
                      for (std::size_t i = 2; i + 1 < form.kids.size(); ++i) {
                          if (form.kids[i].text == "#:use-module") {
                              if (auto name = library_name(form.kids[i + 1])) {
                                  add(out, OtherRefKind::module, *name);
                              }
                          }
                      }
                  } else {
                      // define-library: its import and include clauses.
                      for (const Node& clause : form.kids) {
                          if (clause.head() == "import") {
                              for (std::size_t i = 1; i < clause.kids.size(); ++i) {
                                  if (auto name = library_name(clause.kids[i])) {
                                      add(out, OtherRefKind::module, *name);
                                  }
                              }
                          } else if (clause.head() == "include" || clause.head() == "include-ci") {
                              for (std::size_t i = 1; i < clause.kids.size(); ++i) {
                                  if (clause.kids[i].kind == Node::Kind::string) {
                                      add(out, OtherRefKind::path, clause.kids[i].text);
                                  }
                              }
                          }
                      }
                  }
              });
}

void strings_below(const Node& node, Refs& out, int depth = 0) {
    if (depth > 16) {
        return;
    }
    if (node.kind == Node::Kind::string) {
        add(out, OtherRefKind::path, node.text);
        return;
    }
    const std::string_view head = node.head();
    if (head == "lib" || head == "planet" || head == "quote") {
        return; // collections and packages, not files of the tree
    }
    // A head such as for-syntax or only-in names the wrapper and is skipped; without an atom in
    // front the first kid is looked at too. Strings are collected at any position below, down to
    // 16 levels.
    for (std::size_t i = head.empty() ? 0 : 1; i < node.kids.size(); ++i) {
        strings_below(node.kids[i], out, depth + 1);
    }
}

void scan_racket(std::string_view text, Refs& out) {
    const std::vector<Node> forms = Reader(lex(text, lisp_style())).forms();
    each_form(forms, {"require", "load", "include"}, [&](const Node& form) {
        for (std::size_t i = 1; i < form.kids.size(); ++i) {
            strings_below(form.kids[i], out);
        }
    });
}

void scan_nim(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"#[", "]#", true}};
    style.line = {"#"};
    style.sq = false;
    style.sq_char = true;
    style.triple = true;
    const std::vector<Tok> toks = lex(text, style, true);
    for (std::size_t k = 0; k + 1 < toks.size(); ++k) {
        const bool from = word(toks, k, "from");
        // The statement may start a line or follow a ';'. The index is kept at 0 for the first
        // token, which is a line start anyway.
        if (!(word(toks, k, "import") || word(toks, k, "include") || from) ||
            !(toks[k].line_start || punct(toks, k == 0 ? 0 : k - 1, ";"))) {
            continue;
        }
        std::string prefix;
        std::string item;
        bool stopped = false; // after "except", "as": to the next comma
        std::size_t at = k + 1;
        // Emits the collected item and resets the state; an empty item adds nothing, so it may be
        // called after a bracket list as well as at the end.
        const auto finish = [&] {
            if (!item.empty()) {
                add(out, OtherRefKind::module, item);
            }
            item.clear();
            stopped = false;
        };
        for (; at < toks.size(); ++at) {
            const Tok& tok = toks[at];
            // Nim ends the statement at the line's end, except after a comma. Inside brackets the
            // inner loop passes over newlines by itself.
            if (tok.kind == T::newline) {
                // A trailing comma carries the list to the next line.
                if (at > 0 && punct(toks, at - 1, ",")) {
                    continue;
                }
                break;
            }
            // In "from a import b" the module comes before `import`, and what follows are its
            // symbols.
            if (from && word(toks, at, "import")) {
                break;
            }
            if (is(tok, T::punct, ",")) {
                finish();
                continue;
            }
            if (stopped) {
                continue;
            }
            if (word(toks, at, "except") || word(toks, at, "as")) {
                finish();
                stopped = true;
                continue;
            }
            // "import a/[b, c], d as e" collects "a/" up to the bracket, adds a/b and a/c, then
            // adds d when it meets `as`, and skips e.
            if (is(tok, T::punct, "[") && item.ends_with("/")) {
                // import a/[b, c]
                prefix = item;
                item.clear();
                for (++at; at < toks.size() && !punct(toks, at, "]"); ++at) {
                    if (punct(toks, at, ",")) {
                        if (!item.empty()) {
                            add(out, OtherRefKind::module, prefix + item);
                        }
                        item.clear();
                    } else if (toks[at].kind != T::newline) {
                        item += toks[at].text;
                    }
                }
                if (!item.empty()) {
                    add(out, OtherRefKind::module, prefix + item);
                }
                item.clear();
                continue;
            }
            // A path such as a/b reaches us as three tokens and is put together again here.
            item += tok.text;
        }
        finish();
        k = at;
    }
}

// A PowerShell command's argument, raw: 'x', "x", (Join-Path ...) or a bare word.
std::string_view raw_argument(std::string_view text, std::size_t at) {
    // Reads from the source and not from tokens, because a bare path like .\lib\x.ps1 would be
    // split at its dots and backslashes. The result is a view into `text`, and one caller relies
    // on that to find where the argument ended.
    while (at < text.size() && is_blank_byte(text[at])) {
        ++at;
    }
    if (at >= text.size()) {
        return {};
    }
    const char c = text[at];
    if (c == '"' || c == '\'') {
        const std::size_t close = text.find(c, at + 1);
        return close == std::string_view::npos ? std::string_view{} : text.substr(at + 1, close - at - 1);
    }
    if (c == '(') {
        // Up to the matching ')' on this line: an unclosed one ends with its line,
        // so no statement reads past its own line.
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::size_t close = skip_delimited(text.substr(0, line_end), at + 1, '(', false);
        return text.substr(at, close - at);
    }
    std::size_t end = at;
    // Besides blanks, a bare word ends at a separator or at the bracket of the surrounding block,
    // so `{ . .\x.ps1}` does not take the brace into the path.
    while (end < text.size() && !is_blank_byte(text[end]) && text[end] != '\n' && text[end] != ';' &&
           text[end] != '|' && text[end] != ')' && text[end] != '}') {
        ++end;
    }
    return text.substr(at, end - at);
}

void powershell_path(std::string_view raw, Refs& out) {
    std::string path = slashes(trim_space(raw));
    if (path.size() >= 2 && (path.front() == '"' || path.front() == '\'') && path.back() == path.front()) {
        path = path.substr(1, path.size() - 2);
    }
    for (std::string_view root : {"$PSScriptRoot", "${PSScriptRoot}"}) {
        // `$PSScriptRoot\lib\x.ps1` has its slashes turned first and gives lib/x.ps1 beside the
        // script. A further '$' in the rest means an unknown part, and the path is given up
        // without trying the forms below.
        if (starts_ci(path, root)) {
            const std::string_view rest = std::string_view(path).substr(root.size());
            if (rest.find('$') == std::string_view::npos) {
                add(out, OtherRefKind::here, without_leading_slashes(rest));
            }
            return;
        }
    }
    if (starts_ci(path, "(Join-Path")) {
        // (Join-Path $PSScriptRoot 'x.ps1'), (Join-Path -Path $PSScriptRoot -ChildPath x.ps1)
        std::vector<std::string> words;
        std::string current;
        // Skips the 10 bytes of "(Join-Path" and splits the rest at blanks and ')'. The closing
        // ')' also flushes the last word. Quotes are dropped, so a quoted name with a blank in it
        // falls into two words.
        for (const char c : std::string_view(path).substr(10)) {
            if (is_blank_byte(c) || c == ')') {
                if (!current.empty()) {
                    words.push_back(current);
                }
                current.clear();
            } else if (c != '"' && c != '\'') {
                current += c;
            }
        }
        std::vector<std::string> values;
        for (const std::string& piece : words) {
            if (!piece.starts_with("-")) {
                values.push_back(piece);
            }
        }
        // After the -Name switches are removed exactly two values must be left, the script's
        // folder and a plain child path. More values or another base give no reference.
        if (values.size() == 2 && same_ci(values[0], "$PSScriptRoot") && values[1].find('$') == std::string::npos) {
            add(out, OtherRefKind::here, without_leading_slashes(values[1]));
        }
        return;
    }
    if (path.find('$') == std::string::npos && path.find('(') == std::string::npos) {
        add(out, OtherRefKind::path, path);
    }
}

void scan_powershell(std::string_view text, Refs& out) {
    Style style;
    style.blocks = {Block{"<#", "#>"}};
    style.line = {"#"};
    // A backslash is a path separator in PowerShell and does not escape a quote. The '-' among the
    // word bytes makes Import-Module a single token.
    style.escapes = false;
    style.word_extra = "-";
    const std::vector<Tok> toks = lex(text, style);
    // For the first token line_start is already true, so the looks at k - 1 are reached only with
    // a token before, or with an index that the helpers reject.
    const auto statement_start = [&](std::size_t k) {
        return toks[k].line_start || punct(toks, k - 1, ";") || punct(toks, k - 1, "{") || punct(toks, k - 1, "|");
    };
    for (std::size_t k = 0; k < toks.size(); ++k) {
        const Tok& tok = toks[k];
        if (tok.kind == T::string) {
            const std::string_view name = tok.text;
            // Any script name in a string is recorded as `listed`. The scanner cannot tell a
            // module manifest from a script; the resolver keeps these references for .psd1 files
            // only.
            if (ends_ci(name, ".ps1") || ends_ci(name, ".psm1") || ends_ci(name, ".psd1")) {
                add(out, OtherRefKind::listed, slashes(name));
            }
            continue;
        }
        if (k + 1 >= toks.size() || !statement_start(k)) {
            continue;
        }
        const std::size_t after = tok.offset + tok.text.size();
        // The operator must be followed by a blank. That separates `. .\x.ps1`, which loads a
        // script, from a dot that is part of a path or a number.
        if ((is(tok, T::punct, ".") || is(tok, T::punct, "&")) && after < text.size() && is_blank_byte(text[after])) {
            // . .\x.ps1   & "$PSScriptRoot\x.ps1"
            powershell_path(raw_argument(text, after), out);
        } else if (tok.kind == T::word && same_ci(tok.text, "using") && word_ci(toks, k + 1, "module")) {
            powershell_path(raw_argument(text, toks[k + 1].offset + toks[k + 1].text.size()), out);
        } else if (tok.kind == T::word && same_ci(tok.text, "Import-Module")) {
            std::size_t at = after;
            // The first argument that is not a switch; -Name and -Path take the next.
            for (int guard = 0; guard < 8; ++guard) {
                const std::string_view argument = raw_argument(text, at);
                if (argument.empty()) {
                    break;
                }
                // The argument is a view into `text`, so its address minus the start gives its
                // offset. An empty result has no such address, which is why it is tested before.
                // For a quoted argument the closing quote comes next and is stepped over.
                at = static_cast<std::size_t>(argument.data() - text.data()) + argument.size();
                if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
                    ++at;
                }
                if (!argument.starts_with("-")) {
                    powershell_path(argument, out);
                    break;
                }
            }
        }
    }
}

// R: source("x.R"), source(file = "x.R"), source(file.path("R", "x.R")), source(here::here("R", "x.R")).
void scan_r(std::string_view text, Refs& out) {
    Style style;
    style.line = {"#"};
    style.backtick = true;
    style.word_extra = ".";
    const std::vector<Tok> toks = lex(text, style);
    // Reads ( "a", "b" ) into "a/b" and moves `at` along. The result is empty unless the list
    // consists of string literals and closes; a variable among the parts stops the loop on a token
    // that is not ')'.
    const auto joined = [&](std::size_t& at) -> std::optional<std::string> {
        if (!punct(toks, at, "(")) {
            return std::nullopt;
        }
        ++at;
        std::string path;
        while (string_at(toks, at)) {
            path = path.empty() ? std::string(toks[at].text) : path + "/" + std::string(toks[at].text);
            ++at;
            if (!punct(toks, at, ",")) {
                break;
            }
            ++at;
        }
        return punct(toks, at, ")") ? std::optional<std::string>(path) : std::nullopt;
    };
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        // A '$' or '@' before the name makes it a member of an object, not the base function.
        if (!(word(toks, k, "source") || word(toks, k, "sys.source")) || !punct(toks, k + 1, "(") ||
            (k > 0 && (punct(toks, k - 1, "$") || punct(toks, k - 1, "@")))) {
            continue;
        }
        std::size_t at = k + 2;
        if (word(toks, at, "file") && punct(toks, at + 1, "=")) {
            at += 2;
        }
        if (string_at(toks, at)) {
            add(out, OtherRefKind::path, toks[at].text);
        } else if (word(toks, at, "file.path")) {
            ++at;
            if (auto path = joined(at)) {
                add(out, OtherRefKind::path, *path);
            }
        } else if (word(toks, at, "here") || word(toks, at, "here::here")) {
            // The colons are no word bytes, so here::here is four tokens: here, two colons, here.
            // The step is 4 for that form and 1 for a bare here, and both leave `at` on the
            // parenthesis.
            at += punct(toks, at + 1, ":") && punct(toks, at + 2, ":") && word(toks, at + 3, "here") ? 4 : 1;
            if (auto path = joined(at)) {
                // here() starts from the project's root and not from the script's folder, so the
                // reference is marked `rooted` and is not tried beside the file.
                add(out, OtherRefKind::rooted, *path);
            }
        }
    }
}

void scan_sas(std::string_view text, Refs& out) {
    Style style;
    style.line = {};
    style.blocks = {Block{"/*", "*/"}};
    style.escapes = false;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        // At the start of a statement '*' opens a comment that runs to the next semicolon;
        // elsewhere it is a multiplication. The inner loop stops just before the ';', so the main
        // loop meets that token next and the statement after it is seen as starting anew.
        if (punct(toks, k, "*") && (k == 0 || punct(toks, k - 1, ";"))) {
            // * a comment statement;
            while (k + 1 < toks.size() && !punct(toks, k + 1, ";")) {
                ++k;
            }
            continue;
        }
        // A path with '&' holds a macro variable whose value is set at run time, so it is left
        // out.
        if (punct(toks, k, "%") && adjacent(toks, k) &&
            (word_ci(toks, k + 1, "include") || word_ci(toks, k + 1, "inc")) && string_at(toks, k + 2) &&
            toks[k + 2].text.find('&') == std::string_view::npos) {
            add(out, OtherRefKind::path, slashes(toks[k + 2].text));
        }
    }
}

void scan_solidity(std::string_view text, Refs& out) {
    Style style;
    style.line = {"//"};
    style.blocks = {Block{"/*", "*/"}};
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k < toks.size(); ++k) {
        if (!word(toks, k, "import") || (k > 0 && !punct(toks, k - 1, ";") && !punct(toks, k - 1, "}"))) {
            continue;
        }
        // The path is the first string before the semicolon, which covers `import "./a.sol";`,
        // `import "./a.sol" as A;` and `import {B} from "./a.sol";` alike.
        for (std::size_t at = k + 1; at < toks.size() && !punct(toks, at, ";"); ++at) {
            if (toks[at].kind == T::string) {
                add(out, OtherRefKind::path, toks[at].text);
                break;
            }
        }
    }
}

// Tcl: a script is commands; a word in braces or brackets may hold more.
struct TclScanner {
    Refs& out;

    // Unlike skip_delimited, this is called with `at` on the opening brace, so the count starts at
    // 0. "{a {b} c}" returns 9, its length. Quotes have no meaning inside braces in Tcl and are
    // not looked at.
    static std::size_t skip_braced(std::string_view text, std::size_t at) {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\\') {
                at += 2;
                continue;
            }
            if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return at + 1;
            }
            ++at;
        }
        return text.size();
    }

    static std::size_t skip_bracketed(std::string_view text, std::size_t at) {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\\') {
                at += 2;
                continue;
            }
            if (c == '[') {
                ++depth;
            } else if (c == ']' && --depth == 0) {
                return at + 1;
            } else if (c == '{') {
                at = skip_braced(text, at);
                continue;
            }
            ++at;
        }
        return text.size();
    }

    // The path a source argument names below the script's folder or as written.
    void argument(std::string_view word) {
        if (word.size() >= 2 && ((word.front() == '"' && word.back() == '"') || word.front() == '{')) {
            word = word.substr(1, word.size() - 2);
        }
        // These spellings stand for the folder of the script itself; $dir is the variable that Tcl
        // sets for a pkgIndex.tcl. The text is compared literally, without evaluation, so other
        // ways to write the same folder are not recognised.
        static constexpr std::array<std::string_view, 4> here_forms{
            "[file dirname [info script]]", "[file dirname [file normalize [info script]]]", "$dir", "${dir}"};
        for (std::string_view form : here_forms) {
            // The form must be followed by '/', so a longer variable name that begins with $dir
            // does not match here. If the rest holds another substitution, its value is unknown
            // and the path is dropped.
            if (word.starts_with(form) && word.substr(form.size()).starts_with("/")) {
                const std::string_view rest = word.substr(form.size() + 1);
                if (rest.find_first_of("$[") == std::string_view::npos) {
                    add(out, OtherRefKind::here, rest);
                }
                return;
            }
        }
        // Drops the 11 bytes of "[file join " and the final bracket. "[file join $dir lib x.tcl]"
        // leaves "$dir lib x.tcl"; the form is removed, and the pieces lib and x.tcl are joined to
        // lib/x.tcl. One piece with a substitution gives up the whole path.
        if (word.starts_with("[file join ") && word.ends_with("]")) {
            std::string_view inner = trim_space(word.substr(11, word.size() - 12));
            for (std::string_view form : here_forms) {
                if (inner.starts_with(form)) {
                    std::string path;
                    for (std::string_view rest = inner.substr(form.size()); !trim_space(rest).empty();) {
                        rest = trim_space(rest);
                        std::size_t end = 0;
                        while (end < rest.size() && !is_blank_byte(rest[end]) && rest[end] != '\n') {
                            ++end;
                        }
                        std::string_view piece = rest.substr(0, end);
                        if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
                            piece = piece.substr(1, piece.size() - 2);
                        }
                        if (piece.find_first_of("$[") != std::string_view::npos) {
                            return;
                        }
                        path += path.empty() ? "" : "/";
                        path += piece;
                        rest = rest.substr(end);
                    }
                    add(out, OtherRefKind::here, path);
                    return;
                }
            }
            return;
        }
        if (word.find_first_of("$[") == std::string_view::npos) {
            add(out, OtherRefKind::path, word);
        }
    }

    void script(std::string_view text, int depth) {
        // Braced and bracketed words are read as scripts again, so the depth is bounded to keep
        // the call stack small.
        if (depth > 16) {
            return;
        }
        std::size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && (is_blank_byte(text[at]) || text[at] == '\n' || text[at] == ';')) {
                ++at;
            }
            if (at < text.size() && text[at] == '#') {
                // A backslash steps over the byte after it, so a newline behind one continues the
                // comment, as Tcl has it.
                while (at < text.size() && text[at] != '\n') {
                    at += text[at] == '\\' ? 2 : 1;
                }
                continue;
            }
            std::vector<std::string_view> words;
            while (at < text.size() && text[at] != '\n' && text[at] != ';') {
                // A backslash before a newline separates words like a blank and does not end the
                // command.
                if (is_blank_byte(text[at]) || (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\n')) {
                    at += text[at] == '\\' ? 2 : 1;
                    continue;
                }
                const std::size_t start = at;
                if (text[at] == '{') {
                    at = skip_braced(text, at);
                    // A braced word may be the body of an if or a proc, so it is read as a script
                    // of its own. The length is that of the word less its two braces: for {ab} it
                    // is 4 - 2. The max keeps a lone '{' at the end from making the subtraction
                    // wrap.
                    script(text.substr(start + 1, std::max<std::size_t>(at - start, 2) - 2), depth + 1);
                } else if (text[at] == '"') {
                    ++at;
                    while (at < text.size() && text[at] != '"') {
                        // A bracketed command inside quotes may itself contain quotes, so it is
                        // skipped whole.
                        if (text[at] == '[') {
                            at = skip_bracketed(text, at);
                            continue;
                        }
                        at += text[at] == '\\' ? 2 : 1;
                    }
                    ++at;
                } else {
                    while (at < text.size() && !is_blank_byte(text[at]) && text[at] != '\n' && text[at] != ';') {
                        if (text[at] == '[') {
                            const std::size_t open = at;
                            at = skip_bracketed(text, at);
                            // A command substitution is a script too; this is how the source
                            // inside a list or an eval is reached.
                            script(text.substr(open + 1, std::max<std::size_t>(at - open, 2) - 2), depth + 1);
                            continue;
                        }
                        at += text[at] == '\\' ? 2 : 1;
                    }
                }
                at = std::min(at, text.size());
                // The word is kept with its braces or quotes; argument() strips them.
                words.push_back(text.substr(start, at - start));
            }
            // source x.tcl; pkgIndex.tcl's [list source [file join $dir x.tcl]]
            if ((words.size() >= 2 && words[0] == "source") ||
                (words.size() >= 3 && words[0] == "list" && words[1] == "source")) {
                // The last word is the file, since options such as -encoding come before it.
                argument(words.back());
            }
        }
    }
};

void scan_tcl(std::string_view text, Refs& out) {
    TclScanner{out}.script(text, 0);
}

void scan_verilog(std::string_view text, Refs& out) {
    Style style;
    style.line = {"//"};
    style.blocks = {Block{"/*", "*/"}};
    style.sq = false;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        // The grave accent and the directive's name are two tokens that must touch.
        if (punct(toks, k, "`") && adjacent(toks, k) && word(toks, k + 1, "include") && string_at(toks, k + 2)) {
            add(out, OtherRefKind::path, toks[k + 2].text);
        } else if (word(toks, k, "package") && (k == 0 || punct(toks, k - 1, ";") || toks[k].line_start) &&
                   toks[k + 1].kind == T::word && punct(toks, k + 2, ";")) {
            add(out, OtherRefKind::declares, toks[k + 1].text);
        } else if (word(toks, k, "import") && toks[k + 1].kind == T::word && punct(toks, k + 2, ":")) {
            add(out, OtherRefKind::module, toks[k + 1].text);
        }
    }
}

void scan_vhdl(std::string_view text, Refs& out) {
    Style style;
    style.line = {"--"};
    style.blocks = {Block{"/*", "*/"}};
    style.sq = false;
    style.sq_char = true;
    style.escapes = false;
    const std::vector<Tok> toks = lex(text, style);
    // A declaration is the first thing in the file or follows a semicolon. The same keywords after
    // `end` or inside a statement are thereby left out.
    const auto start = [&](std::size_t k) { return k == 0 || punct(toks, k - 1, ";"); };
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        if (word_ci(toks, k, "use") && toks[k + 1].kind == T::word && punct(toks, k + 2, ".") && k + 3 < toks.size() &&
            toks[k + 3].kind == T::word) {
            // VHDL ignores case, while the table of declared names compares exactly, so names are
            // lowered both here and where they are declared.
            const std::string library = ascii_lowered(toks[k + 1].text);
            // For "use work.pkg.all" the tokens are use, work, the dot and pkg, so the unit's name
            // is at k + 3. The standard libraries are never files of the tree, and a bare "use
            // pkg.all" has no unit name at that place.
            if (library != "ieee" && library != "std" && !word_ci(toks, k + 3, "all")) {
                add(out, OtherRefKind::module, ascii_lowered(toks[k + 3].text));
            }
        } else if (word_ci(toks, k, "entity") && start(k) && toks[k + 1].kind == T::word &&
                   word_ci(toks, k + 2, "is")) {
            add(out, OtherRefKind::declares, ascii_lowered(toks[k + 1].text));
        } else if (word_ci(toks, k, "entity") && punct(toks, k - 1, ":") && toks[k + 1].kind == T::word &&
                   punct(toks, k + 2, ".") && k + 3 < toks.size() && toks[k + 3].kind == T::word) {
            add(out, OtherRefKind::module, ascii_lowered(toks[k + 3].text)); // u1 : entity work.name
        } else if (word_ci(toks, k, "package") && start(k)) {
            // A package body refers to the package of the same name, so it is recorded as an
            // import and leads to the file with the declaration.
            if (word_ci(toks, k + 1, "body") && k + 2 < toks.size() && toks[k + 2].kind == T::word) {
                add(out, OtherRefKind::module, ascii_lowered(toks[k + 2].text));
            } else if (toks[k + 1].kind == T::word && word_ci(toks, k + 2, "is")) {
                add(out, OtherRefKind::declares, ascii_lowered(toks[k + 1].text));
            }
        } else if (word_ci(toks, k, "component") && !word_ci(toks, k - 1, "end") && toks[k + 1].kind == T::word) {
            add(out, OtherRefKind::module, ascii_lowered(toks[k + 1].text));
        }
    }
}

void scan_zig(std::string_view text, Refs& out) {
    Style style;
    // A line that starts with two backslashes is a piece of a multi-line string in Zig. Treating
    // it as a comment keeps its text out of the scan.
    style.line = {"//", "\\\\"};
    style.sq = false;
    style.sq_char = true;
    const std::vector<Tok> toks = lex(text, style);
    for (std::size_t k = 0; k + 3 < toks.size(); ++k) {
        if (punct(toks, k, "@") && adjacent(toks, k) && word(toks, k + 1, "import") && punct(toks, k + 2, "(") &&
            string_at(toks, k + 3) && toks[k + 3].text.ends_with(".zig")) {
            add(out, OtherRefKind::here, toks[k + 3].text);
        }
    }
}

void scan_prolog(std::string_view text, Refs& out) {
    Style style;
    style.line = {"%"};
    style.blocks = {Block{"/*", "*/"}};
    style.char_prefix = "0'";
    const std::vector<Tok> toks = lex(text, style);
    // One file named: 'x', x, a/b; library(x) and other aliases name no tree file.
    const auto item = [&](std::size_t& at) {
        if (string_at(toks, at)) {
            add(out, OtherRefKind::path, toks[at].text);
            ++at;
            return;
        }
        if (at < toks.size() && toks[at].kind == T::word && punct(toks, at + 1, "(")) {
            // Steps over the alias with its arguments, so the next thing seen is the comma or the
            // closing bracket.
            at = matching(toks, at + 1) + 1;
            return;
        }
        std::string path;
        while (at < toks.size() && (toks[at].kind == T::word || (punct(toks, at, "/") && !path.empty()) ||
                                    (punct(toks, at, ".") && punct(toks, at + 1, ".")))) {
            path += toks[at].text;
            ++at;
        }
        add(out, OtherRefKind::path, path);
    };
    // Takes one name or a bracketed list of them. For a call such as use_module(a, [x]) only the
    // first argument is read, so the predicates it imports are not mistaken for files.
    const auto items = [&](std::size_t at) {
        if (!punct(toks, at, "[")) {
            item(at);
            return;
        }
        ++at;
        while (at < toks.size() && !punct(toks, at, "]")) {
            const std::size_t before = at;
            item(at);
            if (punct(toks, at, ",")) {
                ++at;
            } else if (at == before) {
                ++at;
            }
        }
    };
    for (std::size_t k = 0; k + 2 < toks.size(); ++k) {
        // A directive is ":-" at the start or after the period that ends the clause before.
        // Between a head and a body the same sign follows other tokens and is ignored.
        if (!punct(toks, k, ":") || !adjacent(toks, k) || !punct(toks, k + 1, "-") ||
            (k > 0 && !punct(toks, k - 1, "."))) {
            continue;
        }
        const std::size_t at = k + 2;
        if (punct(toks, at, "[")) {
            items(at);
            continue;
        }
        static constexpr std::array<std::string_view, 6> loaders{"consult", "ensure_loaded", "use_module",
                                                                 "include", "load_files",    "reexport"};
        if (at < toks.size() && toks[at].kind == T::word && punct(toks, at + 1, "(") &&
            std::find(loaders.begin(), loaders.end(), toks[at].text) != loaders.end()) {
            items(at + 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Resolution

class Context {
public:
    // Made anew for each resolve, so its caches never outlast the index they were filled from. It
    // holds a reference, and the index must live as long.
    explicit Context(const SourceIndex& index) : index(index) {}

    const SourceIndex& index;

    // An exact lookup. Absolute paths and the empty path are refused here, so resolvers may hand
    // over what the source wrote without testing it.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view path) const {
        if (path.empty() || path.starts_with("/")) {
            return std::nullopt;
        }
        return index.find(path);
    }

    // The file at `path` with its letters in any case.
    std::optional<std::size_t> find_ci(std::string_view path) {
        // An exact match wins before case is ignored, so two files that differ only in case are
        // still told apart when the source spells one of them correctly.
        if (auto exact = find(path)) {
            return exact;
        }
        const std::optional<std::string> plain = SourceIndex::plain_path(path);
        if (!plain || plain->empty()) {
            return std::nullopt;
        }
        if (by_lower_path_.empty()) {
            for (std::size_t file = 0; file < index.paths().size(); ++file) {
                // emplace keeps the first entry, so among paths equal but for case the one with
                // the lowest file number is found. The table is built on the first miss of an
                // exact lookup.
                by_lower_path_.emplace(ascii_lowered(index.paths()[file]), file);
            }
        }
        const auto found = by_lower_path_.find(ascii_lowered(*plain));
        return found == by_lower_path_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }

    // The files named `name` (any case), anywhere.
    const std::vector<std::size_t>& named_ci(std::string_view name) {
        if (!names_built_) {
            // The result is a reference into the table. It stays valid because the table is filled
            // in one go and is not changed afterwards; the static empty vector serves names that
            // no file has.
            names_built_ = true;
            for (std::size_t file = 0; file < index.paths().size(); ++file) {
                by_lower_name_[ascii_lowered(SourceIndex::name_of(index.paths()[file]))].push_back(file);
            }
        }
        static const std::vector<std::size_t> none;
        const auto found = by_lower_name_.find(ascii_lowered(name));
        return found == by_lower_name_.end() ? none : found->second;
    }

    // Of `files`, those nearest `from`: most leading folders shared.
    [[nodiscard]] std::vector<std::size_t> nearest(const std::vector<std::size_t>& files, std::string_view from) const {
        std::vector<std::size_t> best;
        std::size_t best_shared = 0;
        for (std::size_t file : files) {
            const std::size_t shared = SourceIndex::shared_folders(from, index.paths()[file]);
            // A higher count starts the list again and an equal one extends it: files sharing 1, 2
            // and 2 folders give the last two. Ties are all kept, so one import can lead to
            // several files. An empty input gives an empty result.
            if (best.empty() || shared > best_shared) {
                best = {file};
                best_shared = shared;
            } else if (shared == best_shared) {
                best.push_back(file);
            }
        }
        return best;
    }

    // The files whose path is `rel` or ends with "/rel", nearest `from`.
    std::vector<std::size_t> by_suffix(std::string_view rel, std::string_view from, bool any_case = false) {
        std::vector<std::size_t> matches;
        const std::string wanted = any_case ? ascii_lowered(rel) : std::string(rel);
        // Files of the right name are found first, which spares a pass over all paths; then the
        // whole tail is compared. The byte before it must be '/': "src/a/b.h" matches "a/b.h",
        // with '/' at 9 - 5 - 1 = 3, while "xa/b.h" does not. The name table ignores case, so
        // without any_case this comparison is what makes case count.
        for (std::size_t file : named_ci(SourceIndex::name_of(rel))) {
            const std::string path = any_case ? ascii_lowered(index.paths()[file]) : index.paths()[file];
            if (path == wanted || (path.size() > wanted.size() && path.ends_with(wanted) &&
                                   path[path.size() - wanted.size() - 1] == '/')) {
                matches.push_back(file);
            }
        }
        return nearest(matches, from);
    }

    // The files that declare `name` (case as the scanner wrote it).
    std::vector<std::size_t> declaring(std::string_view name, std::string_view from) const {
        const auto found = declared_.find(std::string(name));
        return found == declared_.end() ? std::vector<std::size_t>{} : nearest(found->second, from);
    }

    // Must have been called for the declarations of all files before any file is resolved, or
    // declaring() would miss those of files with higher numbers.
    void declare(const std::string& name, std::size_t file) { declared_[name].push_back(file); }

    // A project file read once.
    const std::optional<std::string>& tree_file(const std::string& path) {
        // A missing file is cached as well, so it is looked for once. The returned reference stays
        // valid when more files are added, since an unordered_map does not move its elements.
        auto found = tree_files_.find(path);
        if (found == tree_files_.end()) {
            found = tree_files_.emplace(path, index.read_tree_file(path)).first;
        }
        return found->second;
    }

    // `name` below `folder`; an absolute name is no file of the tree.
    [[nodiscard]] std::optional<std::size_t> below(std::string_view folder, std::string_view name) const {
        if (name.empty() || name.starts_with("/")) {
            return std::nullopt;
        }
        return find(SourceIndex::join(folder, name));
    }

    // The first of `bases` joined with each of `names` that is a file.
    std::optional<std::size_t> first(const std::vector<std::string>& bases, const std::vector<std::string>& names) {
        // The base is the outer loop: any of the names in the first base is preferred to the best
        // name in the second. With bases "src" and "" and names a.clj and a.cljc, src/a.cljc wins
        // over a.clj in the root.
        for (const std::string& base : bases) {
            for (const std::string& name : names) {
                if (name.starts_with("/")) {
                    continue;
                }
                if (auto found = find(SourceIndex::join(base, name))) {
                    return found;
                }
            }
        }
        return std::nullopt;
    }

    std::unordered_map<std::string, std::vector<std::string>> memo; // per-language lookups (pubspec names, roots)

    // The tree's folders, sorted: read once for the whole resolve.
    const std::vector<std::string>& folders() {
        if (!folders_built_) {
            folders_built_ = true;
            folders_ = index.folders();
            for (std::size_t at = 0; at < folders_.size(); ++at) {
                // The root has an empty path and no name to be found by, so it is left out of the
                // name table. The table holds positions in folders_, which lets a later lookup
                // restore the folder order.
                if (!folders_[at].empty()) {
                    folders_by_name_[std::string(SourceIndex::name_of(folders_[at]))].push_back(at);
                }
            }
        }
        return folders_;
    }

    // The folders (but the root) named `name` or `name` "-" digit..., in folders() order.
    std::vector<std::string> folders_of_app(const std::string& name) {
        // Called for its side effect: it fills the name table on first use.
        folders();
        std::vector<std::size_t> found;
        if (auto exact = folders_by_name_.find(name); exact != folders_by_name_.end()) {
            found = exact->second;
        }
        // The map is ordered by bytes, so the keys from app-0 up to but not including app-: are
        // those where a digit follows the dash. For "app", app-1.2 and app-9 lie inside and app-x
        // outside.
        const auto low = folders_by_name_.lower_bound(name + "-0");
        const auto high = folders_by_name_.lower_bound(name + "-:"); // ':' follows '9'
        for (auto entry = low; entry != high; ++entry) {
            found.insert(found.end(), entry->second.begin(), entry->second.end());
        }
        // The map yields matches by name, while positions sorted by number give the order of
        // folders(). The sort also merges the exact match with the versioned ones.
        std::sort(found.begin(), found.end());
        std::vector<std::string> named;
        named.reserve(found.size());
        for (const std::size_t at : found) {
            named.push_back(folders_[at]);
        }
        return named;
    }

private:
    bool folders_built_ = false;
    std::vector<std::string> folders_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> folders_by_name_;
    std::unordered_map<std::string, std::size_t> by_lower_path_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_lower_name_;
    bool names_built_ = false;
    std::unordered_map<std::string, std::vector<std::size_t>> declared_;
    std::unordered_map<std::string, std::optional<std::string>> tree_files_;
};

using Targets = std::vector<std::size_t>;

// What a resolver knows of the file it works for. `path` and `refs` only refer to data owned
// elsewhere, so an Importer must not be kept beyond the resolve call that made it.
struct Importer {
    std::size_t file;
    std::string_view path;
    std::string folder;
    const Refs& refs;
};

// Accepts the result of a lookup as it is; a miss adds nothing, so resolvers need no test of their
// own.
void push(Targets& targets, std::optional<std::size_t> target) {
    if (target) {
        targets.push_back(*target);
    }
}

void push_all(Targets& targets, const std::vector<std::size_t>& found) {
    targets.insert(targets.end(), found.begin(), found.end());
}

// Looks at the last path component only, so "a.b/c" has none. A name that begins with a dot counts
// as having none either, which covers ".profile" and "..".
bool has_extension(std::string_view path) {
    const std::string_view name = SourceIndex::name_of(path);
    return name.find('.') != std::string_view::npos && !name.starts_with(".");
}

// "a.b.c" -> "a/b/c"
std::string dots_to_slashes(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '.', '/');
    return out;
}

// The folder a file's module name roots it in: "src/A/B.hs" declaring "A.B" is in "src".
std::optional<std::string> module_root(const Importer& importer, std::string_view separator_in_name) {
    // The first declared name that fits the path decides. For src/A/B.hs declaring A.B the name
    // becomes A/B, the stem is src/A/B, and 7 - 3 - 1 leaves the 3 bytes "src". Without a fitting
    // name there is no root, as for a Main module in another file name.
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind != OtherRefKind::declares) {
            continue;
        }
        std::string rel(ref.name);
        if (separator_in_name == ".") {
            std::replace(rel.begin(), rel.end(), '.', '/');
        }
        std::string_view stem = importer.path;
        const auto dot = stem.rfind('.');
        // The dot must lie in the last component and not be its first byte. For a path without '/'
        // rfind gives npos, and adding 1 wraps to 0, so the test still holds.
        if (dot != std::string_view::npos && dot > stem.rfind('/') + 1) {
            stem = stem.substr(0, dot);
        }
        std::string lowered_stem(stem);
        // '_' and '-' are treated as equal, because some languages write a hyphen in the name and
        // an underscore in the file. The replacement keeps the length, so sizes from one string
        // may be used to cut the other.
        std::replace(lowered_stem.begin(), lowered_stem.end(), '_', '-');
        std::string lowered_rel = rel;
        std::replace(lowered_rel.begin(), lowered_rel.end(), '_', '-');
        if (lowered_stem == lowered_rel) {
            return std::string();
        }
        if (lowered_stem.size() > lowered_rel.size() && lowered_stem.ends_with("/" + lowered_rel)) {
            return std::string(stem.substr(0, stem.size() - rel.size() - 1));
        }
    }
    return std::nullopt;
}

// Module path `rel` + one of `extensions`: below the file's own module root,
// then `roots`, then wherever in the tree a folder holds it (nearest first).
void resolve_module_path(Context& context, const Importer& importer, const std::string& rel,
                         const std::vector<std::string>& extensions, std::vector<std::string> roots,
                         const std::optional<std::string>& own_root, Targets& targets) {
    // The importer's own root goes in front, so a module of the same source tree is preferred to
    // one of that name below another root.
    if (own_root) {
        roots.insert(roots.begin(), *own_root);
    }
    std::vector<std::string> names;
    for (const std::string& extension : extensions) {
        names.push_back(rel + extension);
    }
    if (auto found = context.first(roots, names)) {
        targets.push_back(*found);
        return;
    }
    // Reached when no known root has the file. The extensions are tried in order, and the first
    // that matches anywhere ends the search; all files equally near are then linked.
    for (const std::string& name : names) {
        const std::vector<std::size_t> found = context.by_suffix(name, own_root ? *own_root + "/" : importer.path);
        if (!found.empty()) {
            push_all(targets, found);
            return;
        }
    }
}

// A path as written, below the file's folder, then below the tree's root.
void resolve_folder_then_root(Context& context, const Importer& importer, const OtherRef& ref,
                              const std::vector<std::string>& suffixes, Targets& targets) {
    // Each suffix is appended to the written name, and "" stands for the name as it is; the order
    // of the suffixes is the order of preference. The kind then picks the folders: beside the
    // file, the root, or both in that order. References of other kinds give no link.
    std::vector<std::string> names;
    for (const std::string& suffix : suffixes) {
        names.push_back(ref.name + suffix);
    }
    if (ref.kind == OtherRefKind::here) {
        push(targets, context.first({importer.folder}, names));
    } else if (ref.kind == OtherRefKind::rooted) {
        push(targets, context.first({""}, names));
    } else if (ref.kind == OtherRefKind::path) {
        push(targets, context.first({importer.folder, ""}, names));
    }
}

void resolve_plain(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        resolve_folder_then_root(context, importer, ref, {""}, targets);
    }
}

void resolve_abap(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind != OtherRefKind::module) {
            continue;
        }
        // abapGit writes /NS/NAME as #ns#name.
        std::string name = ascii_lowered(ref.name);
        std::replace(name.begin(), name.end(), '/', '#');
        // The first form of file name that exists ends the search, even when a later form would
        // lie nearer to the importer.
        for (const std::string& file : {name + ".abap", name + ".prog.abap", name + ".abs"}) {
            const std::vector<std::size_t> found = context.nearest(context.named_ci(file), importer.path);
            if (!found.empty()) {
                push_all(targets, found);
                break;
            }
        }
    }
}

void resolve_ada(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind != OtherRefKind::module) {
            continue;
        }
        // GNAT's names: A.B is declared in a-b.ads, or in a-b.adb when it has no .ads.
        std::string gnat = ascii_lowered(ref.name);
        std::replace(gnat.begin(), gnat.end(), '.', '-');
        const std::string dotted = ascii_lowered(ref.name);
        // Specifications come before bodies, so the link goes to the .ads file whenever there is
        // one, wherever it lies. Within one file name the nearest copies are taken.
        for (const std::string& file :
             {gnat + ".ads", dotted + ".ads", gnat + ".adb", dotted + ".adb", gnat + ".ada", dotted + ".ada"}) {
            const std::vector<std::size_t> found = context.nearest(context.named_ci(file), importer.path);
            if (!found.empty()) {
                push_all(targets, found);
                break;
            }
        }
    }
}

void resolve_autohotkey(Context& context, const Importer& importer, Targets& targets) {
    // "#Include SomeFolder" makes that folder the base of the includes after it.
    std::string base = importer.folder;
    for (const OtherRef& ref : importer.refs) {
        // A reference written with the script's folder variable is bound to that folder, whatever
        // base an earlier include has set.
        const std::string start = ref.kind == OtherRefKind::here ? importer.folder : base;
        const std::string joined = SourceIndex::join(start, ref.name);
        const std::optional<std::string> plain = SourceIndex::plain_path(joined);
        // A folder is not linked; it changes the base for the references that follow. This makes
        // the order of the references matter, so they must reach this point in the order of the
        // text.
        if (plain && !has_extension(*plain) && context.index.has_folder(*plain)) {
            base = *plain;
            continue;
        }
        if (auto found = context.find_ci(joined)) {
            targets.push_back(*found);
        } else if (ref.kind == OtherRefKind::path) {
            // A path found nowhere below the base is tried from the tree's root.
            push(targets, context.find_ci(ref.name));
        }
    }
}

void resolve_css(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // A leading slash means the root of the site, which is taken to be the root of the tree.
        if (ref.name.starts_with("/")) {
            push(targets, context.find(without_leading_slashes(ref.name)));
        } else {
            push(targets, context.below(importer.folder, ref.name));
        }
    }
}

void resolve_scss(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        const std::string_view folder = SourceIndex::folder_of(ref.name);
        const std::string name(SourceIndex::name_of(ref.name));
        const auto in = [&](std::string_view file) { return SourceIndex::join(folder, file); };
        // For "a/b" the list is a/_b.scss, a/b.scss, the same pair for .sass, and then the index
        // files in the folder a/b. The underscore form marks a partial and is tried first. A name
        // that already has its extension gives only the first kind of pair.
        std::vector<std::string> names;
        if (ends_ci(name, ".scss") || ends_ci(name, ".sass")) {
            names = {in("_" + name), in(name)};
        } else {
            for (std::string_view extension : {".scss", ".sass"}) {
                names.push_back(in("_" + name + std::string(extension)));
                names.push_back(in(name + std::string(extension)));
            }
            for (std::string_view index : {"/_index.scss", "/index.scss", "/_index.sass", "/index.sass"}) {
                names.push_back(ref.name + std::string(index));
            }
        }
        push(targets, context.first({importer.folder, ""}, names));
    }
}

void resolve_clojure(Context& context, const Importer& importer, Targets& targets) {
    // The same search as module_root, but with the rule that Clojure has for files: hyphens of the
    // namespace are underscores on disk. src/my_app/core.clj declaring my-app.core has the stem
    // src/my_app/core, and 15 - 11 - 1 = 3 bytes give "src".
    const std::optional<std::string> own_root = [&]() -> std::optional<std::string> {
        for (const OtherRef& ref : importer.refs) {
            if (ref.kind == OtherRefKind::declares) {
                std::string rel = dots_to_slashes(ref.name);
                std::replace(rel.begin(), rel.end(), '-', '_');
                std::string_view stem = importer.path;
                stem = stem.substr(0, stem.rfind('.'));
                if (stem == rel) {
                    return std::string();
                }
                if (stem.ends_with("/" + rel)) {
                    return std::string(stem.substr(0, stem.size() - rel.size() - 1));
                }
            }
        }
        return std::nullopt;
    }();
    const bool script = importer.path.ends_with(".cljs");
    // A ClojureScript file looks for its own kind first, then for shared .cljc files; a Clojure
    // file does the reverse, with .cljc second in both cases.
    const std::vector<std::string> extensions = script ? std::vector<std::string>{".cljs", ".cljc", ".clj"}
                                                       : std::vector<std::string>{".clj", ".cljc", ".cljs"};
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::module) {
            std::string rel = dots_to_slashes(ref.name);
            std::replace(rel.begin(), rel.end(), '-', '_');
            resolve_module_path(context, importer, rel, extensions,
                                {"src", "", "src/main/clojure", "src/clj", "src/cljs", "src/cljc", "test"}, own_root,
                                targets);
        } else if (ref.kind == OtherRefKind::path) {
            // (load "x") is below the namespace's folder, "/x" below the class path.
            std::vector<std::string> names;
            for (const std::string& extension : extensions) {
                names.push_back(std::string(without_leading_slashes(ref.name)) + extension);
            }
            push(targets, context.first({ref.name.starts_with("/") ? own_root.value_or("") : importer.folder}, names));
        }
    }
}

// Node's relative paths: ./x, ./x.ext, ./x/index.ext.
void resolve_relative_script(Context& context, const Importer& importer, std::string_view extension, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // Only names that start with ./ or ../ are files. A bare name is a package that Node looks
        // up elsewhere, and is skipped.
        if (!ref.name.starts_with("./") && !ref.name.starts_with("../")) {
            continue;
        }
        const std::string base = SourceIndex::join(importer.folder, ref.name);
        for (const std::string& candidate :
             {base, base + std::string(extension), base + "/index" + std::string(extension)}) {
            if (auto found = context.find(candidate)) {
                targets.push_back(*found);
                break;
            }
        }
    }
}

void resolve_coffeescript(Context& context, const Importer& importer, Targets& targets) {
    resolve_relative_script(context, importer, ".coffee", targets);
}

void resolve_crystal(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        const std::string& name = ref.name;
        const bool relative = name.starts_with("./") || name.starts_with("../");
        if (relative && (name.ends_with("/*") || name.ends_with("/**"))) {
            // require "./dir/*" is every .cr file there; "/**" below too.
            const bool deep = name.ends_with("/**");
            const std::optional<std::string> folder =
                SourceIndex::plain_path(SourceIndex::join(importer.folder, name.substr(0, name.rfind('/'))));
            if (!folder) {
                continue;
            }
            for (std::size_t file = 0; file < context.index.paths().size(); ++file) {
                const std::string& path = context.index.paths()[file];
                const std::string_view parent = SourceIndex::folder_of(path);
                // The single star takes files whose folder is exactly this one. The double star
                // also takes those further down; the added slash keeps "dirs/x.cr" from matching
                // "dir", and an empty folder is the root, which contains everything.
                if (path.ends_with(".cr") &&
                    (parent == *folder || (deep && (folder->empty() || parent.starts_with(*folder + "/"))))) {
                    targets.push_back(file);
                }
            }
            continue;
        }
        const std::string file = name.ends_with(".cr") ? name : name + ".cr";
        const std::string last(SourceIndex::name_of(name));
        if (relative) {
            push(targets, context.first({importer.folder}, {file, name + "/" + last + ".cr"}));
            continue;
        }
        // A shard in lib/: lib/x.cr, lib/x/x.cr, lib/x/src/x.cr, lib/x/src/x/y.cr.
        const std::string first_part = name.substr(0, name.find('/'));
        const std::string rest = name.find('/') == std::string::npos ? name : name.substr(name.find('/') + 1);
        push(targets, context.first({"lib"}, {file, name + "/" + last + ".cr", first_part + "/src/" + rest + ".cr",
                                              first_part + "/src/" + name + ".cr"}));
    }
}

void resolve_d(Context& context, const Importer& importer, Targets& targets) {
    const std::optional<std::string> own_root = module_root(importer, ".");
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::module) {
            // A package is a folder with a package.d, so "a.b" is tried as a/b.d and then as
            // a/b/package.d in each root.
            resolve_module_path(context, importer, dots_to_slashes(ref.name), {".d", "/package.d"},
                                {"source", "src", ""}, own_root, targets);
        }
    }
}

// Each pubspec.yaml's package name -> its folder.
const std::vector<std::string>& pubspec_folder(Context& context, std::string_view package) {
    if (context.memo.find("\x01pubspec") == context.memo.end()) {
        // Creates the marker entry, so the folders are searched once per resolve even when no
        // pubspec.yaml exists. Package names are stored under a different first byte and cannot
        // collide with the marker.
        context.memo["\x01pubspec"];
        for (const std::string& folder : context.index.folders()) {
            const std::optional<std::string>& pubspec = context.tree_file(SourceIndex::join(folder, "pubspec.yaml"));
            if (!pubspec) {
                continue;
            }
            each_line(*pubspec, [&](std::string_view line) {
                // The key must start the line: an indented "name:" belongs to some nested entry
                // and is not the package's name.
                if (line.starts_with("name:")) {
                    std::string_view name = trim_space(line.substr(5));
                    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) {
                        name = name.substr(1, name.size() - 2);
                    }
                    context.memo["\x02" + std::string(name)].push_back(folder);
                }
            });
        }
    }
    // An unknown package gets an empty entry here, so callers simply loop over nothing. Several
    // folders may declare the same name, and all are returned.
    return context.memo["\x02" + std::string(package)];
}

void resolve_dart(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        const std::string& uri = ref.name;
        if (uri.starts_with("dart:")) {
            continue;
        }
        if (uri.starts_with("package:")) {
            // "package:foo/src/a.dart" is split into foo and src/a.dart; with foo's pubspec in
            // packages/foo the file is packages/foo/lib/src/a.dart, as Dart maps package paths to
            // the lib folder.
            const std::string rest = uri.substr(8);
            const std::size_t slash = rest.find('/');
            if (slash == std::string::npos) {
                continue;
            }
            for (const std::string& folder : pubspec_folder(context, rest.substr(0, slash))) {
                push(targets,
                     context.find(SourceIndex::join(SourceIndex::join(folder, "lib"), rest.substr(slash + 1))));
            }
            continue;
        }
        // Another scheme with a colon is no path; what remains is relative to the importing file.
        if (uri.find(':') == std::string::npos) {
            push(targets, context.below(importer.folder, uri));
        }
    }
}

void resolve_pascal(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::path) {
            // uses X in 'sub\x.pas': below the project file's folder.
            push(targets, context.find_ci(SourceIndex::join(importer.folder, ref.name)));
        } else if (ref.kind == OtherRefKind::module) {
            // A unit is found by its file name, in any case, as Pascal does not distinguish case.
            // Of several files with that name the nearest are linked.
            push_all(targets, context.nearest(context.named_ci(ref.name + ".pas"), importer.path));
        }
    }
}

void resolve_declared(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // For languages where a module's name says nothing certain about its file: the file that
        // declares the name is the target, and the nearest when several do.
        if (ref.kind == OtherRefKind::module) {
            push_all(targets, context.declaring(ref.name, importer.path));
        }
    }
}

// elm.json's source-directories, for the elm.json nearest above `folder`.
std::vector<std::string> elm_roots(Context& context, std::string_view folder) {
    std::string at(folder);
    // Climbs from the file's folder to the root and stops at the first elm.json. An empty `at` is
    // the root itself; it is tried before the default "src" is returned.
    while (true) {
        const std::string project = SourceIndex::join(at, "elm.json");
        if (const std::optional<std::string>& json = context.tree_file(project)) {
            std::vector<std::string> roots;
            // The list is picked out by searching for the key and the brackets, without a JSON
            // parser. Each pair of quotes is one folder, taken relative to the elm.json. A folder
            // without a plain path in the tree is left out, and if none is left the project's own
            // src is used.
            const std::size_t key = json->find("\"source-directories\"");
            if (key != std::string::npos) {
                const std::size_t open = json->find('[', key);
                const std::size_t close = json->find(']', open == std::string::npos ? key : open);
                if (open != std::string::npos && close != std::string::npos) {
                    std::string_view list = std::string_view(*json).substr(open + 1, close - open - 1);
                    while (true) {
                        const std::size_t quote = list.find('"');
                        // When there is no opening quote the npos is passed on, so the one test
                        // below covers a missing opener and a missing closer.
                        const std::size_t end = quote == std::string_view::npos ? quote : list.find('"', quote + 1);
                        if (end == std::string_view::npos) {
                            break;
                        }
                        if (auto plain = SourceIndex::plain_path(
                                SourceIndex::join(at, list.substr(quote + 1, end - quote - 1)))) {
                            roots.push_back(*plain);
                        }
                        list = list.substr(end + 1);
                    }
                }
            }
            return roots.empty() ? std::vector<std::string>{SourceIndex::join(at, "src")} : roots;
        }
        if (at.empty()) {
            return {"src"};
        }
        at = std::string(SourceIndex::folder_of(at));
    }
}

void resolve_elm(Context& context, const Importer& importer, Targets& targets) {
    const std::optional<std::string> own_root = module_root(importer, ".");
    const std::vector<std::string> roots = elm_roots(context, importer.folder);
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::module) {
            resolve_module_path(context, importer, dots_to_slashes(ref.name), {".elm"}, roots, own_root, targets);
        }
    }
}

void resolve_erlang(Context& context, const Importer& importer, Targets& targets) {
    // The folder above the file's own: for app/src/x.erl this is app, and app/include is where its
    // headers lie.
    const std::string above(SourceIndex::folder_of(importer.folder));
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::module) {
            // An Erlang module has the name of its file, so no declarations are needed and the
            // file name is searched directly.
            push_all(targets, context.nearest(context.named_ci(ref.name + ".erl"), importer.path));
            continue;
        }
        // erlc looks beside the file, then in its include folders (rebar's
        // include/); include_lib too, before its application's folder.
        if (auto found =
                context.first({importer.folder, SourceIndex::join(above, "include"), "include", ""}, {ref.name})) {
            targets.push_back(*found);
            continue;
        }
        if (ref.kind == OtherRefKind::path) {
            if (!ref.name.starts_with("/")) {
                // For -include the header may lie in a folder that only the build knows, so any
                // file whose path ends in the written one is taken, nearest first.
                push_all(targets, context.by_suffix(ref.name, importer.path));
            }
            continue;
        }
        // include_lib("app/include/x.hrl") is below the application app's
        // folder: a file of the tree when the tree is that application or holds it.
        const std::size_t slash = ref.name.find('/');
        // Without an application name in front there is nothing to look up.
        if (slash == std::string::npos || slash == 0) {
            continue;
        }
        const std::string app = ref.name.substr(0, slash);
        const std::string rest = ref.name.substr(slash + 1);
        // An application's folder is its name, or its name, a dash and a version: for app,
        // "app-1.2" is accepted and "app-web" is not. The size test guards the read of the byte
        // after the dash.
        const auto is_app = [&](std::string_view name) {
            return name == app || (name.starts_with(app + "-") && name.size() > app.size() + 1 &&
                                   is_ascii_digit(name[app.size() + 1]));
        };
        std::vector<std::string> folders;
        // The tree itself may be the application. Its own folder name is not part of the paths in
        // the index, so it is asked from the input folder, and "" then stands for the root.
        if (is_app(context.index.input_folder().filename().string())) {
            folders.push_back("");
        }
        for (std::string& folder : context.folders_of_app(app)) {
            folders.push_back(std::move(folder));
        }
        for (const std::string& folder : folders) {
            if (auto found = context.below(folder, rest)) {
                targets.push_back(*found);
                break;
            }
        }
    }
}

void resolve_hack(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::here) {
            push(targets, context.below(importer.folder, ref.name));
        } else {
            // The include path's "." (the working folder), then the file's own folder.
            push(targets, context.first({"", importer.folder}, {ref.name}));
        }
    }
}

void resolve_haskell(Context& context, const Importer& whole, Targets& targets) {
    // A .lhs file's imports are those of its code lines; a .hs file's, those of its text.
    const auto marker =
        std::find(whole.refs.begin(), whole.refs.end(), OtherRef{OtherRefKind::declares, std::string(LITERATE)});
    const bool literate = whole.path.ends_with(".lhs");
    // Copies the part of the list on one side of the marker. The copy must outlive the Importer
    // below, which only refers to it. If the marker is absent, a literate file gets no references
    // and a plain one gets all.
    const Refs refs = literate ? Refs(marker == whole.refs.end() ? marker : marker + 1, whole.refs.end())
                               : Refs(whole.refs.begin(), marker);
    const Importer importer{whole.file, whole.path, whole.folder, refs};
    const std::optional<std::string> own_root = module_root(importer, ".");
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::module) {
            // A file whose declared module does not fit its path, such as a program's Main, has no
            // root of its own; its folder takes that place.
            resolve_module_path(context, importer, dots_to_slashes(ref.name), {".hs", ".lhs"},
                                {"src", "lib", "app", ""}, own_root.value_or(importer.folder), targets);
        }
    }
}

void resolve_lisp(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // A name with an extension is tried just as written. Without one it is first tried as it
        // is and then with the usual endings of Lisp sources.
        resolve_folder_then_root(context, importer, ref,
                                 has_extension(ref.name) ? std::vector<std::string>{""}
                                                         : std::vector<std::string>{"", ".lisp", ".lsp", ".cl"},
                                 targets);
    }
}

void resolve_scheme(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::path) {
            resolve_folder_then_root(context, importer, ref,
                                     has_extension(ref.name) ? std::vector<std::string>{""}
                                                             : std::vector<std::string>{"", ".scm", ".ss"},
                                     targets);
        } else if (ref.kind == OtherRefKind::module) {
            // Library names rarely show where their source root lies, so the importing file's
            // folder is tried first, then the tree's root and the usual source folders. No own
            // root is passed, as the scanner records no declarations for Scheme.
            resolve_module_path(context, importer, ref.name, {".scm", ".ss", ".sls", ".sld"},
                                {importer.folder, "", "src", "lib"}, std::nullopt, targets);
        }
    }
}

void resolve_racket(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // A relative module path with no suffix means .rkt.
        const std::string name = has_extension(ref.name) ? ref.name : ref.name + ".rkt";
        push(targets, context.below(importer.folder, name));
    }
}

void resolve_nim(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        std::string name = ref.name;
        if (name.size() >= 2 && name.front() == '"') {
            name = name.substr(1, name.size() - 2);
        }
        // These prefixes name the standard library and installed packages, which are not looked
        // for in the tree.
        if (name.starts_with("std/") || name.starts_with("pkg/")) {
            continue;
        }
        const std::string file = name.ends_with(".nim") ? name : name + ".nim";
        push(targets, context.first({importer.folder, "", "src"}, {file}));
    }
}

void resolve_powershell(Context& context, const Importer& importer, Targets& targets) {
    const bool manifest = ends_ci(importer.path, ".psd1");
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::listed) {
            // The strings that name scripts count only in a module manifest, where they are the
            // module's parts. In an ordinary script such a string may be anything, and it is
            // ignored.
            if (manifest) {
                push(targets, context.find_ci(SourceIndex::join(importer.folder, ref.name)));
            }
            continue;
        }
        const std::string& name = ref.name;
        // A bare module name is looked up on PSModulePath, not in the tree.
        if (ref.kind == OtherRefKind::path && name.find('/') == std::string::npos && !has_extension(name)) {
            continue;
        }
        const std::string base = SourceIndex::join(importer.folder, name);
        // Lookups ignore case, as PowerShell paths do on Windows. With an extension there is one
        // candidate; without one the list below is tried in order until a file is found.
        if (has_extension(name)) {
            push(targets, context.find_ci(base));
            continue;
        }
        // A module folder: its manifest or its script module.
        const std::string last(SourceIndex::name_of(base));
        for (const std::string& candidate : {base + ".ps1", base + ".psd1", base + ".psm1", base + "/" + last + ".psd1",
                                             base + "/" + last + ".psm1"}) {
            if (auto found = context.find_ci(candidate)) {
                targets.push_back(*found);
                break;
            }
        }
    }
}

void resolve_solidity(Context& context, const Importer& importer, Targets& targets) {
    if (context.memo.find("\x01remappings") == context.memo.end()) {
        // Creating the entry marks the work as done, so the project files are read once even if
        // they hold no remappings.
        std::vector<std::string>& remappings = context.memo["\x01remappings"];
        const auto read = [&](std::string_view text) {
            each_line(text, [&](std::string_view line) {
                for (std::string_view piece = line; !piece.empty();) {
                    // Each "prefix=target" item, bare or quoted.
                    const std::size_t equals = piece.find('=');
                    if (equals == std::string_view::npos) {
                        break;
                    }
                    // From the '=' the item is widened in both directions up to a blank, a quote,
                    // a comma or a bracket. The line "@x/=lib/x/", with its quotes and comma gives
                    // @x/=lib/x/. The search then goes on after the item, so several may share a
                    // line.
                    std::size_t start = equals;
                    while (start > 0 && !is_blank_byte(piece[start - 1]) && piece[start - 1] != '"' &&
                           piece[start - 1] != '\'' && piece[start - 1] != '[' && piece[start - 1] != ',') {
                        --start;
                    }
                    std::size_t end = equals + 1;
                    while (end < piece.size() && !is_blank_byte(piece[end]) && piece[end] != '"' &&
                           piece[end] != '\'' && piece[end] != ',' && piece[end] != ']') {
                        ++end;
                    }
                    // Both sides must be non-empty. This also drops the "=" between the key and
                    // its list in foundry.toml, which has a blank on either side.
                    if (start < equals && end > equals + 1) {
                        remappings.push_back(std::string(piece.substr(start, end - start)));
                    }
                    piece = piece.substr(end);
                }
            });
        };
        if (const auto& text = context.tree_file("remappings.txt")) {
            read(*text);
        }
        if (const auto& toml = context.tree_file("foundry.toml")) {
            const std::size_t key = toml->find("remappings");
            if (key != std::string::npos) {
                const std::size_t close = toml->find(']', key);
                // Ten is the length of the key. The text from there to the first ']' is read with
                // the same parser; if the bracket is missing the length is 0 and nothing is read.
                read(std::string_view(*toml).substr(key + 10, close == std::string::npos ? 0 : close - key - 10));
            }
        }
    }
    const std::vector<std::string>& remappings = context.memo["\x01remappings"];
    for (const OtherRef& ref : importer.refs) {
        const std::string& name = ref.name;
        if (name.starts_with("./") || name.starts_with("../")) {
            push(targets, context.below(importer.folder, name));
            continue;
        }
        // The longest remapping prefix wins.
        std::string remapped;
        std::size_t longest = 0;
        for (const std::string& remapping : remappings) {
            const std::size_t equals = remapping.find('=');
            const std::string_view prefix = std::string_view(remapping).substr(0, equals);
            // With a/=x/ and a/b/=y/ the name a/b/c.sol matches both; the prefix of 4 bytes beats
            // that of 2, and the result is y/c.sol, whichever was listed first.
            if (name.starts_with(prefix) && prefix.size() > longest) {
                longest = prefix.size();
                remapped = remapping.substr(equals + 1) + name.substr(prefix.size());
            }
        }
        // When the remapped path is no file of the tree, the name as written is still tried in the
        // usual library folders.
        if (!remapped.empty()) {
            if (auto found = context.find(remapped)) {
                targets.push_back(*found);
                continue;
            }
        }
        push(targets, context.first({"", "lib", "node_modules", "contracts", "src"}, {name}));
    }
}

void resolve_verilog(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::path) {
            // +incdir+ folders are the build's: beside the file, the root, then where the name is.
            if (auto found = context.first({importer.folder, ""}, {ref.name})) {
                targets.push_back(*found);
            } else if (!ref.name.starts_with("/")) {
                push_all(targets, context.by_suffix(ref.name, importer.path));
            }
        } else if (ref.kind == OtherRefKind::module) {
            push_all(targets, context.declaring(ref.name, importer.path));
        }
    }
}

void resolve_prolog(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        // With an extension the name is tried as written first, and .pl is added only after that,
        // since the dot may belong to the name itself. Without one the endings come first and the
        // bare name last.
        resolve_folder_then_root(context, importer, ref,
                                 has_extension(ref.name) ? std::vector<std::string>{"", ".pl"}
                                                         : std::vector<std::string>{".pl", ".pro", ".P", ".prolog", ""},
                                 targets);
    }
}

void resolve_shell(Context& context, const Importer& importer, Targets& targets) {
    // The shell reads a relative path against its working folder; a script
    // sourcing its neighbours is run from its own folder or the tree's root.
    resolve_plain(context, importer, targets);
}

void resolve_r(Context& context, const Importer& importer, Targets& targets) {
    for (const OtherRef& ref : importer.refs) {
        if (ref.kind == OtherRefKind::path) {
            // source() reads against the working folder: the project's root or the script's folder.
            push(targets, context.first({"", importer.folder}, {ref.name}));
        } else {
            resolve_folder_then_root(context, importer, ref, {""}, targets);
        }
    }
}

using Scanner = void (*)(std::string_view, Refs&);
using Resolver = void (*)(Context&, const Importer&, Targets&);

// One row of the table: the name callers use, the function that reads text and the function that
// finds files. Plain function pointers let the table be a constant. The two functions of a row
// must agree on what kinds of reference they exchange.
struct Language {
    std::string_view name;
    Scanner scan;
    Resolver resolve;
};

// The size is written out: a row added without raising it fails to compile, while a size larger
// than the rows would leave entries with null functions. The names are matched exactly,
// punctuation and case included, so they must be spelled as the callers spell them.
constexpr std::array<Language, 33> LANGUAGES{{
    {"ABAP", scan_abap, resolve_abap},
    {"Ada", scan_ada, resolve_ada},
    {"Assembly (x86)", scan_assembly, resolve_plain},
    {"AutoHotkey", scan_autohotkey, resolve_autohotkey},
    {"Bash / Shell", scan_shell, resolve_shell},
    {"CSS", scan_css, resolve_css},
    {"Clojure", scan_clojure, resolve_clojure},
    {"CoffeeScript", scan_coffeescript, resolve_coffeescript},
    {"Crystal", scan_crystal, resolve_crystal},
    {"D", scan_d, resolve_d},
    {"Dart", scan_dart, resolve_dart},
    {"Delphi / Pascal", scan_pascal, resolve_pascal},
    {"Elixir", scan_elixir, resolve_declared},
    {"Elm", scan_elm, resolve_elm},
    {"Erlang", scan_erlang, resolve_erlang},
    {"F#", scan_fsharp, resolve_plain},
    {"Hack", scan_hack, resolve_hack},
    {"Haskell", scan_haskell, resolve_haskell},
    {"Julia", scan_julia, resolve_plain},
    {"Lisp (Common)", scan_lisp, resolve_lisp},
    {"Nim", scan_nim, resolve_nim},
    {"PowerShell", scan_powershell, resolve_powershell},
    {"Prolog", scan_prolog, resolve_prolog},
    {"R", scan_r, resolve_r},
    {"Racket", scan_racket, resolve_racket},
    {"SAS", scan_sas, resolve_plain},
    {"SCSS / Sass", scan_scss, resolve_scss},
    {"Scheme", scan_scheme, resolve_scheme},
    {"Solidity", scan_solidity, resolve_solidity},
    {"Tcl", scan_tcl, resolve_plain},
    {"VHDL", scan_vhdl, resolve_declared},
    {"Verilog", scan_verilog, resolve_verilog},
    {"Zig", scan_zig, resolve_plain},
}};

// Compares exactly and gives null for a language without a row. The pointer refers to the constant
// table, so it stays valid for the whole run.
const Language* language_named(std::string_view name) {
    for (const Language& language : LANGUAGES) {
        if (language.name == name) {
            return &language;
        }
    }
    return nullptr;
}

// Joins one language's scanner and resolver to the ImportFamily interface. Files are scanned one
// by one and their references stored under the file number; resolve then works on what was stored.
// It keeps a reference to a table row, which lives as long as the program.
class OtherFamily final : public ImportFamily {
public:
    explicit OtherFamily(const Language& language) : language_(language) {}

    void scan(std::size_t file, std::string_view text) override {
        // File numbers may arrive with gaps, so the vector grows to fit, and numbers not scanned
        // have an empty list. Scanning a number again replaces its earlier references.
        if (refs_.size() <= file) {
            refs_.resize(file + 1);
        }
        Refs found;
        language_.scan(text, found);
        // The same import written twice is kept once, in text order (an
        // AutoHotkey include folder holds for the includes after it).
        Refs kept;
        // The set holds views of the names in `found`, which is not changed while the set is in
        // use. The kind is part of the key, so the same name may stay once as a path and once as a
        // module.
        std::set<std::pair<int, std::string_view>> seen;
        for (const OtherRef& ref : found) {
            if (ref.name.starts_with('\x01')) {
                // Without the reset an import seen in the plain reading would be dropped from the
                // literate one, and a .lhs file, which uses only the part after the marker, would
                // lose it.
                seen.clear(); // another view of the file's imports (Haskell's literate code)
            }
            if (seen.emplace(static_cast<int>(ref.kind), ref.name).second) {
                kept.push_back(ref);
            }
        }
        refs_[file] = std::move(kept);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        Context context(index);
        // A file number is also the position in the index's paths, so both must come from the same
        // listing. The smaller size bounds the loops when the last files were never scanned, or
        // when more were scanned than the index holds.
        const std::size_t files = std::min(refs_.size(), index.paths().size());
        // A complete pass of its own: a file may import a module that is declared in a file with a
        // higher number.
        for (std::size_t file = 0; file < files; ++file) {
            for (const OtherRef& ref : refs_[file]) {
                if (ref.kind == OtherRefKind::declares) {
                    context.declare(ref.name, file);
                }
            }
        }
        Targets targets;
        for (std::size_t file = 0; file < files; ++file) {
            if (refs_[file].empty()) {
                continue;
            }
            const std::string& path = index.paths()[file];
            // The path view and the reference list belong to the index and to this object; neither
            // changes while the resolver runs.
            const Importer importer{file, path, std::string(SourceIndex::folder_of(path)), refs_[file]};
            // The vector is reused from file to file, so it must be emptied, or a file would
            // inherit the targets of the one before.
            targets.clear();
            language_.resolve(context, importer, targets);
            for (std::size_t target : targets) {
                graph.add_link(file, target);
            }
        }
    }

private:
    const Language& language_;
    std::vector<Refs> refs_;
};

} // namespace

// Gives the scanner's raw output: repeated imports are kept, and for Haskell the marker between
// the two readings is included. An unknown language gives an empty list and not an error.
std::vector<OtherRef> scan_other_imports(std::string_view language, std::string_view text) {
    Refs found;
    if (const Language* known = language_named(language)) {
        known->scan(text, found);
    }
    return found;
}

std::unique_ptr<ImportFamily> other_import_family(std::string_view language) {
    // Languages with no file-level import (SQL, Batch, Scratch, MATLAB, VBA,
    // Smalltalk, Swift's and OCaml's module imports, HTML pages) have no family.
    const Language* known = language_named(language);
    // Null tells the caller that there is nothing to scan for this language, so the result must be
    // tested before use.
    return known == nullptr ? nullptr : std::make_unique<OtherFamily>(*known);
}

} // namespace quorvane
