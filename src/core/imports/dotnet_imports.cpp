/*
 * Finds which files a C# or VB.NET file uses, going by namespace and type names, since neither
 * language's imports name files. One lexer with a mode per language feeds a token stream, from
 * which a scanner per language gathers the declared namespaces, the usings and the types declared
 * outside other types. The family class works in two phases: scan() keeps one result per file
 * number, then resolve() maps names to the files declaring them and turns each using into graph
 * links. So resolve() has to follow the last scan(). Tokens are views into the text being scanned,
 * which must stay alive until its scanner is done.
 */
#include "core/imports/dotnet_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace quorvane {

namespace {

// The text as bytes of ASCII: a UTF-8 byte order mark dropped; UTF-16 (which
// Visual Studio has written) narrowed, each other character one byte above 0x7f.
std::string_view plain_text(std::string_view text, std::string& narrowed) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return text.substr(3);
    }
    // UTF-16 is known by its mark alone: FF FE puts the low byte first, FE FF the high byte. Text
    // with no mark is returned as it came.
    const bool little = text.starts_with("\xFF\xFE");
    if (!little && !text.starts_with("\xFE\xFF")) {
        return text;
    }
    narrowed.reserve(text.size() / 2);
    // Starts past the two-byte mark and takes one pair a turn; an odd last byte has no partner and
    // is dropped. With the low byte first, 41 00 gives 'A', while E9 00 has a low byte above 0x7f
    // and gives 0x80.
    for (std::size_t at = 2; at + 1 < text.size(); at += 2) {
        const char low = little ? text[at] : text[at + 1];
        const char high = little ? text[at + 1] : text[at];
        narrowed.push_back(high == 0 && static_cast<unsigned char>(low) < 0x80 ? low : '\x80');
    }
    // This view points into the caller's string, which must outlive the tokens cut from it.
    return narrowed;
}

// Callers that pass a braced list have to spell out N, as in one_of<4>: the compiler cannot deduce
// it from the braces.
template <std::size_t N> bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Tokens of C# or VB.NET: their strings and comments are not the generic
// lexer's (C#'s @"..." and """...""", VB's '-comments, REM and "" inside
// strings). C# never returns newlines; VB returns one per logical line, a
// trailing " _" joining two.
class DotnetLexer {
public:
    DotnetLexer(std::string_view text, bool vb) : text_(text), vb_(vb) {}

    // The language helpers return a token of kind end when they have only moved past a comment or
    // a continued line, and the loop then reads on. The caller therefore gets end only once the
    // text is used up, and asking again gives end again.
    Token next() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                ++at_;
                line_start_ = true;
                if (vb_) {
                    return {TokenKind::newline, text_.substr(at_ - 1, 1), 0};
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
                continue;
            }
            // Blanks leave line_start_ set, so an indented directive counts too. Just the
            // directive's own line is dropped: the code between #if and #endif is still read,
            // whichever branch it is in.
            if (c == '#' && line_start_) {
                // A preprocessor directive (C#: #if, #region; VB: #If, #Region) fills its line.
                skip_line();
                continue;
            }
            line_start_ = false;
            if (vb_) {
                if (const Token token = vb_token(); token.kind != TokenKind::end) {
                    return token;
                }
                continue;
            }
            if (const Token token = cs_token(); token.kind != TokenKind::end) {
                return token;
            }
        }
        return {TokenKind::end, {}, 0};
    }

