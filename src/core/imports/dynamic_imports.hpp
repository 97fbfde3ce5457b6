#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Imports of Ruby, Perl, Lua.
[[nodiscard]] std::unique_ptr<ImportFamily> dynamic_import_family(std::string_view language);

// How an import names its file, which decides where resolution looks.
enum class DynamicForm {
    feature,  // on the load path: Ruby `require 'a/b'`, Perl `use A::B` (as "A/B.pm"), Lua `require "a.b"` (as "a/b")
    file,     // a file path as the process's working folder or load path sees it: `load`, `do`, `dofile`
    relative, // below the importing file's folder: `require_relative`, `__dir__` and `$FindBin::Bin` paths
    lib_dir,  // Perl `use lib 'x'`: a load path folder below the working folder
    relative_lib, // Perl `use lib "$FindBin::Bin/x"`: a load path folder below the file's folder
};

struct DynamicImport {
    DynamicForm form = DynamicForm::feature;
    std::string name;
    bool exact = false; // the name is the file's whole name: no extension is added

    bool operator==(const DynamicImport&) const = default;
};

// What a file of each language imports, in text order (tests use them directly).
[[nodiscard]] std::vector<DynamicImport> scan_ruby_imports(std::string_view text);
[[nodiscard]] std::vector<DynamicImport> scan_perl_imports(std::string_view text);
[[nodiscard]] std::vector<DynamicImport> scan_lua_imports(std::string_view text);

} // namespace quorvane
