#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Imports of the catalogue's other languages with a file-level import form; null for the rest.
[[nodiscard]] std::unique_ptr<ImportFamily> other_import_family(std::string_view language);

// What an import names; each language's resolver reads the kinds its scanner writes.
enum class OtherRefKind {
    path,     // a file path as written ("x.sh", "../lib/a.scss", "package:app/a.dart")
    here,     // a path below the importing file's own folder ($(dirname "$0")/x.sh, __DIR__ . '/x')
    rooted,   // a path below the tree's root (R's here::here("R", "x.R"))
    module,   // a module or unit name ("Data.Map", "a.b", "My.Unit"), resolved the language's way
    declares, // a module this file declares (Haskell's "module A.B", Elixir's defmodule, a VHDL package)
    listed,   // a file a manifest lists (a PowerShell .psd1's RootModule and NestedModules)
};

struct OtherRef {
    OtherRefKind kind = OtherRefKind::path;
    std::string name;

    bool operator==(const OtherRef&) const = default;
};

// What a file of `language` names, in text order (tests use it directly);
// empty for a language with no file-level import.
[[nodiscard]] std::vector<OtherRef> scan_other_imports(std::string_view language, std::string_view text);

} // namespace quorvane
