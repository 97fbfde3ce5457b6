/*
 * Turns exclusion patterns into rules and tests relative paths against them with a recursive glob
 * matcher. The constructor reduces each pattern to a glob and two flags, which decide whether
 * files are passed over and whether the glob meets the whole path or just the last name. The first
 * rule that matches settles the answer, so the order of patterns does not affect it.
 */
#include "core/exclude.hpp"

namespace quorvane {

namespace {

bool match_from(std::string_view glob, std::size_t g, std::string_view text, std::size_t t) {
    while (g < glob.size()) {
        const char c = glob[g];
        if (c == '*') {
            if (g + 1 < glob.size() && glob[g + 1] == '*') {
                const std::size_t rest = g + 2;
                if (rest < glob.size() && glob[rest] == '/') {
                    // "**/": no folder, or any number of whole folders.
                    if (match_from(glob, rest + 1, text, t)) {
                        return true;
                    }
                    for (std::size_t p = t; p < text.size(); ++p) {
                        if (text[p] == '/' && match_from(glob, rest + 1, text, p + 1)) {
                            return true;
                        }
                    }
                    return false;
                }
                for (std::size_t p = t; p <= text.size(); ++p) { // "**" elsewhere: anything
                    if (match_from(glob, rest, text, p)) {
                        return true;
                    }
                }
                return false;
            }
            for (std::size_t p = t;; ++p) { // "*": any run within one name
                if (match_from(glob, g + 1, text, p)) {
                    return true;
                }
                if (p == text.size() || text[p] == '/') {
                    return false;
                }
            }
        }
        if (t == text.size() || (c == '?' ? text[t] == '/' : c != text[t])) {
            return false;
        }
        ++g;
        ++t;
    }
    return t == text.size();
}

} // namespace

bool glob_match(std::string_view glob, std::string_view text) {
    return match_from(glob, 0, text, 0);
}

ExcludeRules::ExcludeRules(const std::vector<std::string>& patterns) {
    for (std::string pattern : patterns) {
        Rule rule;
        // The trailing slash goes first, so "vendor/" holds no slash below and stays a name match;
        // "/build/" becomes "build" with both flags set.
        if (pattern.ends_with('/')) {
            rule.folders_only = true;
            pattern.pop_back();
        }
        if (pattern.starts_with('/')) {
            pattern.erase(0, 1);
            rule.whole_path = true; // anchored at the input folder
        }
        if (pattern.find('/') != std::string::npos) {
            rule.whole_path = true;
        }
        // An empty pattern or a lone "/" leaves no glob and adds no rule.
        if (!pattern.empty()) {
            rule.glob = std::move(pattern);
            rules_.push_back(std::move(rule));
        }
    }
}

// Tests the given path alone, not its parents: "vendor/" does not match the file "vendor/a.c", so
// a caller must ask about the folder itself.
bool ExcludeRules::matches(std::string_view rel, bool is_folder) const {
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    for (const Rule& rule : rules_) {
        if (rule.folders_only && !is_folder) {
            continue;
        }
        if (glob_match(rule.glob, rule.whole_path ? rel : name)) {
            return true;
        }
    }
    return false;
}

bool ExcludeRules::excludes_file(std::string_view rel) const {
    return matches(rel, false);
}

bool ExcludeRules::excludes_folder(std::string_view rel) const {
    return matches(rel, true);
}

} // namespace quorvane
