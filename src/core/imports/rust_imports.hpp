#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of Rust.
[[nodiscard]] std::unique_ptr<ImportFamily> rust_import_family();

} // namespace quorvane
