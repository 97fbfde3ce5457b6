/*
 * Checks that ExcludeRules leaves out the same paths as git. Two tables give patterns and paths
 * with the expected answer, first for patterns alone and then for rules stacked from the command
 * line, .gitignore files and the exclude file. RandomRules then makes trees and rules at random,
 * and GitOracle writes each tree to disk, asks git about its paths and compares the answer with a
 * walk of its own. Order matters in such a walk: a folder is asked about before its contents, and
 * its .gitignore is added before its children are judged. The last test runs a whole folder
 * conversion with exclusions.
 */
#include "core/tree/exclude.hpp"

#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"
#include "support/fake_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace quorvane {
namespace {

using testing::FakeClient;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Whether the walk leaves `path` out: it asks about a path only when no folder
// above it is excluded. A trailing "/" marks a folder.
bool walk_excludes(const ExcludeRules& rules, std::string_view path) {
    const bool is_folder = path.ends_with('/');
    if (is_folder) {
        // The folder's own name must lose the slash first. Otherwise the loop below would already
        // ask about "docs" for "docs/", and the last line would ask again with the slash still on.
        path.remove_suffix(1);
    }
    // Asks from the top down: "deep/er/api_pb2.py" first asks about the folder "deep", then
    // "deep/er", and last about the file. The first excluded folder settles it, so a negated
    // pattern for a path below it is not consulted.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (rules.excludes_folder(path.substr(0, slash))) {
            return true;
        }
    }
    return is_folder ? rules.excludes_folder(path) : rules.excludes_file(path);
}

TEST(Exclude, PatternsFollowGitignoreRules) {
    struct Case {
        std::vector<std::string> patterns;
        std::string path; // a trailing "/" marks a folder
        bool excluded;
    };
    const std::vector<Case> cases = {
        {{"*_pb2.py"}, "api_pb2.py", true},
        {{"*_pb2.py"}, "deep/er/api_pb2.py", true},
        {{"*_pb2.py"}, "api_pb2.pyc", false},
        {{"node_modules/"}, "web/node_modules/", true},
        {{"node_modules/"}, "node_modules", false}, // a file of that name stays
        {{"vendor"}, "lib/vendor/", true},
        {{"*.PY"}, "a.py", false},
        // Anchoring: a slash at the start or in the middle.
        {{"/a.py"}, "a.py", true},
        {{"/a.py"}, "sub/a.py", false},
        {{"src/generated/*"}, "src/generated/a.py", true},
        {{"src/generated/*"}, "src/generated/x/a.py", true}, // below an excluded folder
        {{"src/generated/*"}, "lib/src/generated/a.py", false},
        {{"a/"}, "a/b", true},
        // Negation: the last match decides, and nothing comes back from an excluded folder.
        {{"*.py", "!a.py"}, "a.py", false},
        {{"*.py", "!a.py"}, "b.py", true},
        {{"!a.py", "*.py"}, "a.py", true},
        {{"build/", "!build/keep.txt"}, "build/keep.txt", true},
        {{"build/*", "!build/keep.txt"}, "build/keep.txt", false},
        {{"build/", "!build/"}, "build/a.py", false},
        {{"\\!a.py"}, "!a.py", true},
        // Brackets.
        {{"[ab].py"}, "b.py", true},
        {{"[ab].py"}, "c.py", false},
        {{"[!a].py"}, "a.py", false},
        {{"[!a].py"}, "b.py", true},
        {{"[^a].py"}, "b.py", true},
        {{"[a-c]x"}, "bx", true},
        {{"[a-c]x"}, "dx", false},
        {{"[]a]"}, "]", true},
        {{"[a-]"}, "-", true},
        {{"[[:digit:]]*"}, "1.py", true},
        {{"[[:digit:]]*"}, "a1", false},
        {{"a[/]b"}, "a/b", false}, // no bracket matches a slash
        {{"[ab"}, "[ab", false},   // nor does an unclosed one match anything
        // Escapes.
        {{"x\\[1\\]"}, "x[1]", true},
        {{"x[1]"}, "x[1]", false},
        {{"x[1]"}, "x1", true},
        {{"\\*"}, "*", true},
        {{"\\*"}, "a", false},
        {{"a\\"}, "a", false},
        // Trailing spaces, comments and blank patterns.
        {{"a.py  "}, "a.py", true},
        {{"a\\ "}, "a ", true},
        {{"a\\ "}, "a", false},
        {{"#a.py"}, "#a.py", false},
        {{"\\#a.py"}, "#a.py", true},
        {{""}, "a", false},
        {{"   "}, "a", false},
        // "**" between slashes crosses folders; elsewhere it is a plain "*".
        {{"**/fixtures/"}, "a/b/fixtures/", true},
        {{"**/fixtures"}, "fixtures", true},
        {{"docs/**"}, "docs/a/b.py", true},
        {{"docs/**"}, "docs/", false},
        {{"a/**/b"}, "a/b", true},
        {{"a/**/b"}, "a/x/y/b", true},
        {{"a/**/b"}, "a/xb", false},
        {{"x/a**b"}, "x/acb", true},
        {{"x/a**b"}, "x/ac/cb", false},
        {{"**\\/a"}, "x/y/a", true},
        {{"**\\/a"}, "a", false}, // as git: before an escaped slash, "**" needs a folder
        {{"a**/b"}, "ab", true},  // as git: "**" right after the leading literal part counts as the start
    };
    for (const Case& c : cases) {
        // A new object for each row: rules add up in it and it records which patterns matched, so
        // a shared one would let rows affect each other.
        const ExcludeRules rules(c.patterns);
        EXPECT_EQ(walk_excludes(rules, c.path), c.excluded)
            << ::testing::PrintToString(c.patterns) << " on " << ::testing::PrintToString(c.path);
    }
}

