#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of Go.
[[nodiscard]] std::unique_ptr<ImportFamily> go_import_family();

} // namespace quorvane
