/*
 * Finds which files of a source tree a PHP file loads, through include statements with a
 * computable path and through class names mapped by composer.json. A tokenizer cuts the text into
 * views, and a reader driven by one token at a time collects include paths and class names as
 * strings. Those are kept per file number until resolve, which builds the composer.json maps once
 * and turns each path or name into a link in the graph. Scanning must come first, since resolve
 * reads only what scan stored. Whatever can't be worked out from the text alone, such as a path
 * holding a variable, yields no link.
 */
#include "core/imports/php_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

// ---------------------------------------------------------------------------
// Scanning

enum class Kind { word, variable, string, punctuation, boundary, end };

// The text is a view into the scanned source, so a token must not outlive it. For quoted strings
// it excludes the quotes, and for heredocs it is the body up to the closing label's line.
struct PhpToken {
    Kind kind = Kind::end;
    std::string_view text;
    bool literal = false; // a string whose text is its value: no interpolation, no escapes
};

// PHP's keywords and magic constants are the same in any case: they are matched with equals_folded.

// A forward-only tokenizer for PHP: the text outside <?php … ?> is HTML and
// skipped; comments, strings, heredocs and nowdocs are read through. Names
// keep their backslashes (A\B\C is one word).
class PhpTokenizer {
public:
    explicit PhpTokenizer(std::string_view text) : text_(text) {}

    // Boundary tokens stand for the tags themselves: one after each opening tag and one at each
    // "?>". PHP ends a statement at "?>" without a semicolon, and the reader relies on these
    // tokens to end or start statements there.
    PhpToken next() {
        if (!in_code_ && !open_tag()) {
            return {Kind::end, {}};
        }
        if (just_opened_) {
            just_opened_ = false;
            return {Kind::boundary, {}};
        }
        while (at_ < text_.size()) {
            const char c = text_[at_];
            const char after = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
            if (is_space_byte(c)) {
                ++at_;
                continue;
            }
            if (c == '?' && after == '>') {
                at_ += 2;
                in_code_ = false;
                return {Kind::boundary, {}};
            }
            // "#[" opens a PHP 8 attribute, so it is left to come out as punctuation while any
            // other "#" starts a comment.
            if ((c == '#' && after != '[') || (c == '/' && after == '/')) {
                line_comment();
                continue;
            }
            if (c == '/' && after == '*') {
                const auto end = text_.find("*/", at_ + 2);
                at_ = end == std::string_view::npos ? text_.size() : end + 2;
                continue;
            }
            if (c == '\'' || c == '"' || c == '`') {
                return quoted(c);
            }
            // A malformed opener leaves at_ untouched, so the "<" falls through and is returned as
            // ordinary punctuation.
            if (c == '<' && text_.substr(at_, 3) == "<<<") {
                if (auto heredoc = here_document()) {
                    return *heredoc;
                }
            }
            const std::size_t start = at_;
            if (c == '$' && is_word_byte(after)) {
                ++at_;
                while (at_ < text_.size() && is_word_byte(text_[at_])) {
                    ++at_;
                }
                return {Kind::variable, text_.substr(start, at_ - start)};
            }
            // Digits reach this branch too if they follow no "$", so the 2 of dirname(__DIR__, 2)
            // arrives as a word; IncludeExpression::folder counts on that.
            if (is_word_byte(c) || c == '\\') {
                while (at_ < text_.size() && (is_word_byte(text_[at_]) || text_[at_] == '\\')) {
                    ++at_;
                }
                return {Kind::word, text_.substr(start, at_ - start)};
            }
            // Both operators stay whole so that the reader can recognise a member name after them,
            // and so that "::" isn't taken for the single ":" that ends an include in a ternary.
            if ((c == '-' && after == '>') || (c == ':' && after == ':')) {
                at_ += 2;
                return {Kind::punctuation, text_.substr(start, 2)};
            }
            ++at_;
            return {Kind::punctuation, text_.substr(start, 1)};
        }
        return {Kind::end, {}};
    }

private:
    // Moves past the next <?php, <?= or "<? " that opens code; false at the end.
    bool open_tag() {
        // Each pass moves at_ beyond the "<?" it found, so a rejected tag such as <?xml can't be
        // found again and the loop ends.
        while (at_ < text_.size()) {
            const auto tag = text_.find("<?", at_);
            if (tag == std::string_view::npos) {
                at_ = text_.size();
                return false;
            }
            at_ = tag + 2;
            // The name must be followed by white space or the end of the text: "<?PHP " opens
            // code, while "<?phpx" falls to the last branch and is passed over.
            if (text_.size() - at_ >= 3 && equals_folded(text_.substr(at_, 3), "php") &&
                (at_ + 3 == text_.size() || is_space_byte(text_[at_ + 3]))) {
                at_ += 3;
            } else if (at_ < text_.size() && text_[at_] == '=') {
                ++at_;
            } else if (at_ < text_.size() && !is_space_byte(text_[at_])) {
                continue; // <?xml and the like
            }
            in_code_ = true;
            just_opened_ = true;
            return true;
        }
        return false;
    }

