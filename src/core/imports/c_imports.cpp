/*
 * Finds which files of a source tree a C or C++ file includes with quotes, and adds those links to
 * the import graph. Scanning comes first: each file's text is spliced, read by a small lexer that
 * skips strings, comments and dead conditional groups, and its include names are stored under the
 * file's number. Resolving then derives search folders from compile_commands.json, or failing that
 * from CMakeLists.txt, maps them onto the tree's present place through the shared TreeRoots, and
 * tries each name there roughly as a compiler would. With neither build file of use, a name is
 * matched against the tails of the indexed paths instead.
 */
#include "core/imports/c_imports.hpp"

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

// The digit test is needed because is_identifier_byte is also used for the later bytes of a name,
// where digits belong. Both the C scanner and the CMake reader start a name here.
[[nodiscard]] bool starts_identifier(char c) {
    return is_identifier_byte(c) && !is_ascii_digit(c);
}

// Lines ended by a backslash joined to the next, as the compiler does before
// anything else (spaces between the backslash and the newline allowed, as
// GCC and Clang allow them).
std::string splice_lines(std::string_view text) {
    std::string out;
    // Splicing only ever removes bytes, so the input's size is enough for the whole result.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) {
                ++j;
            }
            if (j < text.size() && text[j] == '\n') {
                // Leaves i on the newline, and the loop's own ++i steps past it, so backslash,
                // blanks and newline all vanish: "#inc\" followed by "lude" on the next line comes
                // out as "#include". A backslash followed by blanks but no newline is copied as it
                // stands.
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The directives of a spliced text: quoted includes, and enough of the
// conditionals to pass over `#if 0` groups.
class IncludeScanner {
public:
    // Keeps a view, not a copy, so the text must outlive the scanner.
    explicit IncludeScanner(std::string_view text) : s_(text) {}

    // Walks the text once, with at_ as the only cursor. line_start stays true across blanks and
    // comments, so a directive after a leading comment still counts, while a '#' after other code
    // on the line does not. The found names are moved out at the end, so a scanner is good for one
    // run.
    std::vector<std::string> run() {
        bool line_start = true;
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '\n') {
                line_start = true;
                // Unclosed quotes are remembered for one line only, as literal() never looks
                // beyond a newline.
                unclosed_ = {false, false};
                ++at_;
            } else if (is_blank_byte(c)) {
                ++at_;
            } else if (c == '/' && peek(1) == '/') {
                skip_line();
            } else if (c == '/' && peek(1) == '*') {
                skip_block_comment();
            } else if (line_start && (c == '#' || (c == '%' && peek(1) == ':'))) {
                line_start = false;
                // "%:" is the two-byte digraph spelling of '#'.
                at_ += c == '#' ? 1 : 2;
                directive();
            } else {
                line_start = false;
                token();
            }
        }
        return std::move(found_);
    }