private:
    // Stops on the newline, not past it: next() must still see it to set line_start_ and, in VB,
    // to return the newline token that ends the statement.
    void skip_line() {
        while (at_ < text_.size() && text_[at_] != '\n') {
            ++at_;
        }
    }

    [[nodiscard]] bool starts(std::string_view what) const { return text_.substr(at_, what.size()) == what; }

    // The byte at at_ must be an identifier byte other than '$'; the callers test this first.
    // Otherwise no byte is taken and the lexer would not advance. A word that starts with a digit
    // becomes a number, so the scanners do not take it for a name.
    Token identifier() {
        const std::size_t start = at_;
        while (at_ < text_.size() && is_identifier_byte(text_[at_]) && text_[at_] != '$') {
            ++at_;
        }
        const bool digit = text_[start] >= '0' && text_[start] <= '9';
        return {digit ? TokenKind::number : TokenKind::identifier, text_.substr(start, at_ - start), 0};
    }

    Token punctuation() {
        ++at_;
        return {TokenKind::punctuation, text_.substr(at_ - 1, 1), 0};
    }

    // The string opening at `at_` ('"' after any prefix); empty token end: none.
    Token cs_string(bool verbatim) {
        // The length of the opening run picks the form. Two quotes are an empty string: the code
        // below starts the content at the second one, which ends it at once.
        std::size_t quotes = 0;
        while (at_ + quotes < text_.size() && text_[at_ + quotes] == '"') {
            ++quotes;
        }
        if (quotes >= 3) {
            // A raw string: it closes with as many quotes as opened it.
            at_ += quotes;
            const std::size_t start = at_;
            const std::size_t close = text_.find(std::string(quotes, '"'), at_);
            // A raw string that is not closed takes the rest of the text; the min() below then
            // cuts its content at the end of the text, since close is npos.
            at_ = close == std::string_view::npos ? text_.size() : close + quotes;
            return {TokenKind::string, text_.substr(start, std::min(close, text_.size()) - start), 0};
        }
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // In a verbatim string a backslash is a plain byte and a newline does not end it, so
            // @"C:\" closes at its second quote. Only a doubled quote is stepped over.
            if (verbatim) {
                if (c == '"') {
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
                        at_ += 2;
                        continue;
                    }
                    break;
                }
            } else if (c == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n') {
                at_ += 2;
                continue;
            } else if (c == '"' || c == '\n') {
                break;
            }
            ++at_;
        }
        const std::string_view content = text_.substr(start, std::min(at_, text_.size()) - start);
        // The loop may also have stopped on a newline or at the end of the text. A newline is left
        // for next(), so only a closing quote is consumed here.
        if (at_ < text_.size() && text_[at_] == '"') {
            ++at_;
        }
        return {TokenKind::string, content, 0};
    }

    Token cs_token() {
        const char c = text_[at_];
        if (starts("//")) {
            skip_line();
            return {};
        }
        if (starts("/*")) {
            const std::size_t close = text_.find("*/", at_ + 2);
            at_ = close == std::string_view::npos ? text_.size() : close + 2;
            return {};
        }
        if (c == '@' || c == '$') {
            // $"...", @"...", $@"...", $$"""...""": the prefix says how the string reads.
            // A run no quote follows gives one token a byte; its end is
            // found once, which keeps a long run linear.
            std::size_t end = at_;
            bool verbatim = false;
            // Inside a run already measured, the stored end serves again. No quote can follow such
            // a run, because at_ would have jumped to that quote the first time, so leaving
            // verbatim false does no harm. For "@@@x" the end 3 is found at 0 and reused at 1 and
            // 2: two punctuation tokens, then the identifier x.
            if (at_ < prefix_run_end_) {
                end = prefix_run_end_;
            } else {
                while (end < text_.size() && (text_[end] == '@' || text_[end] == '$')) {
                    verbatim = verbatim || text_[end] == '@';
                    ++end;
                }
                prefix_run_end_ = end;
            }
            if (end < text_.size() && text_[end] == '"') {
                at_ = end;
                return cs_string(verbatim);
            }
            // Only the last '@' of a run can start a name. The byte after it is not '$', which the
            // run would have taken in, so identifier() gets at least one byte.
            if (c == '@' && end == at_ + 1 && end < text_.size() && is_identifier_byte(text_[end])) {
                ++at_; // @class is the identifier "class"
                return identifier();
            }
            return punctuation();
        }
        if (c == '"') {
            return cs_string(false);
        }
        // Character literals become string tokens, so that '{' does not count as a brace and '"'
        // does not open a string. In '\'' the backslash and the quote after it are passed
        // together, and the third quote closes.
        if (c == '\'') {
            const std::size_t start = ++at_;
            while (at_ < text_.size() && text_[at_] != '\'' && text_[at_] != '\n') {
                at_ += text_[at_] == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n' ? 2 : 1;
            }
            const std::string_view content = text_.substr(start, std::min(at_, text_.size()) - start);
            if (at_ < text_.size() && text_[at_] == '\'') {
                ++at_;
            }
            return {TokenKind::string, content, 0};
        }
        if (is_identifier_byte(c) && c != '$') {
            return identifier();
        }
        return punctuation();
    }

    // VB's typographic quotes, as UTF-8: U+2018 and U+2019 open comments, U+201C and U+201D strings.
    [[nodiscard]] bool vb_apostrophe() const {
        return text_[at_] == '\'' || starts("\xE2\x80\x98") || starts("\xE2\x80\x99");
    }
    // Returns the length in bytes of the quote at this position, 1 for the ASCII one and 3 for a
    // typographic one, or 0 for none. Opening and closing quotes need not be of the same form. The
    // clamp keeps substr from throwing on a position past the end.
    [[nodiscard]] std::size_t vb_quote_at(std::size_t at) const {
        if (at < text_.size() && text_[at] == '"') {
            return 1;
        }
        const std::string_view rest = text_.substr(std::min(at, text_.size()), 3);
        return rest == "\xE2\x80\x9C" || rest == "\xE2\x80\x9D" ? 3 : 0;
    }

    Token vb_token() {
        const char c = text_[at_];
        if (vb_apostrophe()) {
            skip_line();
            return {};
        }
        // A name such as _count fails this test on its second byte and is read as an identifier
        // further down.
        if (c == '_' && (at_ + 1 == text_.size() || text_[at_ + 1] == ' ' || text_[at_ + 1] == '\t' ||
                         text_[at_ + 1] == '\r' || text_[at_ + 1] == '\n')) {
            // " _" ends a line that goes on on the next one.
            std::size_t end = at_ + 1;
            while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t' || text_[end] == '\r')) {
                ++end;
            }
            if (end == text_.size() || text_[end] == '\n') {
                // Moves past the newline without returning a token for it, so the scanner sees
                // both lines as one statement.
                at_ = std::min(end + 1, text_.size());
                return {};
            }
        }
        if (const std::size_t quote = vb_quote_at(at_); quote != 0) {
            at_ += quote;
            const std::size_t start = at_;
            std::size_t end = at_;
            while (at_ < text_.size()) {
                const std::size_t closing = vb_quote_at(at_);
                if (closing == 0) {
                    ++at_;
                    continue;
                }
                // The end is noted before the closing quote is passed, as only the byte after it
                // tells whether the string is over. For "a""b" the quote at 2 is followed by
                // another at 3, so reading goes on; the one at 5 ends it. The content is a""b,
                // with the doubled quote left as written.
                end = at_;
                at_ += closing;
                if (vb_quote_at(at_) == 0) {
                    return {TokenKind::string, text_.substr(start, end - start), 0};
                }
                at_ += vb_quote_at(at_); // "" stands for one quote
            }
            return {TokenKind::string, text_.substr(start), 0};
        }
        if (is_identifier_byte(c) && c != '$') {
            const Token token = identifier();
            // The length test comes first, so only three-letter words are copied to lower case.
            if (token.text.size() == 3 && ascii_lowered(token.text) == "rem") {
                skip_line();
                return {};
            }
            return token;
        }
        return punctuation();
    }

    std::string_view text_;
    bool vb_;
    std::size_t at_ = 0;
    bool line_start_ = true;
    std::size_t prefix_run_end_ = 0; // where the last run of '@' and '$' ends
};

