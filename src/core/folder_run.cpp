#include "core/folder_run.hpp"

#include "core/errors.hpp"
#include "core/file_io.hpp"
#include "core/migrator.hpp"
#include "core/resume_state.hpp"
#include "core/run_plan.hpp"
#include "core/text_decode.hpp"
#include "core/unicode_text.hpp"

#include <charconv>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Whether an entry's recorded output names the file this run would write,
// however either path is spelled: the same file (device and inode, links not
// followed), or, for a name that is no UTF-8, its stored spelling.
bool names_planned_output(const std::string& recorded, const fs::path& planned) {
    if (recorded.empty() || !is_plain_regular_file(planned)) {
        return false;
    }
    const auto planned_id = identity_of(planned, false);
    const auto recorded_id = identity_of(recorded, false);
    if (planned_id && recorded_id && *planned_id == *recorded_id) {
        return true;
    }
    return recorded == to_valid_utf8(planned.string());
}

class FolderRun {
public:
    FolderRun(const Migrator& migrator, const FolderRunArgs& args, const fs::path& output_real, const RunPlan& plan,
              MigrationState& state)
        : migrator_(migrator), args_(args), output_real_(output_real), plan_(plan), state_(state),
          total_(static_cast<int>(plan.files.size())) {}

    MigrationResults run() {
        for (const PlannedFile& file : plan_.files) {
            if (is_cancelled()) {
                break;
            }
            start_file(file);
            guarded(file, [&] { process(file); });
        }
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        return std::move(results_);
    }

private:
    void process(const PlannedFile& file) {
        if (!file.input_refusal.empty()) {
            throw FileError(file.input_refusal);
        }
        const std::string text = read_text_file(file.path, args_.encoding);
        const std::string hash = sha256_hex(text);
        if (const PlannedFile* done = already_done(file, hash)) {
            ++results_.resumed;
            log("  [RESUME] " + file.base + " (already converted)", "info");
            if (file.role == FileRole::priority) {
                add_resumed_context(file, done->output);
            }
            return;
        }
        if (trim_utf8(text).empty()) {
            ++results_.skipped;
            if (file.role != FileRole::ecosystem) {
                log("  [SKIP] " + file.base + " (empty file)", "warning");
            }
            return;
        }
        if (!file.output_refusal.empty()) {
            throw FileError(file.output_refusal);
        }
        const RetryHook on_retry = [this](int number, double wait, const std::string& error) {
            log(retry_log_line(number, migrator_.max_retries(), wait, error), "warning");
        };
        std::string converted;
        if (file.role == FileRole::ecosystem) {
            log("  Ecosystem: " + file.base + " \u2192 " + file.counterpart, "info");
            converted = migrator_.migrate_ecosystem_file(text, file.base, file.counterpart, args_.source_lang,
                                                         args_.target_lang, on_retry);
        } else {
            static const std::vector<ContextSnippet> no_context;
            const auto& context = file.role == FileRole::source ? context_ : no_context;
            converted = migrator_.migrate_code(text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                               context, on_retry);
        }
        write_output(file, converted);
        if (file.role == FileRole::priority) {
            context_.push_back({file.base, converted});
        }
        ++results_.success;
        results_.details.push_back({file.base, "OK", file.output.string()});
        record(file, {hash, "", file.output.string(), "ok", ""});
    }

    bool is_cancelled() {
        if (!args_.cancel_check || !args_.cancel_check()) {
            return false;
        }
        results_.skipped += total_ - index_;
        results_.details.push_back({"", "CANCELLED", ""});
        return true;
    }

    void start_file(const PlannedFile& file) {
        ++index_;
        if (args_.on_progress) {
            args_.on_progress(file.base, index_, total_);
        }
    }

    void log(const std::string& message, const std::string& tag) {
        if (args_.on_log) {
            args_.on_log(message, tag);
        }
    }

