// Batches from submission to results, against an in-memory service: what is
// submitted, what is recorded while waiting, and what each result becomes.
#include "core/batch/batch_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

using testing::TempDir;

// Answers each request by its params' user prompt; batches end after two polls.
class ScriptedBatches final : public BatchClient {
public:
    // Called for each item of a batch when its results are fetched. The batch number lets a test
    // answer the same prompt differently in a follow-up batch.
    std::function<BatchResult(const BatchItem&, int batch_number)> answer;
    // A batch's position here is the number in its id: the second one created is msgbatch_1, and
    // batch_results looks its items up at index 1.
    std::vector<std::vector<BatchItem>> created;
    std::set<std::string> forgotten;
    int polls = 0;
    // Counted down before a poll is counted, so an overloaded poll brings no batch closer to its
    // end.
    int overloaded_polls = 0; // the next polls answered 529

    BatchStatus create_batch(const std::vector<BatchItem>& items) override {
        created.push_back(items);
        // The items are already stored, so size minus one is the new batch's own index; the first
        // gets msgbatch_0.
        return status(static_cast<int>(created.size()) - 1, false);
    }
    BatchStatus get_batch(const std::string& id) override {
        // Checked before the id is turned into a number, so a forgotten id needs no entry in the
        // list of created batches.
        if (forgotten.count(id)) {
            throw ApiError(ApiErrorKind::other, 404, "HTTP 404 not_found_error: no such batch");
        }
        if (overloaded_polls > 0) {
            --overloaded_polls;
            throw ApiError(ApiErrorKind::overloaded, 529, "HTTP 529 overloaded_error: Overloaded");
        }
        ++polls;
        // "msgbatch_" is nine characters long, so what follows them is the number: "msgbatch_1"
        // gives 1.
        const int number = std::stoi(id.substr(9));
        // Counted for each batch apart, so a follow-up starts from zero: its first two polls say
        // in_progress, the third says ended.
        return status(number, ++polls_of_[number] > 2);
    }
    std::vector<BatchResult> batch_results(const BatchStatus& batch) override {
        const int number = std::stoi(batch.id.substr(9));
        std::vector<BatchResult> results;
        for (const BatchItem& item : created.at(static_cast<std::size_t>(number))) {
            BatchResult result = answer(item, number);
            // The scripted answers leave custom_id empty; it is filled in here because it is what
            // ties a result to its request.
            result.custom_id = item.custom_id;
            results.push_back(std::move(result));
        }
        // Three requests a, b, c come back as c, b, a, so the order of the results does not match
        // the order of submission.
        std::reverse(results.begin(), results.end()); // results come in any order
        return results;
    }
    BatchStatus cancel_batch(const std::string& id) override { return get_batch(id); }

private:
    static BatchStatus status(int number, bool ended) {
        BatchStatus s;
        s.id = "msgbatch_" + std::to_string(number);
        s.processing_status = ended ? "ended" : "in_progress";
        if (ended) {
            s.results_url = "http://127.0.0.1/results";
        }
        return s;
    }
    std::map<int, int> polls_of_;
};

BatchResult succeeded(const std::string& text) {
    return {"", "succeeded", MessageReply{text, "end_turn", {10, 20, 0, 0}}, "", ""};
}
BatchResult errored(const std::string& type) {
    return {"", "errored", std::nullopt, type, "something happened"};
}

// Each test gets a new fixture, and so its own folder, service and ports. The callbacks hold the
// fixture's address and read its members when they are called.
struct BatchRunTest : ::testing::Test {
    TempDir tmp;
    ScriptedBatches service;
    // Members are initialised in the order they are declared, so tmp has to stay above this line.
    BatchSettings settings{tmp.path().string(), "test-model", 1};
    std::vector<std::string> logs;
    BatchPorts ports;
    bool record_seen_while_waiting = false;

    BatchRunTest() {
        ports.on_log = [this](const std::string& message, const std::string&) { logs.push_back(message); };
        // Returns at once, so polling and waiting take no real time in these tests.
        ports.sleep = [](double) {};
        ports.now_utc = [] { return std::string("2026-12-15T10:00:00Z"); };
        ports.on_poll = [this](const BatchStatus&, double) {
            // Looks on disk during the poll itself. Once true it stays true, so one poll that
            // finds the record is enough.
            record_seen_while_waiting = record_seen_while_waiting || load_batch_record(tmp.path()).has_value();
        };
    }

