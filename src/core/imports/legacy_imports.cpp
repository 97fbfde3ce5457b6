#include "core/imports/legacy_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorvane {

namespace {

// The lines of a text, '\r' dropped; the callback sees each in turn.
template <typename Each> void for_each_line(std::string_view text, Each each) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        each(line);
        start = end + 1;
    }
}

// The line up to a comment that starts with `opener` outside quotes.
std::string_view before_comment(std::string_view line, std::string_view opener) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (line.substr(i).starts_with(opener)) {
            return line.substr(0, i);
        }
    }
    return line;
}

// What is at a path of the tree: a source file, another file (the tool
// stops there), or nothing.
enum class Found { source, other, none };

Found look(const SourceIndex& index, const std::string& path, std::optional<std::size_t>& source) {
    source = index.find(path);
    if (source) {
        return Found::source;
    }
    const std::optional<std::string> plain = SourceIndex::plain_path(path);
    if (!plain || plain->empty()) {
        return Found::none;
    }
    std::error_code error;
    return std::filesystem::is_regular_file(index.input_folder() / *plain, error) ? Found::other : Found::none;
}

// --- COBOL -----------------------------------------------------------------

// The code of a COBOL source: in fixed form columns 8-72 of lines that are
// not comments (`*` or `/` in column 7; `D` debugging lines too); in free
// form whole lines; `*>` ends the code of a line in both. >>SOURCE FORMAT
// (or $SET SOURCEFORMAT) switches; a program written from column 1 is free form.
std::string cobol_code(std::string_view text) {
    bool free = false;
    for_each_line(text, [&](std::string_view line) {
        free = free || starts_with_folded(line, "identification division") || starts_with_folded(line, "id division");
    });
    std::string code;
    code.reserve(text.size());
    for_each_line(text, [&](std::string_view line) {
        const std::string folded = ascii_lowered(line);
        if (folded.find(">>source") != std::string::npos ||
            (folded.find("$set") != std::string::npos && folded.find("sourceformat") != std::string::npos)) {
            const std::string_view rest = folded;
            if (rest.find("free") != std::string::npos) {
                free = true;
            } else if (rest.find("fixed") != std::string::npos) {
                free = false;
            }
            code += '\n';
            return;
        }
        if (!free) {
            if (line.size() < 7 || line[6] == '*' || line[6] == '/' || line[6] == 'D' || line[6] == 'd') {
                code += '\n';
                return;
            }
            line = line.substr(7, 65);
        }
        code += before_comment(line, "*>");
        code += '\n';
    });
    return code;
}

[[nodiscard]] bool is_cobol_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

struct CobolToken {
    enum Kind { word, literal, other } kind;
    std::string_view text;
};

// Words (a '.' inside one kept: rec.cpy), literals, and single bytes.
std::vector<CobolToken> cobol_tokens(std::string_view code) {
    std::vector<CobolToken> tokens;
    std::size_t at = 0;
    while (at < code.size()) {
        const char c = code[at];
        if (c == '"' || c == '\'') {
            std::size_t end = at + 1;
            while (end < code.size() && code[end] != c && code[end] != '\n') {
                ++end;
            }
            tokens.push_back({CobolToken::literal, code.substr(at + 1, end - at - 1)});
            at = end + 1;
        } else if (is_cobol_word_byte(c)) {
            const std::size_t start = at;
            while (at < code.size() && (is_cobol_word_byte(code[at]) || (code[at] == '.' && at + 1 < code.size() &&
                                                                         is_cobol_word_byte(code[at + 1])))) {
                ++at;
            }
            tokens.push_back({CobolToken::word, code.substr(start, at - start)});
        } else {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                tokens.push_back({CobolToken::other, code.substr(at, 1)});
            }
            ++at;
        }
    }
    return tokens;
}

[[nodiscard]] bool is_word(const CobolToken& token, std::string_view word) {
    return token.kind == CobolToken::word && token.text.size() == word.size() && starts_with_folded(token.text, word);
}

constexpr std::array<std::string_view, 7> COPY_EXTENSIONS{"", ".CPY", ".CBL", ".COB", ".cpy", ".cbl", ".cob"};

