// The run's side of batches: a batch an earlier run left, which file is
// collected from it, and how the step ends when the service fails or the user
// interrupts.
#include "core/base/errors.hpp"
#include "core/run/batch_step.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane {
namespace {

using testing::TempDir;

// A service whose batches never end; each call fails with its failure when one is set.
class EndlessBatches final : public BatchClient {
public:
    // Ids in the order their cancels were accepted. A cancel that throws adds nothing, so an empty
    // list means either that none was asked for or that it was refused.
    std::vector<std::string> canceled;
    // Counts accepted batches only: a create that throws leaves it unchanged.
    int created = 0;
    // A failure set here is thrown on each call until it is reset, so a test that goes on to
    // another case with the same client must clear or overwrite it.
    std::optional<ApiError> create_failure;
    std::optional<ApiError> poll_failure;
    std::optional<ApiError> cancel_failure;
    std::string status = "in_progress"; // of every batch it is asked about
    // When false, a canceled batch keeps reporting `status`, so a wait for its end can stop only
    // through the run's cancel check.
    bool cancel_ends = true;            // a batch it was asked to cancel ends

    // The items are ignored and the id is fixed. It differs from the recorded "msgbatch_old",
    // which lets a test tell a batch made by this step from one left earlier.
    BatchStatus create_batch(const std::vector<BatchItem>&) override {
        if (create_failure) {
            throw *create_failure;
        }
        ++created;
        return {"msgbatch_new", "in_progress", {}, std::nullopt};
    }
    BatchStatus get_batch(const std::string& id) override {
        if (poll_failure) {
            throw *poll_failure;
        }
        // A batch it was asked to cancel ends.
        const bool was_canceled = std::find(canceled.begin(), canceled.end(), id) != canceled.end();
        // An accepted cancel overrides `status`: with "in_progress" set, an id in `canceled`
        // reports "ended" and other ids still report "in_progress". With `cancel_ends` false both
        // report "in_progress".
        return {id, was_canceled && cancel_ends ? "ended" : status, {}, std::nullopt};
    }
    // Even an ended batch yields no results, so these tests check records, cancels and endings
    // rather than converted text.
    std::vector<BatchResult> batch_results(const BatchStatus&) override { return {}; }
    BatchStatus cancel_batch(const std::string& id) override {
        if (cancel_failure) {
            throw *cancel_failure;
        }
        // Reached only when no failure is set. The reply says "canceling", not "ended", so the
        // caller has to poll `get_batch` to learn that the batch is over.
        canceled.push_back(id);
        return {id, "canceling", {}, std::nullopt};
    }
};

// The one request the recorded batch holds. Fresh jobs are copied from it too, so a job matches
// the record unless a test changes a field on one side.
const BatchEntry A_PY{"job-1", "a.py", "source", "hash-a", "/out/a.go", 1};

// GoogleTest builds a new fixture for each test, but the cases looped over inside one test share
// this client, log and folder. That is why the loops reset them by hand.
struct BatchStep : ::testing::Test {
    TempDir tmp;
    EndlessBatches client;
    FolderRunArgs args;
    std::vector<std::string> log;

    BatchStep() {
        // The same folder the tests save records to and load them from; the step finds an earlier
        // batch through it.
        args.output_dir = tmp.path().string();
        args.batch = true;
        args.batch_poll_seconds = 1;
        args.on_log = [this](const std::string& line, const std::string&) { log.push_back(line); };
    }

    BatchRecord recorded(const std::string& model = "claude-a") const {
        return {"msgbatch_old", "2026-12-15T10:00:00Z", model, {A_PY}};
    }