    // Makes jobs as they are before any submission: no custom_id and zero batches tried. The
    // prompt "b" in second place gives slot 2, path b.py, hash-b and out/b.go.
    static std::vector<BatchJob> jobs(const std::vector<std::string>& prompts) {
        std::vector<BatchJob> made;
        for (std::size_t i = 0; i < prompts.size(); ++i) {
            BatchJob job;
            job.slot = i * 2; // not every slot of a run is batched
            job.entry = {"", prompts[i] + ".py", "source", "hash-" + prompts[i], "out/" + prompts[i] + ".go", 0};
            job.request = {"test-model", MAX_TOKENS, "system", prompts[i], false, 0, {}};
            made.push_back(std::move(job));
        }
        return made;
    }

    // Reads the prompt back out of the JSON body that was submitted, so the scripted answers
    // depend on what was really sent.
    static std::string prompt_of(const BatchItem& item) {
        return nlohmann::json::parse(item.params)["messages"][0]["content"].get<std::string>();
    }
};

TEST_F(BatchRunTest, SubmitsOrdinaryBodiesRecordsWhileWaitingAndAnswersInSlotOrder) {
    service.answer = [](const BatchItem& item, int) { return succeeded("code of " + prompt_of(item)); };
    const std::vector<BatchJob> submitted = jobs({"a", "b", "c"});
    const std::vector<BatchOutcome> outcomes = run_batches(service, settings, submitted, ports);

    ASSERT_EQ(service.created.size(), 1u);
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        EXPECT_EQ(service.created[0][i].params, request_body(submitted[i].request));
        // The id comes from the slot and not from the place in the batch: q0, q2 and q4 here.
        EXPECT_EQ(service.created[0][i].custom_id, "q" + std::to_string(submitted[i].slot));
    }
    EXPECT_TRUE(record_seen_while_waiting);
    EXPECT_FALSE(load_batch_record(tmp.path())) << "removed once every result is applied";
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].slot, i * 2);
        EXPECT_EQ(outcomes[i].kind, BatchOutcome::Kind::succeeded);
        EXPECT_EQ(outcomes[i].batch_id, "msgbatch_0");
    }
    EXPECT_EQ(outcomes[1].reply.text, "code of b");
}

TEST_F(BatchRunTest, APassingTroubleWhileWaitingIsWaitedOutAnInterruptedFollowUpKeepsWhatCameBefore) {
    // The first three polls throw 529. The run has to keep polling through them to reach the
    // results of the first batch.
    service.overloaded_polls = 3;
    service.answer = [](const BatchItem& item, int batch) -> BatchResult {
        // Only b in batch 0 expires, which is what makes a second batch necessary.
        return prompt_of(item) == "b" && batch == 0 ? BatchResult{"", "expired", std::nullopt, "", ""}
                                                    : succeeded("code of " + prompt_of(item));
    };
    std::vector<std::size_t> applied;
    ports.apply = [&applied](std::vector<BatchOutcome>& outcomes) {
        for (const BatchOutcome& outcome : outcomes) {
            applied.push_back(outcome.slot);
        }
    };
    // Interrupted while waiting for the follow-up batch: a's result was applied before.
    int polls_seen = 0;
    // False while only the first batch exists and true once the second is created, so the
    // interrupt falls in the wait for the follow-up.
    ports.cancel_check = [this, &polls_seen] { return service.created.size() == 2 && ++polls_seen > 0; };
    EXPECT_THROW((void)run_batches(service, settings, jobs({"a", "b"}), ports), BatchInterrupted);
    // b has slot 2 and is missing here: its expired result leads to another batch and is not
    // handed to apply as an outcome.
    EXPECT_EQ(applied, std::vector<std::size_t>{0});
    const std::optional<BatchRecord> record = load_batch_record(tmp.path());
    ASSERT_TRUE(record);
    // The record has moved on to the follow-up and lists b alone, so a later run does not collect
    // a a second time.
    EXPECT_EQ(record->batch_id, "msgbatch_1");
    ASSERT_EQ(record->entries.size(), 1u);
    EXPECT_EQ(record->entries[0].path, "b.py");
}