// A token stream with one token of look-back and one pushed back.
class Tokens {
public:
    Tokens(std::string_view text, bool vb) : lexer_(text, vb) {}
    Token next() {
        if (pushed_) {
            pushed_ = false;
            return back_;
        }
        return lexer_.next();
    }
    // There is room for one token: a second push_back before next() would overwrite the first. A
    // method that hands back a token must not do so again until it has read another.
    void push_back(const Token& token) {
        back_ = token;
        pushed_ = true;
    }

private:
    DotnetLexer lexer_;
    Token back_;
    bool pushed_ = false;
};

std::string join_namespace(const std::string& outer, std::string_view inner) {
    if (outer.empty()) {
        return std::string(inner);
    }
    return inner.empty() ? outer : outer + "." + std::string(inner);
}

// Namespace names are held to this many bytes: a block that would make a
// longer one adds nothing, which keeps deep nesting linear.
constexpr std::size_t max_namespace_bytes = 512;

// The open namespace blocks, their names joined as they open.
class NamespaceBlocks {
public:
    // False when the block adds nothing (too long a name).
    bool push(std::string_view name, std::size_t outer_bytes = 0) {
        // The size is recorded even when the name turns out too long. The block's end will call
        // pop() either way, and without an entry it would remove the enclosing block's name
        // instead.
        ends_.push_back(joined_.size());
        // The first name and an empty one take no dot. With "A" open, pushing "B.C" counts 1 + 1 +
        // 3 = 5 bytes, the length of "A.B.C".
        const std::size_t dot = joined_.empty() || name.empty() ? 0 : 1;
        if (outer_bytes + joined_.size() + dot + name.size() > max_namespace_bytes) {
            return false;
        }
        if (dot != 0) {
            joined_.push_back('.');
        }
        joined_.append(name);
        return true;
    }
    // Needs an open block, as back() on an empty vector is undefined: the C# scanner calls it only
    // for a brace it marked as a namespace's, the VB one after testing empty(). After "A" and
    // "B.C" the size goes from 5 back to 1, leaving "A".
    void pop() {
        joined_.resize(ends_.back());
        ends_.pop_back();
    }
    [[nodiscard]] bool empty() const { return ends_.empty(); }
    [[nodiscard]] const std::string& joined() const { return joined_; }

private:
    std::string joined_;
    std::vector<std::size_t> ends_; // joined_'s size before each block
};

