#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Imports of C, C++, Objective-C.
//
// A link is a quoted `#include "x.h"` or `#import "x.h"` (not `<x.h>`: that
// names a system or library header). Like the compiler, the name is looked for
// in the including file's folder first, then in the tree's include folders:
// the -iquote, -I, -isystem folders of a compile_commands.json (at the root or
// in build/), else the include_directories / target_include_directories of
// the tree's CMakeLists.txt files. A tree that names none gets the first
// folder in byte order that holds the named path, as one -I per folder would.
[[nodiscard]] std::unique_ptr<ImportFamily> c_import_family(std::string_view language);

// The quoted includes of a file, as written, in order. Comments, strings,
// continued lines and `#if 0` groups (and the `#else` of `#if 1`) hold none.
[[nodiscard]] std::vector<std::string> scan_c_includes(std::string_view text);

} // namespace quorvane
