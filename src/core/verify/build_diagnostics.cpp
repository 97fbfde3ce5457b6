#include "core/verify/build_diagnostics.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace quorvane {

namespace {

namespace fs = std::filesystem;

// A file that a line names: `file` is set when it is one of the listed files;
// `rest` is where the line goes on after the path and its position.
struct Naming {
    std::optional<std::size_t> file;
    std::size_t rest = 0;
    bool frame = false; // a Python traceback's File "path", line 12
};

// ASCII only: the bytes of other characters (or of invalid UTF-8) belong to paths.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// What may stand before a path written with a line position.
constexpr bool is_delimiter(char c) {
    switch (c) {
    case '"':
    case '\'':
    case '`':
    case '(':
    case ')':
    case '[':
    case ']':
    case '<':
    case '>':
    case '{':
    case '}':
    case ',':
    case ';':
    case '|':
    case '=':
        return true;
    default:
        return is_space(c);
    }
}

// The index just past the digits starting at i (i itself when there are none).
std::size_t skip_digits(std::string_view line, std::size_t i) {
    while (i < line.size() && is_digit(line[i])) {
        ++i;
    }
    return i;
}

bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// The parts of a path with "." and empty parts dropped and ".." applied to
// the part before it. A ".." with nothing before it stays at the root when
// `absolute` (as the system has it), else gives nothing: such a relative path
// is not below the folder.
std::optional<std::vector<std::string_view>> path_parts(std::string_view path, bool absolute) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            } else if (!absolute) {
                return std::nullopt;
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// "./a/../b/c" -> "b/c"; nothing when ".." climbs above the start.
std::optional<std::string> normalize_relative(std::string_view path) {
    const auto parts = path_parts(path, false);
    if (!parts) {
        return std::nullopt;
    }
    std::string joined;
    for (const auto part : *parts) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += part;
    }
    return joined;
}

// "/a/./b/../c" -> "/a/c".
std::string normalize_absolute(std::string_view path) {
    const auto parts = path_parts(path, true); // never nothing for an absolute path
    std::string joined;
    for (const auto part : *parts) {
        joined += '/';
        joined += part;
    }
    return joined.empty() ? "/" : joined;
}

// Where a file name starts in a relative path.
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool mentions_error(std::string_view line) {
    static constexpr std::string_view word = "error";
    if (line.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && (line[i + k] | 0x20) == word[k]) {
            ++k;
        }
        if (k == word.size()) {
            return true;
        }
    }
    return false;
}

// The longest start of `line` of at most `limit` bytes that ends on a UTF-8
// character boundary; a valid sequence's lead byte is at most 3 bytes back.
std::string_view cut_at_character(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) {
        return line;
    }
    std::size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return line.substr(0, cut);
}

// Appends a line to a file's diagnostics unless they are full: whole lines
// only, but a first line beyond the limit is cut so that the file says something.
void append_line(std::string& text, bool& full, std::string_view line) {
    if (full) {
        return;
    }
    if (text.size() + line.size() + 1 <= DIAGNOSTICS_LIMIT) {
        text += line;
        text += '\n';
        return;
    }
    if (text.empty()) {
        text += cut_at_character(line, DIAGNOSTICS_LIMIT - 1);
        text += '\n';
    }
    full = true;
}

