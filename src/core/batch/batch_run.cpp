/*
 * Carries conversion requests through the service's batch interface: jobs are cut into chunks, and
 * each chunk is submitted, recorded, polled until it ends and sorted into settled outcomes and
 * jobs to send again. Batches run strictly one after another, because the output folder holds a
 * single record. That record is removed only after the outcomes have been handed to the apply
 * port, so an exception on the way leaves it for the next run. Jobs to send again join the pending
 * ones and are chunked anew. A separate path cancels a batch and gathers what it had answered,
 * without touching the record.
 */
#include "core/batch/batch_run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

namespace quorvane {
namespace {

// Polls in a row that may fail passingly before the wait gives up.
constexpr int MAX_POLL_TROUBLES = 20;

// Decides between another batch and a final failure for an errored result; an error type not
// listed here settles the job at once.
bool passing_trouble(const std::string& error_type) {
    return error_type == "api_error" || error_type == "overloaded_error" || error_type == "rate_limit_error";
}

// The state of one call. Client, settings and ports are held by reference and must outlive the
// object; done_ gathers outcomes over all batches of the run.
class BatchRun {
public:
    BatchRun(BatchClient& client, const BatchSettings& settings, const BatchPorts& ports)
        : client_(client), settings_(settings), ports_(ports) {}

