/*
 * Finds the files of a source tree that a JavaScript or TypeScript file imports and adds a link
 * for each to the import graph. A tokenizer cuts the text into tokens, a state machine reads
 * import, export and require forms off them, and both append to one shared list of names. Names
 * are kept per file number until resolution, so scanning has to come before resolving. Resolution
 * turns relative names into tree paths and sends bare names through the nearest tsconfig.json or
 * jsconfig.json. Tokens are views into the scanned text, which must outlive the scan, while the
 * names found are copies. A name that leads to no indexed file adds no link.
 */
#include "core/imports/script_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

// ---------------------------------------------------------------------------
// Scanning

enum class Kind { identifier, string, template_string, punctuation, value, end };

struct ScriptToken {
    // The default kind doubles as "nothing read yet", which lets a '/' at the very start of a text
    // open a regular expression.
    Kind kind = Kind::end;
    // A view into the scanned text. For strings it leaves out the quotes, and escapes stay as
    // written.
    std::string_view text;
};

// Words after which a '/' opens a regular expression rather than divides.
bool expression_keyword(std::string_view word) {
    // After other words a '/' divides: `return /a/` holds a regular expression, `total /a/ 2` two
    // divisions.
    static constexpr std::array<std::string_view, 15> words{"return", "typeof", "instanceof", "in",    "of",
                                                            "new",    "delete", "void",       "throw", "case",
                                                            "do",     "else",   "yield",      "await", "extends"};
    for (std::string_view known : words) {
        if (known == word) {
            return true;
        }
    }
    return false;
}

// A forward-only tokenizer for JavaScript and TypeScript: comments, strings,
// template literals (with their `${}` code) and regular expressions are read
// through, so an import is only seen where code stands. A regular expression
// never runs past its line, so one taken wrongly costs that line at most.
class ScriptTokenizer {
public:
    ScriptTokenizer(std::string_view text, std::vector<ScriptImport>& references)
        : text_(text), references_(references) {
        // The slashes of a "#!" line would otherwise be taken for a regular expression, since '!'
        // can stand before one.
        if (text_.starts_with("#!")) {
            skip_line();
        }
    }

    ScriptToken next() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            const char after = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
            if (is_space_byte(c)) {
                ++at_;
                continue;
            }
            if (c == '/' && after == '/') {
                line_comment();
                continue;
            }
            if (c == '/' && after == '*') {
                const auto end = text_.find("*/", at_ + 2);
                at_ = end == std::string_view::npos ? text_.size() : end + 2;
                continue;
            }
            if (c == '\'' || c == '"') {
                return remember(quoted(c));
            }
            if (c == '`') {
                ++at_;
                return remember(template_part(true));
            }
            // Must be tested before the plain brace count below. In `${ {a: 1} }` the depth saved
            // is 0; the inner '{' makes it 1, so the first '}' is an ordinary brace that brings it
            // back to 0, and the second one matches and ends the `${}`.
            if (c == '}' && !templates_.empty() && templates_.back() == braces_) {
                // The end of a `${}` goes back into its template.
                templates_.pop_back();
                ++at_;
                return remember(template_part(false));
            }
            if (c == '/') {
                if (regex_may_start()) {
                    regex();
                    // The kind is what matters here: after a value the next '/' divides. Flags,
                    // such as the g of /a/g, follow as an identifier token, after which a '/'
                    // divides too.
                    return remember({Kind::value, text_.substr(at_ - 1, 1)});
                }
                ++at_;
                return remember({Kind::punctuation, text_.substr(at_ - 1, 1)});
            }
            const std::size_t start = at_;
            if (is_identifier_byte(c)) {
                while (at_ < text_.size() && is_identifier_byte(text_[at_])) {
                    ++at_;
                }
                // A number is a value, so it can't be mistaken for a word by the import reader,
                // and a '/' after it divides.
                const bool digit = c >= '0' && c <= '9';
                return remember({digit ? Kind::value : Kind::identifier, text_.substr(start, at_ - start)});
            }
            if (c == '{') {
                // This count is what tells the '}' of a `${}` from the others. A stray '}' leaves
                // it at 0, as the unsigned count would wrap below that.
                ++braces_;
            } else if (c == '}' && braces_ > 0) {
                --braces_;
            }
            ++at_;
            return remember({Kind::punctuation, text_.substr(start, 1)});
        }
        return {Kind::end, {}};
    }

