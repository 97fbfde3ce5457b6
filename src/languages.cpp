/*
 * Maps the name of a programming language to its file extensions and to the name used for its
 * syntax. One constant map holds the data; a sorted list of its keys is built from it at startup,
 * and three lookup functions read it afterwards. None of the lookups fails on an unknown name:
 * they answer with an empty list, the name itself or ".txt".
 */
#include "languages.hpp"

#include <algorithm>
#include <map>

namespace quorvane {
namespace {

struct LanguageEntry {
    // The order matters: the first extension is the one get_target_extension() returns. Extensions
    // are not unique across languages (".h" belongs to C and C++, ".sql" to three entries), so one
    // cannot be traced back to a single language.
    std::vector<std::string> extensions;
    std::string syntax_name;
};

// Keys are exact and case-sensitive: they are what users see and type.
const std::map<std::string, LanguageEntry, std::less<>> LANGUAGES = {
    {"ABAP", {{".abap", ".abs"}, "ABAP"}},
    {"Ada", {{".adb", ".ads", ".ada"}, "Ada"}},
    {"AppleScript", {{".applescript", ".scpt"}, "AppleScript"}},
    {"Assembly (x86)", {{".asm", ".s"}, "x86 Assembly"}},
    {"AutoHotkey", {{".ahk"}, "AutoHotkey"}},
    {"Bash / Shell", {{".sh", ".bash"}, "Bash"}},
    {"Batch", {{".bat", ".cmd"}, "Windows Batch"}},
    {"C", {{".c", ".h"}, "C"}},
    {"C#", {{".cs"}, "C#"}},
    {"C++", {{".cpp", ".cxx", ".cc", ".hpp", ".hxx", ".h"}, "C++"}},
    {"COBOL", {{".cbl", ".cob", ".cobol"}, "COBOL"}},
    {"CSS", {{".css"}, "CSS"}},
    {"Clojure", {{".clj", ".cljs", ".cljc", ".edn"}, "Clojure"}},
    {"CoffeeScript", {{".coffee"}, "CoffeeScript"}},
    {"Crystal", {{".cr"}, "Crystal"}},
    {"D", {{".d"}, "D"}},
    {"Dart", {{".dart"}, "Dart"}},
    {"Delphi / Pascal", {{".pas", ".dpr", ".dpk"}, "Delphi/Pascal"}},
    {"Elixir", {{".ex", ".exs"}, "Elixir"}},
    {"Elm", {{".elm"}, "Elm"}},
    {"Erlang", {{".erl", ".hrl"}, "Erlang"}},
    {"F#", {{".fs", ".fsi", ".fsx"}, "F#"}},
    {"Fortran", {{".f", ".f90", ".f95", ".f03", ".f08", ".for"}, "Fortran"}},
    {"Go", {{".go"}, "Go"}},
    {"Groovy", {{".groovy", ".gvy", ".gy"}, "Groovy"}},
    {"HTML", {{".html", ".htm"}, "HTML"}},
    {"Hack", {{".hack", ".hh"}, "Hack"}},
    {"Haskell", {{".hs", ".lhs"}, "Haskell"}},
    {"Java", {{".java"}, "Java"}},
    {"JavaScript", {{".js", ".mjs", ".cjs"}, "JavaScript"}},
    {"Julia", {{".jl"}, "Julia"}},
    {"Kotlin", {{".kt", ".kts"}, "Kotlin"}},
    {"LabVIEW (G)", {{".vi"}, "LabVIEW"}},
    {"Lisp (Common)", {{".lisp", ".lsp", ".cl"}, "Common Lisp"}},
    {"Lua", {{".lua"}, "Lua"}},
    {"MATLAB", {{".m", ".mat"}, "MATLAB"}},
    {"Nim", {{".nim"}, "Nim"}},
    {"OCaml", {{".ml", ".mli"}, "OCaml"}},
    {"Objective-C", {{".m", ".mm"}, "Objective-C"}},
    {"PHP", {{".php", ".phtml"}, "PHP"}},
    {"PL/SQL", {{".pls", ".plb", ".sql"}, "PL/SQL"}},
    {"Perl", {{".pl", ".pm"}, "Perl"}},
    {"PowerShell", {{".ps1", ".psm1", ".psd1"}, "PowerShell"}},
    {"Prolog", {{".pl", ".pro", ".P"}, "Prolog"}},
    {"Python", {{".py", ".pyw"}, "Python"}},
    {"R", {{".r", ".R"}, "R"}},
    {"Racket", {{".rkt"}, "Racket"}},
    {"Ruby", {{".rb"}, "Ruby"}},
    {"Rust", {{".rs"}, "Rust"}},
    {"SAS", {{".sas"}, "SAS"}},
    {"SCSS / Sass", {{".scss", ".sass"}, "SCSS"}},
    {"SQL", {{".sql"}, "SQL"}},
    {"Scala", {{".scala", ".sc"}, "Scala"}},
    {"Scheme", {{".scm", ".ss"}, "Scheme"}},
    {"Scratch", {{".sb3", ".sb2"}, "Scratch"}},
    {"Smalltalk", {{".st"}, "Smalltalk"}},
    {"Solidity", {{".sol"}, "Solidity"}},
    {"Swift", {{".swift"}, "Swift"}},
    {"T-SQL", {{".sql"}, "T-SQL"}},
    {"Tcl", {{".tcl"}, "Tcl"}},
    {"TypeScript", {{".ts", ".tsx"}, "TypeScript"}},
    {"VB.NET", {{".vb"}, "VB.NET"}},
    {"VBA", {{".bas", ".cls", ".frm"}, "VBA"}},
    {"VHDL", {{".vhd", ".vhdl"}, "VHDL"}},
    {"Verilog", {{".v", ".sv"}, "Verilog"}},
    {"Zig", {{".zig"}, "Zig"}},
};

std::vector<std::string> sorted_language_names() {
    std::vector<std::string> names;
    names.reserve(LANGUAGES.size());
    for (const auto& [name, entry] : LANGUAGES) {
        names.push_back(name);
    }
    // Character-code order: compare as unsigned bytes, whatever the map's order is.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Upper case sorts before lower case, so "CSS" comes before "Clojure", and a prefix comes
        // first: "C", "C#", "C++".
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    return names;
}

} // namespace

// Must stay below LANGUAGES: objects in one source file are initialised in order of definition,
// and this one reads the map.
const std::vector<std::string> LANGUAGE_NAMES = sorted_language_names();

const std::vector<std::string>& get_extensions(std::string_view lang_name) {
    // An empty list that lives for the rest of the program, so an unknown name can also be
    // answered by reference.
    static const std::vector<std::string> none;
    // The map's std::less<> lets find() compare a string_view directly, without building a
    // std::string.
    auto it = LANGUAGES.find(lang_name);
    return it == LANGUAGES.end() ? none : it->second.extensions;
}

// "Batch" gives "Windows Batch", while a name not in the map is returned unchanged.
std::string get_syntax_name(std::string_view lang_name) {
    auto it = LANGUAGES.find(lang_name);
    return it == LANGUAGES.end() ? std::string(lang_name) : it->second.syntax_name;
}

// "C++" gives ".cpp" and "Ada" gives ".adb". Every entry in the map has at least one extension, so
// ".txt" results only from an unknown name; an entry added with an empty list would get it too.
std::string get_target_extension(std::string_view lang_name) {
    const auto& extensions = get_extensions(lang_name);
    return extensions.empty() ? std::string(".txt") : extensions.front();
}

} // namespace quorvane
