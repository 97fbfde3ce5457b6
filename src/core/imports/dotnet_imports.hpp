#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// Imports of C#, VB.NET.
[[nodiscard]] std::unique_ptr<ImportFamily> dotnet_import_family(std::string_view language);

// One using directive (C#) or Imports clause (VB.NET): a namespace ("using
// N;"), or a type or an alias target ("using static N.C;", "using X = N.C;").
struct DotnetUsing {
    std::string name;
    bool names_type = false;
    // The namespace around a C# using (its names may be relative to it), "" at file level.
    std::string scope;
    friend bool operator==(const DotnetUsing&, const DotnetUsing&) = default;
};

struct DotnetFileImports {
    std::vector<std::string> namespaces; // declared, nested ones composed ("A.B")
    std::vector<DotnetUsing> usings;
    // Types declared directly in a namespace (or in none: "") as (namespace, name).
    std::vector<std::pair<std::string, std::string>> declared;
};

// `language` is "C#" or "VB.NET" (another reads as C#). VB.NET names come
// back as written; its resolution ignores case.
[[nodiscard]] DotnetFileImports scan_dotnet_imports(std::string_view text, std::string_view language);

} // namespace quorvane
