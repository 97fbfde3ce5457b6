#pragma once

#include "core/convert/migrator.hpp"
#include "core/run/run_records.hpp"

#include <string>
#include <vector>

namespace quorvane {

// Converts a whole input tree into a mirrored output tree: project files
// first, then sources, priority files first and their output as context for
// the rest. A failure of one file is counted and the run goes on; failures
// that end the run (the output folder unusable or in use, an unreadable
// state file, a failed state save while recording a failure, the final save,
// a throwing progress or cancel callback) propagate.
MigrationResults migrate_folder(const Migrator& migrator, const FolderRunArgs& args);

} // namespace quorvane
