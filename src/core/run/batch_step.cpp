/*
 * Settles the message batch an earlier run left in the output folder, matches this run's requests
 * against it, sends the rest, and turns batch outcomes into file results. take_waiting_batch runs
 * first and yields a record to collect, a canceled batch with its answers, or nothing; a BatchPass
 * is built from that. In the pass a file takes a canceled answer or is added as a job, and run
 * then gives the jobs to run_batch_step. The slot ties the steps together: it indexes
 * results.files and keys requests_, so a request must be stored under its slot before its outcome
 * is applied. The batch record on disk is the state that runs share.
 */
#include "core/run/batch_step.hpp"

#include "core/base/errors.hpp"
#include "core/interfaces/interface_store.hpp"
#include "core/run/file_check.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/resume_state.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace quorvane {
namespace {

constexpr const char* NO_BATCH_CLIENT = "This endpoint's client cannot send message batches; run without --batch.";

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills a local struct instead of shared static storage, and gives the UTC that the
    // trailing Z claims.
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    // strftime returns the length without the terminating NUL: 20 for a four-digit year, well
    // inside the 32 bytes.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

void log(const FolderRunArgs& args, const std::string& message, const std::string& tag) {
    if (args.on_log) {
        args.on_log(message, tag);
    }
}

// Cancels the recorded batch and waits for its end, so that what it answered
// before the cancel (paid for) is used instead of bought again.
std::optional<CanceledBatch> cancel_waiting_batch(const FolderRunArgs& args, BatchClient& client, BatchRecord waiting,
                                                  const SleepFunction& sleep) {
    // A reference into waiting, so it holds only until the record is moved away at the end; the
    // messages that use it are built before that.
    const std::string& id = waiting.batch_id;
    BatchPorts ports;
    ports.on_log = args.on_log;
    ports.cancel_check = args.cancel_check;
    ports.sleep = sleep;
    CanceledBatch canceled;
    try {
        canceled.answers =
            cancel_and_collect(client, {args.output_dir, waiting.model, args.batch_poll_seconds}, id, ports);
    } catch (const BatchInterrupted&) {
        // The caller gets the same empty result as for a batch the service no longer knows. The
        // difference is on disk: here the record is kept, so the next run finds the batch again.
        log(args,
            "Interrupted while waiting for the canceled batch " + id +
                " to end; its record stays, and the next run with --batch-cancel uses what it answered.",
            "warning");
        return std::nullopt;
    } catch (const ApiError& error) {
        // Only a 404 shows that the batch is gone. Other failures go up with the record untouched,
        // so a later run can try again.
        if (error.http_status() != 404) {
            throw;
        }
        // The service no longer knows it: nothing to cancel, nothing to collect.
        remove_batch_record(args.output_dir);
        log(args,
            "Batch " + id +
                " is no longer known to the service (HTTP 404); its record was removed and its files are "
                "converted anew.",
            "warning");
        return std::nullopt;
    }
    // Counted for the message alone. Answers of other types stay in the map, and
    // take_canceled_answer passes over them.
    const auto answered = std::count_if(canceled.answers.begin(), canceled.answers.end(),
                                        [](const auto& answer) { return answer.second.type == "succeeded"; });
    log(args,
        "Batch " + id + " was canceled; the " + std::to_string(answered) +
            " request(s) it answered before that are used, and its other files are converted anew.",
        "warning");
    // The record file is still in the output folder at this point; forget_canceled removes it
    // after the files have had their chance at the answers.
    canceled.record = std::move(waiting);
    return canceled;
}

// What the record says of a file's request: its names in their stored
// spelling, so that a name that is no UTF-8 is matched again when read back.
BatchEntry entry_for(const PlannedFile& file, const std::string& hash, const MessageRequest& request) {
    // The values are positional, so their order matters. The empty custom_id and the 0 stand for a
    // request that no batch holds yet; batch_job_for replaces both when it finds a match.
    return {"",
            MigrationState::stored_key(file.rel.string()),
            role_name(file.role),
            hash,
            lossless_utf8_path(file.output.string()),
            0,
            request_fingerprint(request)};
}

} // namespace