// The namespaces a file declares, each once.
class DeclaredNamespaces {
public:
    // Writes into the caller's vector in order of first appearance; the set only tells which names
    // have been seen.
    explicit DeclaredNamespaces(std::vector<std::string>& list) : list_(list) {}
    void add(const std::string& name) {
        if (seen_.insert(name).second) {
            list_.push_back(name);
        }
    }

private:
    std::vector<std::string>& list_;
    std::unordered_set<std::string> seen_;
};

// Reads a C# file with two brace counts: blocks_ follows namespace braces and members_ the others.
// A scanner serves one scan(), which moves its result out.
class CsScanner {
public:
    explicit CsScanner(std::string_view text) : tokens_(text, false) {}

    DotnetFileImports scan() {
        Token previous;
        for (Token token = tokens_.next(); token.kind != TokenKind::end; token = tokens_.next()) {
            // Keywords count only while no other brace than a namespace's is open. Nested types
            // and the using statements of method bodies are thereby passed over, and what is
            // declared belongs to current().
            if (token.kind == TokenKind::identifier && members_ == 0) {
                directive(token, previous);
            } else if (is_punct(token, '{')) {
                braces_.push_back(false);
                ++members_;
            } else if (is_punct(token, '}')) {
                close_brace();
            }
            previous = token;
        }
        return std::move(found_);
    }

private:
    [[nodiscard]] std::string current() const { return join_namespace(file_scoped_, blocks_.joined()); }

    // Undoes what the matching '{' did, which braces_ remembers. A '}' with nothing open is
    // ignored, so that neither members_ nor blocks_ drops below empty.
    void close_brace() {
        if (braces_.empty()) {
            return;
        }
        if (braces_.back()) {
            blocks_.pop();
        } else {
            --members_;
        }
        braces_.pop_back();
    }

    // "A.B.C", "global::A.B"; stops before anything else.
    std::string qualified(Token token) {
        // "global" followed by a colon is the global:: qualifier: the second colon is consumed and
        // the name starts after it. Without a colon, "global" is an ordinary name and is read by
        // the loop below.
        if (token.text == "global") {
            Token colon = tokens_.next();
            if (!is_punct(colon, ':')) {
                tokens_.push_back(colon);
            } else {
                (void)tokens_.next();
                token = tokens_.next();
            }
        }
        std::string name;
        if (token.kind != TokenKind::identifier) {
            tokens_.push_back(token);
        }
        while (token.kind == TokenKind::identifier) {
            name.append(token.text);
            Token dot = tokens_.next();
            if (!is_punct(dot, '.')) {
                tokens_.push_back(dot);
                break;
            }
            token = tokens_.next();
            // The dot is added only once a name is known to follow it, so the result never ends in
            // one: "A." before a brace gives "A", and the brace goes back.
            if (token.kind != TokenKind::identifier) {
                tokens_.push_back(token);
                break;
            }
            name.push_back('.');
        }
        return name;
    }

    // Braces are handed back instead of passed, so a using that lacks its semicolon cannot upset
    // the brace count kept by scan() and close_brace().
    void skip_to_semicolon() {
        for (Token token = tokens_.next(); token.kind != TokenKind::end; token = tokens_.next()) {
            if (is_punct(token, ';')) {
                return;
            }
            if (is_punct(token, '{') || is_punct(token, '}')) {
                tokens_.push_back(token);
                return;
            }
        }
    }