// The first file that `line` names with a line position, by where that naming
// starts; `lookup(path, by_name)` maps a written path to a listed file.
std::optional<Naming> naming_from(std::string_view line, std::size_t from, const auto& lookup) {
    // The path of the colon and parenthesis forms runs back from the position
    // to the last delimiter, so its start is tracked as the scan goes.
    std::size_t token_start = from;
    const auto named = [](Naming naming, std::size_t rest) {
        naming.rest = rest;
        return std::optional<Naming>(naming);
    };
    // A path with spaces ("out dir/a.cpp:3:1:") reads as its last word first;
    // when that is no listed file, the words before it are tried too.
    const auto lookup_spaced = [&line, &lookup](std::size_t start, std::size_t end) {
        Naming naming = lookup(line.substr(start, end - start), false);
        for (int words = 0; !naming.file && words < 8 && start > 1 && line[start - 1] == ' '; ++words) {
            start -= 1;
            while (start > 0 && !is_delimiter(line[start - 1])) {
                --start;
            }
            naming = lookup(line.substr(start, end - start), false);
        }
        return naming;
    };
    for (std::size_t i = from; i < line.size(); ++i) {
        const char c = line[i];
        // File "path", line 12
        if (c == 'F' && (i == 0 || is_space(line[i - 1])) && line.substr(i).starts_with("File \"")) {
            const std::size_t path_start = i + 6;
            const std::size_t quote = line.find('"', path_start);
            if (quote != std::string_view::npos && quote > path_start &&
                line.substr(quote + 1).starts_with(", line ") && quote + 8 < line.size() && is_digit(line[quote + 8])) {
                Naming frame = lookup(line.substr(path_start, quote - path_start), false);
                frame.frame = true;
                return named(frame, skip_digits(line, quote + 8));
            }
        }
        if (c == '(') {
            // (name, line 12)
            std::size_t end = i + 1;
            while (end < line.size() && line[end] != ',' && line[end] != '(' && line[end] != ')') {
                ++end;
            }
            if (end > i + 1 && end < line.size() && line[end] == ',' && line.substr(end).starts_with(", line ")) {
                const std::size_t digits_end = skip_digits(line, end + 7);
                if (digits_end > end + 7 && digits_end < line.size() && line[digits_end] == ')') {
                    return named(lookup(line.substr(i + 1, end - i - 1), true), digits_end + 1);
                }
            }
            // path(12,5): or path(12): — the colon and a '.' or '/' in the path
            // keep a call like f(1) in a quoted source line from naming a file.
            std::size_t j = skip_digits(line, i + 1);
            if (j > i + 1) {
                if (j < line.size() && line[j] == ',') {
                    const std::size_t column_end = skip_digits(line, j + 1);
                    j = column_end > j + 1 ? column_end : line.size();
                }
                const std::string_view path = line.substr(token_start, i - token_start);
                if (j + 1 < line.size() && line[j] == ')' && line[j + 1] == ':' &&
                    path.find_first_of("./") != std::string_view::npos) {
                    return named(lookup_spaced(token_start, i), j + 2);
                }
            }
        }
        if (c == ':' && i + 1 < line.size() && line[i + 1] == '[') {
            // Maven: path:[12,5]
            std::size_t j = skip_digits(line, i + 2);
            if (j > i + 2 && j < line.size() && line[j] == ',') {
                const std::size_t column_end = skip_digits(line, j + 1);
                j = column_end > j + 1 ? column_end : line.size();
            }
            if (j > i + 2 && j < line.size() && line[j] == ']' && i > token_start) {
                return named(lookup_spaced(token_start, i), j + 1);
            }
        }
        if (c == ':') {
            const std::size_t j = skip_digits(line, i + 1);
            const std::string_view path = line.substr(token_start, i - token_start);
            // A path of digits alone is a time of day such as 12:34:56.
            if (j > i + 1 && !path.empty() && !all_digits(path)) {
                // path:12: (and so path:12:5:)
                if (j < line.size() && line[j] == ':') {
                    std::size_t rest = j + 1;
                    if (const std::size_t column_end = skip_digits(line, rest); column_end > rest) {
                        rest = column_end < line.size() && line[column_end] == ':' ? column_end + 1 : column_end;
                    }
                    return named(lookup_spaced(token_start, i), rest);
                }
                // rustc's "--> path:12" with nothing after the number.
                if (j == line.size() || is_space(line[j])) {
                    std::size_t before = token_start;
                    while (before > 0 && is_space(line[before - 1])) {
                        --before;
                    }
                    if (before < token_start && before >= 3 && line.substr(before - 3, 3) == "-->") {
                        return named(lookup(path, false), line.size());
                    }
                }
            }
        }
        if (is_delimiter(c)) {
            token_start = i + 1;
        }
    }
    return std::nullopt;
}

// The first listed file the line names, else the first unknown one: a time
// stamp before the path ("2024-05-01T12:34:56Z src/a.rs:3:5: error") reads
// like a position of a file "2024-05-01T12".
std::optional<Naming> first_naming(std::string_view line, const auto& lookup) {
    std::optional<Naming> first_unknown;
    for (std::size_t from = 0; from < line.size();) {
        std::optional<Naming> naming = naming_from(line, from, lookup);
        if (!naming || naming->file) {
            return naming ? naming : first_unknown;
        }
        if (!first_unknown) {
            first_unknown = naming;
        }
        if (naming->rest <= from) {
            break;
        }
        from = naming->rest;
    }
    return first_unknown;
}

