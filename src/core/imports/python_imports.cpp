#include "core/imports/python_imports.hpp"

#include "core/imports/import_scan.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

namespace quorvane {

namespace {

// ---------------------------------------------------------------- scanning

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

bool is_name(std::string_view word) {
    return !word.empty() && !(word[0] >= '0' && word[0] <= '9') && std::all_of(word.begin(), word.end(), is_word_byte);
}

struct StringPrefix {
    bool valid = false;
    bool raw = false;
    bool formatted = false;
};

// r, u, b, f, t alone, or r with one of b, f, t in either order, any case.
StringPrefix string_prefix(std::string_view word) {
    if (word.empty() || word.size() > 2) {
        return {};
    }
    StringPrefix prefix;
    int kinds = 0;
    bool unicode = false;
    for (const char c : word) {
        switch (c) {
        case 'r':
        case 'R':
            if (prefix.raw) {
                return {};
            }
            prefix.raw = true;
            break;
        case 'f':
        case 'F':
        case 't':
        case 'T':
            prefix.formatted = true;
            ++kinds;
            break;
        case 'b':
        case 'B':
            ++kinds;
            break;
        case 'u':
        case 'U':
            unicode = true;
            ++kinds;
            break;
        default:
            return {};
        }
    }
    if (kinds > 1 || (unicode && word.size() > 1)) {
        return {};
    }
    prefix.valid = true;
    return prefix;
}

bool three_quotes(std::string_view text, std::size_t at, char quote) {
    return at + 2 < text.size() && text[at] == quote && text[at + 1] == quote && text[at + 2] == quote;
}

enum class Kind { name, number, op, string, newline, end };

struct Tok {
    Kind kind = Kind::end;
    std::string_view text; // a string's content between its quotes
    bool plain = false;    // a string that is no f-string

    [[nodiscard]] bool is_op(char c) const { return kind == Kind::op && text.size() == 1 && text[0] == c; }
    [[nodiscard]] bool is_word(std::string_view word) const { return kind == Kind::name && text == word; }
};

// Python's tokens as far as imports care: names, one-byte operators, strings
// (f-strings with their nested fields, as Python 3.12 reads them), and the
// ends of logical lines (none inside brackets or after a backslash).
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    Tok next();
    [[nodiscard]] std::size_t depth() const { return depth_; }

private:
    // A string or a field of an f-string being read.
    struct Frame {
        enum class Piece { text, field, format };
        Piece piece = Piece::text;
        char quote = '"';
        bool triple = false;
        bool raw = false;
        bool formatted = false;
        std::size_t brackets = 0; // open inside a field
        std::size_t string = 0;   // the frame of the string a field belongs to
    };
    // Nested f-strings deeper than this read their braces as text.
    static constexpr std::size_t MAX_FRAMES = 64;

