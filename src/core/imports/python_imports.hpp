#pragma once

#include "core/imports/import_family.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One import statement's module: "import a.b" is {0, "a.b", {}}, "from ..a import
// b, c" is {2, "a", {"b", "c"}, true}, "from . import *" is {1, "", {"*"}, true}.
struct PythonImport {
    std::size_t level = 0; // the leading dots of a relative import
    std::string module;    // dotted, empty for "from . import x"
    std::vector<std::string> names;
    bool from = false;

    friend bool operator==(const PythonImport&, const PythonImport&) = default;
};

// What a file's text says for imports: its import statements wherever they
// stand (in functions, under `if TYPE_CHECKING:`, in try blocks), and the
// names its `__all__` lists, which `from package import *` imports when the
// file is a package's __init__.py.
struct PythonScan {
    std::vector<PythonImport> imports;
    std::vector<std::string> all;
};

// Linear in the text on any bytes; comments, strings and docstrings skipped.
[[nodiscard]] PythonScan scan_python_imports(std::string_view text);

// Imports of Python.
[[nodiscard]] std::unique_ptr<ImportFamily> python_import_family();

} // namespace quorvane