class CobolImports final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        if (copies_.size() <= file) {
            copies_.resize(file + 1);
        }
        copies_[file] = scan_cobol_copies(text);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        for (std::size_t file = 0; file < copies_.size() && file < index.paths().size(); ++file) {
            for (const CobolCopy& copy : copies_[file]) {
                if (const std::optional<std::size_t> target = find(index, file, copy)) {
                    graph.add_link(file, *target);
                }
            }
        }
    }

private:
    std::optional<std::size_t> find(const SourceIndex& index, std::size_t file, const CobolCopy& copy) {
        if (copy.name.empty() || copy.name.front() == '/') {
            return std::nullopt;
        }
        const std::string named = copy.library.empty() ? copy.name : SourceIndex::join(copy.library, copy.name);
        const std::string here(SourceIndex::folder_of(index.paths()[file]));
        std::optional<std::size_t> source;
        for (const std::string& folder : {here, std::string()}) {
            for (const std::string_view extension : COPY_EXTENSIONS) {
                switch (look(index, SourceIndex::join(folder, named + std::string(extension)), source)) {
                case Found::source:
                    return source;
                case Found::other:
                    return std::nullopt;
                case Found::none:
                    break;
                }
            }
            if (here.empty()) {
                break;
            }
        }
        if (by_name_.empty()) {
            for (std::size_t other = 0; other < index.paths().size(); ++other) {
                const std::string_view name = SourceIndex::name_of(index.paths()[other]);
                by_name_[std::string(name)].push_back(other);
                by_folded_name_[ascii_lowered(name)].push_back(other);
            }
        }
        if (std::optional<std::size_t> exact = in_first_folder(index, named, false)) {
            return exact;
        }
        return in_first_folder(index, named, true);
    }

    // The first folder in byte order holding `named` with one of the
    // extensions, the extensions in their order within a folder.
    std::optional<std::size_t> in_first_folder(const SourceIndex& index, const std::string& named, bool folded) {
        std::optional<std::size_t> best;
        std::string_view best_folder;
        std::size_t best_rank = 0;
        const std::string wanted_tail = folded ? ascii_lowered(named) : named;
        for (std::size_t rank = 0; rank < COPY_EXTENSIONS.size(); ++rank) {
            const std::string tail = wanted_tail + std::string(folded ? ascii_lowered(COPY_EXTENSIONS[rank])
                                                                      : std::string(COPY_EXTENSIONS[rank]));
            const auto& names = folded ? by_folded_name_ : by_name_;
            const auto found = names.find(std::string(SourceIndex::name_of(tail)));
            if (found == names.end()) {
                continue;
            }
            for (const std::size_t candidate : found->second) {
                const std::string& path = index.paths()[candidate];
                const std::string compared = folded ? ascii_lowered(path) : path;
                if (compared != tail &&
                    !(compared.ends_with(tail) && compared[compared.size() - tail.size() - 1] == '/')) {
                    continue;
                }
                const std::string_view folder = compared.size() == tail.size()
                                                    ? std::string_view{}
                                                    : std::string_view(path).substr(0, path.size() - tail.size() - 1);
                if (!best || folder < best_folder || (folder == best_folder && rank < best_rank)) {
                    best = candidate;
                    best_folder = folder;
                    best_rank = rank;
                }
            }
        }
        return best;
    }

    std::vector<std::vector<CobolCopy>> copies_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_folded_name_;
};

// --- Fortran ---------------------------------------------------------------

[[nodiscard]] bool is_fortran_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The statements of a Fortran source, comments and continuations resolved,
// split at ';'; and the #include lines, which are no statements.
struct FortranStatements {
    std::vector<std::string> statements;
    std::vector<std::string> preprocessor_includes;
};

