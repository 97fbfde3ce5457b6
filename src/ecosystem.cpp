/*
 * Answers two questions about a conversion from fixed tables: which project file stands for which
 * in the target ecosystem, and which source files should come first. For the first, both languages
 * are reduced to groups, the pair of groups selects a list of mappings, and a base name is looked
 * up in that list. For the second, a path is scored by the first name fragment found in its stem,
 * and the sorting and selection build on that score. The tables are constant, and the functions
 * keep no other state between calls.
 */
#include "ecosystem.hpp"

#include "unicode_text.hpp"

#include <algorithm>

namespace quorvane {
namespace {

// Keys match with case: "Java" gives "jvm", but "java" is not found and falls back to "java". The
// transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>> LANG_TO_GROUP = {
    {"Python", "python"},     {"JavaScript", "node"},   {"TypeScript", "node"},
    {"CoffeeScript", "node"}, {"Java", "jvm"},          {"Kotlin", "jvm"},
    {"Scala", "jvm"},         {"Groovy", "jvm"},        {"Go", "go"},
    {"Rust", "rust"},         {"C#", "dotnet"},         {"F#", "dotnet"},
    {"VB.NET", "dotnet"},     {"Ruby", "ruby"},         {"PHP", "php"},
    {"Swift", "apple"},       {"Objective-C", "apple"}, {"Dart", "dart"},
    {"Elixir", "beam"},       {"Erlang", "beam"},
};

// Splits at '/' alone. A path that ends in '/' gives an empty name.
std::string_view base_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cut at the last dot unless every dot belongs to the run that starts the name.
std::string_view stem_for_priority(std::string_view base) {
    // "index.d.ts" becomes "index.d" and ".eslintrc.json" becomes ".eslintrc", while ".nvmrc",
    // "README" and "..." stay whole.
    const auto first_non_dot = base.find_first_not_of('.');
    const auto last_dot = base.rfind('.');
    if (first_non_dot == std::string_view::npos || last_dot == std::string_view::npos || last_dot < first_non_dot) {
        return base;
    }
    return base.substr(0, last_dot);
}

} // namespace

// Each direction has its own entry, and the two are not inverses: from python to node, both
// requirements.txt and setup.py lead to package.json, so several inputs can share one counterpart.
// Pairs within one group, such as JavaScript to TypeScript, have no entry. A key that starts with
// "*." is a pattern for find_ecosystem_counterpart(). The table is built at program start, so
// static initialisers in other source files must not rely on it.
const std::map<std::pair<std::string, std::string>, EcosystemMappings> ECOSYSTEM_MAP = {
    {{"python", "node"},
     {{"requirements.txt", "package.json"},
      {"setup.py", "package.json"},
      {"setup.cfg", "package.json"},
      {"pyproject.toml", "package.json"},
      {"Pipfile", "package.json"},
      {"Makefile", "package.json"},
      {".flake8", ".eslintrc.json"},
      {".pylintrc", ".eslintrc.json"},
      {"mypy.ini", "tsconfig.json"},
      {"pytest.ini", "jest.config.js"},
      {"tox.ini", "jest.config.js"},
      {".python-version", ".nvmrc"},
      {"Dockerfile", "Dockerfile"}}},
    {{"node", "python"},
     {{"package.json", "requirements.txt"},
      {"tsconfig.json", "mypy.ini"},
      {".eslintrc.json", ".flake8"},
      {".eslintrc.js", ".flake8"},
      {".eslintrc.yml", ".flake8"},
      {"jest.config.js", "pytest.ini"},
      {"jest.config.ts", "pytest.ini"},
      {".nvmrc", ".python-version"},
      {".node-version", ".python-version"},
      {"Dockerfile", "Dockerfile"}}},
    {{"python", "jvm"},
     {{"requirements.txt", "build.gradle"},
      {"setup.py", "build.gradle"},
      {"pyproject.toml", "build.gradle"},
      {"Makefile", "build.gradle"},
      {"pytest.ini", "build.gradle"},
      {"Dockerfile", "Dockerfile"}}},
    {{"jvm", "python"},
     {{"pom.xml", "requirements.txt"},
      {"build.gradle", "requirements.txt"},
      {"build.gradle.kts", "requirements.txt"},
      {"settings.gradle", "pyproject.toml"},
      {"settings.gradle.kts", "pyproject.toml"},
      {"Dockerfile", "Dockerfile"}}},
    {{"python", "go"},
     {{"requirements.txt", "go.mod"},
      {"setup.py", "go.mod"},
      {"pyproject.toml", "go.mod"},
      {"Makefile", "Makefile"},
      {"Dockerfile", "Dockerfile"}}},
    {{"go", "python"},
     {{"go.mod", "requirements.txt"},
      {"go.sum", "requirements.txt"},
      {"Makefile", "Makefile"},
      {"Dockerfile", "Dockerfile"}}},
    {{"python", "rust"},
     {{"requirements.txt", "Cargo.toml"},
      {"setup.py", "Cargo.toml"},
      {"pyproject.toml", "Cargo.toml"},
      {"Makefile", "Cargo.toml"},
      {"Dockerfile", "Dockerfile"}}},
    {{"rust", "python"},
     {{"Cargo.toml", "requirements.txt"}, {"Cargo.lock", "requirements.txt"}, {"Dockerfile", "Dockerfile"}}},
    {{"node", "jvm"},
     {{"package.json", "build.gradle"},
      {"tsconfig.json", "build.gradle"},
      {"jest.config.js", "build.gradle"},
      {"Dockerfile", "Dockerfile"}}},
    {{"jvm", "node"},
     {{"pom.xml", "package.json"},
      {"build.gradle", "package.json"},
      {"build.gradle.kts", "package.json"},
      {"Dockerfile", "Dockerfile"}}},
    {{"dotnet", "node"}, {{"*.csproj", "package.json"}, {"*.sln", "package.json"}, {"Dockerfile", "Dockerfile"}}},
    {{"node", "dotnet"},
     {{"package.json", "Project.csproj"}, {"tsconfig.json", "Project.csproj"}, {"Dockerfile", "Dockerfile"}}},
    {{"ruby", "python"}, {{"Gemfile", "requirements.txt"}, {"Rakefile", "Makefile"}, {"Dockerfile", "Dockerfile"}}},
    {{"python", "ruby"}, {{"requirements.txt", "Gemfile"}, {"Makefile", "Rakefile"}, {"Dockerfile", "Dockerfile"}}},
};