    // At namespace level: "namespace", "using", and the types a namespace declares.
    void directive(const Token& token, const Token& previous) {
        if (token.text == "namespace") {
            const std::string name = qualified(tokens_.next());
            // Nothing is pushed for a missing name. A '{' that follows was handed back by
            // qualified(), and scan() then counts it as a member brace, which keeps the closing
            // one matched.
            if (name.empty()) {
                return;
            }
            const Token after = tokens_.next();
            if (is_punct(after, '{')) {
                braces_.push_back(true);
                // The file-scoped name and its dot count toward the limit, since current() puts
                // them in front of the blocks. Under file-scoped "App", a block "Core" counts 4 +
                // 4 = 8 bytes, the length of "App.Core".
                const std::size_t outer = file_scoped_.size() + (file_scoped_.empty() ? 0 : 1);
                if (blocks_.push(name, outer)) {
                    add_namespace(current());
                }
            } else if (is_punct(after, ';')) {
                // File-scoped: the rest of the file is in it.
                std::string scoped = join_namespace(current(), name);
                if (scoped.size() <= max_namespace_bytes) {
                    file_scoped_ = std::move(scoped);
                    add_namespace(file_scoped_);
                }
            } else {
                tokens_.push_back(after);
            }
            return;
        }
        if (token.text == "using") {
            using_directive();
            return;
        }
        if (is_punct(previous, '.') || is_punct(previous, ':') || is_punct(previous, ',')) {
            // "where T : class, new()" is no declaration.
            return;
        }
        if (one_of<4>(token.text, {"class", "struct", "interface", "enum"})) {
            declare_next();
        } else if (token.text == "record") {
            // In "record struct P" or "record class P" the second word is a keyword, so the name
            // is one token further on.
            Token name = tokens_.next();
            if (name.text == "class" || name.text == "struct") {
                name = tokens_.next();
            }
            declare(name);
        } else if (token.text == "delegate") {
            // "delegate R Name<T>(...)": the name is the last one before '<' or '('.
            std::string_view last;
            Token next = tokens_.next();
            for (; next.kind == TokenKind::identifier || is_punct(next, '.') || is_punct(next, '?') ||
                   is_punct(next, '[') || is_punct(next, ']');
                 next = tokens_.next()) {
                if (next.kind == TokenKind::identifier) {
                    last = next.text;
                }
            }
            tokens_.push_back(next);
            if (!last.empty() && (is_punct(next, '<') || is_punct(next, '('))) {
                found_.declared.emplace_back(current(), std::string(last));
            }
        }
    }

    void declare_next() { declare(tokens_.next()); }

    // A token that is no name goes back, as it may be a brace scan() has to count. The end needs
    // no return: the lexer gives it again.
    void declare(const Token& name) {
        if (name.kind == TokenKind::identifier) {
            found_.declared.emplace_back(current(), std::string(name.text));
        } else if (name.kind != TokenKind::end) {
            tokens_.push_back(name);
        }
    }

    void add_namespace(const std::string& name) { namespaces_.add(name); }

    // using N; using static N.C; using X = N.C; (global using alike). A using
    // statement at top level ("using var x = ...", "using (...)") is none.
    void using_directive() {
        Token token = tokens_.next();
        bool is_static = false;
        if (token.text == "static") {
            is_static = true;
            token = tokens_.next();
        }
        if (token.text == "unsafe") {
            token = tokens_.next();
        }
        if (token.kind != TokenKind::identifier) {
            tokens_.push_back(token);
            return;
        }
        const std::string name = qualified(token);
        const Token after = tokens_.next();
        if (is_punct(after, '=')) {
            const Token target = tokens_.next();
            // An alias of something that does not start with a name, such as a tuple type in
            // parentheses, adds no using.
            if (target.kind == TokenKind::identifier) {
                found_.usings.push_back({qualified(target), true, current()});
            }
            skip_to_semicolon();
        } else if (is_punct(after, ';') || is_punct(after, '<')) {
            // For a generic type, as in "using static N.C<int>;", the name before '<' is kept and
            // the type arguments are skipped.
            found_.usings.push_back({name, is_static, current()});
            if (!is_punct(after, ';')) {
                skip_to_semicolon();
            }
        } else {
            // Another word here, as x in "using var x = ...", marks a statement. It goes back and
            // nothing is recorded.
            tokens_.push_back(after);
        }
    }

    Tokens tokens_;
    std::vector<bool> braces_; // each open brace: a namespace's or not
    NamespaceBlocks blocks_;   // the open namespace blocks
    std::size_t members_ = 0;  // open braces that are not namespaces'
    std::string file_scoped_;
    DotnetFileImports found_;
    // Refers to the vector inside found_, so a copied scanner would still add to the first one's
    // list.
    DeclaredNamespaces namespaces_{found_.namespaces};
};

// Reads a VB.NET file statement by statement, as VB closes its blocks with "End ..." and not with
// braces. Only the first word of a statement after its attributes and modifiers is looked at, and
// namespaces and types are counted open and closed by keyword.
class VbScanner {
public:
    explicit VbScanner(std::string_view text) : tokens_(text, true) {}

