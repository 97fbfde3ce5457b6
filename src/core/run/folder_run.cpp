#include "core/run/folder_run.hpp"

#include "core/base/errors.hpp"
#include "core/convert/migrator.hpp"
#include "core/convert/request_pool.hpp"
#include "core/interfaces/interface_store.hpp"
#include "core/run/batch_step.hpp"
#include "core/run/file_check.hpp"
#include "core/run/interface_step.hpp"
#include "core/run/run_imports.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_state.hpp"
#include "core/run/setting_names.hpp"
#include "core/run/verify_step.hpp"
#include "core/service/models.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"
#include "core/tree/resume_state.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A file whose request is ready to send: its decoded text and the text's hash.
struct Request {
    std::string text;
    std::string hash;
    std::string resume_from; // what an earlier run received of it before it was cut off for the last time
};

// Interfaces first runs two passes: every source file's interface, then the
// conversions, each carrying the interfaces chosen for it.
enum class Pass { interfaces, conversions };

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
              const RunImports& imports, MigrationState& state, ResumeView resume, WaitingBatch waiting,
              WaitingBatch interface_waiting)
        : migrator_(migrator), args_(args), output_real_(output_real), plan_(plan), imports_(imports), resume_(resume),
          interfaces_(args, plan, imports), total_(static_cast<int>(plan.files.size())), jobs_(std::max(1, args.jobs)),
          pending_(plan.files.size()), tallies_(plan.files.size()), hashes_(plan.files.size()),
          started_at_(plan.files.size()), interface_requests_(plan.files.size(), 0),
          interface_hashes_(plan.files.size()), ledger_(args, state, plan), batch_(migrator, args, std::move(waiting)),
          interface_batch_(migrator, args, std::move(interface_waiting)) {
        if (args.interfaces) {
            // A conversion is resumed only when it carried the very interfaces it would carry now.
            resume_.context_sha256 = [this](const PlannedFile& file) { return interfaces_.context_sha256_of(file); };
            total_ +=
                static_cast<int>(std::count_if(plan.files.begin(), plan.files.end(),
                                               [&](const PlannedFile& file) { return takes_interface(args, file); }));
        }
        for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
            const PlannedFile& file = plan.files[slot];
            FileOutcome outcome;
            outcome.path = file.rel.string();
            outcome.role = role_name(file.role);
            if (const auto node = imports.nodes[slot]; node && !imports.cancelled) {
                outcome.imports = imports.graph.imported_paths(*node);
            }
            results_.files.push_back(std::move(outcome));
        }
    }

    MigrationResults run() {
        if (plan_.cancelled) {
            cancelled_ = true; // stopped while the tree was walked: nothing was started
        }
        try {
            if (args_.interfaces && !cancelled_) {
                run_interface_pass();
            }
            run_files();
            if (results_.stop_reason.empty()) {
                drain();
                if (!is_cancelled()) {
                    batch_.forget_canceled(); // every file has had its chance at what it answered
                }
                if (!cancelled_ && batch_.has_work()) {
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
        ledger_.save();
        if (!args_.verify.command.empty() && results_.stop_reason.empty() && !is_cancelled()) {
            verify();
        }
        return derive_results();
    }

private:
    // ---- interfaces first: every source file's interface, before any conversion ----

    void run_interface_pass() {
        pass_ = Pass::interfaces;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const PlannedFile& file = plan_.files[slot];
            if (!takes_interface(args_, file)) {
                continue;
            }
            if (jobs_ > 1 && pool_) {
                pool_->wait_for_free_worker(handler());
            }
            if (is_cancelled()) {
                break;
            }
            start_file(slot, " (interface)");
            guarded(slot, [&] {
                std::optional<Request> request = prepare_interface(slot);
                if (!request) {
                    return;
                }
                if (std::optional<BatchOutcome> answer = interface_batch_.canceled_interface_answer(
                        slot, file, request->hash, interface_request(slot, request->text))) {
                    // Paid for in a batch canceled before it ended: used, not bought again.
                    pending_[slot] = std::move(*request);
                    interface_batch_.apply_answer(*answer, batch_ports(), results_);
                    return;
                }
                if (args_.batch && request->resume_from.empty() && !conversions_batch_waits()) {
                    interface_batch_.add_interface(slot, file, request->hash, interface_request(slot, request->text));
                    pending_[slot] = std::move(*request);
                    return;
                }
                if (jobs_ > 1) {
                    dispatch(slot, std::move(*request));
                    return;
                }
                send_now(Pass::interfaces, slot, *request);
            });
            publish_settled();
        }
        if (results_.stop_reason.empty()) {
            drain();
            if (!is_cancelled()) {
                interface_batch_.forget_canceled(); // every interface has had its chance at what it answered
            }
            if (!is_cancelled() && interface_batch_.has_work() && interface_batch_.run(batch_ports(), results_)) {
                cancelled_ = true;
            }
        } else {
            keep_replies_in_flight(); // while this pass's replies are still told apart
        }
        if (failed_interfaces_ > 0 && !is_cancelled()) {
            const std::string warning =
                std::to_string(failed_interfaces_) +
                " interface(s) failed: those files are not converted, and the others are converted without "
                "their interfaces; a later run that writes them converts again every file that carries them";
            log(warning, "warning");
            results_.warnings.push_back(warning);
        }
        pass_ = Pass::conversions;
        interfaces_.choose();
        results_.interfaces = interfaces_.choice();
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            pending_[slot].reset();
        }
    }

    // A batch of conversions an earlier run left is recorded where a batch of
    // interfaces would be: sending one would leave it running with no record,
    // so the interfaces it waits for go as ordinary requests.
    bool conversions_batch_waits() {
        if (!batch_.waiting()) {
            return false;
        }
        if (!told_of_waiting_conversions_) {
            told_of_waiting_conversions_ = true;
            log("Batch " + batch_.waiting()->batch_id +
                    " of conversions is still recorded: the interfaces to write are asked for as ordinary requests, "
                    "and the batch is collected after them",
                "info");
        }
        return true;
    }

    // Reads the file as its conversion will; nothing to send when an earlier
    // run kept its interface for this very text, or it is blank or binary (the
    // conversion pass settles those).
    std::optional<Request> prepare_interface(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        FileCheck check = check_file(args_, ResumeView{}, file);
        if (check.verdict != FileCheck::Verdict::send) {
            return std::nullopt;
        }
        interface_hashes_[slot] = check.hash; // the text its interface is written for
        if (auto kept = kept_interface(resume_, args_, output_real_, file, check.hash)) {
            interfaces_.set(slot, std::move(*kept));
            log("  [RESUME] " + name_of(file) + " (interface already written)", "info");
            return std::nullopt;
        }
        Request request{std::move(check.text), std::move(check.hash), {}};
        if (args_.enable_resume) {
            auto kept =
                load_partial_reply(args_.output_dir, interface_state_key(file), request.hash, migrator_.model());
            if (kept && kept->request_sha256 == request_fingerprint(interface_request(slot, request.text))) {
                request.resume_from = std::move(kept->text);
            }
        }
        hashes_[slot] = request.hash;
        return request;
    }

    MessageRequest interface_request(std::size_t slot, const std::string& text) const {
        const PlannedFile& file = plan_.files[slot];
        return migrator_.interface_request(text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                           to_valid_utf8(file.rel.generic_string()), context_name(file));
    }

    // The interface is kept in the output folder, never over an input file.
    void finish_interface(std::size_t slot, const Request& request, const std::string& text) {
        const PlannedFile& file = plan_.files[slot];
        const fs::path kept_at = interface_file(args_.output_dir, file.output_rel);
        if (auto id = identity_of(kept_at, false); id && plan_.input_identities.count(*id)) {
            throw FileError("its interface would overwrite an input file: " + kept_at.string());
        }
        save_interface(args_.output_dir, output_real_, file.output_rel, text);
        if (!request.resume_from.empty()) {
            remove_partial_reply(args_.output_dir, interface_state_key(file));
        }
        log_notes(slot);
        interfaces_.set(slot, text);
        interface_requests_[slot] += std::exchange(tallies_[slot].requests, 0);
        ledger_.record_interface(file, request.hash, kept_at.string());
    }

    void run_files() {
        const PlannedFile* previous = nullptr;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const PlannedFile& file = plan_.files[slot];
            if (results_.files[slot].status != "cancelled") {
                if (is_cancelled()) {
                    return;
                }
                start_file(slot); // settled already, its interface failed: it counts toward the total all the same
                continue;
            }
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
                if (std::optional<BatchOutcome> answer = batch_.canceled_answer(
                        slot, file, request->text, request->hash, context_, interfaces_.pieces_for(slot))) {
                    // Paid for in a batch canceled before it ended: used, not bought again.
                    pending_[slot] = std::move(*request);
                    batch_.apply_answer(*answer, batch_ports(), results_);
                    return;
                }
                // A file an earlier run received in part goes on as an ordinary request
                // from there: a batch would ask for the whole of it again.
                if (args_.batch && file.role != FileRole::priority && request->resume_from.empty()) {
                    batch_.add(slot, file, request->text, request->hash, context_, interfaces_.pieces_for(slot));
                    pending_[slot] = std::move(*request);
                    return;
                }
                if (parallel) {
                    dispatch(slot, std::move(*request));
                    if (file.role == FileRole::source && migrator_.prompt_cache() && shares_prefix(slot) &&
                        !cache_written_) {
                        // The cache entry exists once this reply has begun: the first request
                        // with the whole context goes alone, the rest then read it.
                        cache_written_ = true;
                        wait_for_cache = true;
                    }
                    return;
                }
                send_now(Pass::conversions, slot, *request);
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
            settle(slot, "resumed").output = file.output.string(); // the output it resumes with
            log("  [RESUME] " + name_of(file) +
                    (file.role == FileRole::copy ? " (already copied)" : " (already converted)"),
                "info");
            if (check.earlier_output) {
                context_.push_back({context_name(file), std::move(*check.earlier_output)});
            }
            return std::nullopt;
        case FileCheck::Verdict::empty:
            settle(slot, "skipped");
            if (file.role != FileRole::ecosystem) {
                log("  [SKIP] " + name_of(file) + " (empty file)", "info"); // nothing to convert, nothing wrong
            }
            return std::nullopt;
        case FileCheck::Verdict::binary:
            settle(slot, "skipped").message = "binary file (it holds NUL bytes): not sent";
            log("  [SKIP] " + name_of(file) + " (binary file: not sent)", "warning");
            return std::nullopt;
        case FileCheck::Verdict::copy:
            write_output(file, check.text);
            settle(slot, "ok").output = file.output.string();
            results_.files[slot].source_hash = check.hash;
            record(slot);
            ledger_.flush(); // a failed save counts as this file's failure
            log("  [COPY] " + name_of(file), "info");
            return std::nullopt;
        case FileCheck::Verdict::send:
            break;
        }
        if (takes_interface(args_, file) && (!interfaces_.has(slot) || interface_hashes_[slot] != check.hash)) {
            // Read again since its interface pass, and no longer the text it had then.
            throw FileError("it changed while the run went on; its interface no longer matches it");
        }
        if (carries_other_interfaces(resume_, file, check.hash)) {
            log("  " + name_of(file) + ": converted again: the interfaces it carries have changed", "info");
        }
        if (file.role == FileRole::ecosystem) {
            log("  Ecosystem: " + name_of(file) + " \u2192 " + file.counterpart, "info");
        }
        // Told before anything is paid for: the file may need more replies than allowed.
        const auto output_high =
            static_cast<std::int64_t>(static_cast<double>(estimate_tokens(check.text.size())) * OUTPUT_RATIO_HIGH);
        if (replies_needed(output_high) - 1 > migrator_.max_continuations()) {
            log("  [WARN] " + likely_cut_off_warning(name_of(file), output_high, migrator_.max_continuations(), args_),
                "warning");
        }
        Request request{std::move(check.text), std::move(check.hash), {}};
        if (args_.enable_resume) {
            // Only for the very request it answers: another language pair, instructions or context ask anew.
            auto kept = load_partial_reply(args_.output_dir, state_key(file), request.hash, migrator_.model());
            if (kept &&
                (kept->request_sha256.empty() ||
                 kept->request_sha256 == request_fingerprint(first_request(migrator_, args_, file, request.text,
                                                                           context_, interfaces_.pieces_for(slot))))) {
                log("  [RESUME] " + name_of(file) + ": continuing from the " + std::to_string(kept->text.size()) +
                        " bytes an earlier run received",
                    "info");
                request.resume_from = std::move(kept->text);
            }
        }
        hashes_[slot] = request.hash;
        return request;
    }

    // The request itself; safe on any thread (the context list and the
    // interfaces do not change while requests run in parallel).
    std::string convert(Pass pass, std::size_t slot, const Request& request, const RequestHooks& hooks) const {
        const PlannedFile& file = plan_.files[slot];
        if (pass == Pass::interfaces) {
            return migrator_.write_interface(request.text, args_.source_lang, args_.target_lang,
                                             args_.extra_instructions, to_valid_utf8(file.rel.generic_string()),
                                             context_name(file), hooks);
        }
        if (file.role == FileRole::ecosystem) {
            return migrator_.migrate_ecosystem_file(request.text, file.base, file.counterpart, args_.source_lang,
                                                    args_.target_lang, hooks);
        }
        static const std::vector<ContextSnippet> no_context;
        const auto& context = file.role == FileRole::source ? context_ : no_context;
        return migrator_.migrate_code(request.text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                      context, interfaces_.pieces_for(slot), hooks);
    }

    // One job: the request on this thread, then its output, outcome and entry.
    void send_now(Pass pass, std::size_t slot, const Request& request) {
        RequestHooks hooks = hooks_for(slot);
        hooks.resume_from = request.resume_from;
        const std::string text = convert(pass, slot, request, hooks);
        finish(slot, request, text);
        ledger_.flush(); // a failed save counts as this file's failure
    }

    // Whether the file's prompt begins with the part every source file shares:
    // the priority files' context, or one project interfaces block for all.
    bool shares_prefix(std::size_t slot) const {
        if (!context_.empty()) {
            return true;
        }
        const InterfacePieces pieces = interfaces_.pieces_for(slot);
        return pieces.shared && !pieces.project.empty();
    }

    void log_notes(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        for (const std::string& note : tallies_[slot].notes) {
            log("  [WARN] " + name_of(file) + ": " + note, "warning");
            results_.warnings.push_back(name_of(file) + ": " + note);
        }
        tallies_[slot].notes.clear();
    }

    // Everything after the request: the output, the context, the outcome and the entry.
    void finish(std::size_t slot, const Request& request, const std::string& converted) {
        if (pass_ == Pass::interfaces) {
            finish_interface(slot, request, converted);
            return;
        }
        const PlannedFile& file = plan_.files[slot];
        write_output(file, converted);
        if (!request.resume_from.empty()) {
            remove_partial_reply(args_.output_dir, state_key(file)); // continued to its end
        }
        log_notes(slot);
        if (file.role == FileRole::priority) {
            context_.push_back({context_name(file), converted});
        }
        FileOutcome& outcome = settle(slot, "ok");
        outcome.output = file.output.string();
        outcome.source_hash = request.hash;
        outcome.context_sha256 = interfaces_.context_sha256(slot);
        record(slot);
    }

    // ---- message batches and the build command: steps of their own, given the run's ports ----

    void run_batch() {
        if (batch_.run(batch_ports(), results_)) {
            cancelled_ = true;
        }
    }

    BatchPassPorts batch_ports() {
        BatchPassPorts ports;
        ports.guarded = [this](std::size_t slot, const std::function<void()>& work) { guarded(slot, work); };
        ports.finish = [this](std::size_t slot, const std::string& converted) {
            finish(slot, *pending_[slot], converted);
            ledger_.flush();
        };
        ports.settle = [this](std::size_t slot, const char* status) -> FileOutcome& { return settle(slot, status); };
        ports.publish = [this] { publish_settled(); };
        ports.hooks = [this](std::size_t slot) { return hooks_for(slot); };
        return ports;
    }

    // A repair replaces the output through the run's own guarded write.
    void verify() {
        RunVerifyPorts ports;
        ports.write = [this](std::size_t slot, const std::string& code) { write_output(plan_.files[slot], code); };
        if (args_.interfaces) {
            ports.interfaces = [this](std::size_t slot) { return interfaces_.pieces_for(slot); };
        }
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
        if (verify_folder_run(migrator_, args_, plan_, imports_, output_real_, context_, jobs_, ports, results_)) {
            cancelled_ = true;
        }
    }

    // ---- requests in parallel ----

    void dispatch(std::size_t slot, Request request) {
        if (!pool_) {
            pool_.emplace(jobs_);
        }
        pending_[slot] = std::move(request);
        pool_->submit(slot, [this, slot, pass = pass_](const RequestHooks& pool_hooks) {
            RequestHooks hooks = pool_hooks;
            hooks.tally = &tallies_[slot];
            hooks.resume_from = pending_[slot]->resume_from;
            return convert(pass, slot, *pending_[slot], hooks);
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
            ledger_.flush();
        } catch (const std::exception& error) {
            // As after one file: each conversion of the batch now counts as failed instead.
            for (std::size_t slot : converted) {
                record_failure(slot, error.what());
            }
            ledger_.flush(); // a second failure ends the run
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
            ledger_.flush();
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

    // A failure every later file would share ends the run: nothing more is started.
    void note_hopeless(const ApiError& error) {
        if (results_.stop_reason.empty()) {
            results_.stop_reason = hopeless_stop_reason(error, args_, migrator_.model());
        }
    }

    // The hooks of one file's requests: its retry lines and its tally.
    RequestHooks hooks_for(std::size_t slot) {
        RequestHooks hooks([this, slot](int number, double wait, const ApiError& error) {
            log(retry_line(slot, number, wait, error.what()), "warning");
        });
        hooks.tally = &tallies_[slot];
        return hooks;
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

    void start_file(std::size_t slot, const std::string& step = "") {
        started_at_[slot] = std::chrono::steady_clock::now();
        ++index_;
        if (args_.on_progress) {
            args_.on_progress(name_of(plan_.files[slot]) + step, index_, total_);
        }
    }

    void log(const std::string& message, const std::string& tag) {
        if (args_.on_log) {
            args_.on_log(message, tag);
        }
    }

    void write_output(const PlannedFile& file, const std::string& text) {
        write_planned_output(plan_, args_.output_dir, output_real_, file, text);
    }

    // Stores the file's entry, derived from its outcome.
    void record(std::size_t slot) { ledger_.record(plan_.files[slot], results_.files[slot]); }

    // The file's outcome, with its time and what its requests cost so far.
    FileOutcome& settle(std::size_t slot, const char* status) {
        FileOutcome& outcome = results_.files[slot];
        outcome.status = status;
        if (pass_ == Pass::interfaces) {
            interface_requests_[slot] += std::exchange(tallies_[slot].requests, 0);
        }
        outcome.interface_requests = interface_requests_[slot];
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
            keep_text_so_far(slot, message);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "unknown error";
        }
        if (pass_ == Pass::interfaces) {
            message = "its interface: " + message;
            ++failed_interfaces_;
        }
        record_failure(slot, message);
        ledger_.flush();
    }

    // A reply still cut off after its last continuation: what came is kept for the next run.
    void keep_text_so_far(std::size_t slot, std::string& message) {
        std::optional<std::string>& kept = tallies_[slot].cut_off_text;
        if (!kept || !args_.enable_resume || hashes_[slot].empty()) {
            return;
        }
        const PlannedFile& file = plan_.files[slot];
        const std::string key = pass_ == Pass::interfaces ? interface_state_key(file) : state_key(file);
        if (save_partial_reply(args_.output_dir, key, hashes_[slot], migrator_.model(), tallies_[slot].cut_off_request,
                               *kept)) {
            message += " Its " + std::to_string(kept->size()) +
                       " bytes so far are kept; the next run continues from there instead of asking anew.";
        }
        kept.reset();
    }

    MigrationResults derive_results() {
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            FileOutcome& outcome = results_.files[slot];
            if (outcome.status == "cancelled") {
                // Never settled (stopped after its interface, or while it was asked for): what it paid still counts.
                outcome.interface_requests =
                    interface_requests_[slot] + (pass_ == Pass::interfaces ? tallies_[slot].requests : 0);
                outcome.usage = tallies_[slot].usage;
            }
        }
        std::vector<std::string> base_names;
        base_names.reserve(plan_.files.size());
        for (const PlannedFile& file : plan_.files) {
            base_names.push_back(file.base);
        }
        derive_totals(results_, base_names, cancelled_);
        return std::move(results_);
    }

    const Migrator& migrator_;
    const FolderRunArgs& args_;
    const fs::path& output_real_;
    const RunPlan& plan_;
    const RunImports& imports_;
    ResumeView resume_;
    RunInterfaces interfaces_;
    Pass pass_ = Pass::conversions;
    std::vector<ContextSnippet> context_;
    MigrationResults results_;
    int total_ = 0;
    int index_ = 0;
    bool cancelled_ = false;
    bool cache_written_ = false; // the first request with the whole context has been answered
    const int jobs_;
    std::deque<PoolEvent> unhandled_;             // what a failure that ended the run left unhandled
    std::vector<std::optional<Request>> pending_; // requests in flight, by file
    std::vector<RequestTally> tallies_;           // requests and tokens, by file
    std::vector<std::string> hashes_;             // the text each file sent, by file
    std::vector<std::chrono::steady_clock::time_point> started_at_;
    std::vector<std::size_t> settled_;          // outcomes not yet passed to on_file_done
    std::vector<int> interface_requests_;       // by file: the requests of its interface
    std::vector<std::string> interface_hashes_; // by file: the text its interface was written for
    int failed_interfaces_ = 0;
    bool told_of_waiting_conversions_ = false;
    StateLedger ledger_;
    BatchPass batch_;
    BatchPass interface_batch_; // interfaces first with batches: the interface round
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
    // A file whose imports cannot be read cannot be converted either: its failure says why.
    const RunImports imports = plan_imports(args, plan);
    // Stopped while walking: nothing is sent, so a recorded batch is left as it is.
    WaitingBatch waiting = plan.cancelled
                               ? WaitingBatch{}
                               : take_waiting_batch(args, migrator.model(), migrator.batch_client(), migrator.sleep());
    WaitingBatch interface_waiting = args.interfaces ? waiting.take_interface_part() : WaitingBatch{};
    MigrationResults results = FolderRun(migrator, args, output.real, plan, imports, prepared.state,
                                         ResumeView{&prepared.state}, std::move(waiting), std::move(interface_waiting))
                                   .run();
    results.walk_errors = plan.walk_errors;
    if (!imports.cancelled && !plan.cancelled) { // half a graph would read as files that import nothing
        results.import_graph = std::make_shared<const ImportGraph>(imports.graph);
    }
    results.warnings.insert(results.warnings.begin(), warnings.begin(), warnings.end());
    return results;
}

} // namespace quorvane