// Order matters twice, as the score and as the search order. "enums" must stand before "enum", and
// "models" before "mod", or the shorter fragment would match first and hide the longer one.
// Fragments must be lower case, because they are compared with a lower-cased name.
const std::vector<std::string> PRIORITY_PATTERNS = {
    "types", "interfaces", "models", "schema", "entities", "constants", "config", "settings", "enums", "enum",
    "utils", "helpers",    "common", "shared", "base",     "__init__",  "index",  "mod",      "lib",   "main",
};

std::string get_lang_group(std::string_view lang_name) {
    auto it = LANG_TO_GROUP.find(lang_name);
    return it != LANG_TO_GROUP.end() ? it->second : lower_ascii(lang_name);
}

const EcosystemMappings& get_ecosystem_mappings(std::string_view source_lang, std::string_view target_lang) {
    // Static, so that the returned reference stays valid after the call, as one into the table
    // does.
    static const EcosystemMappings none;
    auto it = ECOSYSTEM_MAP.find({get_lang_group(source_lang), get_lang_group(target_lang)});
    return it == ECOSYSTEM_MAP.end() ? none : it->second;
}

std::optional<std::string> find_ecosystem_counterpart(const EcosystemMappings& mappings, std::string_view base_name) {
    for (const auto& [key, counterpart] : mappings) {
        if (key == base_name) {
            return counterpart;
        }
    }
    // Patterns are tried only after every exact key has failed, so an exact entry wins wherever it
    // stands in the list.
    for (const auto& [key, counterpart] : mappings) {
        if (key.starts_with("*.")) {
            const std::string_view suffix = std::string_view(key).substr(1);
            // The suffix keeps its dot, and something must stand before it: "App.csproj" matches
            // "*.csproj", but a file named just ".csproj" does not.
            if (base_name.size() > suffix.size() && base_name.ends_with(suffix)) {
                return counterpart;
            }
        }
    }
    return std::nullopt;
}

// Directories do not count: "models/user.py" is scored by "user" and gets 1000. A fragment may
// stand anywhere in the stem, so "database.py" scores 14 through "base", and "config_types.py"
// scores 0 because "types" is tried before "config".
int classify_priority(std::string_view filepath) {
    const std::string name = lower_ascii(stem_for_priority(base_name_of(filepath)));
    for (std::size_t score = 0; score < PRIORITY_PATTERNS.size(); ++score) {
        if (name.find(PRIORITY_PATTERNS[score]) != std::string::npos) {
            return static_cast<int>(score);
        }
    }
    return UNSCORED_PRIORITY;
}

std::vector<std::string> sort_files_by_priority(const std::vector<std::string>& filepaths) {
    std::vector<std::pair<int, std::string>> scored;
    scored.reserve(filepaths.size());
    for (const auto& path : filepaths) {
        scored.emplace_back(classify_priority(path), path);
    }
    // Compares scores alone, so paths with equal scores keep their input order. For main.py,
    // app.py, types.py the scores are 19, 1000 and 0, which gives types.py, main.py, app.py.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    sorted.reserve(scored.size());
    for (auto& [score, path] : scored) {
        sorted.push_back(std::move(path));
    }
    return sorted;
}

std::vector<std::string> get_priority_files(const std::vector<std::string>& filepaths, std::size_t max_context_files) {
    std::vector<std::string> chosen;
    for (const auto& path : sort_files_by_priority(filepaths)) {
        // The list is sorted, so the first unscored path means the rest are unscored too. A limit
        // of 0 gives an empty result.
        if (chosen.size() >= max_context_files || classify_priority(path) >= UNSCORED_PRIORITY) {
            break;
        }
        chosen.push_back(path);
    }
    return chosen;
}

} // namespace quorvane