std::optional<std::string> quoted_at(std::string_view text) {
    if (text.empty() || (text.front() != '"' && text.front() != '\'')) {
        return std::nullopt;
    }
    const auto end = text.find(text.front(), 1);
    if (end == std::string_view::npos || end == 1) {
        return std::nullopt;
    }
    return std::string(text.substr(1, end - 1));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

FortranStatements fortran_statements(std::string_view text, bool fixed_form) {
    FortranStatements found;
    std::vector<std::string> logical;
    bool continues = false; // free form: the last line ended with '&'
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty() && line.front() == '#') {
            std::string_view rest = trimmed(line.substr(1));
            if (rest.starts_with("include")) {
                const std::string_view named = trimmed(rest.substr(7));
                if (std::optional<std::string> name = quoted_at(named); name && named.front() == '"') {
                    found.preprocessor_includes.push_back(std::move(*name));
                }
            }
            return;
        }
        if (fixed_form) {
            if (line.empty() || std::string_view("cC*!dD").find(line.front()) != std::string_view::npos) {
                return;
            }
            line = line.substr(0, 72);
            bool continuation = false;
            std::string_view code;
            const auto tab = line.substr(0, 6).find('\t');
            if (tab != std::string_view::npos) {
                code = line.substr(tab + 1);
                if (!code.empty() && code.front() >= '1' && code.front() <= '9') {
                    continuation = true;
                    code.remove_prefix(1);
                }
            } else if (line.size() > 6) {
                continuation = line[5] != ' ' && line[5] != '0';
                code = line.substr(6);
            }
            code = before_comment(code, "!");
            if (continuation && !logical.empty()) {
                logical.back() += code;
            } else {
                logical.emplace_back(code);
            }
            return;
        }
        std::string_view code = trimmed(before_comment(line, "!"));
        if (code.empty()) {
            return; // a comment line does not break a continuation
        }
        if (continues && code.front() == '&') {
            code.remove_prefix(1);
        }
        const bool next_continues = code.back() == '&';
        if (next_continues) {
            code.remove_suffix(1);
        }
        if (continues && !logical.empty()) {
            logical.back() += code;
        } else {
            logical.emplace_back(code);
        }
        continues = next_continues;
    });
    for (const auto& statement : logical) {
        char quote = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= statement.size(); ++i) {
            const char c = i < statement.size() ? statement[i] : ';';
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ';') {
                const std::string_view piece = trimmed(std::string_view(statement).substr(start, i - start));
                if (!piece.empty()) {
                    found.statements.emplace_back(piece);
                }
                start = i + 1;
            }
        }
    }
    return found;
}

// A name at the start of `text` (lower case), and what follows it.
std::pair<std::string, std::string_view> fortran_name(std::string_view text) {
    text = trimmed(text);
    std::size_t end = 0;
    while (end < text.size() && is_fortran_name_byte(text[end])) {
        ++end;
    }
    return {ascii_lowered(text.substr(0, end)), trimmed(text.substr(end))};
}

void read_statement(std::string_view statement, FortranImports& found) {
    // A statement label first, in free form.
    while (!statement.empty() && statement.front() >= '0' && statement.front() <= '9') {
        statement.remove_prefix(1);
    }
    statement = trimmed(statement);
    auto [keyword, rest] = fortran_name(statement);
    if (keyword == "use") {
        // use m, use :: m, use, non_intrinsic :: m; use, intrinsic :: m names no file.
        if (rest.starts_with(',')) {
            const auto [nature, after] = fortran_name(rest.substr(1));
            if (nature != "non_intrinsic") {
                return;
            }
            rest = after;
        }
        if (rest.starts_with("::")) {
            rest = trimmed(rest.substr(2));
        }
        const std::string name = fortran_name(rest).first;
        if (!name.empty()) {
            found.uses.push_back(name);
        }
    } else if (keyword == "include") {
        if (std::optional<std::string> name = quoted_at(rest)) {
            found.includes.push_back(std::move(*name));
        }
    } else if (keyword == "module") {
        const auto [name, after] = fortran_name(rest);
        if (!name.empty() && after.empty() && name != "procedure") {
            found.modules.push_back(name);
        }
    } else if (keyword == "submodule" && rest.starts_with('(')) {
        const auto close = rest.find(')');
        if (close == std::string_view::npos) {
            return;
        }
        const std::string_view inside = rest.substr(1, close - 1);
        const auto colon = inside.find(':');
        const std::string ancestor = fortran_name(inside.substr(0, colon)).first;
        const std::string parent =
            colon == std::string_view::npos ? std::string() : fortran_name(inside.substr(colon + 1)).first;
        const std::string name = fortran_name(rest.substr(close + 1)).first;
        if (ancestor.empty() || name.empty()) {
            return;
        }
        found.submodules.push_back(ancestor + ":" + name);
        found.parents.push_back(parent.empty() ? ancestor : ancestor + ":" + parent);
    }
}

