#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of COBOL, Fortran.
[[nodiscard]] std::unique_ptr<ImportFamily> legacy_import_family(std::string_view language);

} // namespace quorvane