private:
    // A group of #if ... #endif: of unknown outcome, `#if 0`, or `#if 1`
    // (whose #else is dead).
    enum class Group : unsigned char { unknown, dead_if, taken_if };

    // Gives '\0' past the end, so callers can compare the result with a character without a bounds
    // check of their own.
    [[nodiscard]] char peek(std::size_t ahead) const { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }

    void skip_line() {
        const auto end = s_.find('\n', at_);
        // Stops on the newline, not after it, so that run() sees it and starts a new line.
        at_ = end == std::string_view::npos ? s_.size() : end;
    }

    void skip_block_comment() {
        const auto end = s_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? s_.size() : end + 2;
    }

    // Spaces and comments within the line.
    void skip_blanks() {
        while (at_ < s_.size()) {
            if (is_blank_byte(s_[at_])) {
                ++at_;
            } else if (s_[at_] == '/' && peek(1) == '*') {
                skip_block_comment();
            } else {
                return;
            }
        }
    }

    // Returns an empty view when no identifier byte is at the cursor, as after a lone '#';
    // directive() then matches no name and does nothing.
    std::string_view identifier() {
        const std::size_t start = at_;
        while (at_ < s_.size() && is_identifier_byte(s_[at_])) {
            ++at_;
        }
        return s_.substr(start, at_ - start);
    }

    void token() {
        const char c = s_[at_];
        if (c == '"' || c == '\'') {
            literal(c);
        } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(1)))) {
            // Numbers are read as a unit because the quote in 1'000 would otherwise open a
            // character literal.
            number();
        } else if (starts_identifier(c)) {
            const std::string_view name = identifier();
            static constexpr std::array<std::string_view, 5> raw_prefixes{"R", "LR", "uR", "UR", "u8R"};
            // The name was read to its end, so only an exact prefix counts: R"..." is raw,
            // FOOR"..." is not. For other names, such as L, the quote stays unread and the next
            // round takes it as an ordinary literal.
            if (at_ < s_.size() && s_[at_] == '"' &&
                std::find(raw_prefixes.begin(), raw_prefixes.end(), name) != raw_prefixes.end()) {
                raw_string();
            }
        } else {
            ++at_;
        }
    }

    // A string or character literal, which ends with its line. An unclosed
    // quote counts as a lone character, as in a skipped group; once a quote
    // of a kind is unclosed on a line, the line's later ones are too, which
    // keeps a line of quotes linear.
    void literal(char quote) {
        // A reference, so that setting it below is remembered for the rest of the line. Slot 0 is
        // for double quotes, slot 1 for single ones.
        bool& unclosed = unclosed_[quote == '"' ? 0 : 1];
        if (!unclosed) {
            for (std::size_t i = at_ + 1; i < s_.size() && s_[i] != '\n'; ++i) {
                // Steps over an escaped byte, so the \" in "a\"b" does not close the string. A
                // backslash just before a newline is not stepped over, which keeps the loop within
                // the line.
                if (s_[i] == '\\' && i + 1 < s_.size() && s_[i + 1] != '\n') {
                    ++i;
                } else if (s_[i] == quote) {
                    at_ = i + 1;
                    return;
                }
            }
            unclosed = true;
        }
        // Passes the quote alone; what follows it on the line is then read as code.
        ++at_;
    }

    // R"delim( ... )delim", which may span lines.
    void raw_string() {
        // A delimiter holds at most 16 bytes, so the '(' is looked for only
        // that far, which keeps a file of unopened raw strings linear.
        const std::size_t limit = std::min(s_.size(), at_ + 18);
        std::size_t open = at_ + 1;
        while (open < limit && s_[open] != '(') {
            ++open;
        }
        if (open >= limit) {
            // The cursor is still on the quote here, as literal() expects, so the text is read
            // again as an ordinary string.
            literal('"');
            return;
        }
        const std::string_view delimiter = s_.substr(at_ + 1, open - at_ - 1);
        if (delimiter.find_first_of(" \t\n\\)\"") != std::string_view::npos) {
            literal('"');
            return;
        }
        // The delimiter is part of the closing text: for R"x(a)"b)x" it is )x", so the )" in the
        // middle does not end the string. Newlines inside are jumped over without reaching run(),
        // which is why an #include line within a raw string is not taken for a directive.
        std::string close = ")";
        close += delimiter;
        close += '"';
        const auto end = s_.find(close, open + 1);
        at_ = end == std::string_view::npos ? s_.size() : end + close.size();
    }

    // A number, digit separators and exponent signs included: 1'000, 1e+5.
    void number() {
        // The first byte, a digit or a '.', was already checked by token().
        ++at_;
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if ((c == 'e' || c == 'E' || c == 'p' || c == 'P') && (peek(1) == '+' || peek(1) == '-')) {
                // Takes the sign along with the exponent letter, so 1e+5 stays one number.
                at_ += 2;
            } else if (c == '\'' && is_identifier_byte(peek(1))) {
                // Skips the separator and the byte after it. A quote followed by anything but an
                // identifier byte ends the number and is left to be read as a literal.
                at_ += 2;
            } else if (is_identifier_byte(c) || c == '.') {
                ++at_;
            } else {
                return;
            }
        }
    }

    // The rest of a directive's line, comments dropped, blanks removed.
    std::string rest_of_line() {
        // Stops on the newline without consuming it, so run() still notices the line's end. A
        // block comment is skipped whole, so one that spans lines carries the directive on to the
        // line where it closes.
        std::string rest;
        while (at_ < s_.size() && s_[at_] != '\n') {
            if (s_[at_] == '/' && peek(1) == '*') {
                skip_block_comment();
            } else if (s_[at_] == '/' && peek(1) == '/') {
                skip_line();
            } else {
                if (!is_blank_byte(s_[at_])) {
                    rest += s_[at_];
                }
                ++at_;
            }
        }
        return rest;
    }

    // 0 or 1 for an #if whose outcome is plain, nothing otherwise.
    std::optional<bool> plain_condition() {
        // With blanks gone, "( 0 )" compares equal to "(0)". Only these exact spellings are
        // decided; "0 && X" becomes "0&&X" and stays unknown, so includes under it are kept rather
        // than lost.
        const std::string condition = rest_of_line();
        if (condition == "0" || condition == "(0)" || condition == "false") {
            return false;
        }
        if (condition == "1" || condition == "(1)") {
            return true;
        }
        return std::nullopt;
    }

    // After the '#': the rest of the line is left to the main loop.
    void directive() {
        skip_blanks();
        const std::string_view name = identifier();
        // The whole identifier is compared, so include_next is not matched here.
        if (name == "include" || name == "import") {
            skip_blanks();
            // Only the quoted form is collected; one in angle brackets is passed over. Includes in
            // a dead group are dropped here, while conditionals further down are still tracked so
            // the group's end is found.
            if (dead_ > 0 || at_ >= s_.size() || s_[at_] != '"') {
                return;
            }
            const std::size_t start = at_ + 1;
            for (std::size_t i = start; i < s_.size() && s_[i] != '\n'; ++i) {
                if (s_[i] == '"') {
                    // An empty "" is never recorded. find_include() relies on this when it looks
                    // at a name's first byte.
                    if (i > start) {
                        found_.emplace_back(s_.substr(start, i - start));
                    }
                    at_ = i + 1;
                    return;
                }
            }
            return;
        }
        const bool opens = name == "if" || name == "ifdef" || name == "ifndef";
        const bool alternative = name == "else" || name == "elif" || name == "elifdef" || name == "elifndef";
        // While dead, nested groups are only counted in dead_ and never pushed, so groups_.back()
        // remains the group that went dead. For "#if 0, #if A, #endif, #else", dead_ goes 1, 2, 1
        // and then 0 at the #else, and includes after it count again.
        if (dead_ > 0) {
            if (opens) {
                ++dead_;
            } else if (name == "endif") {
                // At zero the #endif belongs to the dead group itself, whose entry is still on the
                // stack and must go with it.
                if (--dead_ == 0 && !groups_.empty()) {
                    groups_.pop_back();
                }
            } else if (alternative && dead_ == 1 && !groups_.empty() && groups_.back() == Group::dead_if) {
                const std::optional<bool> outcome = name == "elif" ? plain_condition() : std::nullopt;
                // "#elif 0" keeps the group dead. "#elif 1" revives it as taken, so a later #else
                // dies again. Any other condition, or a plain #else, leaves it unknown, and later
                // branches stay live.
                if (!outcome || *outcome) {
                    dead_ = 0;
                    groups_.back() = outcome ? Group::taken_if : Group::unknown;
                }
            }
            return;
        }
        if (opens) {
            const std::optional<bool> outcome = name == "if" ? plain_condition() : std::nullopt;
            // An unknown outcome keeps every branch live, so the includes on both sides of an
            // #ifdef are collected.
            groups_.push_back(!outcome ? Group::unknown : (*outcome ? Group::taken_if : Group::dead_if));
            if (groups_.back() == Group::dead_if) {
                dead_ = 1;
            }
        } else if (alternative) {
            if (!groups_.empty() && groups_.back() == Group::taken_if) {
                // The entry stays on the stack, so the #endif that brings dead_ back to 0 also
                // pops it.
                dead_ = 1;
            }
        } else if (name == "endif" && !groups_.empty()) {
            groups_.pop_back();
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::array<bool, 2> unclosed_{false, false};
    std::vector<Group> groups_;
    std::size_t dead_ = 0; // depth within a dead group, that group counted
    // In the order of the text, repeats included.
    std::vector<std::string> found_;
};

// --- Where includes are looked for -------------------------------------

// The tree's include folders as the compiler would search them, by kind.
struct IncludeFolders {
    std::vector<std::string> quote, bracket, system, after; // -iquote, -I, -isystem, -idirafter

    // Joins the four lists in the order the search goes through them. Only a folder's first place
    // counts, so one given by both -iquote and -I is searched at its -iquote place. Folders are
    // compared as strings, which works because command_folders() normalizes them.
    [[nodiscard]] std::vector<std::string> in_order() const {
        std::vector<std::string> all;
        for (const auto* list : {&quote, &bracket, &system, &after}) {
            for (const auto& folder : *list) {
                if (std::find(all.begin(), all.end(), folder) == all.end()) {
                    all.push_back(folder);
                }
            }
        }
        return all;
    }
};

// Absolute folders named by a build file, mapped to folders of the tree.
class TreeRoots {
public:
    // Takes the input folder under two spellings: as given, and with links resolved, since a build
    // file may use either. The one as given goes in first and is therefore what first() returns.
    explicit TreeRoots(const std::filesystem::path& input_folder) {
        std::error_code error;
        add(std::filesystem::absolute(input_folder, error).lexically_normal().generic_string());
        const auto canonical = std::filesystem::weakly_canonical(input_folder, error);
        if (!error) {
            add(canonical.lexically_normal().generic_string());
        }
    }

    void add(std::string root) {
        // A trailing slash must go, because below() expects the separator right after the root. A
        // lone "/" is kept.
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        if (!root.empty() && std::find(roots_.begin(), roots_.end(), root) == roots_.end()) {
            roots_.push_back(std::move(root));
        }
    }

    // Needs at least one root. Later add() calls append, so the result does not change when a
    // moved root is learned.
    [[nodiscard]] const std::string& first() const { return roots_.front(); }

    // "/abs/tree/src" -> "src"; nothing for a folder outside the tree.
    [[nodiscard]] std::optional<std::string> below(std::string_view absolute) const {
        for (const auto& root : roots_) {
            if (absolute == root) {
                return std::string();
            }
            // The byte after the prefix must be a slash, or else "/a/src2" would pass for a folder
            // below "/a/src". The root "/" already ends in its separator, so it is exempt, and
            // just one byte is cut from the path.
            if (absolute.size() > root.size() && absolute.starts_with(root) &&
                (absolute[root.size()] == '/' || root == "/")) {
                return std::string(absolute.substr(root == "/" ? 1 : root.size() + 1));
            }
        }
        return std::nullopt;
    }

private:
    std::vector<std::string> roots_;
};

// Works on the text alone and never touches the disk: "src/../inc" with base "/t" gives "/t/inc",
// even if src is a link. The result is absolute only if the path or the base is.
[[nodiscard]] std::string normal_absolute(std::string_view path, std::string_view base) {
    std::filesystem::path at(path);
    if (!at.is_absolute()) {
        at = std::filesystem::path(base) / at;
    }
    std::string normal = at.lexically_normal().generic_string();
    // lexically_normal turns "/t/." into "/t/"; without the slash both spellings of a folder
    // become equal strings, which the duplicate checks and TreeRoots::below() depend on.
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

// A JSON reader just big enough for compile_commands.json: an array of
// objects whose string and string-array members are kept. Odd text ends it.
class CompileCommandsReader {
public:
    struct Entry {
        std::string directory, file, command;
        std::vector<std::string> arguments;
    };

    explicit CompileCommandsReader(std::string_view text) : s_(text) {}

    // Returns what was read up to the first thing that doesn't fit, so damaged text yields fewer
    // entries rather than an error. Elements that are not objects are skipped.
    std::vector<Entry> entries() {
        std::vector<Entry> entries;
        blanks();
        if (!take('[')) {
            return entries;
        }
        while (true) {
            blanks();
            if (at_ >= s_.size() || take(']')) {
                return entries;
            }
            if (!take('{')) {
                skip_value();
            } else {
                entries.push_back(object());
            }
            blanks();
            if (!take(',')) {
                return entries;
            }
        }
    }

private:
    Entry object() {
        Entry entry;
        while (true) {
            blanks();
            if (at_ >= s_.size() || take('}')) {
                return entry;
            }
            const std::optional<std::string> key = string();
            blanks();
            if (!key || !take(':')) {
                // Moving to the end of the text also ends the loop in entries(). The members read
                // so far are still returned.
                at_ = s_.size();
                return entry;
            }
            blanks();
            std::string* field = *key == "directory" ? &entry.directory
                                 : *key == "file"    ? &entry.file
                                 : *key == "command" ? &entry.command
                                                     : nullptr;
            // Only string values are stored in these members; a number or an object under the same
            // key falls to skip_value().
            if (field != nullptr && at_ < s_.size() && s_[at_] == '"') {
                *field = string().value_or("");
            } else if (*key == "arguments" && take('[')) {
                while (true) {
                    blanks();
                    if (at_ >= s_.size() || take(']')) {
                        break;
                    }
                    if (s_[at_] == '"') {
                        entry.arguments.push_back(string().value_or(""));
                    } else {
                        skip_value();
                    }
                    blanks();
                    take(',');
                }
            } else {
                skip_value();
            }
            blanks();
            // The comma is optional, so a missing one between members is let through.
            take(',');
        }
    }

    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) {
            ++at_;
        }
    }

    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // Writes a code point in one to four bytes, the high bits first: 0xe9 gives 0xc0 | 3 and 0x80
    // | 0x29, that is c3 a9.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    std::optional<unsigned> hex4() {
        if (at_ + 4 > s_.size()) {
            return std::nullopt;
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return code;
    }

    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\' || at_ >= s_.size()) {
                out += c;
                continue;
            }
            const char escaped = s_[at_++];
            switch (escaped) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                std::optional<unsigned> code = hex4();
                if (!code) {
                    return std::nullopt;
                }
                if (*code >= 0xd800 && *code < 0xdc00 && at_ + 1 < s_.size() && s_[at_] == '\\' && s_[at_ + 1] == 'u') {
                    at_ += 2;
                    const std::optional<unsigned> low = hex4();
                    if (!low || *low < 0xdc00 || *low >= 0xe000) {
                        return std::nullopt;
                    }
                    code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
                }
                append_utf8(out, *code);
                break;
            }
            default:
                out += escaped;
            }
        }
        return std::nullopt;
    }

    // Any value, nesting counted rather than recursed into.
    void skip_value() {
        std::size_t depth = 0;
        while (at_ < s_.size()) {
            const char c = s_[at_];
            // Strings are read as such so that brackets and commas inside them don't count.
            if (c == '"') {
                (void)string();
            } else if (c == '[' || c == '{') {
                ++depth;
                ++at_;
            } else if (c == ']' || c == '}') {
                // A closing bracket at depth 0 belongs to the enclosing array or object and is
                // left for the caller to take.
                if (depth == 0) {
                    return;
                }
                ++at_;
                if (--depth == 0) {
                    return;
                }
            } else if (c == ',' && depth == 0) {
                return;
            } else {
                ++at_;
            }
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// A compile command split into arguments the way a POSIX shell splits it.
std::vector<std::string> split_command(std::string_view command) {
    std::vector<std::string> args;
    std::string arg;
    // Kept apart from arg being empty, so that a quoted '' still yields an empty argument. Quoted
    // and bare pieces that touch form one argument: -I'my inc' gives "-Imy inc".
    bool in_arg = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_arg) {
                args.push_back(std::move(arg));
                arg.clear();
                in_arg = false;
            }
            continue;
        }
        in_arg = true;
        if (c == '\\' && i + 1 < command.size()) {
            arg += command[++i];
        } else if (c == '\'') {
            // Nothing is an escape between single quotes. Without a closing quote, the rest of the
            // command belongs to the argument.
            const auto end = command.find('\'', i + 1);
            const std::size_t stop = end == std::string_view::npos ? command.size() : end;
            arg += command.substr(i + 1, stop - i - 1);
            i = stop;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                // Between double quotes a backslash escapes only these four characters; before any
                // other it is kept, so "a\b" keeps its backslash.
                if (command[i] == '\\' && i + 1 < command.size() &&
                    (command[i + 1] == '"' || command[i + 1] == '\\' || command[i + 1] == '$' ||
                     command[i + 1] == '`')) {
                    ++i;
                }
                arg += command[i];
            }
        } else {
            arg += c;
        }
    }
    if (in_arg) {
        args.push_back(std::move(arg));
    }
    return args;
}

