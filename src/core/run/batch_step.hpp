#pragma once

#include "core/batch/batch_record.hpp"
#include "core/batch/batch_run.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// A batch canceled with `batch_cancel`, once the service has ended it: what it
// answered before the cancel is paid for, so the files it answered are
// finished from those answers; the rest are converted anew.
struct CanceledBatch {
    BatchRecord record;
    BatchAnswers answers;
};

// The role a batch record gives an interface request.
inline constexpr const char* INTERFACE_BATCH_ROLE = "interface";

// The batch an earlier run left in the output folder, as this run takes it.
struct WaitingBatch {
    std::optional<BatchRecord> to_collect; // collected with `batch`
    std::optional<CanceledBatch> canceled; // canceled with `batch_cancel`, and ended

    // What the interface round takes: a recorded or canceled batch of
    // interface requests (the conversions' batch is collected by their own round).
    [[nodiscard]] WaitingBatch take_interface_part();
};

// The batch an earlier run left in the output folder, settled before anything
// is sent: canceled with `batch_cancel` (waited for until the service ends it,
// so that what it answered is used), refused when this run could not collect
// it (no `batch`, another model). A batch the service no longer knows is
// dropped with a warning; an interrupted wait leaves its record for the next
// run.
[[nodiscard]] WaitingBatch take_waiting_batch(const FolderRunArgs& args, const std::string& model, BatchClient* client,
                                              const SleepFunction& sleep = {});

// A file's batch job. When the recorded batch holds this very text, for the
// same output and by the same model, the job keeps its custom_id and is
// collected from that batch instead of being asked anew.
// With `file`, the recorded output is matched by the file's path below the
// output folder, as the state file's entries are.
[[nodiscard]] BatchJob batch_job_for(std::size_t slot, BatchEntry entry, MessageRequest request,
                                     const std::optional<BatchRecord>& waiting, const std::string& model,
                                     const PlannedFile* file = nullptr);

// How the run's batches ended.
struct BatchStepEnd {
    bool ended_early = false;              // interrupted, or the batch service failed
    std::string stop_reason;               // the service failed: why, and what the next run does
    std::optional<std::string> left_batch; // a batch still recorded, for the next run to collect
};

// Sends the jobs and collects the waiting batch, handing each batch's outcomes
// to `apply` before its record goes. A waiting batch that holds no job of this
// run is canceled rather than left running for nothing.
[[nodiscard]] BatchStepEnd run_batch_step(BatchClient* client, const FolderRunArgs& args, const std::string& model,
                                          const SleepFunction& sleep, std::vector<BatchJob> jobs,
                                          std::optional<BatchRecord> waiting,
                                          std::function<void(std::vector<BatchOutcome>&)> apply);

// Files whose requests are still in the recorded batch `batch_id` (their
// outcome "cancelled"): marked as waiting in it, so they are not counted lost.
void mark_waiting_in_batch(std::vector<FileOutcome>& files, const std::filesystem::path& output_dir,
                           const std::string& batch_id);

// What the batch pass needs from the run that owns the files.
struct BatchPassPorts {
    // Runs `work` for the file: a failure of it is that file's failure, and the run goes on.
    std::function<void(std::size_t slot, const std::function<void()>& work)> guarded;
    // Writes and records the file's converted code, as after an ordinary reply.
    std::function<void(std::size_t slot, const std::string& converted)> finish;
    // Settles the file with `status` and nothing written.
    std::function<FileOutcome&(std::size_t slot, const char* status)> settle;
    // Tells the caller of the outcomes settled since the last call.
    std::function<void()> publish;
    // The hooks of the file's later requests (continuations): retry lines, its tally.
    std::function<RequestHooks(std::size_t slot)> hooks;
};

// The run's files that go into message batches instead of out on their own:
// gathered during the pass, then sent and collected after it, each result
// cleaned (continued with ordinary requests when cut off) and handed back to
// the run as an ordinary reply would be.
class BatchPass {
public:
    BatchPass(const Migrator& migrator, const FolderRunArgs& args, WaitingBatch waiting)
        : migrator_(migrator), args_(args), waiting_(std::move(waiting.to_collect)),
          canceled_(std::move(waiting.canceled)) {}

    // The canceled batch's answer for the file, when the batch holds this very
    // text, for the same output and by the same model, and answered it; nothing
    // when the file is to be asked anew.
    [[nodiscard]] std::optional<BatchOutcome> canceled_answer(std::size_t slot, const PlannedFile& file,
                                                              const std::string& text, const std::string& hash,
                                                              const std::vector<ContextSnippet>& context,
                                                              const InterfacePieces& interfaces = {});

    // The same for a file's interface request.
    [[nodiscard]] std::optional<BatchOutcome> canceled_interface_answer(std::size_t slot, const PlannedFile& file,
                                                                        const std::string& hash,
                                                                        MessageRequest request);

    // Cleans, writes and records an answer as `run` does each batch result.
    void apply_answer(BatchOutcome& outcome, const BatchPassPorts& ports, MigrationResults& results) {
        apply(outcome, ports, results);
    }

    // Once every file has had its chance at the canceled batch's answers, its
    // record goes.
    void forget_canceled();

    // The file's first request becomes a batch job; a recorded batch that holds
    // this very text is collected instead.
    void add(std::size_t slot, const PlannedFile& file, const std::string& text, const std::string& hash,
             const std::vector<ContextSnippet>& context, const InterfacePieces& interfaces = {});
    // A file's interface request becomes a batch job, recorded with the role
    // "interface" and its kept interface file as output.
    void add_interface(std::size_t slot, const PlannedFile& file, const std::string& hash, MessageRequest request);

    // Jobs to send, or a recorded batch to collect.
    [[nodiscard]] bool has_work() const { return !jobs_.empty() || waiting_.has_value(); }
    // The batch an earlier run left, to collect: its record is the output folder's one batch record.
    [[nodiscard]] const std::optional<BatchRecord>& waiting() const { return waiting_; }

    // Sends the jobs and applies every outcome in processing order, batch by
    // batch, before each record goes. Records in `results` the batch each file
    // came from, what it was billed at the batch price, a stop reason, and the
    // batch left running. Returns whether the pass ended early (interrupted,
    // or the batch service failed).
    bool run(const BatchPassPorts& ports, MigrationResults& results);

private:
    void apply(BatchOutcome& outcome, const BatchPassPorts& ports, MigrationResults& results);
    // The canceled batch's answer to the job, once: nothing when it holds none.
    [[nodiscard]] std::optional<BatchOutcome> take_canceled_answer(BatchJob job);
    // The batch job of an interface request, matched against `record`.
    [[nodiscard]] BatchJob interface_job(std::size_t slot, const PlannedFile& file, const std::string& hash,
                                         MessageRequest request, const std::optional<BatchRecord>& record) const;

    const Migrator& migrator_;
    const FolderRunArgs& args_;
    const std::optional<BatchRecord> waiting_; // a batch an earlier run submitted and did not collect
    std::optional<CanceledBatch> canceled_;    // a batch this run canceled, with what it answered
    std::vector<BatchJob> jobs_;
    std::map<std::size_t, MessageRequest> requests_; // by slot, for continuing a cut-off result
};

} // namespace quorvane