WaitingBatch take_waiting_batch(const FolderRunArgs& args, const std::string& model, BatchClient* client,
                                const SleepFunction& sleep) {
    // A null client passes when neither flag is set, since then the record is only read, never
    // collected or canceled. The check also covers the dereference of client further down.
    if ((args.batch || args.batch_cancel) && client == nullptr) {
        throw Error(NO_BATCH_CLIENT);
    }
    std::optional<BatchRecord> waiting = load_batch_record(args.output_dir);
    if (!waiting) {
        return {};
    }
    if (args.batch_cancel && waiting->model != model) {
        // Its answers would be thrown away unread: they are used only by the model that wrote them.
        throw StateError("The output folder holds batch " + waiting->batch_id + " (submitted " + waiting->submitted +
                         ") for the model " + waiting->model + ", not " + model + ". Run with -m " + waiting->model +
                         " --batch-cancel to cancel it and use what it has answered.");
    }
    // With both flags set, canceling wins: this returns before the checks for --batch.
    if (args.batch_cancel) {
        return {std::nullopt, cancel_waiting_batch(args, *client, std::move(*waiting), sleep)};
    }
    // Stopped here because batch_job_for matches no job against another model's record, and
    // run_batch_step would then cancel the batch as one that nobody needs.
    if (args.batch && waiting->model != model) {
        throw StateError("The output folder holds batch " + waiting->batch_id + " (submitted " + waiting->submitted +
                         ") for the model " + waiting->model + ", not " + model + ". Run with -m " + waiting->model +
                         " --batch to collect its results, or with --batch-cancel to cancel it.");
    }
    // A run without either flag is refused, not just warned: it would ask and pay again for
    // requests the batch already holds.
    if (!args.batch) {
        const std::string held = "The output folder holds batch " + waiting->batch_id + " (submitted " +
                                 waiting->submitted + ", " + std::to_string(waiting->entries.size()) +
                                 " request(s)), not collected yet. ";
        throw StateError(held + (args.audience == Audience::window
                                     ? "The window does not collect batches: collect it on the command line with "
                                       "--batch, or cancel it there with --batch-cancel and convert those files anew."
                                     : "Run with --batch to collect its results, or with --batch-cancel to cancel it "
                                       "and convert those files anew."));
    }
    // Reached only with --batch and the record's own model, so the jobs can be matched against it.
    return {std::move(waiting), std::nullopt};
}

BatchJob batch_job_for(std::size_t slot, BatchEntry entry, MessageRequest request,
                       const std::optional<BatchRecord>& waiting, const std::string& model, const PlannedFile* file) {
    BatchJob job;
    job.slot = slot;
    job.entry = std::move(entry);
    job.request = std::move(request);
    // A match needs the same path, role, source hash, output and request. A job without one keeps
    // its empty custom_id, which marks it as new for run_batch_step and take_canceled_answer.
    if (waiting && waiting->model == model) {
        // Matched as the state file is: the path in its stored spelling, the
        // output by its path below the output folder (-o out and -o $PWD/out
        // are one folder).
        const std::string path = MigrationState::stored_key(job.entry.path);
        // The loop does not stop at a match, so if two entries fit, the later one gives its
        // custom_id.
        for (const BatchEntry& recorded : waiting->entries) {
            // With a file, path parts are compared from the end. For the planned a/b.cpp, a
            // recorded out/a/b.cpp matches, while out/b.cpp fails at "out" against "a". Without a
            // file the two strings must be equal.
            const bool same_output =
                file != nullptr ? ends_with_output_path(recorded.output, *file) : recorded.output == job.entry.output;
            // The same text, to the same output: anything else asks anew.
            // A record written before requests were fingerprinted matches without one.
            const bool same_request =
                recorded.request_sha256.empty() || recorded.request_sha256 == job.entry.request_sha256;
            if (MigrationState::stored_key(recorded.path) == path && recorded.role == job.entry.role &&
                recorded.source_sha256 == job.entry.source_sha256 && same_output && same_request) {
                job.entry.custom_id = recorded.custom_id;
                job.entry.batches = recorded.batches;
            }
        }
    }
    return job;
}