// The include folders of one compile command, absolute.
IncludeFolders command_folders(const std::vector<std::string>& args, std::string_view directory) {
    IncludeFolders folders;
    struct Flag {
        std::string_view name;
        std::vector<std::string> IncludeFolders::*list;
    };
    static const std::array<Flag, 5> flags{{{"-iquote", &IncludeFolders::quote},
                                            {"-isystem", &IncludeFolders::system},
                                            {"-idirafter", &IncludeFolders::after},
                                            {"--include-directory=", &IncludeFolders::bracket},
                                            {"-I", &IncludeFolders::bracket}}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        for (const Flag& flag : flags) {
            // A prefix match serves both spellings, "-Iinc" and "-I" followed by "inc".
            if (!arg.starts_with(flag.name)) {
                continue;
            }
            std::string value = arg.substr(flag.name.size());
            // An empty value means the folder is the next argument, which ++i consumes so that it
            // is not read as a flag itself. The form ending in '=' never borrows the next
            // argument.
            if (value.empty() && i + 1 < args.size() && !flag.name.ends_with('=')) {
                value = args[++i];
            }
            if (!value.empty()) {
                (folders.*flag.list).push_back(normal_absolute(value, directory));
            }
            break;
        }
    }
    return folders;
}

// The folders searched for includes, absolute, in the current tree where
// they are below it; per file for the files a compile_commands.json names,
// every folder for the rest.
struct IncludeSetup {
    std::vector<std::string> every;
    // Keyed by the file's number in the SourceIndex. A file present with an empty list has no
    // include folders of its own and does not fall back to every.
    std::unordered_map<std::size_t, std::vector<std::string>> by_file;
};

