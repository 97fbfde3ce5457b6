/*
 * Works out which files of a Rust source tree import which others and records each as a link in
 * the graph. A lexer and a parser reduce one file's text to its file modules, inline modules and
 * paths. Resolving runs after the scans: it takes crate roots from the Cargo.toml files, walks the
 * module tree down from each root, and lets files that no root reached stand as makeshift roots.
 * Only then is each path looked up in the crates that hold its file, since the lookup needs the
 * module trees and library names complete.
 */
#include "core/imports/rust_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

// `other` covers numbers, character literals and the quote of a lifetime. They stay in the stream
// so that the tokens on either side of them do not look adjacent.
enum class Kind : unsigned char { identifier, string, punctuation, other };

// The text is a view into the scanned source, so a token must not outlive it. A string's text
// leaves out its quotes and keeps escapes as written.
struct RustToken {
    Kind kind;
    std::string_view text;
};

// Rust's tokens as far as imports need them: nested block comments, raw
// strings, and a quote that opens a character literal told from a lifetime.
class RustLexer {
public:
    explicit RustLexer(std::string_view text) : s_(text) {}

    std::vector<RustToken> tokens() {
        std::vector<RustToken> tokens;
        while (std::optional<RustToken> token = next()) {
            tokens.push_back(*token);
        }
        return tokens;
    }

private:
    // Past the end this gives '\0', so lookahead needs no bounds check of its own.
    [[nodiscard]] char peek(std::size_t ahead) const { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }

    void block_comment() {
        std::size_t depth = 0;
        while (at_ < s_.size()) {
            if (s_[at_] == '/' && peek(1) == '*') {
                ++depth;
                at_ += 2;
            } else if (s_[at_] == '*' && peek(1) == '/') {
                at_ += 2;
                if (--depth == 0) {
                    return;
                }
            } else {
                ++at_;
            }
        }
    }

