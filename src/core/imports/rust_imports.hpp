#pragma once

#include "core/imports/import_family.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorvane {

// Imports of Rust.
//
// Each crate's module tree is built the way rustc loads it: from each crate
// root (src/lib.rs, src/main.rs, src/bin/*.rs, tests/, examples/, benches/
// and build.rs of each Cargo.toml's folder, or any lib.rs / main.rs when the
// tree has no Cargo.toml), `mod x;` loads x.rs or x/mod.rs beside a root or
// mod.rs file and below a folder named after any other file, `#[path]`
// loads the named file, whose own modules sit beside it. A file links to the files of the modules it declares
// and to those of the modules its paths name: `use` trees (groups, globs,
// `self`, aliases) and `crate::`, `self::`, `super::` paths in code, to the
// deepest module of the path (an item's module). A path not starting with
// crate, self or super is looked for among the current module's children,
// then the crate root's (2015 paths), then the tree's own library crates by
// name. A file no root reaches still links the modules it declares.
[[nodiscard]] std::unique_ptr<ImportFamily> rust_import_family();

// What one Rust file names.
struct RustImports {
    struct Module {
        std::vector<std::string> inline_path; // the inline `mod a { ... }` it stands in
        std::string name;
        std::string path; // of #[path = "..."], "" for none
    };
    struct Path {
        std::vector<std::string> inline_path;
        std::vector<std::string> segments; // "crate", "self", "super" kept
    };
    std::vector<Module> modules;                   // `mod x;`
    std::vector<std::vector<std::string>> inlines; // `mod x { ... }`, with the inline modules around it
    std::vector<Path> paths;                       // `use` trees, one path per leaf, and paths in code
};

[[nodiscard]] RustImports scan_rust_imports(std::string_view text);

} // namespace quorvane
