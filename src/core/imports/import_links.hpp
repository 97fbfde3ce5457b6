#pragma once

#include "core/imports/import_family.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The family of a catalogue language, or null for a language whose files have
// no file-level import (SQL, Batch, Scratch): its graph has no links.
[[nodiscard]] std::unique_ptr<ImportFamily> import_family_for(std::string_view language);

// What the graph is built from: the run's source files and how to read them.
struct ImportSources {
    std::string language; // the run's source language, as the catalogue names it
    std::filesystem::path input_folder;
    std::vector<std::string> paths; // below the input folder, '/' between parts, each once
    // The text of file `file`; nothing, with `why` set, when it cannot be read.
    std::function<std::optional<std::string>(std::size_t file, std::string& why)> read;
    // Asked before each file is read; once it says stop, no further file is
    // scanned (their links are missing). Optional.
    std::function<bool()> stop;
};

// The run's import graph, its nodes in the order of `paths`. Never fails: a
// file that cannot be read keeps no links and leaves a warning.
[[nodiscard]] ImportGraph build_import_graph(const ImportSources& sources);

} // namespace quorvane
