#include "core/run/run_state.hpp"

#include "core/base/errors.hpp"
#include "core/tree/file_io.hpp"

#include <filesystem>

namespace quorvane {

namespace fs = std::filesystem;

PreparedState prepare_state(const FolderRunArgs& args, bool may_write) {
    PreparedState prepared;
    if (!args.enable_resume) {
        return prepared;
    }
    StateLoad load;
    prepared.state = load_state(args.output_dir, may_write, &load);
    const fs::path state_file = fs::path(args.output_dir) / STATE_FILENAME;
    if (load.damaged) {
        prepared.warnings.push_back("The state file " + state_file.string() + " holds no valid JSON; " +
                                    (may_write ? "it was kept as " : "the run would keep it as ") +
                                    STATE_BACKUP_FILENAME + " and every file is converted again.");
    }
    const bool same_pair =
        prepared.state.source_lang == args.source_lang && prepared.state.target_lang == args.target_lang;
    const std::size_t entries = prepared.state.files().is_object() ? prepared.state.files().size() : 0;
    if (!same_pair && entries > 0) {
        // Entries of another pair (T-SQL and SQL share .sql) would resume the
        // wrong conversion; under this pair's name they would mislead every
        // later run, so they are set aside.
        prepared.warnings.push_back(
            "The state file " + state_file.string() + " records another language pair (" +
            prepared.state.source_lang.dump() + " to " + prepared.state.target_lang.dump() + "); its " +
            std::to_string(entries) + " entries are not used and every file is converted again" +
            (may_write ? std::string("; they were kept in ") + OTHER_PAIR_BACKUP_FILENAME
                       : std::string("; the run would keep them in ") + OTHER_PAIR_BACKUP_FILENAME) +
            ".");
        if (may_write) {
            try {
                replace_file(fs::path(args.output_dir) / OTHER_PAIR_BACKUP_FILENAME, read_file_bytes(state_file), true);
            } catch (const FileError& failure) {
                throw StateError("The entries of the other language pair in " + state_file.string() +
                                 " could not be kept: " + failure.what());
            }
        }
        prepared.state = MigrationState{};
    }
    prepared.state.source_lang = args.source_lang;
    prepared.state.target_lang = args.target_lang;
    return prepared;
}

} // namespace quorvane