TEST(Exclude, SourcesStackAsInGit) {
    struct Case {
        std::vector<std::string> command_line;
        std::map<std::string, std::string> ignore_files; // by folder
        std::string exclude_file;
        std::string path;
        bool excluded;
    };
    const std::vector<Case> cases = {
        // A .gitignore is relative to its folder and applies only below it.
        {{}, {{"sub", "/a.py\n"}}, "", "sub/a.py", true},
        {{}, {{"sub", "/a.py\n"}}, "", "sub/x/a.py", false},
        {{}, {{"sub", "/a.py\n"}}, "", "a.py", false},
        {{}, {{"sub", "x/a.py\n"}}, "", "sub/x/a.py", true},
        {{}, {{"sub", "*.txt\n"}}, "", "sub/x/b.txt", true},
        {{}, {{"sub", "*.txt\n"}}, "", "b.txt", false},
        {{}, {{"sub", "*\n"}}, "", "sub/", false},
        {{}, {{"sub", "*\n"}}, "", "sub/a", true},
        // A deeper .gitignore over a shallower one.
        {{}, {{"", "*.py\n"}, {"sub", "!a.py\n"}}, "", "sub/a.py", false},
        {{}, {{"", "*.py\n"}, {"sub", "!a.py\n"}}, "", "a.py", true},
        {{}, {{"", "!a.py\n"}, {"sub", "*.py\n"}}, "", "sub/a.py", true},
        {{}, {{"", "sub/\n"}, {"sub", "!a.py\n"}}, "", "sub/a.py", true},
        // The command line over every file.
        {{"!a.py"}, {{"", "a.py\n"}}, "", "a.py", false},
        {{"a.py"}, {{"sub", "!a.py\n"}}, "", "sub/a.py", true},
        {{"a.py"}, {}, "!a.py\n", "a.py", true},
        // .git/info/exclude under every .gitignore.
        {{}, {{"", "!a.py\n"}}, "a.py\n", "a.py", false},
        {{}, {{"", "*.py\n"}}, "!a.py\n", "a.py", true},
        {{}, {}, "*.py\n", "sub/a.py", true},
        {{}, {}, "/a.py\n", "sub/a.py", false},
        // Text as git reads it.
        {{}, {{"", "a.py\r\nb.py\r\n"}}, "", "b.py", true},
        {{}, {{"", "a.py\nb.py"}}, "", "b.py", true},
        {{},
         {{"", "\xEF\xBB\xBF"
               "a.py\n"}},
         "",
         "a.py",
         true},
        {{}, {{"", "\xEF\xBB\xBF#a.py\n"}}, "", "#a.py", false},
        {{}, {{"", "# *.py\n\n  \nb.py\n"}}, "", "a.py", false},
        {{}, {{"", "a.py \\ \n"}}, "", "a.py  ", true},
    };
    for (const Case& c : cases) {
        ExcludeRules rules(c.command_line);
        for (const auto& [base, text] : c.ignore_files) {
            rules.add_ignore_file(base, text);
        }
        // Added last and yet ranked lowest: what decides is the kind of source, not the order of
        // the calls. The walk in GitOracle adds the same file first and expects the same ranking.
        rules.add_exclude_file(c.exclude_file);
        EXPECT_EQ(walk_excludes(rules, c.path), c.excluded)
            << "command line " << ::testing::PrintToString(c.command_line) << ", .gitignore files "
            << ::testing::PrintToString(c.ignore_files) << ", info/exclude " << ::testing::PrintToString(c.exclude_file)
            << " on " << ::testing::PrintToString(c.path);
    }
}

