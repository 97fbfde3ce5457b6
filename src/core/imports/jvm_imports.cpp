#include "core/imports/jvm_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvane {

namespace {

enum class Jvm { java, kotlin, scala, groovy };

Jvm jvm_language(std::string_view language) {
    if (language == "Kotlin") {
        return Jvm::kotlin;
    }
    if (language == "Scala") {
        return Jvm::scala;
    }
    if (language == "Groovy") {
        return Jvm::groovy;
    }
    return Jvm::java;
}

LexStyle style_of(Jvm language) {
    LexStyle style;
    // Kotlin and Scala close "/* /* */ */" once per opener; all four have """ strings.
    style.nested_block_comments = language == Jvm::kotlin || language == Jvm::scala;
    style.triple_quote_strings = true;
    return style;
}

std::string_view without_bom(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

bool capitalised(std::string_view word) {
    const auto first = static_cast<unsigned char>(word.front());
    return (first >= 'A' && first <= 'Z') || first >= 0x80;
}

template <std::size_t N> bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Keywords whose next name is a type the file declares.
bool declares_type(Jvm language, std::string_view word) {
    switch (language) {
    case Jvm::java:
        return one_of<4>(word, {"class", "interface", "enum", "record"});
    case Jvm::kotlin:
        return one_of<4>(word, {"class", "interface", "object", "typealias"});
    case Jvm::scala:
        return one_of<5>(word, {"class", "trait", "object", "enum", "type"});
    case Jvm::groovy:
        return one_of<5>(word, {"class", "interface", "enum", "trait", "record"});
    }
    return false;
}

// Keywords of top-level functions and values, which Kotlin imports by name
// (Scala 3 too): the name is the last one before the parameters or the type.
bool declares_member(Jvm language, std::string_view word) {
    if (language == Jvm::kotlin) {
        return one_of<3>(word, {"fun", "val", "var"});
    }
    if (language == Jvm::scala) {
        return one_of<3>(word, {"def", "val", "var"});
    }
    return false;
}

class JvmScanner {
public:
    JvmScanner(std::string_view text, Jvm language)
        : lexer_(without_bom(text), style_of(language)), language_(language) {}

    JvmFileImports scan() {
        for (Token token = next(); token.kind != TokenKind::end; token = next()) {
            step(token);
            previous_ = token;
        }
        finish_member();
        if (!header_package_.empty()) {
            add_package(header_package_);
        }
        for (std::string_view own : own_types_) {
            // A class of the file's own, nested or not, hides one of its package by that name.
            names_.erase(own);
        }
        found_.names.assign(names_.begin(), names_.end());
        std::sort(found_.names.begin(), found_.names.end());
        found_.qualified.assign(qualified_.begin(), qualified_.end());
        std::sort(found_.qualified.begin(), found_.qualified.end());
        return std::move(found_);
    }

private:
    enum class Pending { none, type_name, member_name };

    Token next() {
        if (has_pushed_) {
            has_pushed_ = false;
            return pushed_;
        }
        Token token = lexer_.next();
        // Java reads across lines; the others end a statement with the line.
        while (language_ == Jvm::java && token.kind == TokenKind::newline) {
            token = lexer_.next();
        }
        return token;
    }
    Token next_on_any_line() {
        Token token = next();
        while (token.kind == TokenKind::newline) {
            token = next();
        }
        return token;
    }
    void push_back(const Token& token) {
        pushed_ = token;
        has_pushed_ = true;
    }

    [[nodiscard]] const std::string& current_package() const {
        return blocks_.empty() ? header_package_ : blocks_.back().second;
    }
    // Outside every class body and parameter list ("class P(val x: Int)" declares no x).
    [[nodiscard]] bool at_top_level() const { return depth_ == blocks_.size() && parens_ == 0; }

    void add_package(const std::string& name) {
        if (std::find(found_.packages.begin(), found_.packages.end(), name) == found_.packages.end()) {
            found_.packages.push_back(name);
        }
    }

    void declare(std::string_view name) {
        if (!name.empty() && name != "_") {
            found_.declared.emplace_back(current_package(), std::string(name));
        }
    }

    // "a.b.C": lowercase names, a dot between each, up to the first capitalised one.
    void follow_chain(const Token& token) {
        if (token.kind == TokenKind::identifier) {
            if (chain_dot_) {
                chain_.push_back('.');
                chain_.append(token.text);
                chain_dot_ = false;
                if (capitalised(token.text)) {
                    qualified_.insert(chain_);
                    chain_.clear();
                }
                return;
            }
            chain_.clear();
            if (!capitalised(token.text) && !is_punct(previous_, '.')) {
                chain_ = token.text;
            }
            return;
        }
        chain_dot_ = !chain_.empty() && !chain_dot_ && is_punct(token, '.');
        if (!chain_dot_) {
            chain_.clear();
        }
    }

    void step(const Token& token) {
        follow_chain(token);
        if (pending_ == Pending::type_name) {
            pending_ = Pending::none;
            if (token.kind == TokenKind::identifier && !is_word(token, "interface") && !is_word(token, "class")) {
                own_types_.insert(token.text);
                if (!nested_type_) {
                    declare(token.text);
                }
                return;
            }
            if (is_word(token, "interface") || is_word(token, "class")) {
                // "fun interface X", "record class X": the name is next.
                pending_ = Pending::type_name;
                return;
            }
        }
        if (pending_ == Pending::member_name && member_step(token)) {
            return;
        }
        switch (token.kind) {
        case TokenKind::punctuation:
            if (is_punct(token, '{')) {
                ++depth_;
            } else if (is_punct(token, '}')) {
                depth_ -= depth_ > 0 ? 1 : 0;
                while (!blocks_.empty() && blocks_.back().first > depth_) {
                    blocks_.pop_back();
                }
            } else if (is_punct(token, '(')) {
                ++parens_;
            } else if (is_punct(token, ')')) {
                parens_ -= parens_ > 0 ? 1 : 0;
            }
            return;
        case TokenKind::identifier:
            identifier(token);
            return;
        default:
            return;
        }
    }

    void identifier(const Token& token) {
        const bool after_dot = is_punct(previous_, '.');
        const bool after_colon = is_punct(previous_, ':');
        if (token.text == "package" && !after_dot) {
            package_clause();
            return;
        }
        if (token.text == "import" && !after_dot &&
            (language_ != Jvm::kotlin || previous_.kind == TokenKind::newline || previous_.kind == TokenKind::end ||
             is_punct(previous_, ';'))) {
            import_clause();
            return;
        }
        if (!after_dot && !after_colon && declares_type(language_, token.text)) {
            pending_ = Pending::type_name;
            nested_type_ = !at_top_level();
            return;
        }
        if (at_top_level() && !after_dot && !after_colon) {
            if (declares_member(language_, token.text)) {
                if (language_ == Jvm::kotlin && token.text == "fun") {
                    // "fun interface X" names a type; see the type state.
                    fun_ = true;
                }
                pending_ = Pending::member_name;
                member_last_ = {};
                angle_ = 0;
                member_tokens_ = 0;
                return;
            }
        }
        if (capitalised(token.text)) {
            names_.insert(token.text);
        }
    }

    // A token of a "fun"/"val"/"def" header; false once the header is over
    // and the token is the file's again.
    bool member_step(const Token& token) {
        if (fun_ && is_word(token, "interface")) {
            fun_ = false;
            pending_ = Pending::type_name;
            nested_type_ = false;
            return true;
        }
        fun_ = false;
        if (++member_tokens_ > 64) {
            pending_ = Pending::none;
            return false;
        }
        if (is_punct(token, '<')) {
            ++angle_;
            return true;
        }
        if (is_punct(token, '>')) {
            angle_ -= angle_ > 0 ? 1 : 0;
            return true;
        }
        if (token.kind == TokenKind::identifier && !is_word(token, "by") && !is_word(token, "get") &&
            !is_word(token, "set")) {
            if (angle_ == 0) {
                if (!member_last_.empty() && capitalised(member_last_)) {
                    // "fun Receiver.name": the receiver is a name the file uses.
                    names_.insert(member_last_);
                }
                member_last_ = token.text;
            } else if (capitalised(token.text)) {
                names_.insert(token.text);
            }
            return true;
        }
        if (is_punct(token, '.') || is_punct(token, ',') || is_punct(token, '?') || angle_ > 0) {
            return true;
        }
        finish_member();
        return false;
    }

    void finish_member() {
        if (pending_ == Pending::member_name) {
            declare(member_last_);
        }
        pending_ = Pending::none;
    }

    // "a.b.c", stopping before anything else; '`' around a name is dropped.
    // `trailing_dot`: a dot followed the name ("a.b.*", "a.b.{").
    std::string qualified_name(Token token, bool& trailing_dot) {
        trailing_dot = false;
        std::string name;
        while (token.kind == TokenKind::identifier) {
            name.append(token.text);
            token = next();
            if (is_punct(token, '`')) {
                token = next();
            }
            if (!is_punct(token, '.')) {
                break;
            }
            token = next();
            if (is_punct(token, '`')) {
                token = next();
            }
            if (token.kind != TokenKind::identifier) {
                trailing_dot = true;
                break;
            }
            name.push_back('.');
        }
        push_back(token);
        return name;
    }

    void package_clause() {
        Token token = next_on_any_line();
        if (is_punct(token, '`')) {
            token = next();
        }
        if (language_ == Jvm::scala && is_word(token, "object")) {
            // A package object's members belong to the package it names.
            const Token name = next_on_any_line();
            if (name.kind == TokenKind::identifier) {
                const std::string& outer = current_package();
                add_package(outer.empty() ? std::string(name.text) : outer + "." + std::string(name.text));
                declare(name.text);
            }
            return;
        }
        bool trailing_dot = false;
        const std::string name = qualified_name(token, trailing_dot);
        if (name.empty()) {
            return;
        }
        token = next();
        if (is_punct(token, '{')) {
            // Scala's block form: the package holds what the braces hold.
            const std::string& outer = current_package();
            std::string package = outer.empty() ? name : outer + "." + name;
            ++depth_;
            add_package(package);
            blocks_.emplace_back(depth_, std::move(package));
            return;
        }
        push_back(token);
        if (!blocks_.empty()) {
            return;
        }
        if (language_ == Jvm::scala && !header_package_.empty()) {
            // "package a.b" then "package c": the file is in a.b.c.
            header_package_ += "." + name;
        } else {
            header_package_ = name;
        }
    }

    void add_import(std::string name, bool wildcard) {
        if (name.starts_with("_root_.")) {
            name.erase(0, 7);
        }
        if (!name.empty()) {
            found_.imports.push_back({std::move(name), wildcard});
        }
    }

    // After "a.b.": "*" or Scala's "{...}".
    bool selector(const std::string& prefix) {
        Token token = next();
        if (is_punct(token, '*')) {
            add_import(prefix, true);
            return true;
        }
        if (!is_punct(token, '{')) {
            push_back(token);
            return false;
        }
        // Scala's selectors: "C", "D => E", "D as E", "C => _" (hidden), "_", "*", "given T".
        std::string item;
        bool hidden = false;
        bool renaming = false;
        auto commit = [&] {
            if (!item.empty() && !hidden) {
                add_import(prefix + "." + item, false);
            }
            item.clear();
            hidden = false;
            renaming = false;
        };
        for (token = next_on_any_line(); token.kind != TokenKind::end && !is_punct(token, '}');
             token = next_on_any_line()) {
            if (is_punct(token, ',')) {
                commit();
            } else if (is_punct(token, '*') || (!renaming && (is_word(token, "_") || is_word(token, "given")))) {
                add_import(prefix, true);
            } else if (is_punct(token, '>') || is_word(token, "as")) {
                renaming = true;
            } else if (token.kind == TokenKind::identifier) {
                if (renaming) {
                    hidden = token.text == "_";
                } else if (item.empty()) {
                    item = token.text;
                }
            }
        }
        commit();
        return true;
    }

    void import_clause() {
        Token token = next();
        if ((language_ == Jvm::java || language_ == Jvm::groovy) && is_word(token, "static")) {
            token = next();
        }
        while (token.kind == TokenKind::identifier) {
            bool trailing_dot = false;
            std::string name = qualified_name(token, trailing_dot);
            if (trailing_dot) {
                if (!selector(name)) {
                    add_import(std::move(name), false);
                }
            } else if (language_ == Jvm::scala && (name.ends_with("._") || name.ends_with(".given"))) {
                // "a.b._" and "a.b.given": what package or object a.b holds.
                name.resize(name.rfind('.'));
                add_import(std::move(name), true);
            } else {
                add_import(std::move(name), false);
            }
            token = next();
            if (is_word(token, "as")) {
                // "import a.b.C as D": D names nothing of the file's package.
                (void)next();
                token = next();
            }
            if (language_ != Jvm::scala || !is_punct(token, ',')) {
                break;
            }
            token = next_on_any_line();
        }
        push_back(token);
    }

    Lexer lexer_;
    Jvm language_;
    Token pushed_;
    bool has_pushed_ = false;
    Token previous_{TokenKind::end, {}, 0};

    std::size_t depth_ = 0;
    std::size_t parens_ = 0;
    std::vector<std::pair<std::size_t, std::string>> blocks_; // Scala "package a {": depth inside, package
    std::string header_package_;

    Pending pending_ = Pending::none;
    bool fun_ = false;
    std::string_view member_last_;
    int angle_ = 0;
    int member_tokens_ = 0;

    std::unordered_set<std::string_view> names_;
    std::unordered_set<std::string_view> own_types_;
    bool nested_type_ = false;
    std::string chain_;
    bool chain_dot_ = false;
    std::unordered_set<std::string> qualified_;
    JvmFileImports found_;
};

// What resolution keeps of a file; its names are numbers of one shared table.
struct KeptFile {
    std::vector<std::string> packages;
    std::vector<JvmImport> imports;
    std::vector<std::pair<std::string, std::string>> declared;
    std::vector<std::uint32_t> names;
    std::vector<std::string> qualified;
};

class JvmImports final : public ImportFamily {
public:
    explicit JvmImports(Jvm language) : language_(language) {}

    void scan(std::size_t file, std::string_view text) override {
        JvmFileImports found = JvmScanner(text, language_).scan();
        if (files_.size() <= file) {
            files_.resize(file + 1);
        }
        KeptFile& kept = files_[file];
        kept.packages = std::move(found.packages);
        kept.imports = std::move(found.imports);
        kept.declared = std::move(found.declared);
        kept.qualified = std::move(found.qualified);
        kept.names.clear();
        kept.names.reserve(found.names.size());
        for (std::string& name : found.names) {
            auto [it, added] = name_ids_.emplace(std::move(name), static_cast<std::uint32_t>(name_texts_.size()));
            if (added) {
                name_texts_.push_back(&it->first);
            }
            kept.names.push_back(it->second);
        }
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        files_.resize(index.paths().size());
        for (std::size_t file = 0; file < files_.size(); ++file) {
            const std::string& path = index.paths()[file];
            std::string_view stem = SourceIndex::name_of(path);
            stem = stem.substr(0, stem.rfind('.'));
            for (const std::string& key : package_keys(file, path)) {
                packages_[key].push_back(file);
                types_[key + "." + std::string(stem)].push_back(file);
            }
            for (const auto& [package, name] : files_[file].declared) {
                types_[package_key(package, path) + "." + name].push_back(file);
            }
        }
        for (std::size_t file = 0; file < files_.size(); ++file) {
            const KeptFile& kept = files_[file];
            const std::vector<std::string> keys = package_keys(file, index.paths()[file]);
            for (const JvmImport& import : kept.imports) {
                if (!link_import(graph, file, import.name, import.wildcard) && language_ == Jvm::scala) {
                    // Scala imports are relative to the packages around them.
                    for (std::string scope : kept.packages) {
                        while (!scope.empty() &&
                               !link_import(graph, file, scope + "." + import.name, import.wildcard)) {
                            const std::size_t dot = scope.rfind('.');
                            scope.resize(dot == std::string::npos ? 0 : dot);
                        }
                    }
                }
            }
            for (const std::string& name : kept.qualified) {
                (void)link_import(graph, file, name, false);
            }
            // A class of its own package needs no import: its name in the code is the link.
            for (const std::string& key : keys) {
                for (std::uint32_t name : kept.names) {
                    link_all(graph, file, types_.find(key + "." + *name_texts_[name]));
                }
            }
        }
    }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Table = std::unordered_map<std::string, std::vector<std::size_t>, KeyHash, std::equal_to<>>;

    // An import's prefixes are looked up from at most this many segments, which
    // keeps a long dotted name linear.
    static constexpr std::size_t max_import_segments = 64;

    // The default package is one per folder: files without a package clause
    // in other folders are other programs.
    static std::string package_key(const std::string& package, std::string_view path) {
        return package.empty() ? "\x01" + std::string(SourceIndex::folder_of(path)) : package;
    }
    std::vector<std::string> package_keys(std::size_t file, std::string_view path) const {
        if (files_[file].packages.empty()) {
            return {package_key({}, path)};
        }
        return files_[file].packages;
    }

    static bool link_all(ImportGraph& graph, std::size_t file, Table::const_iterator found, Table::const_iterator end) {
        if (found == end) {
            return false;
        }
        for (std::size_t target : found->second) {
            graph.add_link(file, target);
        }
        return true;
    }
    bool link_all(ImportGraph& graph, std::size_t file, Table::const_iterator found) const {
        return link_all(graph, file, found, types_.end());
    }

    // "a.b.*": every file of package a.b. "a.b.C", "a.b.C.m", "a.b.C.Inner":
    // the file of the longest prefix that is a class, not looking above a
    // prefix that is a package.
    bool link_import(ImportGraph& graph, std::size_t file, const std::string& name, bool wildcard) const {
        bool linked = wildcard && link_all(graph, file, packages_.find(name), packages_.end());
        std::string_view prefix = name;
        std::size_t dots = 0;
        for (std::size_t at = 0; at < name.size(); ++at) {
            if (name[at] == '.' && ++dots == max_import_segments) {
                prefix = prefix.substr(0, at);
                break;
            }
        }
        while (prefix.find('.') != std::string_view::npos) {
            if (link_all(graph, file, types_.find(prefix))) {
                return true;
            }
            if (packages_.find(prefix) != packages_.end()) {
                break;
            }
            prefix = prefix.substr(0, prefix.rfind('.'));
        }
        return linked;
    }

    Jvm language_;
    std::vector<KeptFile> files_;
    std::unordered_map<std::string, std::uint32_t> name_ids_;
    std::vector<const std::string*> name_texts_;
    Table packages_; // package -> its files
    Table types_;    // "package.Name" -> the files declaring it (file name or declaration)
};

} // namespace

JvmFileImports scan_jvm_imports(std::string_view text, std::string_view language) {
    return JvmScanner(text, jvm_language(language)).scan();
}

std::unique_ptr<ImportFamily> jvm_import_family(std::string_view language) {
    return std::make_unique<JvmImports>(jvm_language(language));
}

} // namespace quorvane