    RustToken string() {
        const std::size_t start = ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            // Stepping over a backslash and the byte after it keeps \" from ending the string. A
            // backslash as the last byte moves at_ one past the end, which is why both positions
            // are clamped below.
            at_ += s_[at_] == '\\' ? 2 : 1;
        }
        const std::size_t end = std::min(at_, s_.size());
        at_ = std::min(at_ + 1, s_.size());
        return {Kind::string, s_.substr(start, end - start)};
    }

    // At the '#'s or '"' after an r, br or cr prefix; rustc allows 255 '#'s,
    // which keeps the search for the close linear.
    std::optional<RustToken> raw_string() {
        std::size_t hashes = 0;
        while (peek(hashes) == '#') {
            ++hashes;
        }
        // Nothing has been consumed yet when this gives up, so the caller can still read r#type as
        // a raw identifier from the same position.
        if (peek(hashes) != '"' || hashes > 255) {
            return std::nullopt;
        }
        at_ += hashes + 1;
        // The close repeats the opening's count of '#': r##"a"#b"## ends only at "## and its text
        // is a"#b.
        const std::string close = "\"" + std::string(hashes, '#');
        const auto end = s_.find(close, at_);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        const RustToken token{Kind::string, s_.substr(at_, stop - at_)};
        // With no close found, stop is already the end of the text, and the clamp keeps at_ from
        // passing it.
        at_ = std::min(s_.size(), stop + close.size());
        return token;
    }

    // 'a' and '\n' are characters; 'a alone is a lifetime or label.
    void quote() {
        if (peek(1) == '\\') {
            for (std::size_t i = at_ + 2; i < s_.size() && i < at_ + 16 && s_[i] != '\n'; ++i) {
                // The byte right after the backslash is the escaped one and cannot close the
                // literal: in '\'' the quote at offset 2 is skipped and the one at offset 3
                // closes.
                if (s_[i] == '\'' && i > at_ + 2) {
                    at_ = i + 1;
                    return;
                }
            }
            ++at_;
            return;
        }
        const auto lead = static_cast<unsigned char>(peek(1));
        // The lead byte of a UTF-8 sequence tells how many bytes the character takes, and so where
        // its closing quote must be: offset 2 for 'a', offset 3 for a two-byte character.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        // For a lifetime only the quote is passed, and its name comes out as the next identifier
        // token. A literal is passed whole, so '{' or '"' as a character neither opens a block nor
        // starts a string.
        at_ += peek(1 + length) == '\'' && lead != '\n' && lead != 0 ? length + 2 : 1;
    }

    // Each turn either moves at_ forward or returns a token, and nullopt means the end of the
    // text. A prefix such as the b of b"x" is an identifier token of its own, followed by the
    // string.
    std::optional<RustToken> next() {
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (c == '/' && peek(1) == '/') {
                const auto end = s_.find('\n', at_);
                at_ = end == std::string_view::npos ? s_.size() : end;
            } else if (c == '/' && peek(1) == '*') {
                block_comment();
            } else if (c == '"') {
                return string();
            } else if (c == '\'') {
                quote();
                return RustToken{Kind::other, {}};
            } else if (is_ascii_digit(c)) {
                // Digits are taken together with letters, so that the suffix of 1u8 or the digits
                // of 0x1f do not turn into identifiers.
                const std::size_t start = at_;
                while (at_ < s_.size() && is_identifier_byte(s_[at_])) {
                    ++at_;
                }
                return RustToken{Kind::other, s_.substr(start, at_ - start)};
            } else if (is_identifier_byte(c)) {
                const std::size_t start = at_;
                while (at_ < s_.size() && is_identifier_byte(s_[at_])) {
                    ++at_;
                }
                const std::string_view word = s_.substr(start, at_ - start);
                if (word == "r" || word == "br" || word == "cr") {
                    if (std::optional<RustToken> raw = raw_string()) {
                        return raw;
                    }
                    // r#type: a raw identifier.
                    if (word == "r" && peek(0) == '#' && is_identifier_byte(peek(1)) && !is_ascii_digit(peek(1))) {
                        const std::size_t name = ++at_;
                        while (at_ < s_.size() && is_identifier_byte(s_[at_])) {
                            ++at_;
                        }
                        return RustToken{Kind::identifier, s_.substr(name, at_ - name)};
                    }
                }
                return RustToken{Kind::identifier, word};
            } else if (c == ':' && peek(1) == ':') {
                // The two colons form one token, which lets the parser tell a path a::b from a
                // type annotation a: b.
                at_ += 2;
                return RustToken{Kind::punctuation, s_.substr(at_ - 2, 2)};
            } else {
                ++at_;
                return RustToken{Kind::punctuation, s_.substr(at_ - 1, 1)};
            }
        }
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// Makes one forward pass over the tokens. The helpers all move the shared position i_ and add to
// found_, and run() moves found_ out, so a parser serves for one run.
class RustParser {
public:
    explicit RustParser(std::vector<RustToken> tokens) : t_(std::move(tokens)) {}

