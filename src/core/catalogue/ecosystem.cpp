/*
 * Answers two questions for a conversion between languages: which project file stands for which in
 * the target ecosystem, and which source files should come first. For the first, both language
 * names become group names, the pair of groups selects a constant table, and a base name is looked
 * up in it. For the second, the base name without its extension is searched for known fragments,
 * and the position of the first one found is the score used for sorting and for choosing context
 * files. Lookups go through the tables from the top, so row order matters, above all among the
 * fragments.
 */
#include "core/catalogue/ecosystem.hpp"

#include "core/text/unicode_text.hpp"

#include <algorithm>

namespace quorvane {
namespace {

// Names match exactly and with case: "TypeScript" gives "node", but "typescript" is not found and
// becomes a group of its own, for which no table exists.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> LANG_TO_GROUP = {{
    {"Python", "python"},     {"JavaScript", "node"},   {"TypeScript", "node"},
    {"CoffeeScript", "node"}, {"Java", "jvm"},          {"Kotlin", "jvm"},
    {"Scala", "jvm"},         {"Groovy", "jvm"},        {"Go", "go"},
    {"Rust", "rust"},         {"C#", "dotnet"},         {"F#", "dotnet"},
    {"VB.NET", "dotnet"},     {"Ruby", "ruby"},         {"PHP", "php"},
    {"Swift", "apple"},       {"Objective-C", "apple"}, {"Dart", "dart"},
    {"Elixir", "beam"},       {"Erlang", "beam"},
}};