[[nodiscard]] bool fixed_form_path(std::string_view path) {
    const std::string name = ascii_lowered(SourceIndex::name_of(path));
    return name.ends_with(".f") || name.ends_with(".for");
}

class FortranImportsFamily final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        if (files_.size() <= file) {
            files_.resize(file + 1);
        }
        // The form follows the file's extension, known only when resolving.
        files_[file] = {scan_fortran_imports(text, true), scan_fortran_imports(text, false)};
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        const std::size_t count = std::min(files_.size(), index.paths().size());
        std::vector<const FortranImports*> chosen(count);
        std::unordered_map<std::string, std::vector<std::size_t>> modules;
        std::unordered_map<std::string, std::vector<std::size_t>> submodules;
        for (std::size_t file = 0; file < count; ++file) {
            chosen[file] = fixed_form_path(index.paths()[file]) ? &files_[file].first : &files_[file].second;
            for (const auto& name : chosen[file]->modules) {
                modules[name].push_back(file);
            }
            for (const auto& name : chosen[file]->submodules) {
                submodules[name].push_back(file);
            }
        }
        // The file's own declaration first, else the first in path order.
        const auto declared = [](const auto& table, const std::string& name,
                                 std::size_t file) -> std::optional<std::size_t> {
            const auto found = table.find(name);
            if (found == table.end()) {
                return std::nullopt;
            }
            const auto& files = found->second;
            if (std::find(files.begin(), files.end(), file) != files.end()) {
                return file;
            }
            return files.front();
        };
        for (std::size_t file = 0; file < count; ++file) {
            const FortranImports& imports = *chosen[file];
            for (const auto& name : imports.uses) {
                if (const std::optional<std::size_t> target = declared(modules, name, file)) {
                    graph.add_link(file, *target);
                }
            }
            for (const auto& parent : imports.parents) {
                std::optional<std::size_t> target = declared(submodules, parent, file);
                if (!target) {
                    target = declared(modules, parent.substr(0, parent.find(':')), file);
                }
                if (target) {
                    graph.add_link(file, *target);
                }
            }
            const std::string here(SourceIndex::folder_of(index.paths()[file]));
            for (const auto& name : imports.includes) {
                std::optional<std::size_t> source;
                for (const std::string& folder : {here, std::string()}) {
                    const Found found = look(index, SourceIndex::join(folder, name), source);
                    if (found == Found::source) {
                        graph.add_link(file, *source);
                    }
                    if (found != Found::none || here.empty()) {
                        break;
                    }
                }
            }
        }
    }

private:
    std::vector<std::pair<FortranImports, FortranImports>> files_; // fixed form, free form
};

} // namespace

std::vector<CobolCopy> scan_cobol_copies(std::string_view text) {
    const std::string code = cobol_code(text);
    const std::vector<CobolToken> tokens = cobol_tokens(code);
    std::vector<CobolCopy> copies;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (!is_word(tokens[i], "copy") || tokens[i + 1].kind == CobolToken::other) {
            continue;
        }
        CobolCopy copy{std::string(tokens[i + 1].text), {}};
        if (i + 3 < tokens.size() && (is_word(tokens[i + 2], "of") || is_word(tokens[i + 2], "in")) &&
            tokens[i + 3].kind != CobolToken::other) {
            copy.library = tokens[i + 3].text;
        }
        copies.push_back(std::move(copy));
        ++i;
    }
    return copies;
}

FortranImports scan_fortran_imports(std::string_view text, bool fixed_form) {
    FortranStatements statements = fortran_statements(text, fixed_form);
    FortranImports found;
    for (const auto& statement : statements.statements) {
        read_statement(statement, found);
    }
    for (auto& name : statements.preprocessor_includes) {
        found.includes.push_back(std::move(name));
    }
    return found;
}

std::unique_ptr<ImportFamily> legacy_import_family(std::string_view language) {
    if (language == "COBOL") {
        return std::make_unique<CobolImports>();
    }
    return std::make_unique<FortranImportsFamily>();
}

} // namespace quorvane