TEST(Exclude, TellsWhichCommandLinePatternsMatchedNothing) {
    // The object is const, yet it records matches while paths are checked. For "a.py" both "*.py"
    // and "!a.py" count, so looking for matches must not stop at the deciding pattern. The result
    // keeps the order in which the patterns were given.
    const ExcludeRules rules({"*.py", "!a.py", "*.rs", "#c", "build/", "docs"});
    for (const std::string path : {"a.py", "b.txt", "build", "docs/"}) {
        (void)walk_excludes(rules, path);
    }
    // "*.py" counts even though "!a.py" decided; "build/" saw only a file.
    EXPECT_EQ(rules.unmatched_patterns(), (std::vector<std::string>{"*.rs", "#c", "build/"}));
}

TEST(Exclude, PathologicalPatternsStayCheap) {
    // These patterns need a b at the end, and the paths below hold nothing but a and slashes, so
    // they fail only after the stars have been tried. A matcher that tries each way to share the
    // letters among the stars would practically never finish. The last pattern ends in a slash and
    // applies to folders alone, hence the calls for both kinds.
    const ExcludeRules rules({std::string(20, '*') + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                              "**/**/**/**/**/**/**/**/**/b", "a**a**a**a**a**a**a**a**a**a**a**b/"});
    const std::string long_name(3000, 'a');
    std::string deep_path = "a";
    for (int i = 0; i < 300; ++i) {
        deep_path += "/a";
    }
    EXPECT_FALSE(rules.excludes_file(long_name));
    EXPECT_FALSE(rules.excludes_folder(long_name));
    EXPECT_FALSE(rules.excludes_file(deep_path));
    EXPECT_FALSE(rules.excludes_folder(deep_path));
}

// Random trees and rule sets, checked against what git itself ignores.
class GitOracle {
public:
    // tmp_ is declared before git_ and so is set up first; the body needs both, as run_git takes
    // its home folder from tmp_. One repository serves all the trees this object is given.
    explicit GitOracle(std::string git) : tmp_(scratch_parent()), git_(std::move(git)) {
        EXPECT_EQ(run_git({git_, "init", "-q", repo().string()}).status, 0);
    }

    struct Tree {
        // Keys here are "" or end in a slash, while ignore_files leaves the slash off: "t0/" here
        // is "t0" there. Each folder named in a list needs its own entry, even an empty one, as
        // list_paths and walk_folder use at(), which throws on a missing key.
        std::map<std::string, std::vector<std::string>> children; // by folder; a folder's name ends in "/"
        std::map<std::string, std::string> ignore_files;          // by folder
        std::string exclude_file;
    };

