#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Patterns that leave files and folders out of a run, with the rules users know
// from .gitignore:
// - without a slash ("*_pb2.py", "*.min.js"), a pattern matches a file or folder
//   name at any depth;
// - with a trailing slash ("node_modules/", "vendor/"), it matches folders only,
//   and everything below them;
// - with a slash elsewhere ("src/generated/*"), it is matched against the whole
//   path relative to the input folder, and "**" matches across folders.
// "*" and "?" never match a slash.
class ExcludeRules {
public:
    ExcludeRules() = default;
    explicit ExcludeRules(const std::vector<std::string>& patterns);

    // `rel` uses "/" between folders.
    [[nodiscard]] bool excludes_file(std::string_view rel) const;
    [[nodiscard]] bool excludes_folder(std::string_view rel) const;
    [[nodiscard]] bool empty() const { return rules_.empty(); }

private:
    struct Rule {
        std::string glob;
        bool folders_only = false;
        bool whole_path = false;
    };
    [[nodiscard]] bool matches(std::string_view rel, bool is_folder) const;

    std::vector<Rule> rules_;
};

// Whether `text` matches the glob ("*", "?", "**").
[[nodiscard]] bool glob_match(std::string_view glob, std::string_view text);

} // namespace quorvane