// A folder that a build file named where the tree was then, where it is now.
std::vector<std::string> search_folders(const TreeRoots& roots, const std::vector<std::string>& absolute) {
    std::vector<std::string> folders;
    for (const auto& folder : absolute) {
        const std::optional<std::string> below = roots.below(folder);
        // Once "/old/tree" is a known root and "/new/tree" is the first one, "/old/tree/inc"
        // becomes "/new/tree/inc". A folder outside all roots is kept as it is, since a file found
        // there still ends the search for a name.
        std::string now = below ? normal_absolute(*below, roots.first()) : folder;
        // Checked after the mapping, because two different absolute folders can land on the same
        // one in the tree.
        if (std::find(folders.begin(), folders.end(), now) == folders.end()) {
            folders.push_back(std::move(now));
        }
    }
    return folders;
}

// The root a compile_commands.json was written for, when the tree was moved
// since: the prefix of a named file's path above a source file of the tree.
void find_moved_root(const SourceIndex& index, TreeRoots& roots, std::string_view file) {
    if (roots.below(file)) {
        return;
    }
    // Tries the longest tail first. For "/old/proj/src/a.c" the tails are "old/proj/src/a.c",
    // "proj/src/a.c", "src/a.c" and "a.c"; if the index has "src/a.c", the root is "/old/proj".
    // Going from the short end could match an unrelated a.c at the top of the tree.
    for (std::size_t slash = file.find('/'); slash != std::string_view::npos; slash = file.find('/', slash + 1)) {
        if (index.find(file.substr(slash + 1))) {
            roots.add(std::string(file.substr(0, slash)));
            return;
        }
    }
}

