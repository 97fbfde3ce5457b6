#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One import a JavaScript or TypeScript file writes, its name as written
// between the quotes.
struct ScriptImport {
    enum class Kind {
        module,    // import ... from '…', import '…', export ... from '…', import('…')
        require,   // require('…')
        reference, // /// <reference path="…" />
    };
    Kind kind = Kind::module;
    std::string name;

    bool operator==(const ScriptImport&) const = default;
};

// The imports of one file's text, in the order written.
[[nodiscard]] std::vector<ScriptImport> scan_script_imports(std::string_view text);

// Imports of JavaScript, TypeScript.
[[nodiscard]] std::unique_ptr<ImportFamily> script_import_family(std::string_view language);

} // namespace quorvane
