/*
 * Chooses the import family for a language and drives it over the run's files. build_import_graph
 * reads and scans the files in index order, then calls resolve once with an index of the whole
 * path list, and settles the graph before handing it out. A file that cannot be read costs a
 * warning and its own links, not the run.
 */
#include "core/imports/import_links.hpp"

#include "core/imports/c_imports.hpp"
#include "core/imports/dotnet_imports.hpp"
#include "core/imports/dynamic_imports.hpp"
#include "core/imports/go_imports.hpp"
#include "core/imports/jvm_imports.hpp"
#include "core/imports/legacy_imports.hpp"
#include "core/imports/other_imports.hpp"
#include "core/imports/php_imports.hpp"
#include "core/imports/python_imports.hpp"
#include "core/imports/rust_imports.hpp"
#include "core/imports/script_imports.hpp"

#include <algorithm>
#include <array>

namespace quorvane {

std::unique_ptr<ImportFamily> import_family_for(std::string_view language) {
    using Factory = std::unique_ptr<ImportFamily> (*)(std::string_view);
    struct Entry {
        std::string_view language;
        Factory make;
    };
    // The count must match the rows: with fewer rows, the spare entries would have an empty name
    // and a null factory, which an empty `language` would match and call. The lambdas adapt
    // factories that take no language.
    static constexpr std::array<Entry, 20> families{{
        {"Python", [](std::string_view) { return python_import_family(); }},
        {"JavaScript", script_import_family},
        {"TypeScript", script_import_family},
        {"C", c_import_family},
        {"C++", c_import_family},
        {"Objective-C", c_import_family},
        {"Java", jvm_import_family},
        {"Kotlin", jvm_import_family},
        {"Scala", jvm_import_family},
        {"Groovy", jvm_import_family},
        {"C#", dotnet_import_family},
        {"VB.NET", dotnet_import_family},
        {"Go", [](std::string_view) { return go_import_family(); }},
        {"Rust", [](std::string_view) { return rust_import_family(); }},
        {"PHP", php_import_family},
        {"Ruby", dynamic_import_family},
        {"Perl", dynamic_import_family},
        {"Lua", dynamic_import_family},
        {"COBOL", legacy_import_family},
        {"Fortran", legacy_import_family},
    }};
    for (const Entry& entry : families) {
        if (entry.language == language) {
            return entry.make(language);
        }
    }
    return other_import_family(language);
}

ImportGraph build_import_graph(const ImportSources& sources) {
    ImportGraph graph(sources.paths);
    std::unique_ptr<ImportFamily> family = import_family_for(sources.language);
    // The graph still has a node for each path, but no file is read and no warning is left.
    if (!family) {
        return graph;
    }
    for (std::size_t file = 0; file < sources.paths.size(); ++file) {
        // Leaves only the reading loop: resolve still runs, so files scanned so far get their
        // links.
        if (sources.stop && sources.stop()) {
            break;
        }
        std::string why;
        // Calling an empty std::function throws, so a missing reader is turned into a warning for
        // each file instead.
        std::optional<std::string> text = sources.read ? sources.read(file, why) : std::nullopt;
        if (!text) {
            graph.add_warning("Imports of " + sources.paths[file] +
                              " not read: " + (why.empty() ? std::string("no reader") : why));
            // The skipped index never reaches scan, so a family must store by the index it is
            // given and not by counting calls.
            continue;
        }
        // A byte-order mark is no part of the first line, where an import often stands.
        std::string_view scanned = *text;
        if (scanned.starts_with("\xEF\xBB\xBF")) {
            scanned.remove_prefix(3);
        }
        // `scanned` views `text`, which dies at the end of this pass; a family has to copy what it
        // keeps.
        family->scan(file, scanned);
    }
    // Built from all paths, including those not read or scanned, so such files can still be the
    // target of a link.
    const SourceIndex index(sources.input_folder, sources.paths);
    family->resolve(index, graph);
    (void)graph.link_count(); // settled here, once: readers on other threads then only read
    return graph;
}

} // namespace quorvane