    // The first path on which git and a walk with ExcludeRules disagree, or "".
    std::string first_difference(const Tree& tree) {
        write(tree);
        std::vector<std::string> paths;
        list_paths(tree, "", paths);
        std::string list;
        for (const std::string& path : paths) {
            // Folders go to git without their slash; git sees from the disk that they are folders.
            // NUL ends each name, so spaces and backslashes in names need no quoting in either
            // direction.
            list += (path.ends_with('/') ? path.substr(0, path.size() - 1) : path) + '\0';
        }
        write_file(tmp_ / "paths", list);
        // run_process gives no stdin, and only --stdin allows the NUL-separated output.
        const auto git = run_git({"/bin/sh", "-c", R"(exec "$0" -C "$1" check-ignore --no-index --stdin -z < "$2")",
                                  git_, repo().string(), (tmp_ / "paths").string()});
        // check-ignore ends with 0 if some path is ignored and with 1 if none is, so both are good
        // answers, and just higher values mean failure.
        if (git.status > 1) {
            return "git check-ignore failed: " + git.err;
        }
        std::set<std::string> git_ignored;
        std::istringstream out(git.out);
        for (std::string path; std::getline(out, path, '\0');) {
            git_ignored.insert(path);
        }
        const std::set<std::string> ours = walk(tree);
        for (const std::string& path : paths) {
            // git_ignored holds plain names, while ours keeps the slash of folders, so each set is
            // asked in its own form. Parents come before their contents in paths, so a wrong
            // folder is reported itself and not through a file below it.
            const std::string plain = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
            const bool by_git = git_ignored.contains(plain);
            if (ours.contains(path) != by_git) {
                return describe(tree, path, by_git);
            }
        }
        return "";
    }

    // The destructor deletes the scratch folder, so a copy would pull it away from under the other
    // object.
    GitOracle(const GitOracle&) = delete;
    GitOracle& operator=(const GitOracle&) = delete;
    ~GitOracle() {
        std::error_code ignored;
        std::filesystem::remove_all(tmp_, ignored);
    }

private:
    // Thousands of small folders come and go: on a tmpfs when there is one, as
    // a busy disk makes the test ten times slower.
    static std::filesystem::path scratch_parent() {
        const std::filesystem::path shm = "/dev/shm";
        std::error_code error;
        const auto parent = std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK) == 0
                                ? shm
                                : std::filesystem::temp_directory_path();
        std::random_device random;
        auto path = parent / ("quorvane-git-oracle-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path);
        return path;
    }

    [[nodiscard]] std::filesystem::path repo() const { return tmp_ / "repo"; }