BatchStepEnd run_batch_step(BatchClient* client, const FolderRunArgs& args, const std::string& model,
                            const SleepFunction& sleep, std::vector<BatchJob> jobs, std::optional<BatchRecord> waiting,
                            std::function<void(std::vector<BatchOutcome>&)> apply) {
    if (client == nullptr) {
        throw Error(NO_BATCH_CLIENT);
    }
    // One matched job is enough to keep the batch. none_of is true for an empty list, so a run
    // with no jobs also gives the batch up.
    if (waiting &&
        std::none_of(jobs.begin(), jobs.end(), [](const BatchJob& job) { return !job.entry.custom_id.empty(); })) {
        // Every file it holds has changed or is converted already. A batch
        // that has ended is never canceled: there is nothing left to stop.
        bool ended = false;
        try {
            ended = client->get_batch(waiting->batch_id).processing_status == "ended";
        } catch (const ApiError&) {
            // Unknown: try to cancel it, as a batch still running is paid for.
        }
        // The cancel is requested but its end is not waited for, because no job here would use the
        // answers.
        if (!ended) {
            try {
                (void)client->cancel_batch(waiting->batch_id);
            } catch (const ApiError&) {
                // It may have ended meanwhile; nothing more to stop.
            }
        }
        // The output folder has one batch record, so the old one goes before run_batches starts on
        // the new jobs.
        remove_batch_record(args.output_dir);
        log(args,
            "Batch " + waiting->batch_id +
                " holds no request this run still needs (their sources changed or are converted); " +
                (ended ? "it has ended, and its record was removed." : "it was canceled."),
            "warning");
        // Reset after the message, which still reads batch_id; run_batches then has no earlier
        // batch to collect.
        waiting.reset();
    }
    const BatchSettings settings{args.output_dir, model, args.batch_poll_seconds};
    BatchPorts ports;
    ports.on_log = args.on_log;
    ports.cancel_check = args.cancel_check;
    ports.sleep = sleep;
    ports.now_utc = [] { return utc_now(); };
    ports.apply = std::move(apply);
    BatchStepEnd end;
    try {
        (void)run_batches(*client, settings, std::move(jobs), ports, waiting);
    } catch (const BatchInterrupted& interrupted) {
        // stop_reason stays empty here, which is how an interruption differs from a service
        // failure for the caller.
        end.ended_early = true;
        end.left_batch = interrupted.batch_id();
    } catch (const ApiError& error) {
        // What was applied is kept and saved with the run; a batch still recorded is collected next time.
        const std::optional<BatchRecord> left = load_batch_record(args.output_dir);
        end.ended_early = true;
        end.stop_reason =
            std::string("The batch service failed: ") + error.what() +
            (left ? ". Batch " + left->batch_id + " stays recorded; run the same command again to collect it."
                  : ". Run the same command again to send the rest.");
        if (left) {
            end.left_batch = left->batch_id;
        }
    }
    return end;
}

void mark_waiting_in_batch(std::vector<FileOutcome>& files, const std::filesystem::path& output_dir,
                           const std::string& batch_id) {
    // Without a record there is nothing to match, and the outcomes keep their "cancelled" status
    // unexplained.
    const std::optional<BatchRecord> record = load_batch_record(output_dir);
    if (!record) {
        return;
    }
    for (const BatchEntry& entry : record->entries) {
        // A source file waits as well while its interface is in the batch.
        const auto same_role = [&](const std::string& role) {
            return role == entry.role ||
                   (entry.role == INTERFACE_BATCH_ROLE && (role == "source" || role == "priority"));
        };
        for (FileOutcome& outcome : files) {
            // Files settled in another way keep their outcome even if the batch names them. Both
            // paths are brought to the stored spelling before they are compared.
            if (outcome.status == "cancelled" &&
                MigrationState::stored_key(outcome.path) == MigrationState::stored_key(entry.path) &&
                same_role(outcome.role)) {
                outcome.batch_id = batch_id;
                outcome.message = "waiting in batch " + batch_id + "; the next run with --batch collects it";
            }
        }
    }
}

