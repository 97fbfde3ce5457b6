/*
 * Checks the language catalogue: the order of its names, the extensions and syntax name behind
 * each one, and the matching of a typed name. The lookups are keyed by the exact catalogue
 * spelling, and catalogue_name is the one that forgives case, so typed input has to pass through
 * it before the others can find an entry. The static assertions at the end hold the tables and
 * prompts to types that need no destruction at exit.
 */
#include "core/catalogue/languages.hpp"

#include "core/catalogue/ecosystem.hpp"
#include "core/catalogue/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quorvane {
namespace {

// Character codes put capitals before small letters, hence "CSS" before "Clojure" and "VHDL"
// before "Verilog", and "#" before "+", hence "C#" before "C++". A sort that ignores case would
// break these runs.
TEST(LanguageCatalogue, NamesAreSortedByCharacterCode) {
    ASSERT_EQ(LANGUAGE_NAMES.size(), 66u);
    EXPECT_EQ(LANGUAGE_NAMES[0], "ABAP");
    EXPECT_EQ(LANGUAGE_NAMES[1], "Ada");
    EXPECT_EQ(LANGUAGE_NAMES[2], "AppleScript");
    EXPECT_EQ(LANGUAGE_NAMES[63], "VHDL");
    EXPECT_EQ(LANGUAGE_NAMES[64], "Verilog");
    EXPECT_EQ(LANGUAGE_NAMES[65], "Zig");

    const std::vector<std::vector<std::string>> runs = {
        {"C", "C#", "C++", "COBOL", "CSS", "Clojure"},
        {"HTML", "Hack"},
        {"OCaml", "Objective-C"},
        {"PHP", "PL/SQL", "Perl"},
        {"SCSS / Sass", "SQL", "Scala"},
        {"T-SQL", "Tcl"},
        {"VB.NET", "VBA"},
    };
    for (const auto& run : runs) {
        // Finds the first name of the run and then steps through the catalogue beside it, so a
        // name inserted in the middle of a run fails the test too.
        auto it = std::find(LANGUAGE_NAMES.begin(), LANGUAGE_NAMES.end(), run.front());
        ASSERT_NE(it, LANGUAGE_NAMES.end()) << run.front();
        for (const auto& name : run) {
            // Stops before the iterator is read past the last name.
            ASSERT_NE(it, LANGUAGE_NAMES.end());
            EXPECT_EQ(*it++, name);
        }
    }
    EXPECT_TRUE(std::is_sorted(LANGUAGE_NAMES.begin(), LANGUAGE_NAMES.end()));
}

// Walks the whole catalogue, so a language added to the names without an entry in the extension
// table fails here.
TEST(LanguageCatalogue, EveryLanguageHasAnExtensionAndASyntaxName) {
    for (const auto& name : LANGUAGE_NAMES) {
        const auto& extensions = get_extensions(name);
        ASSERT_FALSE(extensions.empty()) << name;
        for (const auto& ext : extensions) {
            EXPECT_EQ(ext.front(), '.') << name;
        }
        EXPECT_FALSE(get_syntax_name(name).empty());
    }
}

TEST(LanguageCatalogue, Extensions) {
    const auto& cpp = get_extensions("C++");
    ASSERT_EQ(cpp.size(), 6u);
    EXPECT_EQ(cpp.front(), ".cpp");
    EXPECT_EQ(cpp.back(), ".h");
    const auto& fortran = get_extensions("Fortran");
    ASSERT_EQ(fortran.size(), 6u);
    EXPECT_EQ(fortran.front(), ".f");
    // Entries that differ just in case are listed separately, as ".r" and ".R" are.
    EXPECT_EQ(get_extensions("R"), (std::vector<std::string>{".r", ".R"}));
    EXPECT_EQ(get_extensions("Prolog"), (std::vector<std::string>{".pl", ".pro", ".P"}));

    // A wrong case, a stray blank or missing blanks around the slash all miss, and a miss gives an
    // empty list instead of throwing.
    for (const char* not_a_name : {"python", "Python ", " Python", "Bash/Shell", ""}) {
        EXPECT_TRUE(get_extensions(not_a_name).empty()) << not_a_name;
    }
    EXPECT_EQ(get_target_extension("Scratch"), ".sb3");
    EXPECT_EQ(get_target_extension("PL/SQL"), ".pls");
    // An unknown language still gets a usable extension, ".txt".
    EXPECT_EQ(get_target_extension("nonsense"), ".txt");
}

// The result is the catalogue's own spelling, so "bash / shell" comes back as "Bash / Shell".
// Blanks are not trimmed and aliases such as "golang" are not known.
TEST(LanguageCatalogue, ATypedNameMatchesRegardlessOfCase) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Python", "Python"},
        {"python", "Python"},
        {"PYTHON", "Python"},
        {"c#", "C#"},
        {"c++", "C++"},
        {"vb.net", "VB.NET"},
        {"bash / shell", "Bash / Shell"},
        {"r", "R"},
        {"Python ", std::nullopt},
        {"golang", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [typed, expected] : cases) {
        const std::optional<std::string_view> name = catalogue_name(typed);
        // The view is copied into a string so that both sides of the comparison have the same
        // optional type.
        EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, expected) << "'" << typed << "'";
    }
}

// Names without a special syntax name come back unchanged, unknown ones and wrongly cased ones
// included. The prompt builders rely on this: "Bash / Shell" goes out as "Bash".
TEST(LanguageCatalogue, SyntaxNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Assembly (x86)", "x86 Assembly"},
        {"Bash / Shell", "Bash"},
        {"Batch", "Windows Batch"},
        {"Delphi / Pascal", "Delphi/Pascal"},
        {"LabVIEW (G)", "LabVIEW"},
        {"Lisp (Common)", "Common Lisp"},
        {"SCSS / Sass", "SCSS"},
        {"Go", "Go"},
        {"C#", "C#"},
        {"not a language", "not a language"},
        {"python", "python"},
    };
    for (const auto& [name, syntax] : cases) {
        EXPECT_EQ(get_syntax_name(name), syntax) << name;
    }
}

// An extension alone does not settle the language: ".sql" belongs to three of them.
TEST(LanguageCatalogue, SharedExtensionsBelongToEachLanguage) {
    auto has = [](const std::string& lang, const std::string& ext) {
        const auto& list = get_extensions(lang);
        return std::find(list.begin(), list.end(), ext) != list.end();
    };
    EXPECT_TRUE(has("C", ".h") && has("C++", ".h"));
    EXPECT_TRUE(has("MATLAB", ".m") && has("Objective-C", ".m"));
    EXPECT_TRUE(has("Perl", ".pl") && has("Prolog", ".pl"));
    EXPECT_TRUE(has("PL/SQL", ".sql") && has("SQL", ".sql") && has("T-SQL", ".sql"));
}

// The tables are read by a window's worker thread, which may still run while
// the program exits: they must have nothing to destroy.
static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<decltype(LANGUAGE_NAMES)>>);
static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<decltype(ECOSYSTEM_MAP)>>);
static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<decltype(PRIORITY_PATTERNS)>>);
// A view owns no memory, so it leaves nothing to free at exit, whereas a std::string would be
// destroyed while a worker might still read it.
static_assert(std::is_same_v<decltype(SYSTEM_PROMPT), const std::string_view>);
static_assert(std::is_same_v<decltype(ECOSYSTEM_SYSTEM_PROMPT), const std::string_view>);

} // namespace
} // namespace quorvane