    // Runs git away from the user's and the system's configuration and ignore files.
    testing::ProcessResult run_git(const std::vector<std::string>& args) const {
        const std::string home = tmp_.string();
        // XDG_CONFIG_HOME is set as well as HOME because git looks there for a personal ignore
        // file, which would add rules the tree knows nothing about.
        return run_process(args, {{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    }

    // Only folders and .gitignore files go to disk: git needs no other file to exist.
    void write(const Tree& tree) const {
        // Clears the last tree but keeps .git, so the repository need not be made again. A
        // .gitignore left over would still count for git, while the walk would not see it.
        for (const auto& entry : std::filesystem::directory_iterator(repo())) {
            if (entry.path().filename() != ".git") {
                std::filesystem::remove_all(entry.path());
            }
        }
        write_file(repo() / ".git/info/exclude", tree.exclude_file);
        for (const auto& [folder, children] : tree.children) {
            std::filesystem::create_directories(repo() / folder);
        }
        for (const auto& [folder, text] : tree.ignore_files) {
            write_file(repo() / folder / ".gitignore", text);
        }
    }

    static void list_paths(const Tree& tree, const std::string& folder, std::vector<std::string>& paths) {
        for (const std::string& name : tree.children.at(folder)) {
            paths.push_back(folder + name);
            if (name.ends_with('/')) {
                list_paths(tree, folder + name, paths);
            }
        }
    }

    // What a walk leaves out, reading each .gitignore as it enters the folder.
    static std::set<std::string> walk(const Tree& tree) {
        ExcludeRules rules;
        rules.add_exclude_file(tree.exclude_file);
        std::set<std::string> excluded;
        walk_folder(tree, "", rules, excluded);
        return excluded;
    }

    // `folder` is "" or ends in "/".
    static void walk_folder(const Tree& tree, const std::string& folder, ExcludeRules& rules,
                            std::set<std::string>& excluded) {
        const std::string base = folder.empty() ? "" : folder.substr(0, folder.size() - 1);
        // The rules are added before any child is judged. They stay in the shared object after the
        // walk leaves the folder, so while "t1" is walked those of "t0" are still there, and
        // ExcludeRules itself has to confine them to their base.
        if (const auto file = tree.ignore_files.find(base); file != tree.ignore_files.end()) {
            rules.add_ignore_file(base, file->second);
        }
        for (const std::string& name : tree.children.at(folder)) {
            const std::string path = folder + name;
            const bool is_folder = name.ends_with('/');
            const bool left_out =
                is_folder ? rules.excludes_folder(path.substr(0, path.size() - 1)) : rules.excludes_file(path);
            if (!left_out) {
                if (is_folder) {
                    walk_folder(tree, path, rules, excluded);
                }
                continue;
            }
            excluded.insert(path);
            if (is_folder) {
                // Everything below an excluded folder counts as excluded without being asked
                // about, and no .gitignore down there is read.
                std::vector<std::string> below;
                list_paths(tree, path, below);
                excluded.insert(below.begin(), below.end());
            }
        }
    }

    static std::string describe(const Tree& tree, const std::string& path, bool by_git) {
        std::ostringstream text;
        text << ::testing::PrintToString(path)
             << (by_git ? " is ignored by git but kept here" : " is excluded here but not ignored by git")
             << "\n.git/info/exclude: " << ::testing::PrintToString(tree.exclude_file) << "\n";
        for (const auto& [folder, ignore] : tree.ignore_files) {
            // The slash in the prefix keeps the .gitignore of "t1" out of a report about a path in
            // "t10/".
            if (folder.empty() || path.starts_with(folder + "/")) {
                text << (folder.empty() ? "" : folder + "/") << ".gitignore: " << ::testing::PrintToString(ignore)
                     << "\n";
            }
        }
        return text.str();
    }

    std::filesystem::path tmp_;
    std::string git_;
};

// Makes trees and rules from one seeded generator, so a failing batch comes back on the next run
// with the same library. Adding, removing or reordering a draw changes all the trees that follow.
class RandomRules {
public:
    explicit RandomRules(std::uint32_t seed) : random_(seed) {}

    // A folder of cases: each top folder holds a small tree with its own
    // .gitignore files, below a few rules for all of them.
    GitOracle::Tree tree(int cases) {
        GitOracle::Tree tree;
        tree.exclude_file = rules_text(1, 3);
        if (chance(0.5)) {
            tree.ignore_files[""] = rules_text(1, 2);
        }
        // The reference stays good while grow adds other folders, as a std::map does not move its
        // entries.
        auto& top = tree.children[""];
        for (int i = 0; i < cases; ++i) {
            const std::string folder = "t" + std::to_string(i) + "/";
            top.push_back(folder);
            grow(tree, folder, 0);
        }
        return tree;
    }

private:
    void grow(GitOracle::Tree& tree, const std::string& folder, int depth) {
        auto& children = tree.children[folder];
        std::set<std::string> names;
        for (int n = pick(1, 4); n > 0; --n) {
            const std::string name = names_[pick(0, static_cast<int>(names_.size()) - 1)];
            // Folders can nest up to depth 3, where just files are made: "t0/a/b/ab/" is as deep
            // as they go. The set below keeps one folder from holding a name twice, be it as a
            // file and a folder, which the disk could not hold.
            const bool is_folder = depth < 3 && chance(0.45);
            if (names.insert(name).second) {
                children.push_back(is_folder ? name + "/" : name);
            }
        }
        if (chance(depth == 0 ? 0.9 : 0.3)) {
            tree.ignore_files[folder.substr(0, folder.size() - 1)] = rules_text(1, 4);
            children.push_back(".gitignore");
        }
        for (const std::string& child : std::vector<std::string>(children)) {
            if (child.ends_with('/')) {
                grow(tree, folder + child, depth + 1);
            }
        }
    }

    std::string rules_text(int least, int most) {
        std::string text = chance(0.05) ? "\xEF\xBB\xBF" : "";
        const std::string line_end = chance(0.15) ? "\r\n" : "\n";
        for (int n = pick(least, most); n > 0; --n) {
            text += pattern() + line_end;
        }
        return text;
    }

    std::string pattern() {
        if (chance(0.04)) {
            return chance(0.5) ? "#" + segment() : "";
        }
        std::string pattern = chance(0.25) ? "!" : "";
        const double start = uniform();
        pattern += start < 0.15 ? "/" : start < 0.25 ? "**/" : "";
        for (int n = pick(1, 3); n > 0; --n) {
            pattern += segment() + (n > 1 ? "/" : "");
        }
        const double end = uniform();
        pattern += end < 0.2 ? "/" : end < 0.28 ? "/**" : end < 0.33 ? "  " : "";
        return pattern;
    }

    std::string segment() { return segments_[pick(0, static_cast<int>(segments_.size()) - 1)]; }

    int pick(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random_); }
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }
    bool chance(double p) { return uniform() < p; }

    std::mt19937 random_;
    // Names with brackets, stars, a leading # or ! or a trailing space are there for the escaped
    // segments to match. The segment "x\\[1\\]" fits the file "x[1]", whereas "x[1]" fits "x1".
    const std::vector<std::string> names_ = {"a",  "b",  "ab", "a.py", "b.txt", "x[1]", "x1", "#a",
                                             "!b", "a ", "B",  "aab",  "ba",    "c d",  "a*", "a\\b"};
    const std::vector<std::string> segments_ = {
        "a",    "b",    "ab",    "a.py",   "*.py",         "*",        "?",      "a*",          "*b",
        "[ab]", "[!a]", "[^b]*", "[a-c]*", "[[:alpha:]]*", "x\\[1\\]", "x[[]1]", "x[1]",        "\\#a",
        "\\!b", "a\\ ", "c d",   "**",     "a**",          "**b",      "*a*",    "\\a",         "[]a]",
        "[a-]", "[",    "B",     "b.txt",  "t1",           "t*",       "a\\*",   "[[:digit:]]", "a\\\\b",
    };
};

TEST(Exclude, AgreesWithGitOnRandomTrees) {
    const char* path = std::getenv("PATH");
    std::string git;
    std::istringstream folders(path == nullptr ? "" : path);
    for (std::string folder; git.empty() && std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((folder + "/git").c_str(), X_OK) == 0) {
            git = folder + "/git";
        }
    }
    if (git.empty()) {
        GTEST_SKIP() << "git is not installed";
    }
    GitOracle oracle(git);
    RandomRules random(20240611);
    // 60 batches of 50 folders check 3,000 small trees with just 60 runs of check-ignore, as a
    // batch is asked about in one call. The fixed seed above makes the batch number in a failure
    // meaningful.
    constexpr int batches = 60;
    constexpr int cases_per_batch = 50;
    for (int batch = 0; batch < batches; ++batch) {
        const std::string difference = oracle.first_difference(random.tree(cases_per_batch));
        if (!difference.empty()) {
            FAIL() << "batch " << batch << ": " << difference;
        }
    }
}