std::optional<BatchOutcome> BatchPass::canceled_answer(std::size_t slot, const PlannedFile& file,
                                                       const std::string& text, const std::string& hash,
                                                       const std::vector<ContextSnippet>& context,
                                                       const InterfacePieces& interfaces) {
    if (!canceled_) {
        return std::nullopt;
    }
    // The request is built in full because its fingerprint is part of the match. The arguments
    // must therefore be the ones add would get for this file.
    MessageRequest message = first_request(migrator_, args_, file, text, context, interfaces);
    // The entry takes the message's fingerprint, so it is built before the message is moved into
    // the job.
    BatchEntry entry = entry_for(file, hash, message);
    return take_canceled_answer(
        batch_job_for(slot, std::move(entry), std::move(message), canceled_->record, migrator_.model(), &file));
}

std::optional<BatchOutcome> BatchPass::canceled_interface_answer(std::size_t slot, const PlannedFile& file,
                                                                 const std::string& hash, MessageRequest request) {
    if (!canceled_) {
        return std::nullopt;
    }
    return take_canceled_answer(interface_job(slot, file, hash, std::move(request), canceled_->record));
}

// Needs canceled_ to be set; both callers check that first.
std::optional<BatchOutcome> BatchPass::take_canceled_answer(BatchJob job) {
    const auto answer = canceled_->answers.find(job.entry.custom_id);
    // An unmatched job has an empty custom_id and must not pick up an answer. An answer that did
    // not succeed counts as none, so the file is asked anew.
    if (job.entry.custom_id.empty() || answer == canceled_->answers.end() || answer->second.type != "succeeded") {
        return std::nullopt;
    }
    BatchOutcome outcome = answered_outcome(job.slot, canceled_->record.batch_id, std::move(answer->second));
    canceled_->answers.erase(answer); // one file's answer, used once
    // apply looks the request up by slot, so it is stored here just as add does for a job.
    requests_[job.slot] = std::move(job.request);
    return outcome;
}

void BatchPass::forget_canceled() {
    // An interrupted cancel leaves canceled_ empty, so its record survives this call for the next
    // run.
    if (canceled_) {
        remove_batch_record(args_.output_dir);
        canceled_.reset();
    }
}

void BatchPass::add(std::size_t slot, const PlannedFile& file, const std::string& text, const std::string& hash,
                    const std::vector<ContextSnippet>& context, const InterfacePieces& interfaces) {
    MessageRequest message = first_request(migrator_, args_, file, text, context, interfaces);
    // A copy, since the message itself is moved into the job below while apply still needs the
    // request to finish the reply.
    requests_[slot] = message;
    BatchEntry entry = entry_for(file, hash, message);
    jobs_.push_back(batch_job_for(slot, std::move(entry), std::move(message), waiting_, migrator_.model(), &file));
}

void BatchPass::add_interface(std::size_t slot, const PlannedFile& file, const std::string& hash,
                              MessageRequest request) {
    // Copied before the move on the next line, for the same use in apply.
    requests_[slot] = request;
    jobs_.push_back(interface_job(slot, file, hash, std::move(request), waiting_));
}