    // To the end of the line or to a "?>", which a one-line comment does not hide.
    void line_comment() {
        while (at_ < text_.size() && text_[at_] != '\n') {
            if (text_[at_] == '?' && at_ + 1 < text_.size() && text_[at_ + 1] == '>') {
                return;
            }
            ++at_;
        }
    }

    // Starts on the opening quote and ends past the closing one. The result is literal only
    // without a backslash, without "$" in double quotes, and never for backticks, whose value is a
    // command's output. So 'a$b' is literal while "a$b" isn't.
    PhpToken quoted(char quote) {
        ++at_;
        const std::size_t start = at_;
        bool plain = quote != '`';
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Stepping over two bytes keeps an escaped quote from ending the string. The value
            // would need unescaping, so it no longer counts as literal.
            if (c == '\\' && at_ + 1 < text_.size()) {
                plain = false;
                at_ += 2;
                continue;
            }
            if (c == '$' && quote == '"') {
                plain = false;
            }
            if (c == quote) {
                ++at_;
                return {Kind::string, text_.substr(start, at_ - 1 - start), plain};
            }
            ++at_;
        }
        // Without a closing quote the rest of the text becomes one string that isn't literal, so
        // no include path can come from it.
        return {Kind::string, text_.substr(start), false};
    }

    // <<<LABEL, <<<"LABEL" or <<<'LABEL' to a line that starts with LABEL
    // (indented or not); nothing when the opener is malformed.
    std::optional<PhpToken> here_document() {
        // Works on a local position and writes at_ only once the opener has proved valid, which
        // lets next() fall back to plain punctuation after a nullopt.
        std::size_t at = at_ + 3;
        while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) {
            ++at;
        }
        const char quote = at < text_.size() && (text_[at] == '"' || text_[at] == '\'') ? text_[at] : '\0';
        if (quote != '\0') {
            ++at;
        }
        const std::size_t label_start = at;
        while (at < text_.size() && is_word_byte(text_[at])) {
            ++at;
        }
        const std::string_view label = text_.substr(label_start, at - label_start);
        if (label.empty() || (label.front() >= '0' && label.front() <= '9')) {
            return std::nullopt;
        }
        if (quote != '\0') {
            if (at >= text_.size() || text_[at] != quote) {
                return std::nullopt;
            }
            ++at;
        }
        if (at < text_.size() && text_[at] == '\r') {
            ++at;
        }
        if (at >= text_.size() || text_[at] != '\n') {
            return std::nullopt;
        }
        const std::size_t body = ++at;
        while (at < text_.size()) {
            std::size_t line = at;
            while (line < text_.size() && (text_[line] == ' ' || text_[line] == '\t')) {
                ++line;
            }
            // The byte after the label must not continue a word: with label END, a line "ENDING"
            // stays in the body, while "END;" or "END)" closes it.
            if (text_.compare(line, label.size(), label) == 0 &&
                (line + label.size() == text_.size() || !is_word_byte(text_[line + label.size()]))) {
                // Stops right after the label rather than at the line's end, so a ";" or ","
                // behind it still becomes a token and can end the statement.
                at_ = line + label.size();
                return PhpToken{Kind::string, text_.substr(body, at - body), false};
            }
            const auto end = text_.find('\n', at);
            at = end == std::string_view::npos ? text_.size() : end + 1;
        }
        at_ = text_.size();
        return PhpToken{Kind::string, text_.substr(body), false};
    }

    std::string_view text_;
    std::size_t at_ = 0;
    // Starts false because a PHP file begins as HTML until its first opening tag.
    bool in_code_ = false;
    bool just_opened_ = false;
};