// Terminal colours and links (ESC [ ... m, ESC ] ... BEL or ESC \) that a
// build forced to colour writes around paths and positions.
std::string without_escapes(std::string_view line) {
    std::string plain;
    plain.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b' || i + 1 >= line.size()) {
            plain += line[i];
            continue;
        }
        if (line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) {
                ++j;
            }
            i = j;
        } else if (line[i + 1] == ']') {
            std::size_t j = i + 2;
            while (j < line.size() && line[j] != '\a' &&
                   !(line[j] == '\x1b' && j + 1 < line.size() && line[j + 1] == '\\')) {
                ++j;
            }
            i = j < line.size() && line[j] == '\x1b' ? j + 1 : j;
        } else {
            i += 1;
        }
    }
    return plain;
}

std::string lower_ascii_copy(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Whether a message is only a warning or a note (nothing to repair for it):
// what follows the position says so, or for rustc's bare "--> path:2:5" its heading.
bool is_warning_or_note(std::string_view message) {
    const std::string lower = lower_ascii_copy(message);
    if (lower.find("error") != std::string::npos) {
        return false;
    }
    std::size_t start = lower.find_first_not_of(" \t:");
    const std::string_view text =
        start == std::string::npos ? std::string_view() : std::string_view(lower).substr(start);
    return lower.find("warning") != std::string::npos || text.starts_with("note") || text.starts_with("help") ||
           text.starts_with("info");
}

// Whether a line ends the traceback above it: the exception's line, or output
// after it. An exception group (`groups`: the output has one) draws its
// tracebacks inside "| " margins; elsewhere a line of source code may begin
// with "|" or "+" (an expression continued over lines).
bool ends_traceback(std::string_view line, bool groups) {
    const auto first = line.find_first_not_of(' ');
    if (!groups || first == std::string_view::npos) {
        return line.empty() || !is_space(line.front());
    }
    const std::string_view rest = line.substr(first);
    if (rest.starts_with("+-") || rest.starts_with("+ Exception Group Traceback")) {
        return true; // "+-+---- 1 ----": the next traceback of the group
    }
    if (rest.front() == '|') {
        line.remove_prefix(first + 1);
        if (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
    }
    return line.empty() || !is_space(line.front());
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

DiagnosticsReader::DiagnosticsReader(const std::string& folder, const std::vector<std::string>& files) {
    const fs::path given = folder.empty() ? fs::path(".") : fs::path(folder);
    const auto add_prefix = [this](const fs::path& path) {
        std::string prefix = normalize_absolute(path.generic_string());
        if (!prefix.ends_with('/')) {
            prefix += '/';
        }
        for (const auto& known : folder_prefixes_) {
            if (known == prefix) {
                return;
            }
        }
        folder_prefixes_.push_back(std::move(prefix));
    };
    std::error_code error;
    const fs::path absolute = fs::absolute(given, error);
    if (!error) {
        add_prefix(absolute);
        const fs::path resolved = fs::weakly_canonical(absolute, error);
        if (!error) {
            add_prefix(resolved);
        }
    }

    std::unordered_set<std::string> shared_names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = normalize_relative(files[i]);
        if (!path || path->empty() || !index_.emplace(*path, i).second) {
            continue;
        }
        std::string name(file_name(*path));
        if (shared_names.count(name)) {
            continue;
        }
        if (!by_name_.emplace(name, i).second) {
            by_name_.erase(name);
            shared_names.insert(std::move(name));
        }
    }
}

BuildDiagnostics DiagnosticsReader::read(std::string_view output, const std::function<bool()>& cancelled) const {
    constexpr std::size_t CANCEL_EVERY = 65'536;
    const auto stopped = [&cancelled](std::size_t line) {
        return cancelled && line % CANCEL_EVERY == CANCEL_EVERY - 1 && cancelled();
    };
    const auto lookup = [this](std::string_view written, bool by_name) -> Naming {
        std::optional<std::string> relative;
        if (written.starts_with('/')) {
            const std::string path = normalize_absolute(written);
            for (const auto& prefix : folder_prefixes_) {
                if (path.starts_with(prefix)) {
                    relative = path.substr(prefix.size());
                    break;
                }
            }
        } else {
            relative = normalize_relative(written);
        }
        if (!relative) {
            return {};
        }
        if (const auto found = index_.find(*relative); found != index_.end()) {
            return {found->second};
        }
        if (by_name && relative->find('/') == std::string::npos) {
            if (const auto found = by_name_.find(*relative); found != by_name_.end()) {
                return {found->second};
            }
        }
        return {};
    };

    std::vector<std::string_view> lines;
    std::deque<std::string> plain_lines; // lines that held terminal escapes, without them
    std::size_t blank_run = 0;
    std::size_t read_lines = 0; // every line of the output, blank ones too
    for (std::size_t start = 0; start < output.size(); ++read_lines) {
        if (stopped(read_lines)) {
            return {};
        }
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.find('\x1b') != std::string_view::npos) {
            line = plain_lines.emplace_back(without_escapes(line));
        }
        blank_run = line.empty() ? blank_run + 1 : 0;
        if (blank_run <= 2) {
            lines.push_back(line);
        }
    }
    // Only the lines that name a file are kept, in order, with their place.
    std::vector<std::pair<std::size_t, Naming>> named;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (stopped(i)) {
            return {};
        }
        if (std::optional<Naming> found = first_naming(lines[i], lookup)) {
            named.emplace_back(i, std::move(*found));
        }
    }
    const auto naming = [&named](std::size_t i) -> const Naming* {
        const auto at = std::lower_bound(named.begin(), named.end(), i,
                                         [](const auto& entry, std::size_t line) { return entry.first < line; });
        return at != named.end() && at->first == i ? &at->second : nullptr;
    };

    // A traceback lists its callers before the frame that failed: only the
    // innermost frame of the tree in each one is where the error is.
    std::vector<bool> caller(lines.size(), false);
    const bool groups = output.find("Exception Group Traceback") != std::string_view::npos;
    const auto ends = [groups](std::string_view line) { return ends_traceback(line, groups); };
    bool inner_frame_seen = false;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (naming(i) && naming(i)->frame && naming(i)->file) {
            caller[i] = inner_frame_seen;
            inner_frame_seen = true;
        } else if (ends(lines[i])) {
            inner_frame_seen = false;
        }
    }

    BuildDiagnostics diagnostics;
    std::map<std::size_t, std::string> texts;
    std::unordered_set<std::size_t> full;
    // The listed file whose block the current line is in; none before the
    // first naming line and in an unknown file's block.
    std::optional<std::size_t> current;
    bool in_frames = false; // `current` is a traceback frame of the tree
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The exception's line ends its traceback; it never heads what follows.
        const bool heading = !naming(i) && i + 1 < lines.size() && naming(i + 1) && !line.empty() &&
                             !is_space(line.front()) && !(in_frames && ends(line));
        if (naming(i) && naming(i)->frame && !naming(i)->file && in_frames) {
            // A frame outside the tree (the standard library) below one of the tree:
            // its lines and the exception's line stay with the tree's frame.
        } else if (naming(i)) {
            current = naming(i)->file;
            in_frames = naming(i)->frame && current;
        } else if (heading) {
            in_frames = false;
            // A heading of the next file's message: rustc's "error[E0425]: ..." before
            // its "--> path:2:5", GCC's "a.cpp: In function ...", compileall's
            // "*** Error compiling './a.py'...". Carets and notes are indented.
            current = naming(i + 1)->file;
        } else if (in_frames && ends(line)) {
            in_frames = false; // the exception's line, the last of the traceback's lines
        }
        if (current) {
            std::string& text = texts[*current];
            bool is_full = full.count(*current) > 0;
            append_line(text, is_full, line);
            if (is_full) {
                full.insert(*current);
            }
        } else if (mentions_error(line)) {
            diagnostics.other_errors = true;
        }
        if (naming(i) && naming(i)->file && !diagnostics.headline.count(*naming(i)->file)) {
            // Only an error asks for a repair; a file with warnings and notes alone is left as it is.
            const std::string_view rest = line.substr(std::min(naming(i)->rest, line.size()));
            const bool bare = trimmed(rest).empty();
            const std::string_view previous = i > 0 && !naming(i - 1) ? lines[i - 1] : std::string_view();
            // GCC's include chain ("In file included from a.cpp:1:", "from b.h:2:")
            // says where an error elsewhere was reached from, not what is wrong here.
            const std::string_view whole = trimmed(line);
            const bool include_chain = whole.starts_with("from ") || whole.starts_with("In file included from ");
            // A traceback's frame is an error wherever "warning" appears in its function's name.
            const bool frame = naming(i)->frame;
            if (!include_chain && !caller[i] && (frame || !is_warning_or_note(bare ? previous : rest))) {
                diagnostics.headline[*naming(i)->file] =
                    bare && !trimmed(previous).empty()
                        ? std::string(trimmed(previous)) + " (" + std::string(trimmed(line)) + ")"
                        : std::string(trimmed(line));
            }
        }
    }
    for (auto& [file, text] : texts) {
        if (diagnostics.headline.count(file)) {
            diagnostics.by_file.emplace(file, std::move(text));
        }
    }
    if (diagnostics.by_file.empty()) {
        diagnostics.other_errors = true;
    }
    return diagnostics;
}

} // namespace quorvane
