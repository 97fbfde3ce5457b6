#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A file a PHP file includes: a literal path, or one below the file's own
// folder (__DIR__, dirname(__FILE__)) or a folder above it (dirname(__DIR__)).
struct PhpInclude {
    bool from_own_folder = false;
    int levels_up = 0; // with from_own_folder: dirname(__DIR__) is 1
    std::string path;

    bool operator==(const PhpInclude&) const = default;
};

// What one PHP file imports: its includes and the classes its `use`
// statements name, fully qualified without the leading backslash.
struct PhpImports {
    std::vector<PhpInclude> includes;
    std::vector<std::string> classes;
};

[[nodiscard]] PhpImports scan_php_imports(std::string_view text);

// Imports of PHP.
[[nodiscard]] std::unique_ptr<ImportFamily> php_import_family(std::string_view language);

} // namespace quorvane
