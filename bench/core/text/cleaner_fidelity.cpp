// How faithfully the cleaner gives back real source files, and whether the
// prose check ever takes one for prose. Not a timing: a measurement run by
// hand over real trees, e.g.
//   find /usr/lib/python3.11 /usr/include -type f \( -name '*.py' -o -name '*.h' \) | shuf -n 2000
//   --random-source=<(yes) |
//       build/bench/quorvane_cleaner_fidelity
// Each file is sent through the cleaner three ways: as a bare reply, inside a
// fenced reply with a preamble and an epilogue, and inside a fenced reply
// whose fence is longer than any of the file's own (as a model writes one
// around code that holds fences). The result must be the file itself, with LF
// line ends and without blank lines at its ends.

#include "core/text/prose.hpp"
#include "core/text/sanitizer.hpp"
#include "core/text/unicode_text.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorvane::reads_as_prose;
using quorvane::sanitize_code_output;

std::string normalized(const std::string& text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            lf.push_back(text[i]);
        }
    }
    std::vector<std::string> lines;
    std::istringstream in(lf);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::size_t begin = 0;
    std::size_t end = lines.size();
    while (begin < end && quorvane::trim_utf8(lines[begin]).empty()) {
        ++begin;
    }
    while (end > begin && quorvane::trim_utf8(lines[end - 1]).empty()) {
        --end;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        out += lines[i] + "\n";
    }
    return out;
}

std::size_t longest_backtick_run(const std::string& text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want);
    std::istringstream b(got);
    std::string x;
    std::string y;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, x));
        const bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b) {
            return "same";
        }
        if (!more_a || !more_b || x != y) {
            return "line " + std::to_string(line) + ": want [" + (more_a ? x : "<end>") + "] got [" +
                   (more_b ? y : "<end>") + "]";
        }
    }
}

struct Tally {
    const char* name;
    int failed = 0;
    std::vector<std::string> examples;
    void check(const std::string& path, const std::string& want, const std::string& got) {
        if (want == got) {
            return;
        }
        ++failed;
        if (examples.size() < 8) {
            examples.push_back(path + ": " + first_difference(want, got));
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        for (std::string line; std::getline(std::cin, line);) {
            paths.push_back(line);
        }
    }
    int files = 0;
    int with_fences = 0;
    int skipped = 0;
    Tally prose{"taken for prose", 0, {}};
    Tally bare{"bare reply", 0, {}};
    Tally fenced{"fenced reply", 0, {}};
    Tally longer{"fenced reply, longer fence", 0, {}};
    Tally fenced_with_fences{"fenced reply of a file holding fence lines", 0, {}};
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        if (!in || text.size() > (1u << 20) || !quorvane::is_valid_utf8(text) || text.find('\0') != std::string::npos ||
            normalized(text).empty()) {
            ++skipped;
            continue;
        }
        ++files;
        const std::string want = normalized(text);
        if (reads_as_prose(text)) {
            prose.check(path, "code", "prose");
        }
        bare.check(path, want, sanitize_code_output(text));
        const std::string body = want;
        const std::string reply =
            "Here is the converted code:\n\n```python\n" + body + "```\n\nKey changes:\n- Kept the structure.\n";
        const std::string got = sanitize_code_output(reply);
        fenced.check(path, want, got);
        if (text.find("```") != std::string::npos || text.find("~~~") != std::string::npos) {
            ++with_fences;
            fenced_with_fences.check(path, want, got);
        }
        const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
        longer.check(path, want, sanitize_code_output(fence + "python\n" + body + fence + "\n"));
    }
    std::cout << files << " files read (" << skipped << " skipped: not UTF-8, binary, empty or over 1 MiB), "
              << with_fences << " of them with fence lines of their own\n";
    for (const Tally* tally : {&prose, &bare, &fenced, &longer}) {
        std::cout << tally->name << ": " << tally->failed << " of " << files << "\n";
        for (const std::string& example : tally->examples) {
            std::cout << "    " << example << "\n";
        }
    }
    std::cout << fenced_with_fences.name << ": " << fenced_with_fences.failed << " of " << with_fences << "\n";
    for (const std::string& example : fenced_with_fences.examples) {
        std::cout << "    " << example << "\n";
    }
    return 0;
}