private:
    ScriptToken remember(ScriptToken token) {
        // regex_may_start() judges a '/' by this token, so whatever next() returns before the end
        // has to pass through here.
        last_ = token;
        return token;
    }

    void skip_line() {
        // Stops at the newline without taking it; next() then skips it as a space.
        while (at_ < text_.size() && text_[at_] != '\n') {
            ++at_;
        }
    }

    // A "//" comment; "/// <reference path="…" />" is the one that imports.
    void line_comment() {
        // Called at the first slash. The whole comment is read past first, so the early returns
        // below leave the position right.
        const std::size_t start = at_;
        skip_line();
        std::string_view line = text_.substr(start, at_ - start);
        if (!line.starts_with("///")) {
            return;
        }
        line.remove_prefix(3);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (!line.starts_with("<reference")) {
            return;
        }
        // The path="…" attribute, as a word of its own.
        for (std::size_t at = 10; at + 4 < line.size(); ++at) {
            // The search starts at 10, the length of "<reference", so there is a character before
            // each position tried. That character keeps `data-path=` and `xpath=` from counting as
            // the attribute.
            if (line.compare(at, 4, "path") != 0 || is_identifier_byte(line[at - 1]) || line[at - 1] == '-') {
                continue;
            }
            std::size_t value = at + 4;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) {
                ++value;
            }
            if (value >= line.size() || line[value] != '=') {
                continue;
            }
            ++value;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) {
                ++value;
            }
            if (value >= line.size() || (line[value] != '"' && line[value] != '\'')) {
                // A path attribute without a quoted value ends the search; nothing later in the
                // comment is tried.
                return;
            }
            const char quote = line[value];
            const auto close = line.find(quote, value + 1);
            if (close == std::string_view::npos) {
                return;
            }
            // Goes straight into the shared list, because comments yield no token for the import
            // reader to see.
            references_.push_back(
                {ScriptImport::Kind::reference, std::string(line.substr(value + 1, close - value - 1))});
            return;
        }
    }

    // A '…' or "…" string; an unclosed one ends with its line.
    ScriptToken quoted(char quote) {
        ++at_;
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // A backslash takes the next character with it, so `\'` does not close the string and
            // a backslash at a line's end carries it on to the next line.
            if (c == '\\' && at_ + 1 < text_.size()) {
                at_ += 2;
                continue;
            }
            // The newline is left unread, so an unclosed quote spoils one line and scanning goes
            // on normally after it.
            if (c == '\n') {
                return {Kind::string, text_.substr(start, at_ - start)};
            }
            if (c == quote) {
                ++at_;
                return {Kind::string, text_.substr(start, at_ - 1 - start)};
            }
            ++at_;
        }
        return {Kind::string, text_.substr(start)};
    }

    // The text of a template literal from here to its closing backtick or to
    // its next `${`. A whole template without `${}` is a plain string.
    ScriptToken template_part(bool opening) {
        // `opening` is true just after the first backtick and false when a `${}` has ended. So
        // `./a` in backticks comes out as a string that can name a module, while the pieces of
        // `./${x}` are template strings, which the import reader turns down.
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\\' && at_ + 1 < text_.size()) {
                at_ += 2;
                continue;
            }
            if (c == '`') {
                ++at_;
                return {opening ? Kind::string : Kind::template_string, text_.substr(start, at_ - 1 - start)};
            }
            if (c == '$' && at_ + 1 < text_.size() && text_[at_ + 1] == '{') {
                at_ += 2;
                // The '{' of `${` is not counted in braces_, so its own '}' is the one met when
                // the depth is back at the number saved here. Nested templates stack up their
                // depths.
                templates_.push_back(braces_);
                return {Kind::template_string, text_.substr(start, at_ - 2 - start)};
            }
            ++at_;
        }
        return {Kind::template_string, text_.substr(start)};
    }

    // Decides by the last token alone: a '/' divides after something that ends an operand, such as
    // a name, a string, a number or a closing bracket, and opens a regular expression elsewhere,
    // as in `x = /a/`.
    [[nodiscard]] bool regex_may_start() const {
        switch (last_.kind) {
        case Kind::end:
            return true;
        case Kind::identifier:
            return expression_keyword(last_.text);
        case Kind::string:
        case Kind::template_string:
        case Kind::value:
            return false;
        case Kind::punctuation:
            return last_.text != ")" && last_.text != "]" && last_.text != "}";
        }
        return true;
    }

    // At the '/' that opens it; stops at its closing '/' or at the end of its line.
    void regex() {
        ++at_;
        // Inside [...] a '/' is an ordinary character: /[/]/ ends at its third slash, not its
        // second.
        bool in_class = false;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                return;
            }
            // A backslash before a newline is not paired with it, so that an escape can't carry
            // the expression past its line.
            if (c == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n') {
                at_ += 2;
                continue;
            }
            ++at_;
            if (c == '[') {
                in_class = true;
            } else if (c == ']') {
                in_class = false;
            } else if (c == '/' && !in_class) {
                return;
            }
        }
    }

    std::string_view text_;
    // The caller's list, to which the import reader appends as well; it must outlive the
    // tokenizer.
    std::vector<ScriptImport>& references_;
    std::size_t at_ = 0;
    ScriptToken last_;
    // Braces open in code at this point, without those that open a `${`.
    std::size_t braces_ = 0;
    // The brace depth at each open `${`, innermost last.
    std::vector<std::size_t> templates_;
};