// May add a moved root to roots, which resolve() goes on using afterwards. Returns nothing when
// there is no such file or when it yields no entries, and CMakeLists.txt is tried then.
std::optional<IncludeSetup> compile_commands_setup(const SourceIndex& index, TreeRoots& roots) {
    std::optional<std::string> text;
    for (const char* place : {"compile_commands.json", "build/compile_commands.json"}) {
        text = index.read_tree_file(place);
        if (text) {
            break;
        }
    }
    if (!text) {
        return std::nullopt;
    }
    const std::vector<CompileCommandsReader::Entry> entries = CompileCommandsReader(*text).entries();
    std::vector<std::pair<std::string, IncludeFolders>> commands;
    std::size_t moved_checks = 0;
    for (const auto& entry : entries) {
        // The arguments array is preferred, as it is already split and needs no shell rules.
        const std::vector<std::string> args = entry.arguments.empty() ? split_command(entry.command) : entry.arguments;
        std::string file = normal_absolute(entry.file, entry.directory);
        // Only files outside the known roots use up one of the 8 tries, which bounds the work when
        // many entries lie outside the tree. Once a root is found, files below it no longer get
        // here.
        if (moved_checks < 8 && !roots.below(file)) {
            ++moved_checks;
            find_moved_root(index, roots, file);
        }
        commands.emplace_back(std::move(file), command_folders(args, entry.directory));
    }
    IncludeSetup setup;
    IncludeFolders all;
    // A second pass, because any entry of the first may have added the root that earlier entries
    // need for their mapping.
    for (const auto& [file, folders] : commands) {
        for (auto list :
             {&IncludeFolders::quote, &IncludeFolders::bracket, &IncludeFolders::system, &IncludeFolders::after}) {
            (all.*list).insert((all.*list).end(), (folders.*list).begin(), (folders.*list).end());
        }
        const std::optional<std::string> below = roots.below(file);
        const std::optional<std::size_t> source = below ? index.find(*below) : std::nullopt;
        if (source) {
            // When several entries name the same file, the last one wins.
            setup.by_file[*source] = search_folders(roots, folders.in_order());
        }
    }
    // Serves the files no entry names, commonly headers, with the folders of all commands
    // together.
    setup.every = search_folders(roots, all.in_order());
    if (entries.empty()) {
        return std::nullopt;
    }
    return setup;
}