BatchJob BatchPass::interface_job(std::size_t slot, const PlannedFile& file, const std::string& hash,
                                  MessageRequest request, const std::optional<BatchRecord>& record) const {
    BatchEntry entry = entry_for(file, hash, request);
    // A file and its interface share path and source hash; the role keeps one from matching the
    // other's entry.
    entry.role = INTERFACE_BATCH_ROLE;
    entry.output = lossless_utf8_path(interface_file(args_.output_dir, file.output_rel).string());
    // Its kept file is matched by its path below the output folder, as an
    // output is: -o out and -o ./out are one folder.
    PlannedFile kept = file;
    // The match reads only output_rel of this copy, so its other fields may keep the values of the
    // file itself. The copy has to live only until batch_job_for returns.
    kept.output_rel = interface_file({}, file.output_rel);
    return batch_job_for(slot, std::move(entry), std::move(request), record, migrator_.model(), &kept);
}

WaitingBatch WaitingBatch::take_interface_part() {
    const auto holds_interfaces = [](const BatchRecord& record) {
        // A single interface entry is enough for the whole batch to go to the interface round.
        return std::any_of(record.entries.begin(), record.entries.end(),
                           [](const BatchEntry& entry) { return entry.role == INTERFACE_BATCH_ROLE; });
    };
    WaitingBatch round;
    if (to_collect && holds_interfaces(*to_collect)) {
        round.to_collect = std::move(to_collect);
        // A moved-from optional still reports a value, so without the reset the remaining part
        // would seem to hold this batch too.
        to_collect.reset();
    }
    if (canceled && holds_interfaces(canceled->record)) {
        round.canceled = std::move(canceled);
        canceled.reset();
    }
    return round;
}

bool BatchPass::run(const BatchPassPorts& ports, MigrationResults& results) {
    // Applied batch by batch, before each record goes: results never wait on a later batch.
    auto apply_all = [&](std::vector<BatchOutcome>& outcomes) {
        for (BatchOutcome& outcome : outcomes) {
            // apply may throw for one file; guarded keeps that from stopping the outcomes after
            // it.
            ports.guarded(outcome.slot, [&] { apply(outcome, ports, results); });
            ports.publish();
        }
    };
    // jobs_ is moved away, so a pass is meant to run once. The lambda refers to locals and
    // arguments of this call, which outlive run_batch_step.
    const BatchStepEnd end = run_batch_step(migrator_.batch_client(), args_, migrator_.model(), migrator_.sleep(),
                                            std::move(jobs_), waiting_, apply_all);
    // An empty reason does not overwrite one that results already carries.
    if (!end.stop_reason.empty()) {
        results.stop_reason = end.stop_reason;
    }
    if (end.left_batch) {
        results.batch_left_running = *end.left_batch;
        mark_waiting_in_batch(results.files, args_.output_dir, *end.left_batch);
    }
    return end.ended_early;
}

// Each result as an ordinary reply: cleaned (continued with ordinary requests
// when cut off), written and recorded.
void BatchPass::apply(BatchOutcome& outcome, const BatchPassPorts& ports, MigrationResults& results) {
    const std::size_t slot = outcome.slot;
    FileOutcome& file = results.files[slot];
    file.batch_id = outcome.batch_id;
    const RequestHooks hooks = ports.hooks(slot);
    // Counted before the switch, because a failed outcome leaves by exception and the reply is
    // moved away at the end.
    if (outcome.billed) {
        // Counted whether or not the reply holds code: it is paid for either way.
        if (hooks.tally != nullptr) {
            ++hooks.tally->requests;
            hooks.tally->usage += outcome.reply.usage;
        }
        file.batch_usage += outcome.reply.usage;
    }
    switch (outcome.kind) {
    case BatchOutcome::Kind::canceled:
        ports.settle(slot, "skipped").message = "its batch was canceled: not converted";
        return;
    case BatchOutcome::Kind::failed:
        // Under run this reaches ports.guarded and becomes the file's failure; a caller of
        // apply_answer meets the exception itself.
        throw std::runtime_error(outcome.message);
    case BatchOutcome::Kind::succeeded:
        break;
    }
    // at throws if the slot has no stored request; add, add_interface and take_canceled_answer
    // each store one.
    ports.finish(slot, migrator_.finish_reply(requests_.at(slot), std::move(outcome.reply), hooks));
}

} // namespace quorvane