    RustImports run() {
        // The count of true entries equals inline_.size(), which makes it right to pop inline_
        // whenever a true entry closes.
        std::vector<bool> braces; // whether each open brace is an inline module's
        std::optional<std::string> path_attribute;
        while (i_ < t_.size()) {
            if (is(0, Kind::punctuation, "#")) {
                attribute(path_attribute);
            } else if (is(0, Kind::identifier, "mod") && kind(1) == Kind::identifier &&
                       (is(2, Kind::punctuation, ";") || is(2, Kind::punctuation, "{"))) {
                const std::string name(t_[i_ + 1].text);
                if (is(2, Kind::punctuation, ";")) {
                    // A file module only at item level, never in a function.
                    if (std::all_of(braces.begin(), braces.end(), [](bool module) { return module; })) {
                        found_.modules.push_back({inline_, name, path_attribute.value_or("")});
                    }
                } else if (inline_.size() < max_inline_depth && inline_bytes_ + name.size() <= max_inline_bytes) {
                    braces.push_back(true);
                    inline_bytes_ += name.size();
                    inline_.push_back(name);
                    // Recorded on opening, so a module without any declaration or path inside is
                    // still known as a module of this file.
                    found_.inlines.push_back(inline_);
                } else {
                    braces.push_back(false); // too deep: read as a plain block
                }
                path_attribute.reset();
                // Passes `mod`, the name and the ';' or '{'. The brace is already on the stack,
                // and reading it again would push it twice.
                i_ += 3;
            } else if (is(0, Kind::identifier, "use")) {
                ++i_;
                use_tree();
            } else if (kind(0) == Kind::identifier && starts_relative_path(t_[i_].text) &&
                       is(1, Kind::punctuation, "::") && !(i_ > 0 && is_at(i_ - 1, Kind::punctuation, "::"))) {
                code_path();
            } else {
                // Text counts only for punctuation, so a string literal holding "{" does not
                // disturb the brace stack.
                const std::string_view text = t_[i_].kind == Kind::punctuation ? t_[i_].text : std::string_view{};
                if (text == "{") {
                    braces.push_back(false);
                } else if (text == "}" && !braces.empty()) {
                    if (braces.back()) {
                        inline_bytes_ -= inline_.back().size();
                        inline_.pop_back();
                    }
                    braces.pop_back();
                }
                // An attribute belongs to the item right after it. Words such as `pub` and further
                // attributes leave it pending, while the end of a statement or the edge of a block
                // drops it: the path in `#[path = "x.rs"] fn f() {} mod a;` does not reach `a`.
                if (text == "{" || text == "}" || text == ";") {
                    path_attribute.reset();
                }
                ++i_;
            }
        }
        return std::move(found_);
    }

private:
    [[nodiscard]] static bool starts_relative_path(std::string_view word) {
        return word == "crate" || word == "self" || word == "super";
    }

    [[nodiscard]] bool is_at(std::size_t at, Kind kind, std::string_view text) const {
        return at < t_.size() && t_[at].kind == kind && t_[at].text == text;
    }
    [[nodiscard]] bool is(std::size_t ahead, Kind kind, std::string_view text) const {
        return is_at(i_ + ahead, kind, text);
    }
    [[nodiscard]] std::optional<Kind> kind(std::size_t ahead) const {
        return i_ + ahead < t_.size() ? std::optional<Kind>(t_[i_ + ahead].kind) : std::nullopt;
    }

    // #[...] or #![...]; #[path = "..."] is kept for the `mod` it stands on.
    void attribute(std::optional<std::string>& path_attribute) {
        std::size_t open = i_ + 1;
        if (is_at(open, Kind::punctuation, "!")) {
            ++open;
        }
        // A '#' without a bracket, as in a macro's pattern, is passed as a single token.
        if (!is_at(open, Kind::punctuation, "[")) {
            ++i_;
            return;
        }
        if (is_at(open + 1, Kind::identifier, "path") && is_at(open + 2, Kind::punctuation, "=") &&
            open + 3 < t_.size() && t_[open + 3].kind == Kind::string && is_at(open + 4, Kind::punctuation, "]")) {
            path_attribute = std::string(t_[open + 3].text);
        }
        std::size_t depth = 0;
        // The whole attribute is skipped by counting brackets, so words inside it are not read as
        // code. Without a closing bracket this runs to the last token.
        for (i_ = open; i_ < t_.size(); ++i_) {
            if (t_[i_].kind != Kind::punctuation) {
                continue;
            }
            if (t_[i_].text == "[") {
                ++depth;
            } else if (t_[i_].text == "]" && --depth == 0) {
                ++i_;
                return;
            }
        }
    }

