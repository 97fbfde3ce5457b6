/*
 * Pins down how file names are ranked for conversion and how project files of one ecosystem are
 * matched with those of another. The priority tests build on each other: a score for one path, a
 * sort of a list by that score, then a limited choice from the files that scored. The ecosystem
 * tests fix the table returned for a language pair first and then look single file names up in it.
 */
#include "core/catalogue/ecosystem.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// A lower score means earlier. Case, folders and the extension play no part: "UTILS.JS" gets 10,
// "src/types/user.ts" gets 1000 for no match, and so does "x.types", while ".types" counts as a
// name without extension and gets 0. A fragment also counts inside a longer word, so "domain.kt"
// scores 19.
TEST(Priority, ScoresByFirstFragmentInTheBaseName) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"types.ts", 0},
        {"prototypes.js", 0},
        {"settings_types.go", 0},
        {"ModelSchema.java", 2},
        {"app.config.js", 6},
        {"user_enums.ts", 8},
        {"enum_values.rs", 9},
        {"model_utils.go", 10},
        {"UTILS.JS", 10},
        {"database.rb", 14},
        {"BaseController.java", 14},
        {"index.d.ts", 16},
        {"model.ts", 17},
        {"submodule.go", 17},
        {"calibrate.c", 18},
        {"domain.kt", 19},
        {"remainder.js", 19},
        {"interface.ts", 1000},
        {"entity.ts", 1000},
        {".eslintrc.js", 1000},
        {"src/types/user.ts", 1000},
        {".types", 0},
        {"..types", 0},
        {"types", 0},
        {"a/b/__init__.py", 15},
        {"x.types", 1000},
        {"", 1000},
    };
    for (const auto& [path, score] : cases) {
        EXPECT_EQ(classify_priority(path), score) << path;
    }
}

TEST(Priority, StableSortAndChoiceOfPriorityFiles) {
    const std::vector<std::string> input = {"a/main.go", "b/readme_gen.go", "c/config.go", "d/types.go"};
    const auto sorted = sort_files_by_priority(input);
    EXPECT_EQ(sorted, (std::vector<std::string>{"d/types.go", "c/config.go", "a/main.go", "b/readme_gen.go"}));
    EXPECT_EQ(input[0], "a/main.go");
    // Both names score alike because case is ignored, so the input order has to survive; an
    // unstable sort could swap them.
    EXPECT_EQ(sort_files_by_priority({"x/Main.go", "y/main.go"}), (std::vector<std::string>{"x/Main.go", "y/main.go"}));

    const std::vector<std::string> seven = {"main.py",  "lib.py",  "types.py", "config.py",
                                            "utils.py", "base.py", "models.py"};
    // The default limit is five, which drops lib.py (18) and main.py (19), the two highest scores
    // here.
    EXPECT_EQ(get_priority_files(seven),
              (std::vector<std::string>{"types.py", "models.py", "config.py", "utils.py", "base.py"}));
    EXPECT_EQ(get_priority_files(seven, 2), (std::vector<std::string>{"types.py", "models.py"}));
    // Files without a match are not used to fill up the limit, so the result can be shorter than
    // the limit or empty.
    EXPECT_TRUE(get_priority_files({"a.py", "b.py"}).empty());
    EXPECT_TRUE(get_priority_files({}).empty());
    EXPECT_EQ(get_priority_files({"a.py", "config.py", "b.py"}), (std::vector<std::string>{"config.py"}));
}

TEST(Ecosystem, GroupsAndPairs) {
    EXPECT_EQ(get_lang_group("VB.NET"), "dotnet");
    EXPECT_EQ(get_lang_group("Objective-C"), "apple");
    // A language without a group of its own stands for itself, in lower case.
    EXPECT_EQ(get_lang_group("Lisp (Common)"), "lisp (common)");
    EXPECT_EQ(get_lang_group("C++"), "c++");

    const auto& py_ts = get_ecosystem_mappings("Python", "TypeScript");
    ASSERT_EQ(py_ts.size(), 13u);
    EXPECT_EQ(py_ts.front(), (EcosystemMapping{"requirements.txt", "package.json"}));
    EXPECT_EQ(py_ts.back(), (EcosystemMapping{"Dockerfile", "Dockerfile"}));
    EXPECT_EQ(get_ecosystem_mappings("C#", "JavaScript").size(), 3u);
    EXPECT_EQ(get_ecosystem_mappings("Kotlin", "Python").size(), 6u);

    // A pair without mappings yields an empty table, not an error. Kotlin has six entries towards
    // Python above and none towards Go, so each pair has to be checked by itself.
    for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
             {"JavaScript", "TypeScript"}, {"Swift", "Kotlin"}, {"Kotlin", "Go"}, {"C++", "Rust"}, {"Dart", "Go"}}) {
        EXPECT_TRUE(get_ecosystem_mappings(source, target).empty()) << source << " to " << target;
    }
    EXPECT_EQ(ECOSYSTEM_MAP.size(), 14u);
}

// Names must match whole and in the right case, except that an entry such as "*.csproj" matches by
// its ending.
TEST(Ecosystem, CounterpartLookup) {
    const auto& py_js = get_ecosystem_mappings("Python", "JavaScript");
    EXPECT_EQ(find_ecosystem_counterpart(py_js, "setup.py"), "package.json");
    EXPECT_EQ(find_ecosystem_counterpart(py_js, ".flake8"), ".eslintrc.json");
    EXPECT_EQ(find_ecosystem_counterpart(py_js, "makefile"), std::nullopt);
    EXPECT_EQ(find_ecosystem_counterpart(py_js, "requirements.txt.bak"), std::nullopt);

    const auto& cs_js = get_ecosystem_mappings("C#", "TypeScript");
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, "Billing.csproj"), "package.json");
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, "Shop.sln"), "package.json");
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, "*.csproj"), "package.json");
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, "Dockerfile"), "Dockerfile");
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, "Shop.csproj.user"), std::nullopt);
    // The star stands for at least one character, so the bare ending finds nothing.
    EXPECT_EQ(find_ecosystem_counterpart(cs_js, ".csproj"), std::nullopt);
    EXPECT_EQ(find_ecosystem_counterpart(py_js, "x.csproj"), std::nullopt);
}

} // namespace
} // namespace quorvane