    // A job as a run builds it before anything is sent: same file, text and output as the record,
    // but with no custom id and a batch count of 0.
    static BatchJob job_for_a(std::size_t slot = 0) {
        BatchEntry entry = A_PY;
        entry.custom_id.clear();
        entry.batches = 0;
        return {slot, entry, {}};
    }
};

// Each row starts from the same record, made with claude-a, and varies the flags, the running
// model and the audience. The single calls after the loop cover a failing cancel, an empty folder
// and a missing client.
TEST_F(BatchStep, ABatchLeftByAnEarlierRunIsCollectedCanceledOrRefused) {
    struct Case {
        const char* name;
        bool batch;
        bool batch_cancel;
        const char* model;
        bool collected;
        const char* refusal; // part of the error, or empty
        // Defaulted so that only the last row has to name the window.
        Audience audience = Audience::command_line;
    };
    const Case cases[] = {
        {"collected by the same model", true, false, "claude-a", true, ""},
        {"canceled on request", false, true, "claude-a", false, ""},
        {"canceled on request, even with --batch", true, true, "claude-a", false, ""},
        {"another model cannot collect it", true, false, "claude-b", false, "Run with -m claude-a --batch"},
        {"nor cancel it, leaving its answers unread", false, true, "claude-b", false,
         "Run with -m claude-a --batch-cancel"},
        {"a run without batches would pay twice", false, false, "claude-a", false, "not collected yet. Run with"},
        {"the window sends the user to the command line", false, false, "claude-a", false,
         "not collected yet. The window does not collect batches: collect it on the command line with --batch",
         Audience::window},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved again for each row, because a row may leave the record in place or have it changed
        // by the call.
        save_batch_record(tmp.path(), recorded());
        client.canceled.clear();
        args.batch = c.batch;
        args.batch_cancel = c.batch_cancel;
        args.audience = c.audience;
        if (*c.refusal != '\0') {
            try {
                (void)take_waiting_batch(args, c.model, &client);
                // ADD_FAILURE records the failure and lets the remaining rows run; FAIL would
                // return from the whole test.
                ADD_FAILURE() << "no refusal";
            } catch (const StateError& error) {
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            }
            EXPECT_TRUE(load_batch_record(tmp.path())); // kept for the run that can collect it
            // A refusal must come before any cancel is sent, or the answers would be lost to the
            // run that could still collect them.
            EXPECT_TRUE(client.canceled.empty());
            continue;
        }
        const WaitingBatch waiting = take_waiting_batch(args, c.model, &client);
        EXPECT_EQ(waiting.to_collect.has_value(), c.collected);
        // In the row with both flags set, `canceled` is filled and `to_collect` is empty: the
        // cancel request wins over collecting.
        EXPECT_EQ(waiting.canceled.has_value(), c.batch_cancel);
        // A canceled batch's record stays until the run has used what it answered.
        EXPECT_EQ(load_batch_record(tmp.path()).has_value(), c.collected || c.batch_cancel);
        EXPECT_EQ(client.canceled,
                  c.batch_cancel ? std::vector<std::string>{"msgbatch_old"} : std::vector<std::string>{});
    }
    // A batch the service no longer knows is dropped with a warning; another failure stands.
    save_batch_record(tmp.path(), recorded());
    args.batch = false;
    args.batch_cancel = true;
    log.clear();
    // A 404 on the cancel means there is nothing left to wait for, so the call returns normally
    // and removes the record. The 500 below says nothing about the batch itself, so it is rethrown
    // and the record stays.
    client.cancel_failure = ApiError(ApiErrorKind::other, 404, "HTTP 404 not_found_error: no such batch");
    EXPECT_FALSE(take_waiting_batch(args, "claude-a", &client).canceled);
    EXPECT_FALSE(load_batch_record(tmp.path()));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("is no longer known to the service (HTTP 404)"), std::string::npos) << log.back();
    save_batch_record(tmp.path(), recorded());
    client.cancel_failure = ApiError(ApiErrorKind::server_error, 500, "HTTP 500 api_error: boom");
    EXPECT_THROW((void)take_waiting_batch(args, "claude-a", &client), ApiError);
    EXPECT_TRUE(load_batch_record(tmp.path())) << "kept for a later try";
    client.cancel_failure.reset();
    remove_batch_record(tmp.path());
    EXPECT_FALSE(take_waiting_batch(args, "claude-a", &client).canceled); // nothing recorded
    // With no record in the folder, a null client is still an error for both flags, so the check
    // does not depend on a batch waiting.
    for (const bool cancel : {false, true}) {
        args.batch = !cancel;
        args.batch_cancel = cancel;
        EXPECT_THROW((void)take_waiting_batch(args, "claude-a", nullptr), Error); // an endpoint without batches
    }
}