// --- CMakeLists.txt ------------------------------------------------------

struct CMakeCommand {
    std::string name; // lower case
    std::vector<std::string> args;
};

// Where a bracket "[[", "[=[", ... opens at `at`, the "]]" or "]=]" that closes it.
std::optional<std::string> cmake_bracket_close(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '[') {
        return std::nullopt;
    }
    std::size_t i = at + 1;
    while (i < s.size() && s[i] == '=') {
        ++i;
    }
    if (i >= s.size() || s[i] != '[') {
        return std::nullopt;
    }
    return "]" + std::string(i - at - 1, '=') + "]";
}

// Lists the commands in text order without running anything: both branches of an if() are included
// and variables stay unexpanded.
std::vector<CMakeCommand> cmake_commands(std::string_view s) {
    std::vector<CMakeCommand> commands;
    std::size_t at = 0;
    // A comment at `at` (a '#'): to the end of the line, or a bracket comment.
    const auto skip_comment = [&] {
        if (const std::optional<std::string> close = cmake_bracket_close(s, at + 1)) {
            const auto end = s.find(*close, at + 1);
            at = end == std::string_view::npos ? s.size() : end + close->size();
        } else {
            const auto end = s.find('\n', at);
            at = end == std::string_view::npos ? s.size() : end;
        }
    };
    while (at < s.size()) {
        const char c = s[at];
        if (c == '#') {
            skip_comment();
            continue;
        }
        if (!starts_identifier(c)) {
            ++at;
            continue;
        }
        const std::size_t start = at;
        while (at < s.size() && is_identifier_byte(s[at])) {
            ++at;
        }
        CMakeCommand command;
        // CMake command names ignore case, so they are lowered for the comparisons in
        // cmake_setup(). Arguments keep theirs.
        for (std::size_t i = start; i < at; ++i) {
            const char letter = s[i];
            command.name += letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
        }
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) {
            ++at;
        }
        // A word without a parenthesis after it is not a command and is dropped.
        if (at >= s.size() || s[at] != '(') {
            continue;
        }
        ++at;
        // Parentheses may nest within the arguments; they separate arguments but are not kept, so
        // "if((A) AND B)" gives A, AND and B. Only the matching ')' ends the command.
        std::size_t depth = 1;
        std::string arg;
        bool in_arg = false;
        const auto flush = [&] {
            if (in_arg) {
                command.args.push_back(std::move(arg));
                arg.clear();
                in_arg = false;
            }
        };
        while (at < s.size() && depth > 0) {
            const char d = s[at];
            if (d == ' ' || d == '\t' || d == '\n' || d == '\r') {
                flush();
                ++at;
            } else if (d == '#' && !in_arg) {
                skip_comment();
            } else if (d == '(' || d == ')') {
                flush();
                // The -1 wraps in the unsigned type, which comes out as subtracting one. depth is
                // at least 1 here, so it never goes below zero.
                depth += d == '(' ? 1 : -1;
                ++at;
            } else if (d == '"') {
                // Set even if nothing is between the quotes, so "" counts as an argument.
                in_arg = true;
                for (++at; at < s.size() && s[at] != '"'; ++at) {
                    if (s[at] == '\\' && at + 1 < s.size()) {
                        ++at;
                    }
                    arg += s[at];
                }
                ++at;
            } else if (const std::optional<std::string> close = !in_arg ? cmake_bracket_close(s, at) : std::nullopt) {
                // Bracket content is taken raw, with no escapes. An unclosed one runs to the end
                // of the text, and std::min keeps the cursor within it.
                const std::size_t open_end = at + close->size();
                const auto end = s.find(*close, open_end);
                const std::size_t stop = end == std::string_view::npos ? s.size() : end;
                arg += s.substr(open_end, stop - open_end);
                in_arg = true;
                at = std::min(s.size(), stop + close->size());
            } else if (d == '\\' && at + 1 < s.size()) {
                in_arg = true;
                arg += s[at + 1];
                at += 2;
            } else {
                in_arg = true;
                arg += d;
                ++at;
            }
        }
        // Matters only when the text ends before the ')'; the unfinished command is kept with what
        // it has.
        flush();
        commands.push_back(std::move(command));
    }
    return commands;
}

