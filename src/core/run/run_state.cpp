/*
 * Keeps what a later run needs to go on from this one: an entry for each settled file, and the
 * text of replies that were cut off. prepare_state comes first, because StateLedger indexes the
 * loaded entries once, in its constructor, and afterwards changes that same state by reference.
 * Its record methods touch memory only, and flush and save put the state on disk. Partial replies
 * bypass the ledger and live in files of their own. hopeless_stop_reason reads an API failure and
 * changes nothing.
 */
#include "core/run/run_state.hpp"

#include "core/base/errors.hpp"
#include "core/run/file_check.hpp"
#include "core/run/interface_step.hpp"
#include "core/run/setting_names.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <filesystem>

namespace quorvane {

namespace {

namespace fs = std::filesystem;

// The output an "ok" entry names, or null.
const std::string* recorded_output(const Json& entry) {
    if (!entry.is_object()) {
        return nullptr;
    }
    const auto status = entry.find("status");
    const auto output = entry.find("output_path");
    if (status == entry.end() || *status != "ok" || output == entry.end() || !output->is_string() ||
        output->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    // Points into `entry`, so the result is valid only while that JSON value lives unchanged.
    return &output->get_ref<const std::string&>();
}

// Buckets go by file name alone: out/pkg/a.java and a.java both land under a.java, and
// supersede_other_entries then compares the paths.
std::string output_name(const std::string& path) {
    return lossless_utf8_path(fs::path(path).filename().string());
}

} // namespace

PreparedState prepare_state(const FolderRunArgs& args, bool may_write) {
    PreparedState prepared;
    // With resume off the state stays as constructed, without even the language pair, and no file
    // is read.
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
    // A state without entries takes the new pair silently, since there is nothing to lose or to
    // warn about.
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
        // The file's own bytes are copied before the entries are dropped from memory. A failed
        // copy throws, so the run does not go on to overwrite the only record of the other pair.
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

StateLedger::StateLedger(const FolderRunArgs& args, MigrationState& state, const RunPlan& plan)
    : args_(args), state_(state) {
    // The map holds pointers into `plan.files`, so the plan must outlive the ledger and its vector
    // must not change meanwhile. Keys go through stored_key to match the spelling of the state's
    // own keys.
    for (const PlannedFile& file : plan.files) {
        planned_by_key_[MigrationState::stored_key(state_key(file))] = &file;
    }
    if (args.enable_resume && state.files().is_object()) {
        for (const auto& [key, entry] : state.files().items()) {
            if (const std::string* output = recorded_output(entry)) {
                keys_by_output_name_[output_name(*output)].push_back(key);
            }
        }
    }
}

// Any status other than "ok" is stored as "error" without hash or output, so passing a resumed or
// skipped file would record it as failed.
void StateLedger::record(const PlannedFile& file, const FileOutcome& outcome) {
    FileEntry entry;
    if (outcome.status == "ok") {
        // Spelled so that two outputs whose names are no UTF-8 stay apart.
        entry = {outcome.source_hash,   "", lossless_utf8_path(outcome.output.value_or("")), "ok", "",
                 outcome.context_sha256};
    } else {
        entry = {"", "", "", "error", ""};
    }
    entry.source_path = file.path.string();
    entry.timestamp = local_timestamp();
    const std::string key = state_key(file);
    state_.mark_done(key, entry);
    dirty_ = true;
    // Only a written output can displace another entry's claim, so failures skip this step.
    if (outcome.status == "ok" && args_.enable_resume) {
        supersede_other_entries(file, MigrationState::stored_key(key));
    }
}

void StateLedger::record_interface(const PlannedFile& file, const std::string& source_hash,
                                   const std::string& kept_at) {
    // The interface has a key of its own, so its entry stands beside the one for the file's
    // conversion.
    state_.mark_done(interface_state_key(file),
                     {source_hash, file.path.string(), lossless_utf8_path(kept_at), "ok", local_timestamp()});
    dirty_ = true;
}

// An output now holds this file's conversion, so any other entry that names
// it (a.c recorded for a.go, which a.h has since written) no longer says what
// that output holds: it is marked failed, and its file converts again.
void StateLedger::supersede_other_entries(const PlannedFile& file, const std::string& key) {
    std::vector<std::string>& keys = keys_by_output_name_[output_name(file.output.string())];
    for (const std::string& other : keys) {
        if (other == key) {
            continue;
        }
        // Keys are not taken out of a bucket when their entry is marked failed, so the entry is
        // read again here and one that is no longer "ok" is passed over.
        const auto entry = state_.get_entry(other);
        const std::string* output = entry ? recorded_output(*entry) : nullptr;
        if (output == nullptr || !ends_with_output_path(*output, file)) {
            continue;
        }
        // pkg/test_enum.rs also ends in test_enum.rs: an entry that names its
        // own file's planned output, a longer path, vouches for that output.
        const auto planned = planned_by_key_.find(other);
        // With test_enum.rs just written, an entry naming out/pkg/test_enum.rs whose own planned
        // output is pkg/test_enum.rs is kept. An entry whose source is not in this plan has no
        // such defence and is marked failed.
        if (planned != planned_by_key_.end() && planned->second->output_rel != file.output_rel &&
            ends_with_output_path(*output, *planned->second)) {
            continue;
        }
        // The source path is carried over so the failed entry still tells which file it belongs
        // to; hash and output are cleared.
        FileEntry stale{"", "", "", "error", local_timestamp()};
        if (const auto source = entry->find("source_path"); source != entry->end() && source->is_string()) {
            stale.source_path = source->get<std::string>();
        }
        state_.mark_done(other, stale);
    }
    // This file's key joins the bucket once, so a later file that writes the same output finds it.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
    }
}

// When save_state throws, `dirty_` stays set and the next flush tries again.
void StateLedger::flush() {
    if (dirty_ && args_.enable_resume) {
        save_state(args_.output_dir, state_);
    }
    dirty_ = false;
}

// Writes even when nothing was recorded, so a language pair set by prepare_state reaches the disk
// too.
void StateLedger::save() {
    if (args_.enable_resume) {
        save_state(args_.output_dir, state_);
    }
    dirty_ = false;
}

// The order of the tests matters, as the first match names the remedy. An empty result leaves the
// run going.
std::string hopeless_stop_reason(const ApiError& error, const FolderRunArgs& args, const std::string& model) {
    const std::string text = lower_ascii(error.what());
    const SettingNames names = setting_names(args);
    const std::string again = std::string(", then ") + names.again + ".";
    if (error.endpoint_unreachable()) {
        return "The endpoint could not be reached (" + std::string(error.what()) +
               "), so no further file was started. Check ANTHROPIC_BASE_URL and the network" + again;
    }
    if (error.http_status() == 401) {
        return std::string("The service refused the API key (HTTP 401), so no further file was started. Check the "
                           "key (") +
               names.check_key + ")" + again;
    }
    const int status = error.http_status();
    // Tested ahead of the plain 403 below: a 403 that mentions "credit balance" is reported as
    // billing, not as missing permissions. A 400 without either phrase concerns one request and
    // matches nothing here.
    if ((status == 400 || status == 402 || status == 403) &&
        (text.find("billing_error") != std::string::npos || text.find("credit balance") != std::string::npos)) {
        // Every later request would be refused the same way, and none is billed.
        return "The service refused the request for the account's billing (" + std::string(error.what()) +
               "), so no further file was started. Settle the account's credit or spend limit" + again;
    }
    if (error.http_status() == 403) {
        return "The API key may not use this model or endpoint (HTTP 403), so no further file was started. Check "
               "the key's permissions" +
               again;
    }
    // A 404 whose text does not mention a model does not stop the run.
    if (error.http_status() == 404 && text.find("model") != std::string::npos) {
        return "The endpoint does not serve the model " + model +
               " (HTTP 404), so no further file was started. Choose a model it serves " + names.choose_model + again;
    }
    return "";
}

namespace {

// Hashing the key gives a flat name of 64 hex digits, so a source such as a/b.c needs no subfolder
// and a long path cannot exceed the name limit.
fs::path partial_path(const std::string& output_dir, const std::string& key) {
    return fs::path(output_dir) / PARTIAL_FOLDER / (sha256_hex(MigrationState::stored_key(key)) + ".json");
}

} // namespace

std::optional<PartialReply> load_partial_reply(const std::string& output_dir, const std::string& key,
                                               const std::string& source_hash, const std::string& model) {
    const fs::path path = partial_path(output_dir, key);
    std::error_code error;
    // symlink_status does not follow links, so a link at this path is refused just like a missing
    // file.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) {
        return std::nullopt;
    }
    try {
        const Json kept = Json::parse(read_file_bytes(path));
        // Valid JSON of the wrong shape, such as an array, makes `value` throw, which ends in the
        // catch below.
        if (kept.value("path", "") != MigrationState::stored_key(key) ||
            kept.value("source_sha256", "") != source_hash || kept.value("model", "") != model ||
            !kept.contains("text") || !kept["text"].is_string()) {
            return std::nullopt; // another text or model: asked anew
        }
        PartialReply partial{kept["text"].get<std::string>(), kept.value("request_sha256", "")};
        // An empty text leaves nothing to continue, so it counts as no partial reply.
        return partial.text.empty() ? std::nullopt : std::optional<PartialReply>(std::move(partial));
    } catch (const std::exception&) {
        return std::nullopt; // unreadable: the file is converted from the start
    }
}

bool save_partial_reply(const std::string& output_dir, const std::string& key, const std::string& source_hash,
                        const std::string& model, const std::string& request_hash, const std::string& text) {
    const fs::path folder = fs::path(output_dir) / PARTIAL_FOLDER;
    std::error_code error;
    // An existing folder is no error here. Only the last level is created, so the output folder
    // must already exist.
    fs::create_directory(folder, error);
    if (error || fs::is_symlink(fs::symlink_status(folder, error)) || !fs::is_directory(folder, error)) {
        return false;
    }
    const Json kept = {{"path", MigrationState::stored_key(key)},
                       {"source_sha256", source_hash},
                       {"model", model},
                       {"request_sha256", request_hash},
                       {"text", text}};
    try {
        // Bytes that are not valid UTF-8 become U+FFFD; a strict dump would throw a JSON error,
        // which the FileError handler does not catch.
        replace_file(partial_path(output_dir, key), kept.dump(-1, ' ', false, Json::error_handler_t::replace), true);
    } catch (const FileError&) {
        return false;
    }
    return true;
}

void remove_partial_reply(const std::string& output_dir, const std::string& key) {
    std::error_code error;
    // A missing file is no error, so this may be called for a source that never had a partial
    // reply. Other failures are dropped silently.
    fs::remove(partial_path(output_dir, key), error);
    fs::remove(fs::path(output_dir) / PARTIAL_FOLDER, error); // only when nothing else is kept there
}

} // namespace quorvane
