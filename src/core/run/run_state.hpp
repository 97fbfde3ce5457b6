#pragma once

#include "core/base/errors.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"
#include "core/tree/resume_state.hpp"

#include <string>
#include <unordered_map>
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

// The run's side of the state file: each settled file's entry, derived from
// its outcome, and the saves. Nothing is written with resume off.
class StateLedger {
public:
    StateLedger(const FolderRunArgs& args, MigrationState& state, const RunPlan& plan);

    // Stores the file's entry ("ok" with its hash and output, or "error"); the
    // state is written by the next flush. When an output is written, every
    // other "ok" entry naming it is marked failed: an entry never vouches for
    // an output another source replaced.
    void record(const PlannedFile& file, const FileOutcome& outcome);
    // Saves when entries were recorded since the last save.
    void flush();
    // Saves whatever was recorded: the run's last save.
    void save();

private:
    void supersede_other_entries(const PlannedFile& file, const std::string& key);

    const FolderRunArgs& args_;
    MigrationState& state_;
    bool dirty_ = false; // entries recorded since the last save
    // State keys of "ok" entries by their output's file name, to find entries an output supersedes.
    std::unordered_map<std::string, std::vector<std::string>> keys_by_output_name_;
    // The plan's files by their state key, to tell an entry that names its own output.
    std::unordered_map<std::string, const PlannedFile*> planned_by_key_;
};

// A refused key, a forbidden model, a model the endpoint does not serve, or an
// endpoint that cannot be reached would fail every later file the same way:
// the reason the run stops, naming what to check; empty for any other failure.
[[nodiscard]] std::string hopeless_stop_reason(const ApiError& error, const FolderRunArgs& args,
                                               const std::string& model);

} // namespace quorvane
