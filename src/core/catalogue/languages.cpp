/*
 * Answers questions about a fixed table of programming languages: whether a name is known, which
 * file extensions go with it, what prompts call it and which extension converted output gets. The
 * lookups rest on one exact, case-sensitive search of the table. Only catalogue_name forgives
 * case, so typed text has to go through it before the other functions can be sure to find it. The
 * table and the sorted name list are computed at compile time and never change, so the functions
 * share no mutable state and need no order of calls.
 */
#include "core/catalogue/languages.hpp"

#include "core/text/unicode_text.hpp"

#include <algorithm>

namespace quorvane {
namespace {

// One row of the table. Its views point at string literals, which live as long as the program, so
// they can be handed out without copying. C++ and Fortran fill all six extension places, so a
// language with seven would need a larger array.
struct LanguageEntry {
    std::string_view name;
    std::array<std::string_view, 6> extensions; // catalogue order; unused places are empty
    std::string_view syntax_name;
};

// Keys are exact and case-sensitive: they are what users see; catalogue_name
// forgives the case of a typed one.
constexpr std::array<LanguageEntry, LANGUAGE_COUNT> LANGUAGES = {{
    {"ABAP", {".abap", ".abs"}, "ABAP"},
    {"Ada", {".adb", ".ads", ".ada"}, "Ada"},
    {"AppleScript", {".applescript", ".scpt"}, "AppleScript"},
    {"Assembly (x86)", {".asm", ".s"}, "x86 Assembly"},
    {"AutoHotkey", {".ahk"}, "AutoHotkey"},
    {"Bash / Shell", {".sh", ".bash"}, "Bash"},
    {"Batch", {".bat", ".cmd"}, "Windows Batch"},
    {"C", {".c", ".h"}, "C"},
    {"C#", {".cs"}, "C#"},
    {"C++", {".cpp", ".cxx", ".cc", ".hpp", ".hxx", ".h"}, "C++"},
    {"COBOL", {".cbl", ".cob", ".cobol"}, "COBOL"},
    {"CSS", {".css"}, "CSS"},
    {"Clojure", {".clj", ".cljs", ".cljc", ".edn"}, "Clojure"},
    {"CoffeeScript", {".coffee"}, "CoffeeScript"},
    {"Crystal", {".cr"}, "Crystal"},
    {"D", {".d"}, "D"},
    {"Dart", {".dart"}, "Dart"},
    {"Delphi / Pascal", {".pas", ".dpr", ".dpk"}, "Delphi/Pascal"},
    {"Elixir", {".ex", ".exs"}, "Elixir"},
    {"Elm", {".elm"}, "Elm"},
    {"Erlang", {".erl", ".hrl"}, "Erlang"},
    {"F#", {".fs", ".fsi", ".fsx"}, "F#"},
    {"Fortran", {".f", ".f90", ".f95", ".f03", ".f08", ".for"}, "Fortran"},
    {"Go", {".go"}, "Go"},
    {"Groovy", {".groovy", ".gvy", ".gy"}, "Groovy"},
    {"HTML", {".html", ".htm"}, "HTML"},
    {"Hack", {".hack", ".hh"}, "Hack"},
    {"Haskell", {".hs", ".lhs"}, "Haskell"},
    {"Java", {".java"}, "Java"},
    {"JavaScript", {".js", ".mjs", ".cjs"}, "JavaScript"},
    {"Julia", {".jl"}, "Julia"},
    {"Kotlin", {".kt", ".kts"}, "Kotlin"},
    {"LabVIEW (G)", {".vi"}, "LabVIEW"},
    {"Lisp (Common)", {".lisp", ".lsp", ".cl"}, "Common Lisp"},
    {"Lua", {".lua"}, "Lua"},
    {"MATLAB", {".m", ".mat"}, "MATLAB"},
    {"Nim", {".nim"}, "Nim"},
    {"OCaml", {".ml", ".mli"}, "OCaml"},
    {"Objective-C", {".m", ".mm"}, "Objective-C"},
    {"PHP", {".php", ".phtml"}, "PHP"},
    {"PL/SQL", {".pls", ".plb", ".sql"}, "PL/SQL"},
    {"Perl", {".pl", ".pm"}, "Perl"},
    {"PowerShell", {".ps1", ".psm1", ".psd1"}, "PowerShell"},
    {"Prolog", {".pl", ".pro", ".P"}, "Prolog"},
    {"Python", {".py", ".pyw"}, "Python"},
    {"R", {".r", ".R"}, "R"},
    {"Racket", {".rkt"}, "Racket"},
    {"Ruby", {".rb"}, "Ruby"},
    {"Rust", {".rs"}, "Rust"},
    {"SAS", {".sas"}, "SAS"},
    {"SCSS / Sass", {".scss", ".sass"}, "SCSS"},
    {"SQL", {".sql"}, "SQL"},
    {"Scala", {".scala", ".sc"}, "Scala"},
    {"Scheme", {".scm", ".ss"}, "Scheme"},
    {"Scratch", {".sb3", ".sb2"}, "Scratch"},
    {"Smalltalk", {".st"}, "Smalltalk"},
    {"Solidity", {".sol"}, "Solidity"},
    {"Swift", {".swift"}, "Swift"},
    {"T-SQL", {".sql"}, "T-SQL"},
    {"Tcl", {".tcl"}, "Tcl"},
    {"TypeScript", {".ts", ".tsx"}, "TypeScript"},
    {"VB.NET", {".vb"}, "VB.NET"},
    {"VBA", {".bas", ".cls", ".frm"}, "VBA"},
    {"VHDL", {".vhd", ".vhdl"}, "VHDL"},
    {"Verilog", {".v", ".sv"}, "Verilog"},
    {"Zig", {".zig"}, "Zig"},
}};

// Sorts a copy of the names, so LANGUAGE_NAMES stays in order even when a new row is put in the
// wrong place. Capitals sort before small letters: "COBOL" and "CSS" come before "Clojure".
constexpr std::array<std::string_view, LANGUAGE_COUNT> sorted_language_names() {
    std::array<std::string_view, LANGUAGE_COUNT> names{};
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        names[i] = LANGUAGES[i].name;
    }
    // string_view compares characters as unsigned bytes: character-code order.
    std::sort(names.begin(), names.end());
    return names;
}

// Scans the rows in turn and returns a pointer into the constant table, or nullptr for an unknown
// name, which callers must test for. "C#" is found here, "c#" is not.
const LanguageEntry* find_language(std::string_view name) {
    const auto it = std::find_if(LANGUAGES.begin(), LANGUAGES.end(),
                                 [name](const LanguageEntry& entry) { return entry.name == name; });
    return it == LANGUAGES.end() ? nullptr : &*it;
}

} // namespace

