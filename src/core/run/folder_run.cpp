#include "core/run/folder_run.hpp"

#include "core/base/errors.hpp"
#include "core/convert/migrator.hpp"
#include "core/convert/request_pool.hpp"
#include "core/run/batch_step.hpp"
#include "core/run/file_check.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_state.hpp"
#include "core/run/setting_names.hpp"
#include "core/run/verify_step.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"
#include "core/tree/resume_state.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A file whose request is ready to send: its decoded text and the text's hash.
struct Request {
    std::string text;
    std::string hash;
};

// Executes a plan. With one job every step runs on the caller's thread, one
// file after another. With more, the requests of project files and of ordinary
// sources go to a RequestPool, while this thread keeps every other step: it
// starts files in processing order, calls every callback, writes outputs and
// records and saves the state as results come in. Priority files still go one
// at a time, so each sees the context of those before it.
//
// Each file has one outcome record; the counts, detail triples, state entries,
// report rows and callbacks are all derived from it, so no file counts twice.
class FolderRun {
public:
    FolderRun(const Migrator& migrator, const FolderRunArgs& args, const fs::path& output_real, const RunPlan& plan,
              MigrationState& state, ResumeView resume, std::optional<BatchRecord> waiting)
        : migrator_(migrator), args_(args), output_real_(output_real), plan_(plan), state_(state), resume_(resume),
          waiting_(std::move(waiting)), total_(static_cast<int>(plan.files.size())), jobs_(std::max(1, args.jobs)),
          pending_(plan.files.size()), tallies_(plan.files.size()), started_at_(plan.files.size()) {
        for (const PlannedFile& file : plan.files) {
            FileOutcome outcome;
            outcome.path = file.rel.string();
            outcome.role = role_name(file.role);
            results_.files.push_back(std::move(outcome));
        }
        if (args.enable_resume && state.files().is_object()) {
            for (const auto& [key, entry] : state.files().items()) {
                if (const std::string* output = recorded_output(entry)) {
                    keys_by_output_name_[output_name(*output)].push_back(key);
                }
            }
        }
    }

