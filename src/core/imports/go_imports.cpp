#include "core/imports/go_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <optional>
#include <unordered_map>

namespace quorvane {

namespace {

// A build line that keeps the file out of every build: "//go:build ignore"
// or the older "// +build ignore". Other expressions depend on the platform,
// and the graph holds the files of every platform.
bool ignores_build(std::string_view comment) {
    comment = trim_space(comment);
    if (comment.starts_with("go:build")) {
        return trim_space(comment.substr(8)) == "ignore";
    }
    if (comment.starts_with("+build")) {
        return trim_space(comment.substr(6)) == "ignore";
    }
    return false;
}

// Where the package clause may start: past the blank lines and comments that
// open the file. Build lines count only there.
std::size_t skip_header_comments(std::string_view text, bool& ignored) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (is_space_byte(text[at])) {
            ++at;
        } else if (text.substr(at, 2) == "//") {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            ignored = ignored || ignores_build(text.substr(at + 2, end - at - 2));
            at = end;
        } else if (text.substr(at, 2) == "/*") {
            const std::size_t end = text.find("*/", at + 2);
            at = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

Token next_significant(Lexer& lexer) {
    Token token = lexer.next_on_any_line();
    while (is_punct(token, ';')) {
        token = lexer.next_on_any_line();
    }
    return token;
}

void add_path(GoFileImports& found, const Token& token) {
    if (token.kind == TokenKind::string && !token.text.empty()) {
        found.paths.emplace_back(token.text);
    }
}

// One module of the tree: the folder of its go.mod and the path it declares.
struct Module {
    std::string root;
    std::string path;
    bool standard = false; // GOROOT/src: "fmt" is the folder "fmt" below it
};

bool hidden_from_go(std::string_view folder_below_root) {
    // The go command skips these folders when it looks for packages.
    while (!folder_below_root.empty()) {
        const std::size_t slash = folder_below_root.find('/');
        const std::string_view folder = folder_below_root.substr(0, slash);
        if (folder == "testdata" || folder.starts_with('.') || folder.starts_with('_')) {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        folder_below_root.remove_prefix(slash + 1);
    }
    return false;
}

class GoImports final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        if (files_.size() <= file) {
            files_.resize(file + 1);
        }
        files_[file] = scan_go_imports(text);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        index_ = &index;
        files_.resize(index.paths().size());
        find_modules();
        if (modules_.empty()) {
            // Without a go.mod no import path names a folder of the tree.
            return;
        }
        for (std::size_t file = 0; file < files_.size(); ++file) {
            if (files_[file].paths.empty()) {
                continue;
            }
            const Module* own = module_of(std::string(SourceIndex::folder_of(index.paths()[file])));
            if (own == nullptr) {
                continue;
            }
            for (const std::string& path : files_[file].paths) {
                const std::optional<std::string> folder = package_folder(*own, path);
                if (!folder) {
                    continue;
                }
                for (std::size_t target : index.files_in(*folder)) {
                    if (is_package_file(target)) {
                        graph.add_link(file, target);
                    }
                }
            }
        }
    }

private:
    void find_modules() {
        for (const std::string& folder : index_->folders()) {
            std::optional<std::string> go_mod = index_->read_tree_file(SourceIndex::join(folder, "go.mod"));
            if (!go_mod) {
                continue;
            }
            Module module{folder, go_module_path(*go_mod)};
            module.standard = module.path == "std";
            modules_.emplace(folder, module);
        }
        for (auto& [folder, module] : modules_) {
            if (module.standard) {
                standard_ = &module;
            } else if (!module.path.empty()) {
                // Two go.mod files of one path: the first in byte order stands.
                auto [it, added] = by_path_.emplace(module.path, &module);
                if (!added && module.root < it->second->root) {
                    it->second = &module;
                }
            }
        }
    }

    // The module of the nearest go.mod at or above `folder`.
    const Module* module_of(const std::string& folder) {
        if (auto known = nearest_.find(folder); known != nearest_.end()) {
            return known->second;
        }
        const Module* module = nullptr;
        if (auto here = modules_.find(folder); here != modules_.end()) {
            module = &here->second;
        } else if (!folder.empty()) {
            module = module_of(std::string(SourceIndex::folder_of(folder)));
        }
        nearest_.emplace(folder, module);
        return module;
    }

    // The folder of `module` that holds the package `rest` below it, when the
    // go command would look there.
    std::optional<std::string> folder_in(const Module& module, std::string_view rest) {
        if (hidden_from_go(rest)) {
            return std::nullopt;
        }
        std::string folder = SourceIndex::join(module.root, rest);
        if (!index_->has_folder(folder) || module_of(folder) != &module) {
            // Not there, or inside a module of its own.
            return std::nullopt;
        }
        return folder;
    }

    // The module of the tree whose path is the longest prefix of `path`.
    const Module* module_for(std::string_view path, std::string_view& rest) const {
        std::string_view prefix = path;
        while (!prefix.empty()) {
            if (auto found = by_path_.find(std::string(prefix)); found != by_path_.end()) {
                rest = prefix.size() == path.size() ? std::string_view() : path.substr(prefix.size() + 1);
                return found->second;
            }
            const std::size_t slash = prefix.rfind('/');
            prefix = slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash);
        }
        return nullptr;
    }