// Interrupted while the canceled batch is ending: its record stays, and the
// next run neither cancels it again nor loses what it answered.
TEST_F(BatchStep, AnInterruptedWaitForACanceledBatchLeavesItsRecord) {
    save_batch_record(tmp.path(), recorded());
    args.batch = false;
    args.batch_cancel = true;
    // The cancel is accepted but polls go on saying "in_progress", so the cancel check is what
    // ends the wait.
    client.cancel_ends = false;
    args.cancel_check = [] { return true; };
    EXPECT_FALSE(take_waiting_batch(args, "claude-a", &client).canceled);
    EXPECT_TRUE(load_batch_record(tmp.path()));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("the next run with --batch-cancel uses what it answered"), std::string::npos)
        << log.back();

    // The fake still lists msgbatch_old from the first call, so its next poll reports "ended"
    // before any new cancel. The list must therefore still hold one id at the end.
    client.cancel_ends = true;
    args.cancel_check = {};
    const WaitingBatch waiting = take_waiting_batch(args, "claude-a", &client);
    ASSERT_TRUE(waiting.canceled);
    EXPECT_EQ(waiting.canceled->record, recorded());
    EXPECT_EQ(client.canceled, std::vector<std::string>{"msgbatch_old"}) << "an ended batch is not canceled again";
}

TEST_F(BatchStep, AFileIsCollectedOnlyForTheSameTextOutputAndModel) {
    struct Case {
        const char* name;
        void (*change)(BatchEntry&);
        const char* model;
        bool collected;
    };
    // Each row after the first differs from the record in one respect, so any single mismatch must
    // be enough to send the file again.
    const Case cases[] = {
        {"unchanged", [](BatchEntry&) {}, "claude-a", true},
        {"its text changed", [](BatchEntry& e) { e.source_sha256 = "hash-b"; }, "claude-a", false},
        {"another output", [](BatchEntry& e) { e.output = "/out/a.py.go"; }, "claude-a", false},
        {"another file", [](BatchEntry& e) { e.path = "b.py"; }, "claude-a", false},
        {"now an ecosystem file", [](BatchEntry& e) { e.role = "ecosystem"; }, "claude-a", false},
        {"another model", [](BatchEntry&) {}, "claude-b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A slot other than 0 shows that the number is carried through and not just left at its
        // default.
        BatchJob fresh = job_for_a(3);
        c.change(fresh.entry);
        MessageRequest request;
        request.user_prompt = "convert a.py";
        const BatchJob job = batch_job_for(3, fresh.entry, request, recorded(), c.model);
        EXPECT_EQ(job.slot, 3U);
        EXPECT_EQ(job.request.user_prompt, "convert a.py");
        // A match takes over the recorded id and count, "job-1" and 1. Otherwise the job keeps its
        // empty id and 0, which marks it as still to be sent.
        EXPECT_EQ(job.entry.custom_id, c.collected ? "job-1" : "");
        EXPECT_EQ(job.entry.batches, c.collected ? 1 : 0);
    }
}

// A recorded batch no job of this run still needs is canceled (even when the
// service will not cancel it: it may have ended); one a job needs is awaited.
TEST_F(BatchStep, ABatchNoFileStillNeedsIsCanceledInsteadOfAwaited) {
    struct Case {
        const char* name;
        bool needed;
        bool cancel_fails;
        bool ended = false;
    };
    for (const Case& c : {Case{"no job needs it", false, false}, Case{"its cancel fails", false, true},
                          Case{"a job still needs it", true, false}, Case{"it has ended", false, false, true}}) {
        SCOPED_TRACE(c.name);
        save_batch_record(tmp.path(), recorded());
        client.canceled.clear();
        client.cancel_failure.reset();
        client.status = c.ended ? "ended" : "in_progress";
        if (c.cancel_fails) {
            client.cancel_failure = ApiError(ApiErrorKind::other, 409, "HTTP 409 conflict: already ended");
        }
        log.clear();
        args.cancel_check = [] { return true; }; // the wait for a needed batch is interrupted at once
        std::vector<BatchJob> jobs;
        if (c.needed) {
            // This entry matches the record, so the job comes back with the custom id "job-1",
            // which ties it to the recorded batch.
            jobs.push_back(batch_job_for(0, job_for_a().entry, {}, recorded(), "claude-a"));
        }
        const BatchStepEnd end = run_batch_step(
            &client, args, "claude-a", [](double) {}, jobs, recorded(), [](std::vector<BatchOutcome>&) {});
        // Holds for each row: with no jobs there is nothing to submit, and a needed batch is
        // awaited rather than replaced.
        EXPECT_EQ(client.created, 0);
        if (c.needed) {
            EXPECT_TRUE(client.canceled.empty());
            EXPECT_EQ(end.left_batch, "msgbatch_old");
            EXPECT_TRUE(load_batch_record(tmp.path()));
            continue;
        }
        // The cancel check returns true here as well, yet with no job to wait for the step counts
        // as finished, not interrupted.
        EXPECT_FALSE(end.ended_early);
        // A batch that has ended is never canceled.
        EXPECT_EQ(client.canceled,
                  c.cancel_fails || c.ended ? std::vector<std::string>{} : std::vector<std::string>{"msgbatch_old"});
        // The record goes even when the cancel failed with 409; otherwise later runs would keep
        // meeting a batch that none of their files needs.
        EXPECT_FALSE(load_batch_record(tmp.path()));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().rfind("Batch msgbatch_old holds no request this run still needs", 0), 0U);
        // Compared with `c.ended` so that it checks both ways: the ending must appear for an ended
        // batch and be absent for the others.
        EXPECT_EQ(log.front().ends_with("it has ended, and its record was removed."), c.ended) << log.front();
    }
}