    DotnetFileImports scan() {
        bool head = true; // at the start of a statement, modifiers and attributes aside
        int attribute = 0;
        int parens = 0;
        for (Token token = tokens_.next(); token.kind != TokenKind::end; token = tokens_.next()) {
            // A new line clears all three states, so a '<' or '(' left open on one line cannot
            // hide the statements of the next.
            if (token.kind == TokenKind::newline) {
                head = true;
                attribute = 0;
                parens = 0;
                continue;
            }
            if (attribute > 0) {
                attribute += is_punct(token, '<') ? 1 : is_punct(token, '>') ? -1 : 0;
                continue;
            }
            // A '<' at the head of a statement opens an attribute; elsewhere it is an operator. In
            // "<Serializable> Public Class Foo" the attribute and the modifier both leave head
            // set, so "class" is still taken as the first word.
            if (head && is_punct(token, '<')) {
                attribute = 1;
                continue;
            }
            if (head && token.kind == TokenKind::identifier) {
                const std::string word = ascii_lowered(token.text);
                if (modifier(word)) {
                    continue;
                }
                head = false;
                statement(word);
                continue;
            }
            head = false;
            parens += is_punct(token, '(') ? 1 : is_punct(token, ')') && parens > 0 ? -1 : 0;
            // A colon separates statements on one line, but not inside parentheses, where it
            // belongs to a named argument such as f(a:=1).
            if (is_punct(token, ':') && parens == 0) {
                head = true;
            }
        }
        return std::move(found_);
    }

private:
    static bool modifier(const std::string& word) {
        static constexpr std::array<std::string_view, 23> words{
            "public",      "private",        "protected",    "friend",   "partial",   "shadows",
            "mustinherit", "notinheritable", "shared",       "static",   "overloads", "overrides",
            "overridable", "notoverridable", "mustoverride", "readonly", "writeonly", "default",
            "withevents",  "widening",       "narrowing",    "async",    "iterator"};
        return one_of<23>(word, words);
    }

    [[nodiscard]] std::string current() const { return blocks_.joined(); }

    // Drops the Global qualifier in any case of letters: "Global.System" gives "System", and
    // "Global" alone gives the empty name.
    static std::string without_global(std::string name) {
        if (ascii_lowered(name.substr(0, 7)) == "global.") {
            name.erase(0, 7);
        } else if (ascii_lowered(name) == "global") {
            name.clear();
        }
        return name;
    }

    // "A.B.C", "[A].B": stops before anything else.
    std::string qualified(Token token) {
        std::string name;
        for (;;) {
            const bool bracketed = is_punct(token, '[');
            if (bracketed) {
                token = tokens_.next();
            }
            if (token.kind != TokenKind::identifier) {
                tokens_.push_back(token);
                break;
            }
            name.append(token.text);
            if (bracketed) {
                const Token close = tokens_.next();
                if (!is_punct(close, ']')) {
                    tokens_.push_back(close);
                }
            }
            const Token dot = tokens_.next();
            if (!is_punct(dot, '.')) {
                tokens_.push_back(dot);
                break;
            }
            token = tokens_.next();
            name.push_back('.');
        }
        // Here the dot is added before the next part is checked, so a name cut off after its dot
        // has to lose it.
        if (name.ends_with('.')) {
            name.pop_back();
        }
        return name;
    }

    void statement(const std::string& word) {
        if (word == "imports") {
            imports();
        } else if (word == "namespace") {
            const std::string name = without_global(qualified(tokens_.next()));
            // "Namespace Global" opens a block with an empty name. The push still makes an entry
            // for its "End Namespace" to remove, but outside any other block there is no name to
            // declare.
            if (blocks_.push(name) && !current().empty()) {
                add_namespace(current());
            }
        } else if (word == "end") {
            const Token what = tokens_.next();
            const std::string ended = ascii_lowered(what.text);
            if (ended == "namespace") {
                if (!blocks_.empty()) {
                    blocks_.pop();
                }
            } else if (is_type_keyword(ended)) {
                types_ -= types_ > 0 ? 1 : 0;
            } else {
                // "End If", "End Sub" and the like close nothing that is counted here. When "End"
                // stands alone this token is the newline, which scan() needs back to start the
                // next statement.
                tokens_.push_back(what);
            }
        } else if (is_type_keyword(word)) {
            // The name is declared before the count goes up. In the other order types_ would
            // already be 1, and declare_type() would drop the outermost types as nested ones.
            declare_type(tokens_.next());
            ++types_;
        } else if (word == "delegate") {
            // A delegate has no "End" of its own, so types_ stays as it is.
            const Token kind = tokens_.next(); // Sub or Function
            if (kind.kind == TokenKind::identifier) {
                declare_type(tokens_.next());
            } else {
                tokens_.push_back(kind);
            }
        }
    }

