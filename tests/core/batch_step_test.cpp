// The run's side of batches: a batch an earlier run left, which file is
// collected from it, and how the step ends when the service fails or the user
// interrupts.
#include "core/batch_step.hpp"
#include "core/errors.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane {
namespace {

using testing::TempDir;

// A service whose batches never end; polls fail when `poll_failure` is set.
class EndlessBatches final : public BatchClient {
public:
    std::vector<std::string> canceled;
    int created = 0;
    // Stays set once a test sets it, so every later poll of this client fails too.
    std::optional<ApiError> poll_failure;

    BatchStatus create_batch(const std::vector<BatchItem>&) override {
        ++created;
        return {"msgbatch_new", "in_progress", {}, std::nullopt};
    }
    BatchStatus get_batch(const std::string& id) override {
        if (poll_failure) {
            throw *poll_failure;
        }
        return {id, "in_progress", {}, std::nullopt};
    }
    // No batch here reaches its end, so there is never a result to give.
    std::vector<BatchResult> batch_results(const BatchStatus&) override { return {}; }
    BatchStatus cancel_batch(const std::string& id) override {
        canceled.push_back(id);
        return {id, "canceling", {}, std::nullopt};
    }
};

// The entry as an earlier run recorded it: already submitted, with the id job-1 and one batch
// behind it.
const BatchEntry A_PY{"job-1", "a.py", "source", "hash-a", "/out/a.go", 1};

struct BatchStep : ::testing::Test {
    TempDir tmp;
    EndlessBatches client;
    FolderRunArgs args;
    std::vector<std::string> log;

    BatchStep() {
        // The tests save their records in the same folder, which is how the step comes to find
        // them.
        args.output_dir = tmp.path().string();
        args.batch = true;
        args.batch_poll_seconds = 1;
        args.on_log = [this](const std::string& line, const std::string&) { log.push_back(line); };
    }

    BatchRecord recorded(const std::string& model = "claude-a") const {
        return {"msgbatch_old", "2026-12-15T10:00:00Z", model, {A_PY}};
    }

    // The same file as a new run sees it before looking at the record: same text and output, but
    // no id and no batch tried.
    static BatchJob job_for_a(std::size_t slot = 0) {
        BatchEntry entry = A_PY;
        entry.custom_id.clear();
        entry.batches = 0;
        return {slot, entry, {}};
    }
};

TEST_F(BatchStep, ABatchLeftByAnEarlierRunIsCollectedCanceledOrRefused) {
    struct Case {
        const char* name;
        bool batch;
        bool batch_cancel;
        const char* model;
        bool collected;
        // An empty text means the call has to succeed; any other has to occur somewhere in the
        // error's message.
        const char* refusal; // part of the error, or empty
        Audience audience = Audience::command_line;
    };
    const Case cases[] = {
        {"collected by the same model", true, false, "claude-a", true, ""},
        {"canceled on request", false, true, "claude-a", false, ""},
        {"another model cannot collect it", true, false, "claude-b", false, "Run with -m claude-a --batch"},
        {"a run without batches would pay twice", false, false, "claude-a", false, "not collected yet. Run with"},
        {"the window sends the user to the command line", false, false, "claude-a", false,
         "not collected yet. The window does not collect batches: collect it on the command line with --batch",
         Audience::window},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved anew for each case, because the cancelling case removes the record and the next
        // one needs it again.
        save_batch_record(tmp.path(), recorded());
        client.canceled.clear();
        args.batch = c.batch;
        args.batch_cancel = c.batch_cancel;
        args.audience = c.audience;
        if (*c.refusal != '\0') {
            try {
                (void)take_waiting_batch(args, c.model, &client);
                ADD_FAILURE() << "no refusal";
            } catch (const StateError& error) {
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            }
            EXPECT_TRUE(load_batch_record(tmp.path())); // kept for the run that can collect it
            continue;
        }
        const std::optional<BatchRecord> waiting = take_waiting_batch(args, c.model, &client);
        EXPECT_EQ(waiting.has_value(), c.collected);
        // A batch to be collected keeps its record, since its results are not in yet. A canceled
        // one loses it at once.
        EXPECT_EQ(load_batch_record(tmp.path()).has_value(), c.collected);
        EXPECT_EQ(client.canceled,
                  c.batch_cancel ? std::vector<std::string>{"msgbatch_old"} : std::vector<std::string>{});
    }
    remove_batch_record(tmp.path());
    // The last case left both batch flags off, yet without a record there is nothing to refuse and
    // the answer is empty.
    EXPECT_FALSE(take_waiting_batch(args, "claude-a", &client)); // nothing recorded
    args.batch = true;
    // Asking for batches without a client is an error even when no record is waiting.
    EXPECT_THROW((void)take_waiting_batch(args, "claude-a", nullptr), Error);
}

TEST_F(BatchStep, AFileIsCollectedOnlyForTheSameTextOutputAndModel) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(BatchEntry&);
        const char* model;
        bool collected;
    };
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
        BatchJob fresh = job_for_a(3);
        // Only the fresh entry is altered; the record keeps the original, so each case differs
        // from it in one respect at most.
        c.change(fresh.entry);
        const BatchJob job = batch_job_for(3, fresh.entry, {}, recorded(), c.model);
        EXPECT_EQ(job.slot, 3U);
        // A match takes over the recorded id and its count of one batch. Any difference leaves the
        // id empty and the count at 0, which makes the job a new request.
        EXPECT_EQ(job.entry.custom_id, c.collected ? "job-1" : "");
        EXPECT_EQ(job.entry.batches, c.collected ? 1 : 0);
    }
}

