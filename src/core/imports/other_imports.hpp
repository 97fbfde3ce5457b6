#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of the catalogue's other languages with a file-level import form; null for the rest.
[[nodiscard]] std::unique_ptr<ImportFamily> other_import_family(std::string_view language);

} // namespace quorvane