    // Done means: recorded as converted from this very text, and the output this
    // run would write for it is still there. Returns that planned file.
    const PlannedFile* already_done(const PlannedFile& file, const std::string& hash) {
        if (!args_.enable_resume || !state_.is_done(file.rel.string(), hash)) {
            return nullptr;
        }
        const auto entry = state_.get_entry(file.rel.string());
        const auto output = entry->find("output_path");
        if (output == entry->end() || !output->is_string()) {
            return nullptr;
        }
        for (const PlannedFile* planned : plan_.planned_for(file.rel)) {
            if (planned->output_refusal.empty() &&
                names_planned_output(output->get_ref<const std::string&>(), planned->output)) {
                return planned;
            }
        }
        return nullptr;
    }

    // The earlier output of a resumed priority file joins the context. It is the
    // file this run would write, checked to lie inside the output folder.
    void add_resumed_context(const PlannedFile& file, const fs::path& output) {
        if (!args_.enable_context) {
            return;
        }
        std::string bytes;
        try {
            bytes = read_file_bytes(output);
        } catch (const FileError&) {
            return; // an unreadable earlier output adds no context
        }
        if (!is_valid_utf8(bytes)) {
            throw FileError("The earlier output " + output.string() + " is not valid UTF-8.");
        }
        context_.push_back({file.base, decode_text(bytes, "utf-8")});
    }

    // Replaces the path whole (temporary file, then rename): never writes through
    // a link, never into a folder that resolves outside the output folder, never
    // over a file the run reads.
    void write_output(const PlannedFile& file, const std::string& text) {
        const fs::path& path = file.output;
        if (auto id = identity_of(path, false); id && plan_.input_identities.count(*id)) {
            throw FileError("output would overwrite an input file: " + path.string());
        }
        if (auto refusal = ensure_folder_inside(args_.output_dir, output_real_, file.rel.parent_path(), true)) {
            throw FileError(*refusal);
        }
        replace_file(path, path.parent_path() / ("." + path.filename().string() + ".quorvane-tmp"), text, false);
    }

    void record(const PlannedFile& file, FileEntry entry) {
        entry.source_path = file.path.string();
        entry.timestamp = local_timestamp();
        state_.mark_done(file.rel.string(), entry);
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
    }

    void record_failure(const PlannedFile& file, const std::string& message) {
        ++results_.errors;
        results_.details.push_back({file.base, "ERROR", message});
        record(file, {"", "", "", "error", ""}); // a failure here ends the run
    }

    template <typename Work> void guarded(const PlannedFile& file, Work&& work) {
        std::string message;
        try {
            work();
            return;
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "unknown error";
        }
        record_failure(file, message);
    }

    const Migrator& migrator_;
    const FolderRunArgs& args_;
    const fs::path& output_real_;
    const RunPlan& plan_;
    MigrationState& state_;
    std::vector<ContextSnippet> context_;
    MigrationResults results_;
    int total_ = 0;
    int index_ = 0;
};

} // namespace

std::string retry_log_line(int retry_number, int retry_limit, double wait_seconds, const std::string& error_text) {
    char wait[32];
    const auto end = std::to_chars(wait, wait + sizeof wait, wait_seconds, std::chars_format::fixed, 1).ptr;
    return "  Retry " + std::to_string(retry_number) + "/" + std::to_string(retry_limit) + " in " +
           std::string(wait, end) + "s: " + error_text;
}

MigrationResults Migrator::migrate_folder(const FolderRunArgs& args) const {
    // Before anything is sent: the output folder must be usable and ours alone.
    const OutputFolder output = prepare_output_folder(args.output_dir);
    MigrationState state;
    if (args.enable_resume) {
        state = load_state(args.output_dir);
    }
    state.source_lang = args.source_lang;
    state.target_lang = args.target_lang;
    const RunPlan plan = plan_run(args, output.real);
    return FolderRun(*this, args, output.real, plan, state).run();
}

} // namespace quorvane