TEST_F(BatchStep, ABatchNoFileStillNeedsIsCanceledInsteadOfAwaited) {
    save_batch_record(tmp.path(), recorded());
    // The list of jobs is empty while a record is passed in. The client's batches never end, so
    // waiting for this one would not finish.
    const BatchStepEnd end = run_batch_step(
        &client, args, "claude-a", [](double) {}, {}, recorded(), [](std::vector<BatchOutcome>&) {});
    // Dropping a batch nobody needs counts as a normal end, not as an interrupt or a failure.
    EXPECT_FALSE(end.ended_early);
    EXPECT_EQ(client.canceled, std::vector<std::string>{"msgbatch_old"});
    EXPECT_EQ(client.created, 0);
    EXPECT_FALSE(load_batch_record(tmp.path()));
    ASSERT_FALSE(log.empty());
    // rfind from position 0 can match only at the start, so this tests how the line begins.
    EXPECT_EQ(log.front().rfind("Batch msgbatch_old holds no request this run still needs", 0), 0U);
}

// Interrupted or failed while the service runs the batch: its record stays,
// and the files in it are waiting, not lost.
TEST_F(BatchStep, EndingWhileABatchRunsLeavesItRecordedForTheNextRun) {
    struct Case {
        const char* name;
        bool interrupt;
        const char* reason; // the start of the stop reason, or empty
    };
    const Case cases[] = {
        {"interrupted", true, ""},
        {"the service fails", false, "The batch service failed: HTTP 400 invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before leaves its record behind on purpose; each case has to begin without one.
        remove_batch_record(tmp.path());
        // Holds a reference to the current case, which is good for this pass only; the next pass
        // sets a new callback.
        args.cancel_check = [&c] { return c.interrupt; };
        if (!c.interrupt) {
            // Status 400 with the kind other ends the step. It is never reset, so the failing case
            // has to come after the interrupted one.
            client.poll_failure = ApiError(ApiErrorKind::other, 400, "HTTP 400 invalid");
        }
        const BatchStepEnd end = run_batch_step(
            &client, args, "claude-a", [](double) {}, {job_for_a()}, std::nullopt,
            [](std::vector<BatchOutcome>&) { ADD_FAILURE() << "no result came"; });
        EXPECT_TRUE(end.ended_early);
        EXPECT_EQ(end.left_batch, "msgbatch_new");
        // An empty reason matches any text, so the interrupted case puts no condition on the stop
        // reason.
        EXPECT_EQ(end.stop_reason.rfind(c.reason, 0), 0U) << end.stop_reason;
        if (!c.interrupt) {
            EXPECT_NE(end.stop_reason.find("Batch msgbatch_new stays recorded"), std::string::npos);
        }

        // Only the first file was sent. The second has another path, and the third has the same
        // path but another role, so both have to match.
        std::vector<FileOutcome> files(3);
        files[0].path = "a.py", files[0].role = "source", files[0].status = "cancelled";
        files[1].path = "b.py", files[1].role = "source", files[1].status = "cancelled"; // never sent
        files[2].path = "a.py", files[2].role = "ecosystem", files[2].status = "cancelled";
        // Gets just the folder and the batch id, so which files were sent has to come from the
        // record still kept there.
        mark_waiting_in_batch(files, tmp.path(), *end.left_batch);
        EXPECT_EQ(files[0].batch_id, "msgbatch_new");
        EXPECT_EQ(files[0].message, "waiting in batch msgbatch_new; the next run with --batch collects it");
        EXPECT_FALSE(files[1].batch_id);
        EXPECT_FALSE(files[2].batch_id);
    }
}

} // namespace
} // namespace quorvane