// Reads the import forms off the tokens, one token at a time.
class ImportReader {
public:
    explicit ImportReader(std::vector<ScriptImport>& found) : found_(found) {}

    void take(const ScriptToken& token) {
        // A word after a dot is a property, so `loader.require('x')` starts nothing.
        const bool after_dot = last_.kind == Kind::punctuation && last_.text == ".";
        const bool word = token.kind == Kind::identifier && !after_dot;
        // These words start afresh from whatever state is current. In `import a = require('./b')`
        // the '=' ends the clause, then `require` begins a form of its own and ./b is recorded.
        if (word && token.text == "import") {
            start(State::after_import);
        } else if (word && token.text == "export") {
            start(State::after_export);
        } else if (word && token.text == "require") {
            start(State::require_open);
        } else {
            step(token);
        }
        // Set after the step, so that clause() still sees the token before the current one in
        // last_.
        last_ = token;
    }

private:
    enum class State {
        none,
        after_import,   // import
        after_export,   // export
        clause,         // import {a, b} / export * as c ... until from '…'
        dynamic_open,   // import(
        dynamic_close,  // import('…'
        require_open,   // require
        require_string, // require(
        require_close,  // require('…'
    };

    void start(State state) {
        // The depth has to be reset too, since an unfinished `import {` may have left it above 0.
        state_ = state;
        depth_ = 0;
    }

    [[nodiscard]] static bool is(const ScriptToken& token, std::string_view punctuation) {
        return token.kind == Kind::punctuation && token.text == punctuation;
    }

    void add(ScriptImport::Kind kind, std::string_view name) {
        // The name is copied because the token is a view into the scanned text. Going back to none
        // keeps one form from being recorded twice.
        found_.push_back({kind, std::string(name)});
        state_ = State::none;
    }

