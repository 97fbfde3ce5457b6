#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane {

// At most this many bytes of diagnostics per file.
inline constexpr std::size_t DIAGNOSTICS_LIMIT = 8 * 1024;

struct BuildDiagnostics {
    // Per named file (its index in the reader's list): every line that names
    // it and the lines after such a line up to the next line that names any
    // file, in the command's order, at most DIAGNOSTICS_LIMIT bytes. A line
    // that names none and starts unindented, right before a naming line, is
    // that line's heading and goes with it.
    std::map<std::size_t, std::string> by_file;
    // Only files that have an error: a file named by warnings and notes alone
    // is not in it (nothing to repair).
    // Each named file's first error line (for rustc's bare "--> path:2:5",
    // its heading with it): what a person reads first.
    std::map<std::size_t, std::string> headline;
    // Some line outside those says "error" (any case), or no file is named.
    bool other_errors = false;

    bool operator==(const BuildDiagnostics&) const = default;
};

// Finds the files of a tree that a build command's output names with a line
// position, in a compiler's usual forms:
//   path:12:  path:12:5:  --> path:12:5     (GCC, Clang, Go, javac, rustc)
//   path(12,5)  path(12)                     (TypeScript, C#)
//   path:[12,5]                              (Maven)
//   File "path", line 12                     (Python tracebacks: the innermost frame of the tree)
//   (path, line 12)                          (Python syntax errors)
// A path is relative to the tree's folder, optionally written ./path, or
// absolute (the folder as given or resolved); it may hold spaces. Terminal
// colour codes are read through. Python writes only the file's
// name in (name, line 12), so there a name that is no listed path stands for
// the one listed file of that name, if only one has it.
class DiagnosticsReader {
public:
    // `files`: paths below `folder`, with '/' between their parts.
    DiagnosticsReader(const std::string& folder, const std::vector<std::string>& files);

    // Linear in the output's size, in memory too: more than two blank lines in
    // a row read as two, and only lines that name a file keep a record. With
    // `cancelled`, asks it every 65,536 lines of the output and, when it says
    // so, returns nothing: the caller is stopping.
    [[nodiscard]] BuildDiagnostics read(std::string_view output, const std::function<bool()>& cancelled = {}) const;

private:
    std::vector<std::string> folder_prefixes_;             // "/abs/folder/", the given and the resolved spelling
    std::unordered_map<std::string, std::size_t> index_;   // normalized relative path -> file
    std::unordered_map<std::string, std::size_t> by_name_; // file name -> the one listed file that has it
};

} // namespace quorvane