    // crate::a::f, self::x, super::super::y in code.
    void code_path() {
        RustImports::Path path{inline_, {std::string(t_[i_].text)}};
        ++i_;
        // Takes identifiers only, so self::List::<u8>::new stops at {"self", "List"}. Segments
        // that name items rather than modules are kept, and deepest() passes over them later.
        while (is(0, Kind::punctuation, "::") && kind(1) == Kind::identifier) {
            path.segments.emplace_back(t_[i_ + 1].text);
            i_ += 2;
        }
        found_.paths.push_back(std::move(path));
    }

    // A use tree, one path per leaf: a::{b, c::{self, d as e}, f::*}.
    void use_tree() {
        std::vector<std::string> path;
        std::vector<std::size_t> groups; // the path's length where each open group starts
        // `self` in a group names the group's prefix and adds no segment, so the path's length
        // alone would not show that there is a leaf to emit.
        bool self_leaf = false;
        const auto base = [&] { return groups.empty() ? std::size_t{0} : groups.back(); };
        const auto emit = [&] {
            if (!path.empty()) {
                found_.paths.push_back({inline_, path});
            }
        };
        const auto end_leaf = [&] {
            // After a nested group or a '*' the path is already back at the base, so the comma or
            // brace that follows emits nothing a second time.
            if (path.size() > base() || self_leaf) {
                emit();
            }
            self_leaf = false;
            path.resize(base());
        };
        while (i_ < t_.size()) {
            const RustToken& token = t_[i_];
            // Advanced before the token is examined, so kind(0) below means the token after it,
            // and on return the terminator has been consumed.
            ++i_;
            if (token.kind == Kind::identifier) {
                if (token.text == "as") {
                    // The new name after `as` is local to the importing file and must not become a
                    // segment.
                    i_ += kind(0) == Kind::identifier ? 1 : 0;
                } else if (token.text == "self" && !groups.empty() && path.size() == base()) {
                    self_leaf = true;
                } else {
                    path.emplace_back(token.text);
                }
                continue;
            }
            if (token.kind != Kind::punctuation) {
                end_leaf();
                return;
            }
            // Separators are not stored, so ::std::fs and std::fs give the same segments.
            if (token.text == "::") {
                continue;
            }
            if (token.text == "{") {
                groups.push_back(path.size());
            } else if (token.text == ",") {
                end_leaf();
            } else if (token.text == "}" && !groups.empty()) {
                end_leaf();
                groups.pop_back();
                // With the group popped, base() is the outer group's length. In a::{c::{d}, f}
                // this cuts a::c back to a before f is read.
                path.resize(base());
            } else if (token.text == "*") {
                // A glob depends on the module before it, so that prefix is the path: f::* gives
                // f.
                emit();
                path.resize(base());
            } else {
                end_leaf();
                return;
            }
        }
    }

    // Each path and module keeps a copy of the inline modules around it, so
    // their nesting is held to this, which keeps a file's scan linear;
    // deeper `mod a { ... }` are read as plain blocks.
    static constexpr std::size_t max_inline_depth = 64;
    // Depth alone does not bound the copies, since a single name can be long. A name is counted
    // before it is admitted, so the sum can reach this value but not pass it.
    static constexpr std::size_t max_inline_bytes = 1024;

    std::vector<RustToken> t_;
    std::size_t i_ = 0;
    std::vector<std::string> inline_;
    std::size_t inline_bytes_ = 0; // of the names in inline_
    RustImports found_;
};

// --- Cargo.toml -------------------------------------------------------------

struct CargoTargets {
    // Empty means the manifest gave no such value; crate_roots() then falls back to the package
    // name and to src/lib.rs.
    std::string package_name, lib_name, lib_path;
    std::vector<std::string> other_paths; // [[bin]], [[test]], ... path = "..."
};