    void declare_type(const Token& name) {
        if (name.kind != TokenKind::identifier) {
            tokens_.push_back(name);
        } else if (types_ == 0) {
            found_.declared.emplace_back(current(), std::string(name.text));
        }
    }

    static bool is_type_keyword(const std::string& word) {
        return one_of<5>(word, {"class", "structure", "interface", "module", "enum"});
    }

    void add_namespace(const std::string& name) { namespaces_.add(name); }

    // Imports N, X = N.C, <xmlns:p="...">, each clause after a comma.
    void imports() {
        // Each turn reads one clause. "Imports System, T = N.C" gives System as a namespace, then,
        // T being followed by '=', N.C as a target that may be a type. VB usings carry no scope,
        // so they are looked up by their full name alone.
        for (;;) {
            Token token = tokens_.next();
            if (is_punct(token, '<')) {
                while (token.kind != TokenKind::end && token.kind != TokenKind::newline && !is_punct(token, '>')) {
                    token = tokens_.next();
                }
            } else if (token.kind == TokenKind::identifier || is_punct(token, '[')) {
                const std::string name = without_global(qualified(token));
                const Token after = tokens_.next();
                if (is_punct(after, '=')) {
                    const std::string target = without_global(qualified(tokens_.next()));
                    if (!target.empty()) {
                        found_.usings.push_back({target, true, {}});
                    }
                } else {
                    tokens_.push_back(after);
                    if (!name.empty()) {
                        found_.usings.push_back({name, false, {}});
                    }
                }
            } else {
                tokens_.push_back(token);
                return;
            }
            // Past "(Of T)" to the comma of the next clause or the end of the line.
            for (token = tokens_.next(); token.kind != TokenKind::end && token.kind != TokenKind::newline &&
                                         !is_punct(token, ',') && !is_punct(token, ':');
                 token = tokens_.next()) {
            }
            // The newline or colon that ended the list goes back, for scan() to see that a new
            // statement starts.
            if (!is_punct(token, ',')) {
                tokens_.push_back(token);
                return;
            }
        }
    }

    Tokens tokens_;
    NamespaceBlocks blocks_;
    std::size_t types_ = 0; // open Class/Module/... blocks
    DotnetFileImports found_;
    DeclaredNamespaces namespaces_{found_.namespaces};
};

// The files are known by number throughout, and a number has to mean the same file in scan(), in
// the source index and in the graph. The name maps are filled in resolve() before its first
// lookup.
class DotnetImports final : public ImportFamily {
public:
    explicit DotnetImports(bool vb) : vb_(vb) {}

    void scan(std::size_t file, std::string_view text) override {
        // Grows the list to reach this number: file 7 with 3 entries present makes 8. The entries
        // between stay empty until they are scanned.
        if (files_.size() <= file) {
            files_.resize(file + 1);
        }
        DotnetFileImports found = scan_dotnet_imports(text, vb_ ? "VB.NET" : "C#");
        // VB.NET ignores case: its names are kept in lower case.
        if (vb_) {
            // Later lookups compare bytes, so namespaces, usings, scopes and types are all lowered
            // alike; "Imports SYSTEM.Data" and "Namespace System.Data" then meet under one key.
            for (auto& name : found.namespaces) {
                name = ascii_lowered(name);
            }
            for (DotnetUsing& directive : found.usings) {
                directive.name = ascii_lowered(directive.name);
                directive.scope = ascii_lowered(directive.scope);
            }
            for (auto& [space, name] : found.declared) {
                space = ascii_lowered(space);
                name = ascii_lowered(name);
            }
        }
        files_[file] = std::move(found);
    }

