#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// Imports of Java, Kotlin, Scala, Groovy.
[[nodiscard]] std::unique_ptr<ImportFamily> jvm_import_family(std::string_view language);

// One import as written: "a.b.C" (a class, a nested class, a static member,
// a Kotlin top-level function) or "a.b" with `wildcard` for "a.b.*",
// "a.b._", "a.b.given".
struct JvmImport {
    std::string name;
    bool wildcard = false;
    friend bool operator==(const JvmImport&, const JvmImport&) = default;
};

// What one file says about itself and what it imports.
struct JvmFileImports {
    std::vector<std::string> packages; // declared packages, usually one; none: the default package
    std::vector<JvmImport> imports;
    // Top-level declarations as (package, name): classes, interfaces, objects,
    // and Kotlin/Scala top-level functions and values.
    std::vector<std::pair<std::string, std::string>> declared;
    // The capitalised identifiers of its code (outside comments, strings,
    // package and import lines), each once, in byte order: the classes of its
    // own package it may name without an import.
    std::vector<std::string> names;
    // Full names in its code up to their first capitalised name ("java.util.List"
    // of "java.util.List.of()"), each once, in byte order: a class named with
    // no import.
    std::vector<std::string> qualified;
};

// `language` is "Java", "Kotlin", "Scala" or "Groovy" (another reads as Java).
[[nodiscard]] JvmFileImports scan_jvm_imports(std::string_view text, std::string_view language);

} // namespace quorvane