    void step(const ScriptToken& token) {
        // A token that doesn't fit the current form drops it by going back to none; no error is
        // reported.
        switch (state_) {
        case State::none:
            return;
        case State::after_import:
            // `import './a'` runs a module without naming anything from it, so there is no `from`
            // to wait for.
            if (token.kind == Kind::string) {
                add(ScriptImport::Kind::module, token.text);
            } else if (is(token, "(")) {
                state_ = State::dynamic_open;
            } else if (token.kind == Kind::identifier || is(token, "*") || is(token, "{") || is(token, ",")) {
                state_ = State::clause;
                // The same token is handed on, as it may be the '{' that clause() has to count.
                clause(token);
            } else {
                state_ = State::none;
            }
            return;
        case State::after_export:
            // Stays put, so `export type {A} from './a'` is followed to its name, while in `export
            // type A = ...` the word A drops the form.
            if (token.kind == Kind::identifier && token.text == "type") {
                return;
            }
            if (is(token, "*") || is(token, "{")) {
                state_ = State::clause;
                clause(token);
            } else {
                state_ = State::none;
            }
            return;
        case State::clause:
            clause(token);
            return;
        case State::dynamic_open:
            if (token.kind == Kind::string) {
                // Held back until the next token shows that the string is the whole argument:
                // `import('./a' + x)` names no fixed module and is dropped.
                name_ = token.text;
                state_ = State::dynamic_close;
            } else {
                state_ = State::none;
            }
            return;
        case State::dynamic_close:
            // A comma is accepted because import() may take a second argument, as in
            // `import('./a', options)`.
            if (is(token, ")") || is(token, ",")) {
                add(ScriptImport::Kind::module, name_);
            } else {
                state_ = State::none;
            }
            return;
        case State::require_open:
            state_ = is(token, "(") ? State::require_string : State::none;
            return;
        case State::require_string:
            if (token.kind == Kind::string) {
                name_ = token.text;
                state_ = State::require_close;
            } else {
                state_ = State::none;
            }
            return;
        case State::require_close:
            // No comma is accepted here, unlike for import(): `require('./a', b)` records nothing.
            if (is(token, ")")) {
                add(ScriptImport::Kind::require, name_);
            } else {
                state_ = State::none;
            }
            return;
        }
    }

    // The names between import/export and from: words, braces, commas, '*',
    // and quoted names inside the braces.
    void clause(const ScriptToken& token) {
        // In `import a, {b as c} from './d'` the depth goes 0, 1, 0; then `from` comes just before
        // the string at depth 0, and ./d is recorded.
        if (is(token, "{")) {
            ++depth_;
        } else if (is(token, "}")) {
            if (depth_ == 0) {
                state_ = State::none;
            } else {
                --depth_;
            }
        } else if (token.kind == Kind::string) {
            // A string inside braces is a quoted export name, as in `{"x y" as z}`, and is passed
            // over.
            if (depth_ == 0) {
                if (last_.kind == Kind::identifier && last_.text == "from") {
                    add(ScriptImport::Kind::module, token.text);
                } else {
                    state_ = State::none;
                }
            }
        } else if (token.kind != Kind::identifier && !is(token, ",") && !is(token, "*")) {
            // What can't stand in a clause ends it. After `export {a}` without a `from`, this
            // stops the reader at the next ';', '=' or '(' before a later string is taken for a
            // module.
            state_ = State::none;
        }
    }

    std::vector<ScriptImport>& found_;
    State state_ = State::none;
    // Open braces within the current clause; a module name counts at depth 0.
    std::size_t depth_ = 0;
    ScriptToken last_;
    // The string of an import() or require() whose closing token has yet to come; a view into the
    // scanned text.
    std::string_view name_;
};

// ---------------------------------------------------------------------------
// tsconfig.json

constexpr int JSON_DEPTH_LIMIT = 64;

// tsconfig.json as TypeScript reads it: comments and trailing commas allowed.
// Nothing when it is no JSON object or nests deeper than any config does.
std::optional<nlohmann::json> lenient_json(std::string_view text) {
    // The text is copied without its comments and trailing commas, then given to the JSON parser.
    std::string plain;
    plain.reserve(text.size());
    int depth = 0;
    std::size_t at = 0;
    // Moves `from` past a comment that starts there and says whether there was one. The newline
    // after a "//" comment is left in place.
    const auto skip_comment = [&](std::size_t& from) {
        if (from + 1 >= text.size() || text[from] != '/') {
            return false;
        }
        if (text[from + 1] == '/') {
            const auto end = text.find('\n', from);
            from = end == std::string_view::npos ? text.size() : end;
            return true;
        }
        if (text[from + 1] == '*') {
            const auto end = text.find("*/", from + 2);
            from = end == std::string_view::npos ? text.size() : end + 2;
            return true;
        }
        return false;
    };
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            const std::size_t start = at++;
            while (at < text.size() && text[at] != '"' && text[at] != '\n') {
                at += text[at] == '\\' ? 2 : 1;
            }
            // A backslash as the last character moves the position one past the end; the minimum
            // brings it back before substr() is called.
            at = std::min(at + 1, text.size());
            plain.append(text.substr(start, at - start));
            continue;
        }
        if (skip_comment(at)) {
            // The space keeps what stood on both sides of the comment apart.
            plain += ' ';
            continue;
        }
        if (c == ',') {
            std::size_t ahead = at + 1;
            while (ahead < text.size()) {
                if (is_space_byte(text[ahead])) {
                    ++ahead;
                } else if (!skip_comment(ahead)) {
                    break;
                }
            }
            if (ahead < text.size() && (text[ahead] == '}' || text[ahead] == ']')) {
                ++at;
                continue;
            }
        }
        if (c == '{' || c == '[') {
            // The 65th open bracket gives up before the parser has seen the text.
            if (++depth > JSON_DEPTH_LIMIT) {
                return std::nullopt;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
        plain += c;
        ++at;
    }
    // No callback, no exceptions, comments ignored. With exceptions off, broken JSON comes back as
    // a discarded value, which the next line tests.
    nlohmann::json json = nlohmann::json::parse(plain, nullptr, false, true);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    return json;
}

