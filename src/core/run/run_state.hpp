#pragma once

#include "core/run/run_records.hpp"
#include "core/tree/resume_state.hpp"

#include <string>
#include <vector>

namespace quorvane {

// The state a run starts from: loaded (with resume on), its entries set aside
// when they were recorded for another language pair, with a warning for each
// thing the user should know. With `may_write` false nothing is written, not
// even the copy of a damaged state file.
struct PreparedState {
    MigrationState state;
    std::vector<std::string> warnings;
};
[[nodiscard]] PreparedState prepare_state(const FolderRunArgs& args, bool may_write);

} // namespace quorvane