// The kind is compared as well, so a quoted ';' or '{' never passes for real punctuation.
bool is(const PhpToken& token, std::string_view punctuation) {
    return token.kind == Kind::punctuation && token.text == punctuation;
}

std::string_view without_leading_backslash(std::string_view name) {
    while (name.starts_with('\\')) {
        name.remove_prefix(1);
    }
    return name;
}

// The value of an include's expression: literals joined with '.', the first
// of them perhaps a folder of the file (__DIR__, dirname(__FILE__)).
class IncludeExpression {
public:
    // Keeps a reference, so the tokens must outlive this object. at_ isn't rewound either, so
    // value() is meant for one call per object.
    explicit IncludeExpression(const std::vector<PhpToken>& tokens) : tokens_(tokens) {}

    // All tokens must be used up. With 'a.php' followed by something other than ".", the first
    // term parses but at_ stops short, and the include is dropped rather than linked by half its
    // expression.
    std::optional<PhpInclude> value() {
        PhpInclude include;
        if (!concatenation(include, 0) || at_ != tokens_.size()) {
            return std::nullopt;
        }
        return include;
    }

private:
    // Bounds the recursion through parentheses and nested dirname calls, so text with thousands of
    // "(" can't exhaust the stack.
    static constexpr int NESTING_LIMIT = 8;

    bool concatenation(PhpInclude& include, int nesting) {
        if (!term(include, nesting)) {
            return false;
        }
        while (take(".")) {
            if (!term(include, nesting)) {
                return false;
            }
        }
        return true;
    }

    // Consumes the token only on a match, so callers can probe for optional parts such as the ","
    // in dirname.
    bool take(std::string_view punctuation) {
        if (at_ < tokens_.size() && is(tokens_[at_], punctuation)) {
            ++at_;
            return true;
        }
        return false;
    }

    // Appends one operand to the include. A failure can leave include partly filled, which is
    // harmless because value() then discards it. For dirname(__FILE__) . '/lib/' . 'x.php' three
    // calls give levels_up 0 and path "/lib/x.php".
    bool term(PhpInclude& include, int nesting) {
        if (at_ >= tokens_.size() || nesting > NESTING_LIMIT) {
            return false;
        }
        const PhpToken& token = tokens_[at_];
        if (token.kind == Kind::string) {
            ++at_;
            // The value of an interpolated or escaped string isn't known here, and guessing at
            // part of it could link the wrong file, so the whole include is given up.
            if (!token.literal) {
                return false;
            }
            include.path += token.text;
            return true;
        }
        if (token.kind == Kind::word && equals_folded(token.text, "directory_separator")) {
            ++at_;
            include.path += '/';
            return true;
        }
        if (is(token, "(")) {
            ++at_;
            // The group writes into the same include, so (__DIR__ . '/a') . '.php' builds one path
            // from left to right.
            return concatenation(include, nesting + 1) && take(")");
        }
        // A folder of the file only leads the path.
        if (include.from_own_folder || !include.path.empty()) {
            return false;
        }
        // A negative level means __FILE__ without dirname around it: that names a file, not a
        // folder, and can't lead a path.
        const std::optional<int> levels = folder(nesting);
        if (!levels || *levels < 0) {
            return false;
        }
        include.from_own_folder = true;
        include.levels_up = *levels;
        return true;
    }