// What of a tsconfig.json finds bare names; folders are paths in the tree.
struct ModuleSettings {
    std::optional<std::string> base_url;
    // Kept apart from `paths` being empty, because an empty "paths": {} still replaces the
    // inherited one.
    bool has_paths = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> paths;
    std::string paths_folder; // paths without a baseUrl are relative to their config's folder
};

// The view points into `object` and lasts no longer than it. A missing key and a value that is no
// string both give an empty view.
std::string_view string_or_empty(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return {};
    }
    return found->get_ref<const std::string&>();
}

bool is_relative_name(std::string_view name) {
    // A name that merely starts with a dot, such as ".config", is not relative.
    return name == "." || name == ".." || name.starts_with("./") || name.starts_with("../");
}

// Finds and keeps the settings that apply to each folder asked for. The pointers it hands out last
// as long as the reader itself.
class ConfigReader {
public:
    explicit ConfigReader(const SourceIndex& index) : index_(index) {}

    // The settings of the nearest tsconfig.json or jsconfig.json in `folder` or above.
    const ModuleSettings* settings_for(std::string_view folder) {
        const std::string key(folder);
        if (const auto found = nearest_.find(key); found != nearest_.end()) {
            return found->second;
        }
        const ModuleSettings* settings = nullptr;
        // tsconfig.json wins where both exist. A config that can't be read or parsed counts as
        // absent, and the search moves on.
        for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
            const std::string path = SourceIndex::join(folder, name);
            std::set<std::string> seen;
            if (std::optional<ModuleSettings> read = load(path, seen)) {
                owned_.push_back(std::make_unique<ModuleSettings>(std::move(*read)));
                settings = owned_.back().get();
                break;
            }
        }
        // The recursion ends at the empty folder, the root of the tree, and leaves an entry for
        // the folders passed on the way up.
        if (settings == nullptr && !folder.empty()) {
            settings = settings_for(SourceIndex::folder_of(folder));
        }
        // A null result is stored as well, so a folder without settings is not searched again.
        nearest_.emplace(key, settings);
        return settings;
    }