// An include folder argument made absolute: ${CMAKE_CURRENT_SOURCE_DIR} and
// the like known, $<BUILD_INTERFACE:...> opened; nothing for what only a
// configured build knows (other variables, other generator expressions).
std::optional<std::string> cmake_folder(std::string_view arg, const std::string& folder, const std::string& project,
                                        const std::string& root) {
    constexpr std::string_view build_interface = "$<BUILD_INTERFACE:";
    // Opened only when it wraps the whole argument.
    // "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>" in folder "/t/lib" ends up as
    // "/t/lib/include".
    if (arg.starts_with(build_interface) && arg.ends_with('>')) {
        arg = arg.substr(build_interface.size(), arg.size() - build_interface.size() - 1);
    }
    std::string expanded;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '$' && i + 1 < arg.size() && arg[i + 1] == '{') {
            const auto end = arg.find('}', i + 2);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view name = arg.substr(i + 2, end - i - 2);
            if (name == "CMAKE_CURRENT_SOURCE_DIR" || name == "CMAKE_CURRENT_LIST_DIR") {
                expanded += folder;
            } else if (name == "CMAKE_SOURCE_DIR") {
                expanded += root;
            } else if (name == "PROJECT_SOURCE_DIR" || name.ends_with("_SOURCE_DIR")) {
                // The suffix test also takes in the <name>_SOURCE_DIR variables. CMAKE_SOURCE_DIR
                // and CMAKE_CURRENT_SOURCE_DIR end the same way, so they have to be tested before
                // it.
                expanded += project;
            } else {
                return std::nullopt;
            }
            i = end;
        } else if (arg[i] == '$' && i + 1 < arg.size() && arg[i + 1] == '<') {
            return std::nullopt;
        } else {
            expanded += arg[i];
        }
    }
    // Without this, an empty piece of a list would stand for the CMakeLists.txt folder itself.
    if (expanded.empty()) {
        return std::nullopt;
    }
    return normal_absolute(expanded, folder);
}

std::optional<IncludeSetup> cmake_setup(const SourceIndex& index, const TreeRoots& roots) {
    std::vector<std::string> absolute;
    std::unordered_map<std::string, std::string> projects; // folder -> its project's folder, absolute
    const std::string& root = roots.first();
    for (const std::string& folder : index.folders()) {
        const std::optional<std::string> text = index.read_tree_file(SourceIndex::join(folder, "CMakeLists.txt"));
        const std::string here = folder.empty() ? root : root + "/" + folder;
        // The nearest project() above, if any.
        std::string project = root;
        // Climbs from the folder to the top of the tree, whose name is empty. Only folders already
        // visited are in projects, so this counts on index.folders() giving a folder before those
        // below it.
        for (std::string_view up = folder;; up = SourceIndex::folder_of(up)) {
            const auto found = projects.find(std::string(up));
            if (found != projects.end()) {
                project = found->second;
                break;
            }
            if (up.empty()) {
                break;
            }
        }
        if (!text) {
            continue;
        }
        const std::vector<CMakeCommand> commands = cmake_commands(*text);
        if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.name == "project"; })) {
            // A project() anywhere in the file applies to all of the file's include folders, even
            // to ones above it in the text.
            project = here;
            projects[folder] = here;
        }
        for (const auto& command : commands) {
            const bool of_target = command.name == "target_include_directories";
            if (!of_target && command.name != "include_directories") {
                continue;
            }
            // The first argument of target_include_directories is the target, not a folder.
            for (std::size_t i = of_target ? 1 : 0; i < command.args.size(); ++i) {
                const std::string& arg = command.args[i];
                if (arg == "SYSTEM" || arg == "AFTER" || arg == "BEFORE" || arg == "PUBLIC" || arg == "PRIVATE" ||
                    arg == "INTERFACE") {
                    continue;
                }
                // A list: "a;b".
                std::size_t start = 0;
                // For "a;b" the pieces start at 0 and 2, and start becomes 4, which ends the loop.
                // The <= also lets an empty last piece through, for which cmake_folder() gives
                // nothing.
                while (start <= arg.size()) {
                    auto end = arg.find(';', start);
                    if (end == std::string::npos) {
                        end = arg.size();
                    }
                    if (auto made =
                            cmake_folder(std::string_view(arg).substr(start, end - start), here, project, root)) {
                        absolute.push_back(std::move(*made));
                    }
                    start = end + 1;
                }
            }
        }
    }
    IncludeSetup setup;
    setup.every = search_folders(roots, absolute);
    // No folders at all counts as knowing nothing, so that resolve() falls back on matching names
    // rather than searching an empty list.
    if (setup.every.empty()) {
        return std::nullopt;
    }
    return setup;
}

// --- Resolution ------------------------------------------------------------

class CImports final : public ImportFamily {
public:
    void scan(std::size_t file, std::string_view text) override {
        // Grows on demand, so files may come in any order; numbers not scanned keep an empty list.
        // Scanning a file again replaces its names.
        if (includes_.size() <= file) {
            includes_.resize(file + 1);
        }
        includes_[file] = scan_c_includes(text);
    }