    // __FILE__ is -1, __DIR__ 0, and dirname(x, n) is x + n.
    std::optional<int> folder(int nesting) {
        if (at_ >= tokens_.size() || nesting > NESTING_LIMIT || tokens_[at_].kind != Kind::word) {
            return std::nullopt;
        }
        const std::string_view word = without_leading_backslash(tokens_[at_].text);
        ++at_;
        if (equals_folded(word, "__file__")) {
            return -1;
        }
        if (equals_folded(word, "__dir__")) {
            return 0;
        }
        if (!equals_folded(word, "dirname") || !take("(")) {
            return std::nullopt;
        }
        const std::optional<int> inner = folder(nesting + 1);
        if (!inner) {
            return std::nullopt;
        }
        int levels = 1;
        if (take(",")) {
            // At most two digits are accepted, so the value stays within 99 and std::stoi can
            // neither overflow nor throw.
            if (at_ >= tokens_.size() || tokens_[at_].kind != Kind::word || tokens_[at_].text.size() > 2 ||
                !std::all_of(tokens_[at_].text.begin(), tokens_[at_].text.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return std::nullopt;
            }
            levels = std::stoi(std::string(tokens_[at_].text));
            ++at_;
        }
        if (!take(")")) {
            return std::nullopt;
        }
        // Adding up from the inside, dirname(dirname(__FILE__)) is -1 + 1 + 1 = 1, the parent of
        // the file's folder, and dirname(__DIR__, 2) is 0 + 2 = 2.
        return *inner + levels;
    }

    const std::vector<PhpToken>& tokens_;
    std::size_t at_ = 0;
};

// Reads includes, `use` imports and namespaces off the tokens.
class PhpReader {
public:
    explicit PhpReader(PhpImports& found) : found_(found) {}

    // The order matters. The state handlers run first, so they see the depth, last token and
    // statement start as they were before this token; only then are those three updated. A token
    // that ends an include or a use is still counted if it is a brace.
    void take(const PhpToken& token) {
        if (state_ == State::include) {
            include_token(token);
        } else if (state_ == State::use) {
            use_token(token);
        } else if (state_ == State::name_space) {
            namespace_token(token);
        } else if (token.kind == Kind::word) {
            word(token);
        }
        // Counted in every state, so the braces of a group import cancel out. The check against
        // zero keeps a stray "}" from wrapping the unsigned depth.
        if (is(token, "{")) {
            ++depth_;
        } else if (is(token, "}") && depth_ > 0) {
            --depth_;
        }
        statement_start_ = token.kind == Kind::boundary || is(token, ";") || is(token, "{") || is(token, "}");
        last_ = token;
    }

    // Call once after the last token. It completes an include that the text ends on with neither
    // ";" nor "?>", as in "<?php include 'a.php'".
    void finish() {
        if (state_ == State::include) {
            end_include();
        }
    }

private:
    enum class State { none, include, use, name_space };
    // Caps the tokens held for one statement, so malformed text without a terminator can't pile up
    // without bound.
    static constexpr std::size_t STATEMENT_LIMIT = 256;

    void word(const PhpToken& token) {
        // Rules out $view->include(...), View::include(...) and a method declared as "function
        // include", where the word is a name and not the statement.
        const bool member =
            is(last_, "->") || is(last_, "::") || (last_.kind == Kind::word && equals_folded(last_.text, "function"));
        if (!member && (equals_folded(token.text, "require") || equals_folded(token.text, "require_once") ||
                        equals_folded(token.text, "include") || equals_folded(token.text, "include_once"))) {
            state_ = State::include;
            statement_.clear();
            parens_ = 0;
        } else if (statement_start_ && equals_folded(token.text, "use")) {
            // Only at a statement's start, because a closure's "function () use ($x)" has the same
            // word in the middle of one.
            state_ = State::use;
            statement_.clear();
            // Directly at the namespace's own depth a use imports names; any deeper it sits in a
            // class body and pulls in traits.
            trait_use_ = depth_ != namespace_depth_;
        } else if (statement_start_ && equals_folded(token.text, "namespace")) {
            state_ = State::name_space;
            namespace_.clear();
        }
    }