// Just the lines that name targets: `[section]`, `name = "..."`, `path = "..."`.
CargoTargets read_cargo(std::string_view text) {
    CargoTargets targets;
    // Holds the whole trimmed header with its brackets, so [package] is compared with them, and
    // any array of tables is known by its leading "[[".
    std::string_view section;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with('[')) {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The key is compared whole, so a commented-out `# name = "x"` has the key "# name" and
        // matches nothing.
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.remove_suffix(1);
        }
        std::string_view value = line.substr(equals + 1);
        // The value ends at the next quote of the kind that opened it, and what follows is
        // ignored: `name = "my-lib" # note` gives my-lib. Values without quotes are skipped.
        const auto open = value.find_first_of("\"'");
        if (open == std::string_view::npos) {
            continue;
        }
        const auto close = value.find(value[open], open + 1);
        if (close == std::string_view::npos) {
            continue;
        }
        value = value.substr(open + 1, close - open - 1);
        if (section == "[package]" && key == "name") {
            targets.package_name = value;
        } else if (section == "[lib]" && key == "name") {
            targets.lib_name = value;
        } else if (section == "[lib]" && key == "path") {
            targets.lib_path = value;
        } else if (section.starts_with("[[") && key == "path") {
            targets.other_paths.emplace_back(value);
        }
    }
    return targets;
}

// --- Resolution -------------------------------------------------------------

std::string module_key(const std::vector<std::string>& path) {
    // Ending every name with "::" makes the key of each outer module a prefix of the inner one's:
    // {"a", "b"} gives "a::b::", which starts with "a::". An empty path gives "", the root.
    std::string key;
    for (const std::string& name : path) {
        key += name;
        key += "::";
    }
    return key;
}

// Together with std::equal_to<> this allows lookups by string_view, so deepest() can try prefixes
// of one key without building a string for each.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using ModuleFiles = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;

// Several keys can lead to one file, since an inline module maps to the file it is written in.
struct Crate {
    ModuleFiles modules;   // "a::b::" -> its file ("" the root)
    std::size_t depth = 0; // of its deepest module
    bool rooted = true;    // false: a file no root reaches stands for one

    // The first file to claim a module keeps it, and false tells the caller that the name was
    // taken. The depth must cover all modules added, because deepest() never looks further down.
    bool add(const std::vector<std::string>& module, std::size_t file) {
        if (!modules.emplace(module_key(module), file).second) {
            return false;
        }
        depth = std::max(depth, module.size());
        return true;
    }
};

// Where a file sits in a crate's module tree.
struct Placement {
    // Index into crates_.
    std::size_t crate;
    std::vector<std::string> module;
};

// Keeps one scan per file, then places the files in crates and resolves their paths. A file may
// have several placements, for example when lib.rs and main.rs both declare it, and its paths are
// resolved once for each.
class RustImportsFamily final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        // Files may arrive in any order; a gap holds an empty scan until its own file comes.
        if (files_.size() <= file) {
            files_.resize(file + 1);
        }
        files_[file] = scan_rust_imports(text);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        // Gives files that were not scanned an empty record, so that files_ and placements_ can
        // both be indexed by any file of the index.
        files_.resize(index.paths().size());
        placements_.assign(index.paths().size(), {});
        for (const auto& [root, name] : crate_roots(index)) {
            const std::size_t crate = build_crate(index, graph, root, true);
            if (!name.empty()) {
                // The first crate to bring a library name keeps it.
                libraries_.emplace(name, crate);
            }
        }
        // Runs after the real roots, so only files that none of them reached get here. A makeshift
        // tree also places the files below it, and later turns then pass over those.
        for (std::size_t file = 0; file < files_.size(); ++file) {
            if (placements_[file].empty()) {
                build_crate(index, graph, file, false);
            }
        }
        for (std::size_t file = 0; file < files_.size(); ++file) {
            for (const Placement& placement : placements_[file]) {
                for (const auto& path : files_[file].paths) {
                    std::vector<std::string> module = placement.module;
                    // A path written inside `mod tests { ... }` starts from that inner module, so
                    // its `super` means the module of the file.
                    module.insert(module.end(), path.inline_path.begin(), path.inline_path.end());
                    if (const std::optional<std::size_t> target =
                            resolve_path(placement.crate, module, path.segments)) {
                        graph.add_link(file, *target);
                    }
                }
            }
        }
    }

