#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string_view>

namespace quorvane {

// Imports of Java, Kotlin, Scala, Groovy.
[[nodiscard]] std::unique_ptr<ImportFamily> jvm_import_family(std::string_view language);

} // namespace quorvane
