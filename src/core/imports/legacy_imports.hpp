#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Imports of COBOL, Fortran.
//
// COBOL: `COPY name [OF|IN library]`, the name a word or a literal, found as
// GnuCOBOL finds a copybook: in the including file's folder, then the tree's
// root (where a build runs cobc, or its -I), then the first folder in byte
// order that holds it (one -I per folder); in each folder the name as
// written, then with .CPY .CBL .COB .cpy .cbl .cob; the library a folder
// below. A name found in no case as written is matched ignoring case, as
// -ffold-copy or a case-blind file system would.
//
// Fortran: `USE module` (not `USE, INTRINSIC`) links to the file that
// declares `MODULE module` (names ignore case; the using file first, then
// the first in path order); `SUBMODULE (parent) name` to its parent's file;
// `INCLUDE 'file'` and `#include "file"` to the file in the including file's
// folder, then the tree's root, as gfortran -I<root> finds it. .f and .for
// files are fixed form, the others free form.
[[nodiscard]] std::unique_ptr<ImportFamily> legacy_import_family(std::string_view language);

struct CobolCopy {
    std::string name;    // as written, quotes dropped
    std::string library; // of OF / IN, "" for none
};

[[nodiscard]] std::vector<CobolCopy> scan_cobol_copies(std::string_view text);

struct FortranImports {
    std::vector<std::string> modules;    // MODULE m, lower case
    std::vector<std::string> submodules; // SUBMODULE (a) s or (a:p) s: "a:s"
    std::vector<std::string> uses;       // USE m, lower case
    std::vector<std::string> parents;    // a submodule's parent: "a" or "a:p"
    std::vector<std::string> includes;   // INCLUDE and #include, as written
};

[[nodiscard]] FortranImports scan_fortran_imports(std::string_view text, bool fixed_form);

} // namespace quorvane
