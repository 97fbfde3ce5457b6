#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of Python.
[[nodiscard]] std::unique_ptr<ImportFamily> python_import_family();

} // namespace quorvane