private:
    // The crate roots with the library name of each library crate ("" for others).
    static std::vector<std::pair<std::size_t, std::string>> crate_roots(const SourceIndex& index) {
        std::vector<std::pair<std::size_t, std::string>> roots;
        const auto add = [&](const std::string& path, const std::string& name) {
            if (const std::optional<std::size_t> file = index.find(path)) {
                roots.emplace_back(*file, name);
            }
        };
        // Each main.rs by the folder above its own: src/bin/tool/main.rs under src/bin.
        std::unordered_map<std::string, std::vector<std::size_t>> mains_by_grandparent;
        // Gathered in one pass up front, so each Cargo.toml folder finds its nested main.rs files
        // with a lookup instead of going through all paths again.
        for (std::size_t file = 0; file < index.paths().size(); ++file) {
            const std::string_view path = index.paths()[file];
            if (SourceIndex::name_of(path) == "main.rs" &&
                SourceIndex::folder_of(path).find('/') != std::string_view::npos) {
                mains_by_grandparent[std::string(SourceIndex::folder_of(SourceIndex::folder_of(path)))].push_back(file);
            }
        }
        bool cargo = false;
        for (const std::string& folder : index.folders()) {
            const std::optional<std::string> text = index.read_tree_file(SourceIndex::join(folder, "Cargo.toml"));
            if (!text) {
                continue;
            }
            cargo = true;
            const CargoTargets targets = read_cargo(*text);
            std::string name = targets.lib_name.empty() ? targets.package_name : targets.lib_name;
            // Code writes the package my-lib as my_lib, and that is the spelling the first segment
            // of a path is compared with.
            std::replace(name.begin(), name.end(), '-', '_');
            add(SourceIndex::join(folder, targets.lib_path.empty() ? "src/lib.rs" : targets.lib_path), name);
            // Binaries, build scripts, tests and the like get no name, since other crates cannot
            // import them.
            add(SourceIndex::join(folder, "src/main.rs"), "");
            add(SourceIndex::join(folder, "build.rs"), "");
            for (const auto& path : targets.other_paths) {
                add(SourceIndex::join(folder, path), "");
            }
            // Each file of these folders, and each main.rs one folder down.
            for (const char* targets_folder : {"src/bin", "tests", "examples", "benches"}) {
                const std::string below = SourceIndex::join(folder, targets_folder);
                for (const std::size_t file : index.files_in(below)) {
                    roots.emplace_back(file, "");
                }
                const auto mains = mains_by_grandparent.find(below);
                if (mains != mains_by_grandparent.end()) {
                    for (const std::size_t file : mains->second) {
                        roots.emplace_back(file, "");
                    }
                }
            }
        }
        // With no manifest to name targets, the conventional file names serve as roots. They carry
        // no library name, so paths from one crate into another stay unresolved.
        if (!cargo) {
            for (std::size_t file = 0; file < index.paths().size(); ++file) {
                const std::string_view name = SourceIndex::name_of(index.paths()[file]);
                if (name == "lib.rs" || name == "main.rs") {
                    roots.emplace_back(file, "");
                }
            }
        }
        return roots;
    }

    // Loads the module tree below `root` as rustc does, adding each `mod x;` link.
    std::size_t build_crate(const SourceIndex& index, ImportGraph& graph, std::size_t root, bool rooted) {
        const std::size_t crate = crates_.size();
        crates_.push_back({{}, 0, rooted});
        Crate& tree = crates_.back();
        struct Step {
            std::size_t file;
            std::vector<std::string> module;
            bool owns_folder; // a crate root or mod.rs: its modules sit beside it
        };
        std::deque<Step> steps;
        const std::string_view root_name = SourceIndex::name_of(index.paths()[root]);
        // A makeshift root may be an ordinary module file, so here only its name can tell whether
        // its modules sit beside it or in a folder named after it.
        steps.push_back({root, {}, rooted || root_name == "mod.rs" || root_name == "lib.rs" || root_name == "main.rs"});
        tree.modules.emplace("", root);
        placements_[root].push_back({crate, {}});
        // A queue walks the tree breadth first, from the root down, and each step carries the full
        // module path of its file.
        while (!steps.empty()) {
            const Step step = std::move(steps.front());
            steps.pop_front();
            const std::string& path = index.paths()[step.file];
            const std::string folder(SourceIndex::folder_of(path));
            std::string children = folder;
            if (!step.owns_folder) {
                std::string_view stem = SourceIndex::name_of(path);
                stem = stem.substr(0, stem.size() - (stem.ends_with(".rs") ? 3 : 0));
                // Modules of src/net.rs are looked for in src/net, the same folder that
                // src/net/mod.rs would own.
                children = SourceIndex::join(folder, stem);
            }
            for (const auto& inline_path : files_[step.file].inlines) {
                std::vector<std::string> module = step.module;
                module.insert(module.end(), inline_path.begin(), inline_path.end());
                tree.add(module, step.file);
            }
            for (const auto& declared : files_[step.file].modules) {
                std::string at = children;
                // Each inline module adds a folder: `mod a { mod b; }` in src/lib.rs leads to
                // src/a/b.rs, or else src/a/b/mod.rs.
                for (const auto& name : declared.inline_path) {
                    at = SourceIndex::join(at, name);
                }
                std::optional<std::size_t> target;
                bool owns_folder = false;
                if (!declared.path.empty()) {
                    // Outside inline modules a path is relative to the file's own folder.
                    target = index.find(SourceIndex::join(declared.inline_path.empty() ? folder : at, declared.path));
                    owns_folder = true; // rustc looks for its modules beside it, whatever its name
                } else if ((target = index.find(SourceIndex::join(at, declared.name + ".rs")))) {
                    owns_folder = false;
                } else if ((target = index.find(SourceIndex::join(at, declared.name + "/mod.rs")))) {
                    owns_folder = true;
                }
                // A declaration whose file is not in the index adds no link and no module.
                if (!target) {
                    continue;
                }
                // Linked before the duplicate check, so when a module is declared twice, say under
                // opposite cfg conditions, both files are linked although only the first stands
                // for the name.
                graph.add_link(step.file, *target);
                std::vector<std::string> module = step.module;
                module.insert(module.end(), declared.inline_path.begin(), declared.inline_path.end());
                module.push_back(declared.name);
                if (!tree.add(module, *target)) {
                    continue;
                }
                const auto& placed = placements_[*target];
                // This also ends cycles: a file that reaches itself through #[path] would
                // otherwise yield ever deeper modules. The extra module name is already in the
                // tree, so paths to it still resolve.
                if (std::any_of(placed.begin(), placed.end(), [&](const Placement& p) { return p.crate == crate; })) {
                    continue; // a file loaded twice in one crate is walked once
                }
                placements_[*target].push_back({crate, module});
                steps.push_back({*target, std::move(module), owns_folder});
            }
        }
        return crate;
    }

    // The file of the deepest module a path names, from `from` (its prefix
    // must be a module) in `crate`.
    std::optional<std::size_t> deepest(std::size_t crate, const std::vector<std::string>& from,
                                       const std::vector<std::string>& rest, bool from_counts) const {
        const Crate& tree = crates_[crate];
        // from_counts says whether `from` itself may be the answer. If not, at least one segment
        // of `rest` has to name a module.
        const std::size_t least = from.size() + (from_counts ? 0 : 1);
        // One key for the whole path and where each of its prefixes ends; no
        // module is deeper than the crate's deepest.
        const std::size_t longest = std::min(from.size() + rest.size(), tree.depth);
        if (longest < least) {
            return std::nullopt;
        }
        std::string key;
        // ends[n] is the key's length after n names. For from {"a"}, rest {"b", "f"} and a depth
        // of 2, the key is "a::b::" and ends is {0, 3, 6}; "a::b::" is tried first, then "a::" if
        // from_counts.
        std::vector<std::size_t> ends{0};
        for (std::size_t i = 0; i < longest; ++i) {
            key += i < from.size() ? from[i] : rest[i - from.size()];
            key += "::";
            ends.push_back(key.size());
        }
        for (std::size_t length = longest; length >= least; --length) {
            const auto found = tree.modules.find(std::string_view(key).substr(0, ends[length]));
            if (found != tree.modules.end()) {
                return found->second;
            }
            // The length is unsigned: when least is 0, decrementing past zero would wrap and the
            // loop condition would still hold.
            if (length == 0) {
                break;
            }
        }
        return std::nullopt;
    }

    // Takes the module by value because each `super` removes its last name. The starting keyword
    // decides where the search begins, and nullopt means that no module of the tree is named.
    std::optional<std::size_t> resolve_path(std::size_t crate, std::vector<std::string> module,
                                            const std::vector<std::string>& segments) const {
        if (segments.empty()) {
            return std::nullopt;
        }
        const std::string& first = segments.front();
        if (first == "crate") {
            // In a makeshift crate the true root is unknown, so `crate::` has nothing to start
            // from.
            if (!crates_[crate].rooted) {
                return std::nullopt;
            }
            return deepest(crate, {}, {segments.begin() + 1, segments.end()}, true);
        }
        if (first == "self" || first == "super") {
            // Handles self::super::x as well as super::x. From module a::b, super::super::c
            // removes both names and looks for c at the root, and one `super` more than there are
            // modules gives nullopt.
            std::size_t at = first == "self" ? 1 : 0;
            for (; at < segments.size() && segments[at] == "super"; ++at) {
                if (module.empty()) {
                    return std::nullopt;
                }
                module.pop_back();
            }
            // The starting module counts here, as the path may name an item in it: self::f leads
            // to the file that holds the module.
            return deepest(crate, module, {segments.begin() + static_cast<std::ptrdiff_t>(at), segments.end()}, true);
        }
        // A child of this module, a module of the crate root (2015), another crate of the tree.
        if (std::optional<std::size_t> child = deepest(crate, module, segments, false)) {
            return child;
        }
        // At the root this would only repeat the search just made.
        if (crates_[crate].rooted && !module.empty()) {
            if (std::optional<std::size_t> top = deepest(crate, {}, segments, false)) {
                return top;
            }
        }
        const auto library = libraries_.find(first);
        if (library != libraries_.end()) {
            // The library's root counts, so my_lib::Thing leads to its root file when Thing is no
            // module. A package's main.rs reaches its own library this way too.
            return deepest(library->second, {}, {segments.begin() + 1, segments.end()}, true);
        }
        return std::nullopt;
    }

    // files_ and placements_ are indexed by a file's position in the index's paths; libraries_
    // maps a library name to its position in crates_.
    std::vector<RustImports> files_;
    std::vector<std::vector<Placement>> placements_;
    std::deque<Crate> crates_;
    std::unordered_map<std::string, std::size_t> libraries_;
};

} // namespace

RustImports scan_rust_imports(std::string_view text) {
    // The tokens point into `text` and not into the temporary lexer, so they stay valid while the
    // parser runs.
    return RustParser(RustLexer(text).tokens()).run();
}

std::unique_ptr<ImportFamily> rust_import_family() {
    return std::make_unique<RustImportsFamily>();
}

} // namespace quorvane