    void include_token(const PhpToken& token) {
        // Includes are expressions and may sit inside others, so more than ";" can end them: in
        // "$ok ? include 'a.php' : 0" the ":" does. Inside the include's own parentheses these
        // marks belong to the expression, as the comma in dirname(__DIR__, 2) does.
        if (parens_ == 0 && (token.kind == Kind::boundary || is(token, ";") || is(token, ",") || is(token, ")") ||
                             is(token, "{") || is(token, "}") || is(token, "?") || is(token, ":"))) {
            end_include();
            return;
        }
        if (token.kind == Kind::end) {
            end_include();
            return;
        }
        if (is(token, "(")) {
            ++parens_;
        } else if (is(token, ")")) {
            --parens_;
        }
        if (statement_.size() < STATEMENT_LIMIT) {
            statement_.push_back(token);
        } else {
            // Dropped whole rather than cut: the first 256 tokens might parse as a valid but
            // different path.
            statement_.clear();
            state_ = State::none;
        }
    }

    void end_include() {
        state_ = State::none;
        if (auto include = IncludeExpression(statement_).value()) {
            found_.includes.push_back(std::move(*include));
        }
        statement_.clear();
    }

    void use_token(const PhpToken& token) {
        // A trait use may end in a block of conflict rules, "use A, B { ... }", so its brace
        // closes the list of names. For an import the brace opens a group and has to be kept.
        const bool end = token.kind == Kind::boundary || token.kind == Kind::end || is(token, ";") ||
                         (trait_use_ && (is(token, "{") || is(token, "}")));
        if (!end) {
            if (statement_.size() < STATEMENT_LIMIT) {
                statement_.push_back(token);
            }
            return;
        }
        state_ = State::none;
        if (trait_use_) {
            trait_names();
        } else {
            import_names();
        }
        statement_.clear();
    }

    void namespace_token(const PhpToken& token) {
        if (token.kind == Kind::word) {
            namespace_ += without_leading_backslash(token.text);
            return;
        }
        state_ = State::none;
        // Imports hold for one namespace only, so names from the previous one must not resolve
        // traits in the next.
        aliases_.clear();
        // "namespace A {" puts its imports one brace down.
        namespace_depth_ = is(token, "{") ? depth_ + 1 : depth_;
    }

    // use A\B; use A\B as C, D; use function A\f; use A\{B, C as D, function f};
    void import_names() {
        // Functions and constants are parsed like classes but not recorded, since the autoload
        // maps find classes only. Unexpected tokens end the parse, and names read before them stay
        // recorded.
        std::size_t at = 0;
        bool classes = true;
        if (at < statement_.size() && statement_[at].kind == Kind::word &&
            (equals_folded(statement_[at].text, "function") || equals_folded(statement_[at].text, "const"))) {
            classes = false;
            ++at;
        }
        while (at < statement_.size()) {
            if (statement_[at].kind != Kind::word) {
                return;
            }
            const std::string_view name = without_leading_backslash(statement_[at].text);
            ++at;
            if (at < statement_.size() && is(statement_[at], "{")) {
                ++at;
                std::string prefix(name);
                // The tokenizer leaves the separator on the prefix: A\{B, C as D} starts with the
                // word "A\". Trimming it before joining gives A\B and A\C, not a doubled
                // backslash.
                while (!prefix.empty() && prefix.back() == '\\') {
                    prefix.pop_back();
                }
                while (at < statement_.size() && !is(statement_[at], "}")) {
                    // Reset for each item, so "function" in A\{function f, B} covers f alone and B
                    // still counts as a class.
                    bool item_class = classes;
                    if (statement_[at].kind == Kind::word && (equals_folded(statement_[at].text, "function") ||
                                                              equals_folded(statement_[at].text, "const"))) {
                        item_class = false;
                        ++at;
                    }
                    if (at >= statement_.size() || statement_[at].kind != Kind::word) {
                        return;
                    }
                    const std::string full =
                        prefix + "\\" + std::string(without_leading_backslash(statement_[at].text));
                    ++at;
                    at = import_one(full, at, item_class);
                    if (at < statement_.size() && is(statement_[at], ",")) {
                        ++at;
                    }
                }
                ++at;
            } else {
                at = import_one(std::string(name), at, classes);
            }
            if (at < statement_.size() && !is(statement_[at], ",")) {
                return;
            }
            ++at;
        }
    }