// Interrupted or failed while the service runs the batch: its record stays,
// and the files in it are waiting, not lost. Refused before any batch was
// made: nothing waits, and the next run sends the rest.
TEST_F(BatchStep, EndingWhileABatchRunsLeavesItRecordedForTheNextRun) {
    struct Case {
        const char* name;
        bool interrupt;
        std::optional<ApiError> create_failure;
        std::optional<ApiError> poll_failure;
        std::string reason;
        std::optional<std::string> left;
    };
    // The same error serves two rows. What differs is when it strikes: on create no batch exists
    // and nothing is left, on poll msgbatch_new is already recorded.
    const ApiError invalid(ApiErrorKind::other, 400, "HTTP 400 invalid");
    const Case cases[] = {
        {"interrupted", true, std::nullopt, std::nullopt, "", "msgbatch_new"},
        {"the service fails while it runs", false, std::nullopt, invalid,
         "The batch service failed: HTTP 400 invalid. Batch msgbatch_new stays recorded; run the same command again "
         "to collect it.",
         "msgbatch_new"},
        {"the service refuses the batch", false, invalid, std::nullopt,
         "The batch service failed: HTTP 400 invalid. Run the same command again to send the rest.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two rows leave a record behind; without this the refused row would find one it
        // did not write.
        remove_batch_record(tmp.path());
        args.cancel_check = [&c] { return c.interrupt; };
        client.create_failure = c.create_failure;
        client.poll_failure = c.poll_failure;
        // No earlier record is passed and the job has no custom id, so the step has to create a
        // batch before it can wait.
        const BatchStepEnd end = run_batch_step(
            &client, args, "claude-a", [](double) {}, {job_for_a()}, std::nullopt,
            [](std::vector<BatchOutcome>&) { ADD_FAILURE() << "no result came"; });
        EXPECT_TRUE(end.ended_early);
        EXPECT_EQ(end.stop_reason, c.reason);
        EXPECT_EQ(end.left_batch, c.left);
        if (!end.left_batch) {
            EXPECT_FALSE(load_batch_record(tmp.path()));
            continue;
        }

        // The record left by the step holds a.py as a source. Only the first outcome agrees in
        // path and role and is also still "cancelled"; each of the others fails one of these
        // conditions.
        std::vector<FileOutcome> files(4);
        files[0].path = "a.py", files[0].role = "source", files[0].status = "cancelled";
        files[1].path = "b.py", files[1].role = "source", files[1].status = "cancelled"; // never sent
        files[2].path = "a.py", files[2].role = "ecosystem", files[2].status = "cancelled";
        files[3].path = "a.py", files[3].role = "source", files[3].status = "ok"; // settled otherwise
        mark_waiting_in_batch(files, tmp.path(), *end.left_batch);
        EXPECT_EQ(files[0].batch_id, "msgbatch_new");
        EXPECT_EQ(files[0].message, "waiting in batch msgbatch_new; the next run with --batch collects it");
        for (std::size_t other = 1; other < files.size(); ++other) {
            EXPECT_FALSE(files[other].batch_id) << other;
            EXPECT_FALSE(files[other].message) << other;
        }
    }
}

} // namespace
} // namespace quorvane