private:
    // A config with the settings it extends below its own; `seen` stops a cycle.
    std::optional<ModuleSettings> load(const std::string& path, std::set<std::string>& seen) {
        // `seen` is shared by the whole chain of one lookup, so the limit of 32 counts the paths
        // tried through all its bases, found or not.
        if (!seen.insert(path).second || seen.size() > 32) {
            return std::nullopt;
        }
        const std::optional<std::string> text = index_.read_tree_file(path);
        if (!text) {
            return std::nullopt;
        }
        std::optional<nlohmann::json> json = lenient_json(*text);
        if (!json) {
            return std::nullopt;
        }
        const std::string folder(SourceIndex::folder_of(path));
        ModuleSettings settings;
        // These views point into `json`, which therefore has to stay alive through the loop over
        // the bases.
        std::vector<std::string_view> bases;
        if (const auto extends = json->find("extends"); extends != json->end()) {
            if (extends->is_string()) {
                bases.push_back(extends->get_ref<const std::string&>());
            } else if (extends->is_array()) {
                for (const auto& base : *extends) {
                    if (base.is_string()) {
                        bases.push_back(base.get_ref<const std::string&>());
                    }
                }
            }
        }
        // Bases are applied in order, so a later one overrides an earlier one, and the config's
        // own options, read after this loop, override them all.
        for (std::string_view base : bases) {
            // A package's config (@tsconfig/node18) lives outside the tree.
            if (!is_relative_name(base)) {
                continue;
            }
            const std::optional<std::string> base_path = SourceIndex::plain_path(SourceIndex::join(folder, base));
            if (!base_path) {
                continue;
            }
            std::optional<ModuleSettings> inherited = load(*base_path, seen);
            // "./base" is tried as written, then as "./base.json".
            if (!inherited && !base_path->ends_with(".json")) {
                inherited = load(*base_path + ".json", seen);
            }
            if (inherited) {
                if (inherited->base_url) {
                    // Already a path in the tree, worked out from the folder of the config that
                    // wrote it, so it must not be joined to this config's folder again.
                    settings.base_url = inherited->base_url;
                }
                if (inherited->has_paths) {
                    settings.has_paths = true;
                    settings.paths = std::move(inherited->paths);
                    settings.paths_folder = std::move(inherited->paths_folder);
                }
            }
        }
        const auto options = json->find("compilerOptions");
        if (options != json->end() && options->is_object()) {
            const std::string_view base_url = string_or_empty(*options, "baseUrl");
            if (!base_url.empty()) {
                // "baseUrl": "src" in app/tsconfig.json gives app/src.
                settings.base_url = SourceIndex::plain_path(SourceIndex::join(folder, base_url));
            }
            const auto paths = options->find("paths");
            if (paths != options->end() && paths->is_object()) {
                settings.has_paths = true;
                // The config's own paths replace the inherited ones as a whole; patterns are not
                // merged.
                settings.paths.clear();
                settings.paths_folder = folder;
                for (const auto& [pattern, targets] : paths->items()) {
                    std::vector<std::string> substitutions;
                    if (targets.is_array()) {
                        for (const auto& target : targets) {
                            if (target.is_string()) {
                                substitutions.push_back(target.get<std::string>());
                            }
                        }
                    }
                    // A pattern without usable targets is kept: it can still be the best match,
                    // and the lookup then goes on to the baseUrl.
                    settings.paths.emplace_back(pattern, std::move(substitutions));
                }
            }
        }
        return settings;
    }

    const SourceIndex& index_;
    std::unordered_map<std::string, const ModuleSettings*> nearest_;
    // Each is allocated on its own, so the pointers in nearest_ stay valid as the vector grows.
    std::vector<std::unique_ptr<ModuleSettings>> owned_;
};

// ---------------------------------------------------------------------------
// Resolution

class ScriptResolver {
public:
    ScriptResolver(const SourceIndex& index, bool typescript)
        : index_(index), typescript_(typescript), configs_(index) {}