    // One imported name and its "as" alias; the position after them.
    std::size_t import_one(const std::string& full, std::size_t at, bool is_class) {
        // Without "as" the alias is the last part of the name: A\B\C is known as C, and a name
        // without a backslash is its own alias.
        std::string alias(full.substr(full.rfind('\\') == std::string::npos ? 0 : full.rfind('\\') + 1));
        if (at + 1 < statement_.size() && statement_[at].kind == Kind::word &&
            equals_folded(statement_[at].text, "as") && statement_[at + 1].kind == Kind::word) {
            alias = statement_[at + 1].text;
            at += 2;
        }
        if (is_class && !full.empty()) {
            found_.classes.push_back(full);
            // Keyed in lower case because PHP class names ignore case; trait_names lowers its
            // lookup the same way.
            aliases_[ascii_lowered(alias)] = full;
        }
        return at;
    }

    // A class's "use TraitA, B\TraitB": names as the namespace and its imports read them.
    void trait_names() {
        for (const PhpToken& token : statement_) {
            if (token.kind != Kind::word) {
                if (!is(token, ",")) {
                    return;
                }
                continue;
            }
            const std::string_view name = token.text;
            // A leading backslash marks a full name, which neither the imports nor the namespace
            // may change.
            if (name.starts_with('\\')) {
                found_.classes.emplace_back(without_leading_backslash(name));
                continue;
            }
            // Only the first part is looked up. After "use X\B", the trait B\T becomes X\B plus
            // \T, that is X\B\T. With no such import in namespace App it becomes App\B\T.
            const auto slash = name.find('\\');
            const std::string_view first = name.substr(0, slash);
            if (const auto alias = aliases_.find(ascii_lowered(first)); alias != aliases_.end()) {
                found_.classes.push_back(alias->second +
                                         std::string(slash == std::string_view::npos ? "" : name.substr(slash)));
            } else if (namespace_.empty()) {
                found_.classes.emplace_back(name);
            } else {
                found_.classes.push_back(namespace_ + "\\" + std::string(name));
            }
        }
    }