    void resolve(const SourceIndex& index, ImportGraph& graph) override {
        TreeRoots roots(index.input_folder());
        // This comes before the CMake attempt and before any lookup, since it may extend roots.
        std::optional<IncludeSetup> setup = compile_commands_setup(index, roots);
        if (!setup) {
            setup = cmake_setup(index, roots);
        }
        for (std::size_t file = 0; file < includes_.size() && file < index.paths().size(); ++file) {
            // Null means that no build file told of any folders, which find_include() treats
            // differently from an empty list.
            const std::vector<std::string>* folders = nullptr;
            if (setup) {
                const auto own = setup->by_file.find(file);
                folders = own != setup->by_file.end() ? &own->second : &setup->every;
            }
            for (const std::string& name : includes_[file]) {
                if (const std::optional<std::size_t> target = find_include(index, roots, file, name, folders)) {
                    graph.add_link(file, *target);
                }
            }
        }
    }

private:
    enum class Found { source, other, none };

    // What is at an absolute path: a source file (through links too, as the
    // compiler opens it), another file (the compiler stops there), or nothing.
    static Found look(const SourceIndex& index, const TreeRoots& roots, const std::string& path,
                      std::optional<std::size_t>& source) {
        // The index is asked first, by path text alone, so the disk is touched only for paths that
        // are not a known source file.
        const std::optional<std::string> below = roots.below(path);
        source = below ? index.find(*below) : std::nullopt;
        if (source) {
            return Found::source;
        }
        std::error_code error;
        // A folder of that name, or an error on the way, counts as nothing there, and the search
        // goes on.
        if (!std::filesystem::is_regular_file(path, error) || error) {
            return Found::none;
        }
        // Resolves links and looks the real path up again, so a link to a source file of the tree
        // counts as that file.
        const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
        if (!error) {
            const std::optional<std::string> real_below = roots.below(real.generic_string());
            source = real_below ? index.find(*real_below) : std::nullopt;
        }
        return source ? Found::source : Found::other;
    }

    std::optional<std::size_t> find_include(const SourceIndex& index, const TreeRoots& roots, std::size_t file,
                                            const std::string& name, const std::vector<std::string>* folders) {
        std::optional<std::size_t> source;
        // The scanner never stores an empty name, so front() is valid.
        if (name.front() == '/') {
            return look(index, roots, normal_absolute(name, "/"), source) == Found::source ? source : std::nullopt;
        }
        // The includer's own folder comes before every include folder, as for any quoted include.
        const std::string here = normal_absolute(SourceIndex::folder_of(index.paths()[file]), roots.first());
        switch (look(index, roots, normal_absolute(name, here), source)) {
        case Found::source:
            return source;
        // A file that is there but not in the index is what the compiler would open, so a source
        // file of the same name further along must not be linked.
        case Found::other:
            return std::nullopt;
        case Found::none:
            break;
        }
        if (folders != nullptr) {
            for (const std::string& folder : *folders) {
                switch (look(index, roots, normal_absolute(name, folder), source)) {
                case Found::source:
                    return source;
                case Found::other:
                    return std::nullopt;
                case Found::none:
                    break;
                }
            }
            // With the folders known, a miss is final; no guess by name is made.
            return std::nullopt;
        }
        return in_first_folder(index, name);
    }

    // No include folders known: the first folder, in byte order, that holds
    // the named path, as a -I for every folder in that order would find it.
    std::optional<std::size_t> in_first_folder(const SourceIndex& index, const std::string& name) {
        if (name.find("..") != std::string::npos) {
            return std::nullopt;
        }
        const std::optional<std::string> plain = SourceIndex::plain_path(name);
        if (!plain || plain->empty()) {
            return std::nullopt;
        }
        // Built on the first call and kept, so later calls only look at files with the same last
        // path part. The numbers hold for that index alone.
        if (by_name_.empty()) {
            for (std::size_t file = 0; file < index.paths().size(); ++file) {
                by_name_[std::string(SourceIndex::name_of(index.paths()[file]))].push_back(file);
            }
        }
        const auto named = by_name_.find(std::string(SourceIndex::name_of(*plain)));
        if (named == by_name_.end()) {
            return std::nullopt;
        }
        std::optional<std::size_t> best;
        std::string_view best_folder;
        for (const std::size_t candidate : named->second) {
            const std::string_view path = index.paths()[candidate];
            // The tail must start at a folder boundary: "util/a.h" matches "src/util/a.h" but not
            // "src/myutil/a.h". If the paths differ and the tail matches, path is the longer one,
            // so the index of the byte before it is in range.
            if (path != *plain && !(path.ends_with(*plain) && path[path.size() - plain->size() - 1] == '/')) {
                continue;
            }
            // What is left before the match: "src" for "src/util/a.h" and "util/a.h", empty when
            // the whole path matched. The empty folder sorts first, so a match from the top of the
            // tree wins.
            const std::string_view folder =
                path.size() == plain->size() ? std::string_view{} : path.substr(0, path.size() - plain->size() - 1);
            if (!best || folder < best_folder) {
                best = candidate;
                best_folder = folder;
            }
        }
        return best;
    }

    std::vector<std::vector<std::string>> includes_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
};

} // namespace

std::vector<std::string> scan_c_includes(std::string_view text) {
    // Must be a named variable that lives through the run, as the scanner only views it. The
    // returned names are copies.
    const std::string spliced = splice_lines(text);
    return IncludeScanner(spliced).run();
}

std::unique_ptr<ImportFamily> c_import_family(std::string_view /*language*/) {
    return std::make_unique<CImports>();
}

} // namespace quorvane