    std::size_t skip_string(std::size_t at, StringPrefix prefix, std::string_view& content);
    void open_string(std::size_t& at, StringPrefix prefix);
    [[nodiscard]] std::size_t step(std::size_t at, std::size_t by) const { return std::min(at + by, text_.size()); }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    std::optional<Tok> pending_;
    std::vector<Frame> frames_;
};

void Tokenizer::open_string(std::size_t& at, StringPrefix prefix) {
    Frame frame;
    frame.quote = text_[at];
    frame.triple = three_quotes(text_, at, frame.quote);
    frame.raw = prefix.raw;
    frame.formatted = prefix.formatted;
    frame.string = frames_.size();
    at += frame.triple ? 3 : 1;
    frames_.push_back(frame);
}

// From the opening quote at `at` to just after the closing one. A string that
// is not closed ends where Python gives up on it: a one-line string at its
// line's end, a triple-quoted one at the end of the text.
std::size_t Tokenizer::skip_string(std::size_t at, StringPrefix prefix, std::string_view& content) {
    const std::string_view text = text_;
    frames_.clear();
    open_string(at, prefix);
    const std::size_t content_start = at;
    std::size_t content_end = std::string_view::npos;
    while (at < text.size() && !frames_.empty()) {
        Frame& frame = frames_.back();
        const Frame& string = frames_[frame.string];
        const char c = text[at];
        const char after = at + 1 < text.size() ? text[at + 1] : '\0';
        const bool closes = c == string.quote && (!string.triple || three_quotes(text, at, c));
        if (frame.piece == Frame::Piece::text) {
            if (c == '\\') {
                if (frame.formatted && !frame.raw && after == 'N' && at + 2 < text.size() && text[at + 2] == '{') {
                    // \N{NAME}: its braces are no field.
                    at += 3;
                    while (at < text.size() && text[at] != '}' && text[at] != frame.quote && !is_line_end(text[at])) {
                        ++at;
                    }
                    at = step(at, text[std::min(at, text.size() - 1)] == '}' ? 1 : 0);
                } else if (frame.formatted && (after == '{' || after == '}')) {
                    ++at;
                } else {
                    at = step(at, after == '\r' && at + 2 < text.size() && text[at + 2] == '\n' ? 3 : 2);
                }
                continue;
            }
            if (closes) {
                if (frames_.size() == 1) {
                    content_end = at;
                }
                at += frame.triple ? 3 : 1;
                frames_.pop_back();
                continue;
            }
            if (is_line_end(c) && !frame.triple) {
                break;
            }
            if (frame.formatted && c == '{' && after != '{' && frames_.size() < MAX_FRAMES) {
                Frame field;
                field.piece = Frame::Piece::field;
                field.string = frames_.size() - 1;
                frames_.push_back(field);
                ++at;
                continue;
            }
            at = step(at, frame.formatted && (c == '{' || c == '}') && after == c ? 2 : 1);
            continue;
        }
        if (frame.piece == Frame::Piece::field) {
            if (is_quote(c) || is_identifier_byte(c)) {
                // A nested string, maybe with a prefix; else a name.
                std::size_t end = at;
                while (end < text.size() && is_identifier_byte(text[end])) {
                    ++end;
                }
                const StringPrefix nested =
                    end == at ? StringPrefix{true, false, false} : string_prefix(text.substr(at, end - at));
                if (end < text.size() && is_quote(text[end]) && nested.valid && frames_.size() < MAX_FRAMES) {
                    at = end;
                    open_string(at, nested);
                } else {
                    at = std::max(end, at + 1);
                }
                continue;
            }
            if (c == '(' || c == '[' || c == '{') {
                ++frame.brackets;
            } else if (c == ')' || c == ']') {
                frame.brackets -= frame.brackets > 0 ? 1 : 0;
            } else if (c == '}') {
                if (frame.brackets == 0) {
                    frames_.pop_back();
                    ++at;
                    continue;
                }
                --frame.brackets;
            } else if (c == ':' && frame.brackets == 0) {
                frame.piece = Frame::Piece::format;
            } else if (c == '\\') {
                at = step(at, 2);
                continue;
            } else if (is_line_end(c) && !string.triple && frame.brackets == 0) {
                break;
            }
            ++at;
            continue;
        }
        // The format after a field's ':', text with fields of its own.
        if (closes) {
            frames_.resize(frame.string + 1);
            continue;
        }
        if (is_line_end(c) && !string.triple) {
            break;
        }
        if (c == '{' && frames_.size() < MAX_FRAMES) {
            Frame field;
            field.piece = Frame::Piece::field;
            field.string = frame.string;
            frames_.push_back(field);
        } else if (c == '}') {
            frames_.pop_back();
        } else if (c == '\\') {
            at = step(at, 2);
            continue;
        }
        ++at;
    }
    if (content_end == std::string_view::npos) {
        content_end = std::max(at, content_start);
    }
    content = text.substr(content_start, content_end - content_start);
    return at;
}

// Words that only ever start a statement: inside brackets at a line's first
// byte they mean a bracket was left open, and reading goes on as Python's
// own error recovery would.
bool starts_statement(std::string_view word) {
    return word == "import" || word == "from" || word == "def" || word == "class";
}

Tok Tokenizer::next() {
    if (pending_) {
        const Tok tok = *pending_;
        pending_.reset();
        return tok;
    }
    const std::string_view text = text_;
    while (at_ < text.size()) {
        const char c = text[at_];
        const std::size_t start = at_;
        if (is_line_end(c)) {
            at_ = step(at_, c == '\r' && at_ + 1 < text.size() && text[at_ + 1] == '\n' ? 2 : 1);
            if (depth_ == 0) {
                return {Kind::newline, text.substr(start, 1)};
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
            ++at_;
            continue;
        }
        if (c == '#') {
            while (at_ < text.size() && !is_line_end(text[at_])) {
                ++at_;
            }
            continue;
        }
        if (c == '\\' && at_ + 1 < text.size() && is_line_end(text[at_ + 1])) {
            at_ = step(at_, text[at_ + 1] == '\r' && at_ + 2 < text.size() && text[at_ + 2] == '\n' ? 3 : 2);
            continue;
        }
        std::string_view content;
        if (is_quote(c)) {
            at_ = skip_string(at_, StringPrefix{true, false, false}, content);
            return {Kind::string, content, true};
        }
        if (is_identifier_byte(c)) {
            while (at_ < text.size() && is_identifier_byte(text[at_])) {
                ++at_;
            }
            const std::string_view word = text.substr(start, at_ - start);
            if (at_ < text.size() && is_quote(text[at_])) {
                const StringPrefix prefix = string_prefix(word);
                if (prefix.valid) {
                    at_ = skip_string(at_, prefix, content);
                    return {Kind::string, content, !prefix.formatted};
                }
            }
            if (c >= '0' && c <= '9') {
                return {Kind::number, word};
            }
            if (depth_ > 0 && (start == 0 || is_line_end(text[start - 1])) && starts_statement(word)) {
                depth_ = 0;
                pending_ = Tok{Kind::name, word};
                return {Kind::newline, text.substr(start, 0)};
            }
            return {Kind::name, word};
        }
        ++at_;
        if (c == '(' || c == '[' || c == '{') {
            ++depth_;
        } else if ((c == ')' || c == ']' || c == '}') && depth_ > 0) {
            --depth_;
        }
        return {Kind::op, text.substr(start, 1)};
    }
    return {};
}

// Import statements wherever a statement starts: at a logical line's start,
// after ';', or after a block header's ':' ("try: import x").
class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    PythonScan run() {
        bool start = true;
        Tok tok = lex_.next();
        while (tok.kind != Kind::end) {
            if (start && tok.kind == Kind::name) {
                if (tok.text == "import" || tok.text == "from" || tok.text == "__all__") {
                    tok = tok.text == "import" ? import_statement()
                          : tok.text == "from" ? from_statement()
                                               : all_list();
                    start = false;
                    continue;
                }
            }
            start = tok.kind == Kind::newline || tok.is_op(';') || (tok.is_op(':') && lex_.depth() == 0);
            tok = lex_.next();
        }
        return std::move(scan_);
    }

private:
    // "a.b.c" from `tok` on, `tok` left after it; empty when none stands there.
    std::string dotted(Tok& tok) {
        std::string name;
        while (tok.kind == Kind::name && tok.text != "import") {
            name += tok.text;
            tok = lex_.next();
            if (!tok.is_op('.')) {
                return name;
            }
            name += '.';
            tok = lex_.next();
        }
        return {};
    }

    // Skips "as name"; false when no name follows the "as".
    bool alias(Tok& tok) {
        if (!tok.is_word("as")) {
            return true;
        }
        tok = lex_.next();
        if (tok.kind != Kind::name) {
            return false;
        }
        tok = lex_.next();
        return true;
    }

    Tok import_statement() {
        Tok tok = lex_.next();
        for (;;) {
            std::string module = dotted(tok);
            if (module.empty()) {
                return tok;
            }
            scan_.imports.push_back({0, std::move(module), {}, false});
            if (!alias(tok) || !tok.is_op(',')) {
                return tok;
            }
            tok = lex_.next();
        }
    }

    Tok from_statement() {
        Tok tok = lex_.next();
        PythonImport import;
        import.from = true;
        while (tok.is_op('.')) {
            ++import.level;
            tok = lex_.next();
        }
        if (tok.kind == Kind::name && tok.text != "import") {
            import.module = dotted(tok);
            if (import.module.empty()) {
                return tok;
            }
        }
        if ((import.level == 0 && import.module.empty()) || !tok.is_word("import")) {
            return tok;
        }
        tok = lex_.next();
        if (tok.is_op('*')) {
            import.names.emplace_back("*");
            scan_.imports.push_back(std::move(import));
            return lex_.next();
        }
        const bool parenthesised = tok.is_op('(');
        if (parenthesised) {
            tok = lex_.next();
        }
        while (tok.kind == Kind::name) {
            import.names.emplace_back(tok.text);
            tok = lex_.next();
            if (!alias(tok) || !tok.is_op(',')) {
                break;
            }
            tok = lex_.next();
        }
        if (parenthesised && tok.is_op(')')) {
            tok = lex_.next();
        }
        if (!import.names.empty()) {
            scan_.imports.push_back(std::move(import));
        }
        return tok;
    }

    // "__all__ = [...]" or "+= (...)": the names it lists.
    Tok all_list() {
        Tok tok = lex_.next();
        if (tok.is_op('+')) {
            tok = lex_.next();
        }
        if (!tok.is_op('=')) {
            return tok;
        }
        tok = lex_.next();
        if (tok.is_op('=')) {
            return tok;
        }
        if (tok.is_op('[') || tok.is_op('(')) {
            tok = lex_.next();
        }
        while (tok.kind == Kind::string) {
            if (tok.plain && is_name(tok.text)) {
                scan_.all.emplace_back(tok.text);
            }
            tok = lex_.next();
            if (!tok.is_op(',')) {
                break;
            }
            tok = lex_.next();
        }
        return tok;
    }

    Tokenizer lex_;
    PythonScan scan_;
};

// ---------------------------------------------------------------- resolving

constexpr std::size_t NO_FILE = static_cast<std::size_t>(-1);

// Modules compiled into the interpreter: a tree file of that name is never
// the one imported.
bool is_builtin_module(std::string_view name) {
    static constexpr std::array<std::string_view, 33> builtins{
        "_abc",     "_ast",      "_codecs",      "_collections", "_functools",  "_imp",     "_io",
        "_locale",  "_operator", "_signal",      "_sre",         "_stat",       "_string",  "_symtable",
        "_thread",  "_tokenize", "_tracemalloc", "_typing",      "_warnings",   "_weakref", "atexit",
        "builtins", "errno",     "faulthandler", "gc",           "itertools",   "marshal",  "posix",
        "pwd",      "sys",       "time",         "xxsubtype",    "_contextvars"};
    return std::find(builtins.begin(), builtins.end(), name) != builtins.end();
}

std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(by, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

// What an import finds: a module file, a regular package (a folder with its
// __init__.py), a namespace package (its folders without one, across the
// roots), or a package above the input folder on the way down to it.
struct Module {
    enum class Kind { none, module, package, space, above };
    Kind kind = Kind::none;
    std::size_t file = NO_FILE; // the module, or the package's __init__.py
    std::vector<std::string> folders;
    std::size_t above = 0; // Kind::above: how many names of the input folder's own name it is

    [[nodiscard]] bool found() const { return kind != Kind::none; }
    [[nodiscard]] bool is_package() const {
        return kind == Kind::package || kind == Kind::space || kind == Kind::above;
    }
};

// The dotted name of the input folder when it is itself a package: its
// folder's name and those of the packages around it on disk ("lib/pkg/core",
// both with an __init__.py, is "pkg.core"); empty when it is none.
std::vector<std::string> input_package_name(const std::filesystem::path& input, bool has_init) {
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(input, error);
    if (error) {
        return {};
    }
    at = at.lexically_normal();
    if (at.filename().empty()) {
        at = at.parent_path();
    }
    std::vector<std::string> names;
    for (int climbed = 0; climbed < 64; ++climbed) {
        if (!(climbed == 0 && has_init) && !std::filesystem::is_regular_file(at / "__init__.py", error)) {
            break;
        }
        const std::string name = at.filename().string();
        if (name.empty()) {
            break;
        }
        names.insert(names.begin(), name);
        if (!at.has_parent_path() || at.parent_path() == at) {
            break;
        }
        at = at.parent_path();
    }
    return names;
}

// Finds modules the way the interpreter's path finder does, over the run's
// files: in each folder searched, a package with an __init__.py first, then a
// module file; a folder without one only when no folder has either.
class Resolver {
public:
    Resolver(const SourceIndex& index, const std::vector<PythonScan>& scans, ImportGraph& graph)
        : index_(index), scans_(scans), graph_(graph) {
        const auto& paths = index.paths();
        for (std::size_t file = 0; file < paths.size(); ++file) {
            const std::string_view name = SourceIndex::name_of(paths[file]);
            if (name == "__init__.py") {
                inits_[std::string(SourceIndex::folder_of(paths[file]))] = file;
            } else if (name == "__init__.pyw") {
                inits_.try_emplace(std::string(SourceIndex::folder_of(paths[file])), file);
            }
        }
        input_name_ = input_package_name(index.input_folder(), inits_.count("") > 0);
        if (input_name_.empty()) {
            roots_.emplace_back();
        }
        // Each folder that holds a top-level package is a root too (src/).
        std::set<std::string> more;
        for (const auto& [folder, init] : inits_) {
            const std::string parent(SourceIndex::folder_of(folder));
            if (!folder.empty() && inits_.count(parent) == 0 && (!parent.empty() || input_name_.empty())) {
                more.insert(parent);
            }
        }
        for (const auto& root : more) {
            if (!root.empty()) {
                roots_.push_back(root);
            }
        }
        root_set_.insert(roots_.begin(), roots_.end());
    }

    void link_file(std::size_t file, const PythonScan& scan) {
        from_ = file;
        const std::string folder(SourceIndex::folder_of(index_.paths()[file]));
        // A file outside any package runs as a script, its folder first on the path.
        const std::string* script_dir = inits_.count(folder) == 0 ? &folder : nullptr;
        std::optional<std::vector<std::string>> package;
        for (const PythonImport& import : scan.imports) {
            Module base;
            if (import.level == 0) {
                const std::vector<std::string> names = split(import.module, '.');
                const std::vector<Module> steps = walk(names, script_dir);
                link_all(steps);
                if (!import.from || steps.size() != names.size() || names.empty()) {
                    continue;
                }
                base = steps.back();
            } else {
                if (!package) {
                    package = name_of_folder(folder);
                }
                if (import.level > package->size()) {
                    continue; // beyond the top-level package
                }
                const std::vector<std::string> base_name(package->begin(),
                                                         package->end() - static_cast<long>(import.level - 1));
                std::vector<Module> steps = walk(base_name, script_dir);
                // The folder it climbs to, when that is in the tree; found by
                // name, a package shadowed elsewhere would not hold this file.
                std::optional<std::string> base_folder = folder;
                for (std::size_t up = 1; up < import.level && base_folder; ++up) {
                    if (base_folder->empty()) {
                        base_folder.reset();
                    } else {
                        base_folder = std::string(SourceIndex::folder_of(*base_folder));
                    }
                }
                if (base_folder && (steps.size() != base_name.size() || !holds(steps.back(), *base_folder))) {
                    steps = {package_at(*base_folder)};
                }
                if (steps.size() != base_name.size() && !base_folder) {
                    continue;
                }
                base = steps.back();
                if (import.module.empty()) {
                    // "from . import x" imports the package by its name first.
                    link_all(steps);
                } else {
                    for (const auto& name : split(import.module, '.')) {
                        base = child(base, name);
                        link(base);
                        if (!base.found()) {
                            break;
                        }
                    }
                }
            }
            if (!base.is_package()) {
                continue;
            }
            for (const auto& name : import.names) {
                if (name != "*") {
                    link(child(base, name));
                } else if (base.kind == Module::Kind::package && base.file < scans_.size()) {
                    // "*" imports the submodules its __all__ names.
                    for (const auto& listed : scans_[base.file].all) {
                        link(child(base, listed));
                    }
                }
            }
        }
    }

private:
    void link(const Module& module) {
        if (module.file != NO_FILE) {
            graph_.add_link(from_, module.file);
        }
    }

    void link_all(const std::vector<Module>& steps) {
        for (const auto& step : steps) {
            link(step);
        }
    }

    static bool holds(const Module& module, const std::string& folder) {
        return std::find(module.folders.begin(), module.folders.end(), folder) != module.folders.end();
    }

    Module package_at(const std::string& folder) const {
        Module module;
        const auto init = inits_.find(folder);
        module.kind = init != inits_.end() ? Module::Kind::package : Module::Kind::space;
        module.file = init != inits_.end() ? init->second : NO_FILE;
        module.folders = {folder};
        return module;
    }

    Module input_package() const {
        Module module = package_at("");
        module.kind = Module::Kind::package;
        return module;
    }

    // `name` in the first of `folders` that has it as a package or module,
    // else as a namespace package spread over those that have it as a folder.
    Module find_in(const std::vector<std::string>& folders, std::string_view name) const {
        Module module;
        for (const auto& folder : folders) {
            const std::string at = SourceIndex::join(folder, name);
            if (inits_.count(at) != 0) {
                return package_at(at);
            }
            for (const char* suffix : {".py", ".pyw"}) {
                if (const auto file = index_.find(at + suffix)) {
                    module.kind = Module::Kind::module;
                    module.file = *file;
                    module.folders.clear();
                    return module;
                }
            }
            if (index_.has_folder(at)) {
                module.kind = Module::Kind::space;
                module.folders.push_back(at);
            }
        }
        return module;
    }

    Module top(const std::string& name, const std::string* script_dir) {
        if (is_builtin_module(name) || !is_name(name)) {
            return {};
        }
        Module spread;
        if (script_dir) {
            spread = find_in({*script_dir}, name);
            if (spread.kind == Module::Kind::module || spread.kind == Module::Kind::package) {
                return spread;
            }
        }
        if (!input_name_.empty() && name == input_name_[0]) {
            if (input_name_.size() == 1) {
                return input_package();
            }
            Module above;
            above.kind = Module::Kind::above;
            above.above = 1;
            return above;
        }
        auto cached = top_.find(name);
        if (cached == top_.end()) {
            cached = top_.emplace(name, find_in(roots_, name)).first;
        }
        const Module& found = cached->second;
        if (found.kind != Module::Kind::space) {
            return found.found() || !spread.found() ? found : spread;
        }
        spread.kind = Module::Kind::space;
        spread.folders.insert(spread.folders.end(), found.folders.begin(), found.folders.end());
        return spread;
    }

    Module child(const Module& parent, std::string_view name) const {
        if (parent.kind == Module::Kind::above) {
            const std::size_t at = parent.above;
            if (at >= input_name_.size() || name != input_name_[at]) {
                return {};
            }
            if (at + 1 == input_name_.size()) {
                return input_package();
            }
            Module above;
            above.kind = Module::Kind::above;
            above.above = at + 1;
            return above;
        }
        if (parent.kind != Module::Kind::package && parent.kind != Module::Kind::space) {
            return {};
        }
        return find_in(parent.folders, name);
    }

    // The modules "import a.b.c" runs, a, a.b then a.b.c, as far as found.
    std::vector<Module> walk(const std::vector<std::string>& names, const std::string* script_dir) {
        std::vector<Module> steps;
        for (const auto& name : names) {
            Module next = steps.empty() ? top(name, script_dir) : child(steps.back(), name);
            if (!next.found()) {
                break;
            }
            steps.push_back(std::move(next));
        }
        return steps;
    }

    // The package a file of `folder` belongs to, by its dotted name from the
    // deepest root above it (from above the input folder when that is a package).
    std::vector<std::string> name_of_folder(const std::string& folder) const {
        std::string_view at = folder;
        for (;;) {
            if (root_set_.count(std::string(at)) != 0) {
                return split(at.empty() ? std::string_view(folder) : std::string_view(folder).substr(at.size()), '/');
            }
            if (at.empty()) {
                break;
            }
            at = SourceIndex::folder_of(at);
        }
        std::vector<std::string> name = input_name_;
        for (auto& step : split(folder, '/')) {
            name.push_back(std::move(step));
        }
        return name;
    }

    const SourceIndex& index_;
    const std::vector<PythonScan>& scans_;
    ImportGraph& graph_;
    std::unordered_map<std::string, std::size_t> inits_; // package folder -> its __init__.py
    std::vector<std::string> input_name_;
    std::vector<std::string> roots_; // searched in this order, after a script's own folder
    std::set<std::string> root_set_;
    std::unordered_map<std::string, Module> top_;
    std::size_t from_ = 0;
};

class PythonImports final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        PythonScan found = scan_python_imports(text);
        if (found.imports.empty() && found.all.empty()) {
            return;
        }
        if (scans_.size() <= file) {
            scans_.resize(file + 1);
        }
        scans_[file] = std::move(found);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        Resolver resolver(index, scans_, graph);
        for (std::size_t file = 0; file < scans_.size() && file < index.paths().size(); ++file) {
            if (!scans_[file].imports.empty()) {
                resolver.link_file(file, scans_[file]);
            }
        }
    }

private:
    std::vector<PythonScan> scans_;
};

} // namespace

PythonScan scan_python_imports(std::string_view text) {
    return Parser(text).run();
}

std::unique_ptr<ImportFamily> python_import_family() {
    return std::make_unique<PythonImports>();
}

} // namespace quorvane