    PhpImports& found_;
    State state_ = State::none;
    std::vector<PhpToken> statement_;
    int parens_ = 0;
    bool trait_use_ = false;
    // Starts true so that a use or namespace in first place is recognised.
    bool statement_start_ = true;
    PhpToken last_{Kind::boundary, {}, false};
    std::size_t depth_ = 0;
    // Brace depth at which the current namespace's imports stand: 0 for "namespace A;" or none,
    // one more than outside for the braced form.
    std::size_t namespace_depth_ = 0;
    std::string namespace_;
    // Lower-cased alias to full class name, for the current namespace only.
    std::unordered_map<std::string, std::string> aliases_;
};

// ---------------------------------------------------------------------------
// composer.json

constexpr int JSON_DEPTH_LIMIT = 64;

// Gives nullopt for nesting beyond the limit, invalid JSON, or a top level that isn't an object,
// so callers may look up keys directly.
std::optional<nlohmann::json> json_object(std::string_view text) {
    // Deep nesting is no composer.json, and not worth a parser's stack.
    int depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // Brackets within strings are no nesting, and skipping the byte after a backslash keeps \"
        // from ending the string early.
        if (in_string) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if ((c == '{' || c == '[') && ++depth > JSON_DEPTH_LIMIT) {
            return std::nullopt;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    // With exceptions turned off, bad input comes back as a discarded value, which the next test
    // catches.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    return json;
}

// One composer.json's autoload map: namespace prefix to folders of the tree,
// longest prefix first as Composer's loader tries them.
struct Autoload {
    std::string folder;
    std::vector<std::pair<std::string, std::vector<std::string>>> psr4;
    std::vector<std::pair<std::string, std::vector<std::string>>> psr0;
};

// Appends to what is already in the list, so autoload and autoload-dev end up together. Entries of
// the wrong type are passed over, since the JSON may hold anything.
void read_map(const nlohmann::json& autoload, const char* standard, const std::string& folder,
              std::vector<std::pair<std::string, std::vector<std::string>>>& into) {
    if (!autoload.is_object()) {
        return;
    }
    const auto map = autoload.find(standard);
    if (map == autoload.end() || !map->is_object()) {
        return;
    }
    for (const auto& [prefix, dirs] : map->items()) {
        std::vector<std::string> folders;
        const auto add = [&](const nlohmann::json& dir) {
            if (dir.is_string()) {
                if (auto plain = SourceIndex::plain_path(SourceIndex::join(folder, dir.get<std::string>()))) {
                    folders.push_back(std::move(*plain));
                }
            }
        };
        // Composer allows one folder or a list for a prefix; both go through add, and the list's
        // order is kept because in_map tries folders in that order.
        if (dirs.is_array()) {
            for (const auto& dir : dirs) {
                add(dir);
            }
        } else {
            add(dirs);
        }
        if (!folders.empty()) {
            into.emplace_back(std::string(without_leading_backslash(prefix)), std::move(folders));
        }
    }
}

std::optional<Autoload> read_composer(const SourceIndex& index, const std::string& folder) {
    const std::optional<std::string> text = index.read_tree_file(SourceIndex::join(folder, "composer.json"));
    if (!text) {
        return std::nullopt;
    }
    const std::optional<nlohmann::json> json = json_object(*text);
    if (!json) {
        return std::nullopt;
    }
    Autoload autoload;
    autoload.folder = folder;
    for (const char* section : {"autoload", "autoload-dev"}) {
        const auto found = json->find(section);
        if (found != json->end()) {
            read_map(*found, "psr-4", folder, autoload.psr4);
            read_map(*found, "psr-0", folder, autoload.psr0);
        }
    }
    const auto longest_first = [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); };
    std::stable_sort(autoload.psr4.begin(), autoload.psr4.end(), longest_first);
    std::stable_sort(autoload.psr0.begin(), autoload.psr0.end(), longest_first);
    return autoload;
}

// ---------------------------------------------------------------------------
// Resolution

class PhpResolver {
public:
    explicit PhpResolver(const SourceIndex& index) : index_(index) {
        for (const std::string& folder : index.folders()) {
            if (auto autoload = read_composer(index, folder)) {
                // The position is noted before the push, so it equals the new map's index. An
                // index stays valid when the vector grows, where a pointer might not.
                by_folder_.emplace(folder, maps_.size());
                maps_.push_back(std::move(*autoload));
            }
        }
    }

    // For a/b/c.php, dirname(__DIR__) . '/x.php' climbs one level from a/b to a. Climbing on from
    // the tree's root gives nothing, since such a file lies outside it.
    std::optional<std::size_t> include(std::string_view from, const PhpInclude& include) const {
        std::string folder(SourceIndex::folder_of(from));
        if (include.from_own_folder) {
            for (int level = 0; level < include.levels_up; ++level) {
                if (folder.empty()) {
                    return std::nullopt;
                }
                folder = std::string(SourceIndex::folder_of(folder));
            }
            return index_.find(SourceIndex::join(folder, include.path));
        }
        const std::string_view path = include.path;
        if (path.empty() || path.front() == '/' || path.find("://") != std::string_view::npos ||
            (path.size() > 1 && path[1] == ':')) {
            return std::nullopt;
        }
        // The including file's folder, then the input folder as the working one.
        if (auto found = index_.find(SourceIndex::join(folder, path))) {
            return found;
        }
        return index_.find(path);
    }

