#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Imports of Go.
[[nodiscard]] std::unique_ptr<ImportFamily> go_import_family();

// What a Go file's header says: the import paths of its import declarations
// (aliases, "." and "_" dropped), and whether a build line leaves it out of
// every build ("//go:build ignore").
struct GoFileImports {
    std::vector<std::string> paths;
    bool ignored = false;
};
[[nodiscard]] GoFileImports scan_go_imports(std::string_view text);

// The module path a go.mod declares; empty when it declares none.
[[nodiscard]] std::string go_module_path(std::string_view go_mod);

} // namespace quorvane