TEST(Exclude, ExcludedFilesAndFoldersAreNeitherSourcesNorProjectFiles) {
    TempDir tmp;
    write_file(tmp / "in/app.py", "a = 1\n");
    write_file(tmp / "in/api_pb2.py", "generated = 1\n");
    write_file(tmp / "in/.venv/lib/site.py", "s = 1\n");
    write_file(tmp / "in/.venv/requirements.txt", "pip\n");
    write_file(tmp / "in/requirements.txt", "flask\n");
    // The test and the client share this object, so the requests can still be counted after the
    // client has moved into the migrator.
    auto shared = std::make_shared<FakeClient::Shared>();
    Migrator migrator(std::make_unique<FakeClient>(shared), "m");
    FolderRunArgs args;
    args.input_dir = (tmp / "in").string();
    args.output_dir = (tmp / "out").string();
    args.source_lang = "Python";
    args.target_lang = "JavaScript";
    args.source_extensions = get_extensions("Python");
    args.target_extension = ".js";
    args.exclude = {".venv/", "*_pb2.py"};
    const MigrationResults results = migrate_folder(migrator, args);
    std::vector<std::string> paths;
    for (const FileOutcome& file : results.files) {
        paths.push_back(file.path);
    }
    // Of the five files, ".venv/" takes two and "*_pb2.py" one. The requirements.txt in .venv must
    // go with its folder although the one at the top is kept, and the two files left make the two
    // requests checked below.
    EXPECT_EQ(paths, (std::vector<std::string>{"requirements.txt", "app.py"}));
    EXPECT_EQ(shared->requests.size(), 2u);
}

} // namespace
} // namespace quorvane