    // Meant for a single call: it adds to the maps and to sorted_ without clearing them, and
    // under_ keeps answers worked out from them. The resize gives each path of the index an entry,
    // empty if it was not scanned.
    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        files_.resize(index.paths().size());
        for (std::size_t file = 0; file < files_.size(); ++file) {
            for (const std::string& space : files_[file].namespaces) {
                namespaces_[space].push_back(file);
            }
            for (const auto& [space, name] : files_[file].declared) {
                // A type outside any namespace is filed under its bare name, others under "N.C",
                // the form in which targets() looks them up.
                types_[space.empty() ? name : space + "." + name].push_back(file);
            }
        }
        for (const auto& [space, files] : namespaces_) {
            sorted_.push_back(space);
        }
        // under() searches this list by halves, and a hash map yields its keys in no set order, so
        // the sort must come before the first lookup.
        std::sort(sorted_.begin(), sorted_.end());
        for (std::size_t file = 0; file < files_.size(); ++file) {
            for (const DotnetUsing& directive : files_[file].usings) {
                for (std::size_t target : relative_targets(directive)) {
                    graph.add_link(file, target);
                }
            }
        }
    }

private:
    using Files = std::vector<std::size_t>;

    // "using N;": the files declaring N or a namespace inside it.
    const Files& under(const std::string& space) {
        // Each namespace is gathered once and kept, an empty answer included. The returned
        // reference stays valid as under_ grows, because an unordered_map does not move its
        // elements.
        auto [it, added] = under_.try_emplace(space);
        if (added) {
            // A dot sorts before digits, letters and the underscore, so the namespaces inside N
            // come straight after N: "A", "A.B", "A.C", then "Ab". The loop can stop at the first
            // that does not fit. It works as well when N itself is not declared: lower_bound then
            // lands on its first inner namespace.
            for (auto at = std::lower_bound(sorted_.begin(), sorted_.end(), space);
                 at != sorted_.end() && (*at == space || (at->starts_with(space) && (*at)[space.size()] == '.'));
                 ++at) {
                const Files& files = namespaces_.at(*at);
                it->second.insert(it->second.end(), files.begin(), files.end());
            }
        }
        return it->second;
    }

    // A using inside namespace A.B names A.B.N, else A.N, else N: the first
    // the tree holds.
    const Files& relative_targets(const DotnetUsing& directive) {
        std::string scope = directive.scope;
        while (!scope.empty()) {
            const Files& found = targets(scope + "." + directive.name, directive.names_type);
            if (!found.empty()) {
                return found;
            }
            // Takes the last part off the scope: "A.B" becomes "A", then the empty string, which
            // ends the loop.
            const std::size_t dot = scope.rfind('.');
            scope.resize(dot == std::string::npos ? 0 : dot);
        }
        return targets(directive.name, directive.names_type);
    }

    // "using static N.C;", "using X = N.C;": the files declaring type C (N.C.D:
    // C's), else those of namespace N; an alias of a namespace is its using.
    const Files& targets(const std::string& full, bool names_type) {
        if (!names_type) {
            return under(full);
        }
        std::string_view name = full;
        // Tries the full name, then drops parts from its end. For "N.C.D" with D nested in C,
        // there is no entry for D, as nested types are not recorded, so "N.C" is tried next and
        // gives the files declaring C. At each length a type is preferred to a namespace.
        for (;;) {
            if (auto type = types_.find(std::string(name)); type != types_.end()) {
                return type->second;
            }
            if (auto space = namespaces_.find(std::string(name)); space != namespaces_.end()) {
                // The full name being a namespace makes this an alias of it, which reaches inner
                // namespaces as a plain using does. If parts were dropped, only the files
                // declaring that very namespace are taken.
                return name.size() == full.size() ? under(full) : space->second;
            }
            const std::size_t dot = name.rfind('.');
            if (dot == std::string_view::npos) {
                return none_;
            }
            name = name.substr(0, dot);
        }
    }

    bool vb_;
    std::vector<DotnetFileImports> files_;
    std::unordered_map<std::string, Files> namespaces_; // namespace -> the files declaring it
    std::unordered_map<std::string, Files> types_;      // "N.C" -> the files declaring C in N
    std::vector<std::string> sorted_;                   // the namespaces, in byte order
    std::unordered_map<std::string, Files> under_;
    // What targets() returns when nothing matches. As it hands out references, the empty list has
    // to live as long as the object.
    const Files none_;
};

} // namespace

DotnetFileImports scan_dotnet_imports(std::string_view text, std::string_view language) {
    // Holds the narrowed copy while the scanner below reads views into it, so it must be declared
    // out here and not inside plain_text().
    std::string narrowed;
    text = plain_text(text, narrowed);
    return language == "VB.NET" ? VbScanner(text).scan() : CsScanner(text).scan();
}

// Any language other than "VB.NET" is read as C#, the same choice scan_dotnet_imports() makes.
std::unique_ptr<ImportFamily> dotnet_import_family(std::string_view language) {
    return std::make_unique<DotnetImports>(language == "VB.NET");
}

} // namespace quorvane