    // The nearest composer.json's map first, those above it next, then the
    // tree's others (a monorepo's packages load each other's classes).
    std::optional<std::size_t> class_file(std::string_view from, const std::string& name) const {
        if (maps_.empty() || name.empty()) {
            return std::nullopt;
        }
        // Marks maps seen on the way up, so the second pass doesn't search them again.
        std::vector<bool> tried(maps_.size(), false);
        std::string_view folder = SourceIndex::folder_of(from);
        while (true) {
            if (const auto map = by_folder_.find(std::string(folder)); map != by_folder_.end()) {
                tried[map->second] = true;
                if (auto found = in_map(maps_[map->second], name)) {
                    return found;
                }
            }
            // Tested after the lookup, so a composer.json in the root folder, whose path is empty,
            // still gets its turn.
            if (folder.empty()) {
                break;
            }
            folder = SourceIndex::folder_of(folder);
        }
        for (std::size_t map = 0; map < maps_.size(); ++map) {
            if (!tried[map]) {
                if (auto found = in_map(maps_[map], name)) {
                    return found;
                }
            }
        }
        return std::nullopt;
    }

private:
    std::optional<std::size_t> in_map(const Autoload& autoload, const std::string& name) const {
        // Each backslash is swapped for one slash, so lengths don't change and prefix.size() still
        // cuts at the right place.
        std::string relative = name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        for (const auto& [prefix, folders] : autoload.psr4) {
            if (!name.starts_with(prefix)) {
                continue;
            }
            for (const std::string& folder : folders) {
                if (auto found = index_.find(SourceIndex::join(folder, relative.substr(prefix.size()) + ".php"))) {
                    return found;
                }
            }
        }
        // PSR-0: the namespace as folders, and '_' in the class's own name too.
        std::string logical = relative;
        // Underscores turn into folders only after the last slash: My_Lib\Foo_Bar gives
        // My_Lib/Foo/Bar. Without a slash the whole name is converted.
        const auto slash = logical.rfind('/');
        std::replace(logical.begin() + static_cast<std::ptrdiff_t>(slash == std::string::npos ? 0 : slash + 1),
                     logical.end(), '_', '/');
        for (const auto& [prefix, folders] : autoload.psr0) {
            if (!name.starts_with(prefix)) {
                continue;
            }
            for (const std::string& folder : folders) {
                if (auto found = index_.find(SourceIndex::join(folder, logical + ".php"))) {
                    return found;
                }
            }
        }
        return std::nullopt;
    }

    // Held by reference: the index must outlive the resolver, which resolve() ensures by keeping
    // the resolver local to the call.
    const SourceIndex& index_;
    std::vector<Autoload> maps_;
    std::unordered_map<std::string, std::size_t> by_folder_;
};

class PhpFamily final : public ImportFamily {
public:
    // Files may come in any order, as the vector grows to fit and gaps stay empty. Scanning the
    // same number again replaces the earlier result.
    void scan(std::size_t file, std::string_view text) override {
        if (imports_.size() <= file) {
            imports_.resize(file + 1);
        }
        imports_[file] = scan_php_imports(text);
    }

    // File numbers from scan must be positions in index.paths(), because the two are paired by
    // number. The resolver is built once here, as its constructor reads the tree's composer.json
    // files. Includes and names without a target are left out.
    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        const PhpResolver resolver(index);
        const auto& paths = index.paths();
        for (std::size_t file = 0; file < imports_.size() && file < paths.size(); ++file) {
            for (const PhpInclude& include : imports_[file].includes) {
                if (const auto target = resolver.include(paths[file], include)) {
                    graph.add_link(file, *target);
                }
            }
            for (const std::string& name : imports_[file].classes) {
                if (const auto target = resolver.class_file(paths[file], name)) {
                    graph.add_link(file, *target);
                }
            }
        }
    }

private:
    std::vector<PhpImports> imports_;
};

} // namespace

// For "namespace App; use Lib\Log; class A { use Log; }" in PHP tags, the import records Lib\Log
// and the trait use, resolved through the alias, records it again: repeats are kept.
PhpImports scan_php_imports(std::string_view text) {
    PhpImports found;
    PhpTokenizer tokens(text);
    PhpReader reader(found);
    for (PhpToken token = tokens.next(); token.kind != Kind::end; token = tokens.next()) {
        reader.take(token);
    }
    reader.finish();
    return found;
}

// Each call gives a new family with no scans stored, whatever the language passed.
std::unique_ptr<ImportFamily> php_import_family(std::string_view /*language*/) {
    return std::make_unique<PhpFamily>();
}

} // namespace quorvane