    std::vector<BatchOutcome> run(std::vector<BatchJob> jobs, const std::optional<BatchRecord>& waiting) {
        std::vector<BatchJob> pending;
        // A recorded batch comes first: saving the next batch would overwrite its record. Jobs it
        // does not list wait in pending.
        if (waiting) {
            std::set<std::string> listed;
            for (const BatchEntry& entry : waiting->entries) {
                listed.insert(entry.custom_id);
            }
            std::vector<BatchJob> in_record;
            for (BatchJob& job : jobs) {
                (listed.count(job.entry.custom_id) ? in_record : pending).push_back(std::move(job));
            }
            log("Batch " + waiting->batch_id + ": waiting for the " + std::to_string(in_record.size()) +
                    " request(s) submitted on " + waiting->submitted,
                "info");
            std::vector<BatchJob> again = collect_known(waiting->batch_id, std::move(in_record));
            // Reached only when collecting did not throw. An interrupt or a service failure skips
            // it, and the record stays.
            remove_batch_record(settings_.output_dir);
            pending.insert(pending.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        } else {
            pending = std::move(jobs);
        }
        // Ends because each job either settles or comes back with a higher batch count, which
        // collect checks against MAX_BATCHES_PER_FILE.
        while (!pending.empty()) {
            std::vector<BatchJob> chunk = take_chunk(pending);
            std::vector<BatchJob> again = submit_and_collect(std::move(chunk));
            pending.insert(pending.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        }
        std::vector<BatchOutcome> outcomes;
        // done_ is a map keyed by slot, so the outcomes come out in slot order whichever batch
        // settled them.
        for (auto& [slot, outcome] : done_) {
            outcomes.push_back(std::move(outcome));
        }
        return outcomes;
    }

private:
    // As many jobs, in slot order, as one batch takes.
    static std::vector<BatchJob> take_chunk(std::vector<BatchJob>& pending) {
        // Jobs sent again were appended at the end, so the order has to be restored before each
        // cut.
        std::sort(pending.begin(), pending.end(), [](const BatchJob& a, const BatchJob& b) { return a.slot < b.slot; });
        std::vector<BatchJob> chunk;
        std::size_t bytes = 0;
        std::size_t taken = 0;
        for (; taken < pending.size() && chunk.size() < MAX_BATCH_REQUESTS; ++taken) {
            const std::size_t size = request_body(pending[taken].request).size() + 128;
            // The first job is taken whatever its size. Without the empty check, a job above the
            // limit would give an empty chunk and run would loop forever.
            if (!chunk.empty() && bytes + size > MAX_BATCH_BYTES) {
                break;
            }
            bytes += size;
            chunk.push_back(std::move(pending[taken]));
        }
        // The first `taken` jobs have been moved from; erasing them leaves just the jobs for later
        // chunks.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        return chunk;
    }

    std::vector<BatchJob> submit_and_collect(std::vector<BatchJob> chunk) {
        std::vector<BatchItem> items;
        BatchRecord record;
        record.model = settings_.model;
        for (BatchJob& job : chunk) {
            // The id follows from the slot, so slot 7 is "q7" in each batch it goes into. Id and
            // count are set before the entry is copied, so the record holds what was really sent.
            job.entry.custom_id = "q" + std::to_string(job.slot);
            ++job.entry.batches;
            items.push_back({job.entry.custom_id, request_body(job.request)});
            record.entries.push_back(job.entry);
        }
        const BatchStatus created = client_.create_batch(items);
        record.batch_id = created.id;
        record.submitted = ports_.now_utc ? ports_.now_utc() : "";
        // Before waiting: from here on a restart collects this batch instead of paying again.
        try {
            save_batch_record(settings_.output_dir, record);
        } catch (const std::exception& failure) {
            // Unrecorded, no later run could collect it: better not run it at all.
            try {
                (void)client_.cancel_batch(created.id);
            } catch (const std::exception&) {
                log("Batch " + created.id + " could not be canceled either; cancel it on the service's console",
                    "error");
            }
            // The inner handler has finished by now, so this rethrows the failed save and not the
            // failed cancel.
            throw;
        }
        log("Batch " + created.id + ": " + std::to_string(items.size()) + " request(s) submitted", "info");
        std::vector<BatchJob> again = collect(created.id, std::move(chunk));
        remove_batch_record(settings_.output_dir);
        return again;
    }

    // A recorded batch the service may have forgotten: its jobs are then sent anew.
    std::vector<BatchJob> collect_known(const std::string& id, std::vector<BatchJob> jobs) {
        try {
            // Passes a copy: collect moves jobs out of its own list, and the handler below still
            // needs them whole.
            return collect(id, jobs);
        } catch (const ApiError& error) {
            if (error.http_status() != 404) {
                throw;
            }
            log("Batch " + id + " is unknown to the service or its results are gone (" + error.what() +
                    "); its files are sent again",
                "warning");
            for (BatchJob& job : jobs) {
                // The lost batch does not count against the limit; submitting raises the count to
                // 1 again.
                job.entry.batches = 0;
            }
            return jobs;
        }
    }

    // Settles what it can and returns the jobs that deserve another batch. The caller removes the
    // record afterwards, so whatever is thrown in here keeps it.
    std::vector<BatchJob> collect(const std::string& id, std::vector<BatchJob> jobs) {
        const BatchStatus ended = wait_for(id);
        std::unordered_map<std::string, BatchResult> results;
        for (BatchResult& result : client_.batch_results(ended)) {
            // The key is copied first because the same call moves the result. If an id came twice,
            // emplace would keep the first.
            std::string key = result.custom_id;
            results.emplace(std::move(key), std::move(result));
        }
        std::vector<BatchJob> again;
        std::vector<BatchOutcome> settled;
        for (BatchJob& job : jobs) {
            BatchOutcome outcome;
            outcome.slot = job.slot;
            outcome.batch_id = id;
            const auto found = results.find(job.entry.custom_id);
            // A job without a result is treated as expired, so it is sent again while its count
            // allows. With a limit of 3, a job in its second batch goes into a third; one in its
            // third fails with the message below.
            const std::string type = found == results.end() ? "expired" : found->second.type;
            if (type == "succeeded") {
                outcome = answered_outcome(job.slot, id, std::move(found->second));
            } else if (type == "canceled") {
                outcome.kind = BatchOutcome::Kind::canceled;
            } else if ((type == "expired" || (type == "errored" && passing_trouble(found->second.error_type))) &&
                       job.entry.batches < MAX_BATCHES_PER_FILE) {
                again.push_back(std::move(job));
                continue;
            } else if (type == "errored") {
                outcome.message = "the batch answered " + found->second.error_type + ": " + found->second.error_message;
            } else {
                outcome.message = "the batch " + type + " before answering it (" + std::to_string(job.entry.batches) +
                                  " batch(es) tried)";
            }
            settled.push_back(std::move(outcome));
        }
        // apply gets the outcomes by reference and may change them; what it leaves is what run
        // returns.
        if (ports_.apply) {
            ports_.apply(settled);
        }
        for (BatchOutcome& outcome : settled) {
            // The slot is read before the move, so the key does not depend on a moved-from
            // outcome.
            const std::size_t slot = outcome.slot;
            done_[slot] = std::move(outcome);
        }
        if (!again.empty()) {
            log("Batch " + id + ": " + std::to_string(again.size()) +
                    " request(s) expired or met a passing failure; they go into a follow-up batch",
                "warning");
        }
        return again;
    }

public:
    // Cancels only a batch that has not ended. If the cancel fails, a second look decides: an
    // ended batch is collected as usual, otherwise the cancel error goes to the caller. HTTP 404
    // is passed on without that look.
    BatchAnswers cancel_and_collect(const std::string& id) {
        BatchStatus status = client_.get_batch(id);
        if (status.processing_status != "ended") {
            try {
                (void)client_.cancel_batch(id);
            } catch (const ApiError& error) {
                // It may have ended between the look and the cancel: then there is nothing to stop.
                if (error.http_status() == 404 || client_.get_batch(id).processing_status != "ended") {
                    throw;
                }
            }
            log("Batch " + id + ": canceled; waiting for the service to end it, to use what it has answered", "info");
            // Canceling does not end the batch at once, and results are fetched only from a status
            // that says "ended".
            status = wait_for(id);
        }
        BatchAnswers answers;
        for (BatchResult& result : client_.batch_results(status)) {
            std::string key = result.custom_id;
            answers.insert_or_assign(std::move(key), std::move(result));
        }
        return answers;
    }

private:
    BatchStatus wait_for(const std::string& id) {
        double waited = 0;
        // Counts of -1 match no real status, so the first successful poll is logged even when
        // nothing has moved.
        BatchCounts last_counts{-1, -1, -1, -1, -1};
        int troubles = 0;
        for (;;) {
            BatchStatus status;
            try {
                status = client_.get_batch(id);
                // One good answer clears the tally, so only failures in a row add up: 20 are
                // waited out and the 21st is thrown. An error that is not retryable is thrown at
                // once.
                troubles = 0;
            } catch (const ApiError& error) {
                // A passing trouble (an overload, a dropped connection) over hours of waiting is no reason to
                // give up a batch the service is running: look again at the next poll.
                if (!error.retryable() || ++troubles > MAX_POLL_TROUBLES) {
                    throw;
                }
                log("Batch " + id + ": " + error.what() + "; looking again in " +
                        std::to_string(static_cast<long long>(settings_.poll_seconds)) + " s",
                    "warning");
                pause(id);
                waited += settings_.poll_seconds;
                continue;
            }
            if (ports_.on_poll) {
                ports_.on_poll(status, waited);
            }
            if (!(status.counts == last_counts)) {
                last_counts = status.counts;
                log("Batch " + id + ": " + status.processing_status + ", " + std::to_string(status.counts.processing) +
                        " processing, " + std::to_string(status.counts.succeeded) + " succeeded, " +
                        std::to_string(status.counts.errored) + " errored, " + std::to_string(status.counts.canceled) +
                        " canceled, " + std::to_string(status.counts.expired) + " expired after " +
                        std::to_string(static_cast<long long>(waited)) + " s",
                    "info");
            }
            if (status.processing_status == "ended") {
                return status;
            }
            pause(id);
            // Adds the nominal poll time, not clock time, so the figure leaves out the time the
            // requests themselves take.
            waited += settings_.poll_seconds;
        }
    }

    // Waits a poll's time in steps of at most a second, so that Ctrl-C is seen at once.
    void pause(const std::string& id) const {
        // A poll time of 2.5 s is slept as 1, 1 and 0.5 s, with the cancel check before each step.
        // BatchInterrupted is not an ApiError, so it passes the handlers for service errors.
        for (double slept = 0; slept < settings_.poll_seconds;) {
            if (ports_.cancel_check && ports_.cancel_check()) {
                throw BatchInterrupted(id);
            }
            const double step = std::min(1.0, settings_.poll_seconds - slept);
            if (ports_.sleep) {
                ports_.sleep(step);
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(step));
            }
            slept += step;
        }
    }

    void log(const std::string& message, const char* tag) const {
        if (ports_.on_log) {
            ports_.on_log(message, tag);
        }
    }

    BatchClient& client_;
    const BatchSettings& settings_;
    const BatchPorts& ports_;
    std::map<std::size_t, BatchOutcome> done_; // by slot
};

} // namespace

// Uses a BatchRun of its own and calls neither apply nor remove_batch_record; applying the answers
// and dropping the record are left to the caller.
BatchAnswers cancel_and_collect(BatchClient& client, const BatchSettings& settings, const std::string& batch_id,
                                const BatchPorts& ports) {
    return BatchRun(client, settings, ports).cancel_and_collect(batch_id);
}

BatchOutcome answered_outcome(std::size_t slot, const std::string& batch_id, BatchResult result) {
    BatchOutcome outcome;
    outcome.slot = slot;
    outcome.batch_id = batch_id;
    // Set for both branches; without a reply, kind keeps its default, failed, so an outcome can be
    // failed and billed at once.
    outcome.billed = true;
    if (result.reply) {
        outcome.kind = BatchOutcome::Kind::succeeded;
        outcome.reply = std::move(*result.reply);
    } else {
        // Answered and billed, but with nothing to convert (thinking used up the reply).
        outcome.reply.usage = result.refused_usage;
        outcome.message = result.error_message;
    }
    return outcome;
}

std::vector<BatchOutcome> run_batches(BatchClient& client, const BatchSettings& settings, std::vector<BatchJob> jobs,
                                      const BatchPorts& ports, const std::optional<BatchRecord>& waiting) {
    return BatchRun(client, settings, ports).run(std::move(jobs), waiting);
}

} // namespace quorvane
