#pragma once

#include "core/base/errors.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"
#include "core/tree/resume_state.hpp"

#include <optional>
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
    // Stores the entry of a file's interface, kept at `kept_at`, written from
    // the text with `source_hash`.
    void record_interface(const PlannedFile& file, const std::string& source_hash, const std::string& kept_at);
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

// What an earlier run received of a conversion that stayed cut off after its
// last continuation: kept in the output folder's PARTIAL_FOLDER, one file per
// source, never an output and never read by any build. A later run with the
// same source text, model and request (`request_fingerprint`: the language
// pair, instructions and context) continues it instead of paying for it again.
inline constexpr const char* PARTIAL_FOLDER = ".migration_partial";

struct PartialReply {
    std::string text;
    std::string request_sha256; // the request it answers; the caller compares it with its own
};

// What was kept for the same source text and model; the caller checks the request.
[[nodiscard]] std::optional<PartialReply> load_partial_reply(const std::string& output_dir, const std::string& key,
                                                             const std::string& source_hash, const std::string& model);
// Nothing is kept when the folder cannot be made or is a link; returns whether it was.
bool save_partial_reply(const std::string& output_dir, const std::string& key, const std::string& source_hash,
                        const std::string& model, const std::string& request_hash, const std::string& text);
void remove_partial_reply(const std::string& output_dir, const std::string& key);

} // namespace quorvane