    std::optional<std::size_t> resolve(std::string_view from, const ScriptImport& import) {
        const std::string_view folder = SourceIndex::folder_of(from);
        const std::string_view name = import.name;
        // The empty name has to be ruled out first, as front() is called on it below.
        if (name.empty() || name.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (import.kind == ScriptImport::Kind::reference) {
            // A reference path is relative to its file, "./" or not.
            if (name.front() == '/') {
                return std::nullopt;
            }
            return module_at(SourceIndex::join(folder, name));
        }
        if (is_relative_name(name)) {
            return module_at(SourceIndex::join(folder, name));
        }
        // Absolute paths, a package's own "#" imports and names with a scheme, such as node:fs,
        // are not looked up in the tree.
        if (name.front() == '/' || name.front() == '#' || name.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
        return bare(folder, name);
    }

private:
    // Through the paths and baseUrl of the file's tsconfig, as TypeScript (and
    // the bundlers that read the same config) would.
    std::optional<std::size_t> bare(std::string_view folder, std::string_view name) {
        const ModuleSettings* settings = configs_.settings_for(folder);
        if (settings == nullptr) {
            return std::nullopt;
        }
        if (settings->has_paths) {
            // A baseUrl takes precedence as the folder that targets are relative to; the config's
            // own folder serves when there is none.
            const std::string& base = settings->base_url ? *settings->base_url : settings->paths_folder;
            if (const auto* match = best_pattern(settings->paths, name)) {
                const std::string_view pattern = match->first;
                const auto star = pattern.find('*');
                std::string_view captured;
                if (star != std::string_view::npos) {
                    captured = name.substr(star, name.size() - (pattern.size() - 1));
                }
                // Targets are tried in the order written, and the first that leads to an indexed
                // file wins.
                for (const std::string& target : match->second) {
                    std::string substituted = target;
                    if (const auto target_star = substituted.find('*'); target_star != std::string::npos) {
                        substituted.replace(target_star, 1, captured);
                    }
                    if (auto found = module_at(SourceIndex::join(base, substituted))) {
                        return found;
                    }
                }
            }
        }
        // Reached also when a pattern matched but none of its targets exists.
        if (settings->base_url) {
            return module_at(SourceIndex::join(*settings->base_url, name));
        }
        return std::nullopt;
    }

    // TypeScript's choice: the pattern written out exactly, else the one with
    // a single '*' whose text before it is longest.
    using Pattern = std::pair<std::string, std::vector<std::string>>;
    static const Pattern* best_pattern(const std::vector<Pattern>& patterns, std::string_view name) {
        const Pattern* best = nullptr;
        std::size_t best_prefix = 0;
        for (const Pattern& pattern : patterns) {
            const std::string_view text = pattern.first;
            const auto star = text.find('*');
            if (star == std::string_view::npos) {
                if (text == name) {
                    return &pattern;
                }
                continue;
            }
            if (text.find('*', star + 1) != std::string_view::npos) {
                continue;
            }
            const std::string_view prefix = text.substr(0, star);
            const std::string_view suffix = text.substr(star + 1);
            // The length test keeps prefix and suffix from sharing characters: "a*a" must not
            // match "a". On equal prefixes the earlier pattern stays.
            if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
                (best == nullptr || prefix.size() > best_prefix)) {
                best = &pattern;
                best_prefix = prefix.size();
            }
        }
        return best;
    }

    [[nodiscard]] const std::vector<std::string_view>& extensions() const {
        // The order is the preference: where a.js and a.ts lie side by side, "./a" leads a
        // JavaScript file to a.js and a TypeScript file to a.ts.
        static const std::vector<std::string_view> script{".js", ".mjs", ".cjs", ".ts", ".tsx"};
        static const std::vector<std::string_view> typed{".ts", ".tsx", ".d.ts", ".js", ".mjs", ".cjs"};
        return typescript_ ? typed : script;
    }

    // The file or folder at `joined` as Node and TypeScript load a module.
    std::optional<std::size_t> module_at(const std::string& joined) {
        const std::optional<std::string> path = SourceIndex::plain_path(joined);
        if (!path) {
            return std::nullopt;
        }
        // Judged on the joined text, because the plain path may no longer show the ending.
        // "./lib/" thus means the folder even if a lib.js lies beside it.
        const bool folder_only = joined.ends_with('/') || joined.ends_with("/.") || joined.ends_with("/..") ||
                                 joined == "." || joined == ".." || path->empty();
        if (!folder_only) {
            if (auto found = as_file(*path)) {
                return found;
            }
        }
        return as_folder(*path, 0);
    }

    std::optional<std::size_t> as_file(const std::string& path) {
        // The name as written goes first, so an a.js that is in the tree wins over the a.ts it may
        // be compiled from.
        if (auto found = index_.find(path)) {
            return found;
        }
        // TypeScript reads "./a.js" as the a.ts it is compiled from.
        static constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 4> compiled{{
            {".js", {".ts", ".tsx", ".d.ts"}},
            {".jsx", {".tsx", ".ts", ".d.ts"}},
            {".mjs", {".mts", ".d.mts", ""}},
            {".cjs", {".cts", ".d.cts", ""}},
        }};
        for (const auto& [written, sources] : compiled) {
            if (!path.ends_with(written)) {
                continue;
            }
            const std::string stem = path.substr(0, path.size() - written.size());
            for (std::string_view source : sources) {
                // Empty entries pad the shorter rows; without this test the bare stem would be
                // looked up.
                if (source.empty()) {
                    continue;
                }
                if (auto found = index_.find(stem + std::string(source))) {
                    return found;
                }
            }
        }
        // Tried last, and added to the full name: "./a.test" finds a.test.ts.
        for (std::string_view extension : extensions()) {
            if (auto found = index_.find(path + std::string(extension))) {
                return found;
            }
        }
        return std::nullopt;
    }

    // A folder: its package.json's entry, else its index file.
    std::optional<std::size_t> as_folder(const std::string& path, int depth) {
        if (!index_.has_folder(path)) {
            return std::nullopt;
        }
        // An entry may name a folder with a package.json of its own. Two are followed at most,
        // which ends a loop between folders; the third folder has just its index file tried.
        if (depth < 2) {
            if (const std::optional<std::string> entry = package_entry(path)) {
                const std::optional<std::string> target = SourceIndex::plain_path(SourceIndex::join(path, *entry));
                // An entry that points back to the folder itself is passed over in favour of the
                // index file.
                if (target && *target != path) {
                    if (auto found = as_file(*target)) {
                        return found;
                    }
                    if (auto found = as_folder(*target, depth + 1)) {
                        return found;
                    }
                }
            }
        }
        // as_file() adds the extensions, so the order of preference holds for index files too.
        return as_file(SourceIndex::join(path, "index"));
    }

    // Read once per folder: many files import the same package folder.
    const std::optional<std::string>& package_entry(const std::string& folder) {
        if (const auto known = entries_.find(folder); known != entries_.end()) {
            return known->second;
        }
        std::optional<std::string> entry;
        const std::optional<std::string> text = index_.read_tree_file(SourceIndex::join(folder, "package.json"));
        const std::optional<nlohmann::json> json = text ? lenient_json(*text) : std::nullopt;
        // Node reads only "main"; TypeScript its declarations first.
        for (const char* field : {"types", "typings", "main"}) {
            // The first field with a non-empty string wins and the later ones are skipped.
            if (!json || entry || (!typescript_ && std::string_view(field) != "main")) {
                continue;
            }
            if (const std::string_view value = string_or_empty(*json, field); !value.empty()) {
                entry = std::string(value);
            }
        }
        // The absence of an entry is stored too, so package.json is not read again for this
        // folder.
        return entries_.emplace(folder, std::move(entry)).first->second;
    }

    const SourceIndex& index_;
    bool typescript_;
    ConfigReader configs_;
    // Entries as written in package.json, by folder; as_folder() joins them to that folder.
    std::unordered_map<std::string, std::optional<std::string>> entries_;
};

// Holds the names found in each file between scan() and resolve(), as a target can be looked up
// only with the index of the tree.
class ScriptImports final : public ImportFamily {
public:
    explicit ScriptImports(bool typescript) : typescript_(typescript) {}