    // The folder an import path names as the go command finds it from a file
    // of `own`: its own module's packages, then its vendor folder, then
    // another module of the tree (a replace or go.work puts it there), then
    // the standard library when the tree is GOROOT/src.
    std::optional<std::string> package_folder(const Module& own, std::string_view path) {
        std::string_view rest;
        const Module* module = module_for(path, rest);
        if (module == &own) {
            return folder_in(own, rest);
        }
        std::string vendored = SourceIndex::join(own.root, "vendor/" + std::string(path));
        if (index_->has_folder(vendored) && !index_->files_in(vendored).empty()) {
            return vendored;
        }
        if (module != nullptr) {
            return folder_in(*module, rest);
        }
        const std::string_view first = path.substr(0, path.find('/'));
        if (standard_ != nullptr && first.find('.') == std::string_view::npos) {
            return folder_in(*standard_, path);
        }
        return std::nullopt;
    }

    // A file the package's importers see: no test file, none left out of
    // every build, none the go command skips by its name.
    bool is_package_file(std::size_t file) const {
        const std::string_view name = SourceIndex::name_of(index_->paths()[file]);
        return name.ends_with(".go") && !name.ends_with("_test.go") && !name.starts_with('.') &&
               !name.starts_with('_') && !files_[file].ignored;
    }

    std::vector<GoFileImports> files_;
    const SourceIndex* index_ = nullptr;
    std::unordered_map<std::string, Module> modules_; // by the folder of its go.mod
    std::unordered_map<std::string, const Module*> by_path_;
    std::unordered_map<std::string, const Module*> nearest_;
    const Module* standard_ = nullptr;
};

} // namespace

GoFileImports scan_go_imports(std::string_view text) {
    GoFileImports found;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3); // the go command reads past a byte order mark
    }
    const std::size_t start = skip_header_comments(text, found.ignored);
    LexStyle style;
    style.backtick_strings = true;
    Lexer lexer(text.substr(start), style);
    if (!is_word(lexer.next_on_any_line(), "package") || lexer.next_on_any_line().kind != TokenKind::identifier) {
        return found;
    }
    // Import declarations follow the package clause and precede every other
    // declaration: the first other token ends them.
    for (Token token = next_significant(lexer); is_word(token, "import"); token = next_significant(lexer)) {
        token = lexer.next_on_any_line();
        if (is_punct(token, '(')) {
            // One import a line: an optional name ("x", ".", "_") and the path.
            for (token = next_significant(lexer); token.kind != TokenKind::end && !is_punct(token, ')');
                 token = next_significant(lexer)) {
                if (token.kind == TokenKind::identifier || is_punct(token, '.')) {
                    token = lexer.next_on_any_line();
                }
                if (token.kind != TokenKind::string) {
                    // Not an import: the group is cut or broken.
                    return found;
                }
                add_path(found, token);
            }
            continue;
        }
        if (token.kind == TokenKind::identifier || is_punct(token, '.')) {
            token = lexer.next_on_any_line();
        }
        if (token.kind != TokenKind::string) {
            return found;
        }
        add_path(found, token);
    }
    return found;
}

std::string go_module_path(std::string_view go_mod) {
    while (!go_mod.empty()) {
        const std::size_t end = std::min(go_mod.find('\n'), go_mod.size());
        std::string_view line = go_mod.substr(0, end);
        go_mod.remove_prefix(std::min(end + 1, go_mod.size()));
        line = trim_space(line.substr(0, line.find("//")));
        if (!line.starts_with("module") || line.size() == 6 || !is_space_byte(line[6])) {
            continue;
        }
        line = trim_space(line.substr(6));
        if (!line.empty() && (line.front() == '"' || line.front() == '`')) {
            const std::size_t close = line.find(line.front(), 1);
            return close == std::string_view::npos ? std::string() : std::string(line.substr(1, close - 1));
        }
        return std::string(line.substr(0, line.find_first_of(" \t")));
    }
    return {};
}

std::unique_ptr<ImportFamily> go_import_family() {
    return std::make_unique<GoImports>();
}

} // namespace quorvane