TEST_F(BatchRunTest, PassingTroubleGoesIntoAFollowUpBatchOtherFailuresStand) {
    // a: overloaded once; b: expired in every batch; c: invalid; d: canceled.
    service.answer = [](const BatchItem& item, int batch) -> BatchResult {
        const std::string prompt = prompt_of(item);
        if (prompt == "a") {
            return batch == 0 ? errored("overloaded_error") : succeeded("a done");
        }
        if (prompt == "b") {
            return {"", "expired", std::nullopt, "", ""};
        }
        if (prompt == "c") {
            return errored("invalid_request_error");
        }
        return {"", "canceled", std::nullopt, "", ""};
    };
    // Batch 0 holds all four, batch 1 holds a and b, batch 2 holds b. The errors of c and d are
    // not sent again.
    const std::vector<BatchOutcome> outcomes = run_batches(service, settings, jobs({"a", "b", "c", "d"}), ports);
    ASSERT_EQ(service.created.size(), 3u) << "b is tried in three batches in all";
    EXPECT_EQ(service.created[1].size(), 2u); // a and b
    EXPECT_EQ(service.created[2].size(), 1u); // b
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].kind, BatchOutcome::Kind::succeeded);
    // The outcome names the batch that gave the final answer, not the one that first held the
    // request.
    EXPECT_EQ(outcomes[0].batch_id, "msgbatch_1");
    EXPECT_EQ(outcomes[1].kind, BatchOutcome::Kind::failed);
    EXPECT_EQ(outcomes[1].message, "the batch expired before answering it (3 batch(es) tried)");
    EXPECT_EQ(outcomes[2].kind, BatchOutcome::Kind::failed);
    EXPECT_EQ(outcomes[2].message, "the batch answered invalid_request_error: something happened");
    // Canceled is a kind of its own, apart from failed, and leads to no further batch.
    EXPECT_EQ(outcomes[3].kind, BatchOutcome::Kind::canceled);
}

TEST_F(BatchRunTest, AnInterruptLeavesTheBatchRecordedAndARestartCollectsIt) {
    service.answer = [](const BatchItem& item, int) { return succeeded("code of " + prompt_of(item)); };
    // Asks for the interrupt from the very first check. The batch is submitted and recorded all
    // the same, as the assertions below show.
    ports.cancel_check = [] { return true; };
    try {
        (void)run_batches(service, settings, jobs({"a", "b"}), ports);
        FAIL() << "not interrupted";
    } catch (const BatchInterrupted& interrupted) {
        EXPECT_EQ(interrupted.batch_id(), "msgbatch_0");
    }
    const std::optional<BatchRecord> record = load_batch_record(tmp.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->batch_id, "msgbatch_0");
    EXPECT_EQ(record->entries.size(), 2u);

    // Started again: the recorded requests are collected, a new file is submitted on its own.
    ports.cancel_check = {};
    std::vector<BatchJob> again = jobs({"a", "b", "c"});
    // The custom_id marks a job as part of the recorded batch. c keeps an empty one and is
    // therefore submitted.
    again[0].entry.custom_id = record->entries[0].custom_id;
    again[1].entry.custom_id = record->entries[1].custom_id;
    const std::vector<BatchOutcome> outcomes = run_batches(service, settings, again, ports, record);
    // One batch is from the interrupted run and one from this run, which holds c alone; a and b
    // are not submitted twice.
    ASSERT_EQ(service.created.size(), 2u);
    EXPECT_EQ(service.created[1].size(), 1u);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].batch_id, "msgbatch_0");
    EXPECT_EQ(outcomes[2].batch_id, "msgbatch_1");
    EXPECT_FALSE(load_batch_record(tmp.path()));
}

TEST_F(BatchRunTest, ABatchTheServiceForgotIsSentAgain) {
    service.answer = [](const BatchItem& item, int) { return succeeded("code of " + prompt_of(item)); };
    std::vector<BatchJob> recorded = jobs({"a"});
    recorded[0].entry.custom_id = "q0";
    // The job and the record share the id q0, so the run first tries to collect it from
    // msgbatch_9.
    const BatchRecord record{"msgbatch_9", "2026-12-14T10:00:00Z", "test-model", {recorded[0].entry}};
    save_batch_record(tmp.path(), record);
    service.forgotten.insert("msgbatch_9");
    const std::vector<BatchOutcome> outcomes = run_batches(service, settings, recorded, ports, record);
    ASSERT_EQ(outcomes.size(), 1u);
    // The service had created nothing before, so the batch sent in place of the forgotten one is
    // its first.
    EXPECT_EQ(outcomes[0].batch_id, "msgbatch_0");
    EXPECT_NE(
        std::find_if(logs.begin(), logs.end(),
                     [](const std::string& line) { return line.find("unknown to the service") != std::string::npos; }),
        logs.end());
}

} // namespace
} // namespace quorvane