// Several keys may share a counterpart: requirements.txt and setup.py both give package.json, so a
// project with both yields the same output name twice. The array size is written out here and in
// the tables below and must change along with the rows.
constexpr std::array<EcosystemMapping, 13> PYTHON_TO_NODE = {{
    {"requirements.txt", "package.json"},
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
    {"Dockerfile", "Dockerfile"},
}};
// Not the reverse of the table above: setup.py leads to package.json, but package.json leads back
// to requirements.txt.
constexpr std::array<EcosystemMapping, 10> NODE_TO_PYTHON = {{
    {"package.json", "requirements.txt"},
    {"tsconfig.json", "mypy.ini"},
    {".eslintrc.json", ".flake8"},
    {".eslintrc.js", ".flake8"},
    {".eslintrc.yml", ".flake8"},
    {"jest.config.js", "pytest.ini"},
    {"jest.config.ts", "pytest.ini"},
    {".nvmrc", ".python-version"},
    {".node-version", ".python-version"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 6> PYTHON_TO_JVM = {{
    {"requirements.txt", "build.gradle"},
    {"setup.py", "build.gradle"},
    {"pyproject.toml", "build.gradle"},
    {"Makefile", "build.gradle"},
    {"pytest.ini", "build.gradle"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 6> JVM_TO_PYTHON = {{
    {"pom.xml", "requirements.txt"},
    {"build.gradle", "requirements.txt"},
    {"build.gradle.kts", "requirements.txt"},
    {"settings.gradle", "pyproject.toml"},
    {"settings.gradle.kts", "pyproject.toml"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 5> PYTHON_TO_GO = {{
    {"requirements.txt", "go.mod"},
    {"setup.py", "go.mod"},
    {"pyproject.toml", "go.mod"},
    {"Makefile", "Makefile"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 4> GO_TO_PYTHON = {{
    {"go.mod", "requirements.txt"},
    {"go.sum", "requirements.txt"},
    {"Makefile", "Makefile"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 5> PYTHON_TO_RUST = {{
    {"requirements.txt", "Cargo.toml"},
    {"setup.py", "Cargo.toml"},
    {"pyproject.toml", "Cargo.toml"},
    {"Makefile", "Cargo.toml"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 3> RUST_TO_PYTHON = {{
    {"Cargo.toml", "requirements.txt"},
    {"Cargo.lock", "requirements.txt"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 4> NODE_TO_JVM = {{
    {"package.json", "build.gradle"},
    {"tsconfig.json", "build.gradle"},
    {"jest.config.js", "build.gradle"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 4> JVM_TO_NODE = {{
    {"pom.xml", "package.json"},
    {"build.gradle", "package.json"},
    {"build.gradle.kts", "package.json"},
    {"Dockerfile", "Dockerfile"},
}};
// The "*." keys are patterns, since these files carry the project's name. They are understood only
// by find_ecosystem_counterpart, in its second pass.
constexpr std::array<EcosystemMapping, 3> DOTNET_TO_NODE = {{
    {"*.csproj", "package.json"},
    {"*.sln", "package.json"},
    {"Dockerfile", "Dockerfile"},
}};
// A counterpart is used as a file name as it stands, so this side needs a fixed name where the
// reverse table has a pattern.
constexpr std::array<EcosystemMapping, 3> NODE_TO_DOTNET = {{
    {"package.json", "Project.csproj"},
    {"tsconfig.json", "Project.csproj"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 3> RUBY_TO_PYTHON = {{
    {"Gemfile", "requirements.txt"},
    {"Rakefile", "Makefile"},
    {"Dockerfile", "Dockerfile"},
}};
constexpr std::array<EcosystemMapping, 3> PYTHON_TO_RUBY = {{
    {"requirements.txt", "Gemfile"},
    {"Makefile", "Rakefile"},
    {"Dockerfile", "Dockerfile"},
}};

// Only '/' separates folders here; a path with backslashes would be taken whole as the base name.
std::string_view base_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cut at the last dot unless every dot belongs to the run that starts the name.
std::string_view stem_for_priority(std::string_view base) {
    // ".eslintrc.json" has its last dot after the first other character and is cut to ".eslintrc".
    // In ".gitignore" the only dot leads the name, so it stays whole. "user.types.ts" loses just
    // ".ts" and still scores for "types".
    const auto first_non_dot = base.find_first_not_of('.');
    const auto last_dot = base.rfind('.');
    if (first_non_dot == std::string_view::npos || last_dot == std::string_view::npos || last_dot < first_non_dot) {
        return base;
    }
    return base.substr(0, last_dot);
}

} // namespace

// Each row holds a view of a table above, not a copy, so the tables must be defined first and live
// as long as the map. Direction counts: each way needs its own row. No row joins a group to
// itself, so JavaScript to TypeScript has no mappings.
constexpr std::array<EcosystemPair, ECOSYSTEM_PAIR_COUNT> ECOSYSTEM_MAP = {{
    {"python", "node", PYTHON_TO_NODE},
    {"node", "python", NODE_TO_PYTHON},
    {"python", "jvm", PYTHON_TO_JVM},
    {"jvm", "python", JVM_TO_PYTHON},
    {"python", "go", PYTHON_TO_GO},
    {"go", "python", GO_TO_PYTHON},
    {"python", "rust", PYTHON_TO_RUST},
    {"rust", "python", RUST_TO_PYTHON},
    {"node", "jvm", NODE_TO_JVM},
    {"jvm", "node", JVM_TO_NODE},
    {"dotnet", "node", DOTNET_TO_NODE},
    {"node", "dotnet", NODE_TO_DOTNET},
    {"ruby", "python", RUBY_TO_PYTHON},
    {"python", "ruby", PYTHON_TO_RUBY},
}};

// A fragment that contains another must come before it to have an effect: "models" scores 2
// although it also contains "mod" at 17, and "enums" gets 8 before "enum" can give 9.
constexpr std::array<std::string_view, PRIORITY_PATTERN_COUNT> PRIORITY_PATTERNS = {
    "types", "interfaces", "models", "schema", "entities", "constants", "config", "settings", "enums", "enum",
    "utils", "helpers",    "common", "shared", "base",     "__init__",  "index",  "mod",      "lib",   "main",
};

std::string get_lang_group(std::string_view lang_name) {
    for (const auto& [name, group] : LANG_TO_GROUP) {
        if (name == lang_name) {
            return std::string(group);
        }
    }
    // An unlisted language still gets a usable group name; the pair lookup then simply finds no
    // row.
    return lower_ascii(lang_name);
}

EcosystemMappings get_ecosystem_mappings(std::string_view source_lang, std::string_view target_lang) {
    const std::string source_group = get_lang_group(source_lang);
    const std::string target_group = get_lang_group(target_lang);
    for (const EcosystemPair& pair : ECOSYSTEM_MAP) {
        if (pair.source_group == source_group && pair.target_group == target_group) {
            return pair.mappings;
        }
    }
    // An empty span is a normal answer: find_ecosystem_counterpart then returns nullopt for each
    // name.
    return {};
}

std::optional<std::string> find_ecosystem_counterpart(EcosystemMappings mappings, std::string_view base_name) {
    // Exact keys are tried over the whole table before any pattern, so a pattern higher up cannot
    // hide an exact row. Dockerfile maps to itself and still counts as a match, which differs from
    // nullopt.
    for (const auto& [key, counterpart] : mappings) {
        if (key == base_name) {
            return std::string(counterpart);
        }
    }
    for (const auto& [key, counterpart] : mappings) {
        if (key.starts_with("*.")) {
            // Drops the star and keeps the dot: "*.csproj" becomes ".csproj". "App.csproj"
            // matches, while a file named just ".csproj" does not, because something must stand
            // before the ending.
            const std::string_view suffix = key.substr(1);
            if (base_name.size() > suffix.size() && base_name.ends_with(suffix)) {
                return std::string(counterpart);
            }
        }
    }
    return std::nullopt;
}

int classify_priority(std::string_view filepath) {
    const std::string name = lower_ascii(stem_for_priority(base_name_of(filepath)));
    for (std::size_t score = 0; score < PRIORITY_PATTERNS.size(); ++score) {
        // Matches anywhere in the name, not just whole words: "database.py" scores 14 through
        // "base", and "model.py" scores 17 through "mod" because it lacks the s of "models".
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
        // Scores are computed once per path and kept beside a copy of it, so the comparison needs
        // no string search and the paths can be moved out later.
        scored.emplace_back(classify_priority(path), path);
    }
    // Compares scores only; stability keeps paths of equal score in the order they were given.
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
        // Stopping is enough because the list is sorted: after the first unscored path, the rest
        // are unscored too. From a.py, main.py and types.py it takes types.py, then main.py, and
        // stops at a.py even with room left. A limit of 0 gives an empty list.
        if (chosen.size() >= max_context_files || classify_priority(path) >= UNSCORED_PRIORITY) {
            break;
        }
        chosen.push_back(path);
    }
    return chosen;
}

} // namespace quorvane