// The extern declaration in the header gives this constant external linkage. Without it a
// constexpr variable at namespace scope would be private to this file, and other files that use it
// would not link.
constexpr std::array<std::string_view, LANGUAGE_COUNT> LANGUAGE_NAMES = sorted_language_names();

bool is_language_name(std::string_view lang_name) {
    return find_language(lang_name) != nullptr;
}

std::optional<std::string_view> catalogue_name(std::string_view typed) {
    // An exact match is taken first, so a name would still stand for itself if another row
    // differed from it only in case. The table's own view is returned, not the typed one, whose
    // characters may be gone once the caller's string is.
    if (is_language_name(typed)) {
        return find_language(typed)->name;
    }
    const std::string lowered = lower_ascii(typed);
    std::optional<std::string_view> match;
    // The loop goes on after a hit, because only a second hit shows that the text is ambiguous.
    for (std::string_view name : LANGUAGE_NAMES) {
        if (lower_ascii(name) == lowered) {
            if (match) {
                return std::nullopt; // ambiguous: the user must pick one
            }
            match = name;
        }
    }
    return match;
}

std::vector<std::string> get_extensions(std::string_view lang_name) {
    std::vector<std::string> extensions;
    if (const LanguageEntry* entry = find_language(lang_name)) {
        // Unused places are skipped, so "Go" gives one extension and "Fortran" gives six.
        for (std::string_view ext : entry->extensions) {
            if (!ext.empty()) {
                extensions.emplace_back(ext);
            }
        }
    }
    return extensions;
}

std::string get_syntax_name(std::string_view lang_name) {
    const LanguageEntry* entry = find_language(lang_name);
    // "Bash / Shell" becomes "Bash". Passing "Bash" in again gives "Bash", since it is no key of
    // the table and falls through.
    return std::string(entry ? entry->syntax_name : lang_name);
}

std::string get_target_extension(std::string_view lang_name) {
    const LanguageEntry* entry = find_language(lang_name);
    // The entry is tested before its first place is read, since an unknown name gives nullptr.
    // "C++" gives ".cpp".
    return std::string(entry && !entry->extensions[0].empty() ? entry->extensions[0] : ".txt");
}

} // namespace quorvane