    MigrationResults run() {
        if (plan_.cancelled) {
            cancelled_ = true; // stopped while the tree was walked: nothing was started
        }
        try {
            run_files();
            if (results_.stop_reason.empty()) {
                drain();
                if (!cancelled_ && (!batch_jobs_.empty() || waiting_)) {
                    run_batch();
                }
            } else {
                keep_replies_in_flight(); // queued requests would fail the same way: none is sent
            }
        } catch (...) {
            keep_replies_in_flight(); // no request outlives the run, and none is thrown away
            throw;
        }
        pool_.reset();
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        if (!args_.verify.command.empty() && results_.stop_reason.empty() && !is_cancelled()) {
            verify();
        }
        return derive_results();
    }

private:
    void run_files() {
        const PlannedFile* previous = nullptr;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const PlannedFile& file = plan_.files[slot];
            const bool parallel = jobs_ > 1 && file.role != FileRole::priority;
            if (!parallel || (previous != nullptr && previous->role != file.role)) {
                drain(); // a new pass, or a file that needs every earlier result
            } else if (pool_) {
                pool_->wait_for_free_worker(handler());
            }
            previous = &file;
            if (is_cancelled()) {
                return;
            }
            start_file(slot);
            bool wait_for_cache = false;
            guarded(slot, [&] {
                std::optional<Request> request = prepare(slot);
                if (!request) {
                    return;
                }
                if (args_.batch && file.role != FileRole::priority) {
                    add_batch_job(slot, std::move(*request));
                    return;
                }
                if (parallel) {
                    dispatch(slot, std::move(*request));
                    if (file.role == FileRole::source && migrator_.prompt_cache() && !context_.empty() &&
                        !cache_written_) {
                        // The cache entry exists once this reply has begun: the first request
                        // with the whole context goes alone, the rest then read it.
                        cache_written_ = true;
                        wait_for_cache = true;
                    }
                    return;
                }
                RequestHooks hooks([this, slot](int number, double wait, const ApiError& error) {
                    log(retry_line(slot, number, wait, error.what()), "warning");
                });
                hooks.tally = &tallies_[slot];
                const std::string converted = convert(file, *request, hooks);
                finish(slot, *request, converted);
                flush_state(); // a failed save counts as this file's failure
            });
            publish_settled();
            if (wait_for_cache) {
                drain();
            }
        }
    }

    // Everything before the request: refusals, reading, the resume decision,
    // empty and binary files. Settles the file when nothing is to be sent.
    std::optional<Request> prepare(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        FileOutcome& outcome = results_.files[slot];
        outcome.encoding = args_.encoding;
        FileCheck check = check_file(args_, resume_, file);
        outcome.encoding = check.encoding;
        outcome.replaced = check.replaced;
        switch (check.verdict) {
        case FileCheck::Verdict::resumed:
            settle(slot, "resumed");
            log("  [RESUME] " + name_of(file) + " (already converted)", "info");
            if (check.earlier_output) {
                context_.push_back({file.base, std::move(*check.earlier_output)});
            }
            return std::nullopt;
        case FileCheck::Verdict::empty:
            settle(slot, "skipped");
            if (file.role != FileRole::ecosystem) {
                log("  [SKIP] " + name_of(file) + " (empty file)", "warning");
            }
            return std::nullopt;
        case FileCheck::Verdict::binary:
            settle(slot, "skipped").message = "binary file (it holds NUL bytes): not sent";
            log("  [SKIP] " + name_of(file) + " (binary file: not sent)", "warning");
            return std::nullopt;
        case FileCheck::Verdict::send:
            break;
        }
        if (file.role == FileRole::ecosystem) {
            log("  Ecosystem: " + name_of(file) + " \u2192 " + file.counterpart, "info");
        }
        return Request{std::move(check.text), std::move(check.hash)};
    }

    // The request itself; safe on any thread (the context list does not change
    // while requests run in parallel).
    std::string convert(const PlannedFile& file, const Request& request, const RequestHooks& hooks) const {
        if (file.role == FileRole::ecosystem) {
            return migrator_.migrate_ecosystem_file(request.text, file.base, file.counterpart, args_.source_lang,
                                                    args_.target_lang, hooks);
        }
        static const std::vector<ContextSnippet> no_context;
        const auto& context = file.role == FileRole::source ? context_ : no_context;
        return migrator_.migrate_code(request.text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                      context, hooks);
    }

    // Everything after the request: the output, the context, the outcome and the entry.
    void finish(std::size_t slot, const Request& request, const std::string& converted) {
        const PlannedFile& file = plan_.files[slot];
        write_output(file, converted);
        if (file.role == FileRole::priority) {
            context_.push_back({file.base, converted});
        }
        FileOutcome& outcome = settle(slot, "ok");
        outcome.output = file.output.string();
        outcome.source_hash = request.hash;
        record(slot);
    }

    // ---- message batches ----

    // The file's first request goes into a batch instead of out on its own; a
    // recorded batch that holds this very text is collected instead.
    void add_batch_job(std::size_t slot, Request request) {
        const PlannedFile& file = plan_.files[slot];
        MessageRequest message = file.role == FileRole::ecosystem
                                     ? migrator_.ecosystem_request(request.text, file.base, file.counterpart,
                                                                   args_.source_lang, args_.target_lang)
                                     : migrator_.code_request(request.text, args_.source_lang, args_.target_lang,
                                                              args_.extra_instructions, context_);
        batch_requests_[slot] = message;
        BatchEntry entry{"", name_of(file), role_name(file.role), request.hash, file.output.string(), 0};
        batch_jobs_.push_back(batch_job_for(slot, std::move(entry), std::move(message), waiting_, migrator_.model()));
        pending_[slot] = std::move(request);
    }

    void run_batch() {
        // Applied batch by batch, before each record goes: results never wait on a later batch.
        auto apply = [this](std::vector<BatchOutcome>& outcomes) {
            for (BatchOutcome& outcome : outcomes) {
                guarded(outcome.slot, [&] { apply_batch_outcome(outcome); });
                publish_settled();
            }
        };
        const BatchStepEnd end = run_batch_step(migrator_.batch_client(), args_, migrator_.model(), migrator_.sleep(),
                                                std::move(batch_jobs_), waiting_, apply);
        if (!end.stop_reason.empty()) {
            results_.stop_reason = end.stop_reason;
        }
        if (end.left_batch) {
            results_.batch_left_running = *end.left_batch;
            mark_waiting_in_batch(results_.files, args_.output_dir, *end.left_batch);
        }
        if (end.ended_early) {
            cancelled_ = true;
        }
    }

    // Each result as an ordinary reply: cleaned (continued with ordinary
    // requests when cut off), written and recorded.
    void apply_batch_outcome(BatchOutcome& outcome) {
        const std::size_t slot = outcome.slot;
        results_.files[slot].batch_id = outcome.batch_id;
        if (outcome.billed) {
            // Counted whether or not the reply holds code: it is paid for either way.
            ++tallies_[slot].requests;
            tallies_[slot].usage += outcome.reply.usage;
            results_.files[slot].batch_usage += outcome.reply.usage;
        }
        switch (outcome.kind) {
        case BatchOutcome::Kind::canceled:
            settle(slot, "skipped").message = "its batch was canceled: not converted";
            return;
        case BatchOutcome::Kind::failed:
            throw std::runtime_error(outcome.message);
        case BatchOutcome::Kind::succeeded:
            break;
        }
        RequestHooks hooks([this, slot](int number, double wait, const ApiError& error) {
            log(retry_line(slot, number, wait, error.what()), "warning");
        });
        hooks.tally = &tallies_[slot];
        const std::string converted = migrator_.finish_reply(batch_requests_.at(slot), std::move(outcome.reply), hooks);
        finish(slot, *pending_[slot], converted);
        flush_state();
    }

    // ---- the build command, and repairs of what it names ----

    // A repair replaces the output through the run's own guarded write.
    void verify() {
        VerifyPorts ports;
        ports.repair = [this](std::size_t slot, const std::string& diagnostics, const RequestHooks& hooks) {
            const PlannedFile& file = plan_.files[slot];
            const std::vector<ContextSnippet>& context = context_; // unchanged while repairs run
            return migrator_.repair_file(run_repair_prompt(args_, file, output_real_, context, diagnostics),
                                         file.role == FileRole::ecosystem, hooks);
        };
        ports.write = [this](std::size_t slot, const std::string& code) { write_output(plan_.files[slot], code); };
        // A source file's repair carries the context, the prefix the cache keeps.
        ports.warms_cache = [this](std::size_t slot) {
            return migrator_.prompt_cache() && !context_.empty() && plan_.files[slot].role == FileRole::source;
        };
        ports.on_log = args_.on_log;
        ports.cancel_check = args_.cancel_check;
        ports.retry_limit = migrator_.max_retries();
        ports.ends_repairs = [this](const std::exception_ptr& failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const ApiError& error) {
                note_hopeless(error);
            } catch (...) {
                // One file's failure: the others may still be repaired.
            }
            return !results_.stop_reason.empty();
        };
        verify_run_outputs(args_, plan_, jobs_, ports, results_);
        if (results_.verify->cancelled) {
            cancelled_ = true;
        }
    }

    // ---- requests in parallel ----

    void dispatch(std::size_t slot, Request request) {
        if (!pool_) {
            pool_.emplace(jobs_);
        }
        pending_[slot] = std::move(request);
        pool_->submit(slot, [this, slot](const RequestHooks& pool_hooks) {
            RequestHooks hooks = pool_hooks;
            hooks.tally = &tallies_[slot];
            return convert(plan_.files[slot], *pending_[slot], hooks);
        });
    }

    void drain() {
        if (pool_) {
            pool_->drain(handler());
        }
    }

    RequestPool::EventHandler handler() {
        return [this](std::deque<PoolEvent>& batch) { handle(batch); };
    }

    // Records a batch of results; the state is saved once for the whole batch.
    void handle(std::deque<PoolEvent>& batch) {
        std::vector<std::size_t> converted;
        while (!batch.empty()) {
            PoolEvent event = std::move(batch.front());
            batch.pop_front();
            try {
                if (event.kind == PoolEvent::Kind::retry) {
                    log(retry_line(event.slot, event.retry_number, event.wait_seconds, event.error_text), "warning");
                    continue;
                }
                const std::size_t slot = event.slot;
                guarded(slot, [&] {
                    if (event.error) {
                        std::rethrow_exception(event.error);
                    }
                    finish(slot, *pending_[slot], event.converted);
                    converted.push_back(slot);
                });
                pending_[slot].reset();
            } catch (...) {
                // The run ends; what the workers sent and is not handled yet is kept for salvage.
                for (PoolEvent& rest : batch) {
                    unhandled_.push_back(std::move(rest));
                }
                throw;
            }
        }
        try {
            flush_state();
        } catch (const std::exception& error) {
            // As after one file: each conversion of the batch now counts as failed instead.
            for (std::size_t slot : converted) {
                record_failure(slot, error.what());
            }
            flush_state(); // a second failure ends the run
        }
        publish_settled();
    }

    // When a failure ends the run: the requests on the wire finish, and every
    // reply that arrived is written and recorded as if the run had gone on.
    void keep_replies_in_flight() noexcept {
        if (!pool_) {
            return;
        }
        std::deque<PoolEvent> left = pool_->stop();
        for (PoolEvent& event : left) {
            unhandled_.push_back(std::move(event));
        }
        for (PoolEvent& event : unhandled_) {
            if (event.kind != PoolEvent::Kind::done || event.error || !pending_[event.slot]) {
                continue;
            }
            try {
                finish(event.slot, *pending_[event.slot], event.converted);
            } catch (const std::exception&) {
                // The run is ending on another failure; this file is simply not recorded.
            }
        }
        try {
            flush_state();
        } catch (const std::exception&) {
            // The failure that ends the run is reported; the last good state file stays.
        }
        pool_.reset();
    }

    // ---- the steps every file shares ----

    std::string name_of(const PlannedFile& file) const { return file.rel.string(); }

    std::string retry_line(std::size_t slot, int number, double wait, const std::string& error_text) const {
        return retry_log_line(number, migrator_.max_retries(), wait, name_of(plan_.files[slot]) + ": " + error_text);
    }

    // A refused key, a forbidden model, a model the endpoint does not serve, or
    // an endpoint that cannot be reached would fail every later file the same
    // way: nothing more is started.
    void note_hopeless(const ApiError& error) {
        if (!results_.stop_reason.empty()) {
            return;
        }
        const std::string text = lower_ascii(error.what());
        const std::string model = migrator_.model();
        const SettingNames names = setting_names(args_);
        const std::string again = std::string(", then ") + names.again + ".";
        if (error.endpoint_unreachable()) {
            results_.stop_reason = "The endpoint could not be reached (" + std::string(error.what()) +
                                   "), so no further file was started. Check ANTHROPIC_BASE_URL and the network" +
                                   again;
        } else if (error.http_status() == 401) {
            results_.stop_reason = std::string("The service refused the API key (HTTP 401), so no further file was "
                                               "started. Check the key (") +
                                   names.check_key + ")" + again;
        } else if (error.http_status() == 403) {
            results_.stop_reason = "The API key may not use this model or endpoint (HTTP 403), so no further file "
                                   "was started. Check the key's permissions" +
                                   again;
        } else if (error.http_status() == 404 && text.find("model") != std::string::npos) {
            results_.stop_reason = "The endpoint does not serve the model " + model +
                                   " (HTTP 404), so no further file was started. Choose a model it serves " +
                                   names.choose_model + again;
        }
    }

    bool is_cancelled() {
        if (cancelled_) {
            return true; // once stopped, stopped: a check that said so once need not say it again
        }
        const bool stopped = !results_.stop_reason.empty();
        if (!stopped && (!args_.cancel_check || !args_.cancel_check())) {
            return false;
        }
        cancelled_ = true;
        return true;
    }

    void start_file(std::size_t slot) {
        started_at_[slot] = std::chrono::steady_clock::now();
        ++index_;
        if (args_.on_progress) {
            args_.on_progress(name_of(plan_.files[slot]), index_, total_);
        }
    }

    void log(const std::string& message, const std::string& tag) {
        if (args_.on_log) {
            args_.on_log(message, tag);
        }
    }

    // Replaces the path whole: a new temporary file of its own, synced, then
    // renamed, so a crash never leaves a recorded output empty. Never writes
    // through a link, never into a folder that resolves outside the output
    // folder, never over a file of the input tree.
    void write_output(const PlannedFile& file, const std::string& text) {
        const fs::path& path = file.output;
        if (auto id = identity_of(path, false); id && plan_.input_identities.count(*id)) {
            throw FileError("output would overwrite an input file: " + path.string());
        }
        if (auto refusal = ensure_folder_inside(args_.output_dir, output_real_, file.rel.parent_path(), true)) {
            throw FileError(*refusal);
        }
        replace_file(path, text, true);
    }

    // Stores the file's entry, derived from its outcome; the state is written by the next flush_state.
    void record(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        const FileOutcome& outcome = results_.files[slot];
        FileEntry entry;
        if (outcome.status == "ok") {
            entry = {outcome.source_hash, "", outcome.output.value_or(""), "ok", ""};
        } else {
            entry = {"", "", "", "error", ""};
        }
        entry.source_path = file.path.string();
        entry.timestamp = local_timestamp();
        const std::string key = state_key(file);
        state_.mark_done(key, entry);
        dirty_ = true;
        if (outcome.status == "ok" && args_.enable_resume) {
            supersede_other_entries(file, MigrationState::stored_key(key));
        }
    }

    // An output now holds this file's conversion, so any other entry that names
    // it (a.c recorded for a.go, which a.h has since written) no longer says
    // what that output holds: it is marked failed, and its file converts again.
    void supersede_other_entries(const PlannedFile& file, const std::string& key) {
        std::vector<std::string>& keys = keys_by_output_name_[output_name(file.output.string())];
        for (const std::string& other : keys) {
            if (other == key) {
                continue;
            }
            const auto entry = state_.get_entry(other);
            const std::string* output = entry ? recorded_output(*entry) : nullptr;
            if (output != nullptr && ends_with_output_path(*output, file)) {
                FileEntry stale{"", "", "", "error", local_timestamp()};
                if (const auto source = entry->find("source_path"); source != entry->end() && source->is_string()) {
                    stale.source_path = source->get<std::string>();
                }
                state_.mark_done(other, stale);
            }
        }
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    }

    // The output an "ok" entry names, or null.
    static const std::string* recorded_output(const Json& entry) {
        if (!entry.is_object()) {
            return nullptr;
        }
        const auto status = entry.find("status");
        const auto output = entry.find("output_path");
        if (status == entry.end() || *status != "ok" || output == entry.end() || !output->is_string() ||
            output->get_ref<const std::string&>().empty()) {
            return nullptr;
        }
        return &output->get_ref<const std::string&>();
    }

    static std::string output_name(const std::string& path) {
        return to_valid_utf8(fs::path(path).filename().string());
    }

    void flush_state() {
        if (dirty_ && args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        dirty_ = false;
    }

    // The file's outcome, with its time and what its requests cost so far.
    FileOutcome& settle(std::size_t slot, const char* status) {
        FileOutcome& outcome = results_.files[slot];
        outcome.status = status;
        outcome.requests = tallies_[slot].requests;
        outcome.usage = tallies_[slot].usage;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_[slot]).count();
        settled_.push_back(slot);
        return outcome;
    }

    // Tells the caller of every outcome settled and saved since the last call.
    void publish_settled() {
        std::vector<std::size_t> slots;
        slots.swap(settled_);
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        if (args_.on_file_done) {
            for (std::size_t slot : slots) {
                args_.on_file_done(slot, results_.files[slot]);
            }
        }
    }

    void record_failure(std::size_t slot, const std::string& message) {
        FileOutcome& outcome = settle(slot, "error");
        outcome.message = message;
        outcome.output.reset();
        outcome.source_hash.clear();
        record(slot); // a failure here ends the run
    }

    // A file's failure is recorded and saved, and the run goes on; a failure to
    // record or save it ends the run.
    template <typename Work> void guarded(std::size_t slot, Work&& work) {
        std::string message;
        try {
            work();
            return;
        } catch (const ApiError& error) {
            message = error.what();
            note_hopeless(error);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "unknown error";
        }
        record_failure(slot, message);
        flush_state();
    }

    MigrationResults derive_results() {
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const FileOutcome& outcome = results_.files[slot];
            const std::string& base = plan_.files[slot].base;
            if (outcome.status == "ok") {
                ++results_.success;
                results_.details.push_back({base, "OK", outcome.output.value_or("")});
            } else if (outcome.status == "error") {
                ++results_.errors;
                results_.details.push_back({base, "ERROR", outcome.message.value_or("")});
            } else if (outcome.status == "resumed") {
                ++results_.resumed;
            } else if (outcome.status == "cancelled" && outcome.batch_id) {
                ++results_.waiting_in_batch;
            } else {
                ++results_.skipped; // empty, binary, or never started
            }
            results_.usage += outcome.usage;
            results_.batch_usage += outcome.batch_usage;
        }
        if (cancelled_) {
            results_.details.push_back({"", "CANCELLED", ""});
        }
        return std::move(results_);
    }

    const Migrator& migrator_;
    const FolderRunArgs& args_;
    const fs::path& output_real_;
    const RunPlan& plan_;
    MigrationState& state_;
    const ResumeView resume_;
    const std::optional<BatchRecord> waiting_; // a batch an earlier run submitted and did not collect
    std::vector<BatchJob> batch_jobs_;
    std::map<std::size_t, MessageRequest> batch_requests_; // by slot, for continuing a cut-off result
    std::vector<ContextSnippet> context_;
    MigrationResults results_;
    int total_ = 0;
    int index_ = 0;
    bool cancelled_ = false;
    bool cache_written_ = false; // the first request with the whole context has been answered
    bool dirty_ = false;         // entries recorded since the last save
    const int jobs_;
    std::deque<PoolEvent> unhandled_;             // what a failure that ended the run left unhandled
    std::vector<std::optional<Request>> pending_; // requests in flight, by file
    std::vector<RequestTally> tallies_;           // requests and tokens, by file
    std::vector<std::chrono::steady_clock::time_point> started_at_;
    std::vector<std::size_t> settled_; // outcomes not yet passed to on_file_done
    // State keys of "ok" entries by their output's file name, to find entries an output supersedes.
    std::unordered_map<std::string, std::vector<std::string>> keys_by_output_name_;
    // Last, so its workers are joined before anything their requests use goes away.
    std::optional<RequestPool> pool_;
};

} // namespace

MigrationResults migrate_folder(const Migrator& migrator, const FolderRunArgs& args) {
    // Before anything is sent: the output folder must be usable and ours alone.
    const OutputFolder output = prepare_output_folder(args.output_dir);
    PreparedState prepared = prepare_state(args, true);
    const RunPlan plan = plan_run(args, output.real);
    std::vector<std::string> warnings = prepared.warnings;
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    if (args.on_log) {
        for (const std::string& failure : plan.walk_errors) {
            args.on_log(failure, "error");
        }
        for (const std::string& warning : warnings) {
            args.on_log(warning, "warning");
        }
    }
    // Stopped while walking: nothing is sent, so a recorded batch is left as it is.
    std::optional<BatchRecord> waiting =
        plan.cancelled ? std::nullopt : take_waiting_batch(args, migrator.model(), migrator.batch_client());
    MigrationResults results =
        FolderRun(migrator, args, output.real, plan, prepared.state, ResumeView{&prepared.state}, std::move(waiting))
            .run();
    results.walk_errors = plan.walk_errors;
    results.warnings = std::move(warnings);
    return results;
}

} // namespace quorvane