    void scan(std::size_t file, std::string_view text) override {
        // File numbers may arrive with gaps; the files between keep an empty list. Scanning a file
        // again replaces its names.
        if (imports_.size() <= file) {
            imports_.resize(file + 1);
        }
        imports_[file] = scan_script_imports(text);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        // The resolver and its caches live for this call, so configs and package files are read
        // afresh on the next one.
        ScriptResolver resolver(index, typescript_);
        const auto& paths = index.paths();
        // `file` is the number given to scan() and must be the same file's position in the index's
        // paths. Both sizes are checked, as the two lists can differ in length.
        for (std::size_t file = 0; file < imports_.size() && file < paths.size(); ++file) {
            for (const ScriptImport& import : imports_[file]) {
                if (const auto target = resolver.resolve(paths[file], import)) {
                    graph.add_link(file, *target);
                }
            }
        }
    }

private:
    bool typescript_;
    std::vector<std::vector<ScriptImport>> imports_;
};

} // namespace

std::vector<ScriptImport> scan_script_imports(std::string_view text) {
    std::vector<ScriptImport> found;
    // Both objects append to `found`: the tokenizer adds reference comments while it skips them,
    // the reader adds the other forms.
    ScriptTokenizer tokens(text, found);
    ImportReader reader(found);
    // The end token is not passed on, so a form still waiting for its closing token is dropped.
    for (ScriptToken token = tokens.next(); token.kind != Kind::end; token = tokens.next()) {
        reader.take(token);
    }
    return found;
}

std::unique_ptr<ImportFamily> script_import_family(std::string_view language) {
    // The comparison is exact; another spelling gets the JavaScript rules.
    return std::make_unique<ScriptImports>(language == "TypeScript");
}

} // namespace quorvane
