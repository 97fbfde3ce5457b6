#pragma once

#include "core/batch/batch_record.hpp"
#include "core/batch/batch_run.hpp"
#include "core/convert/migrator.hpp"
#include "core/run/run_records.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// The batch an earlier run left in the output folder, settled before anything
// is sent: canceled with `batch_cancel` (its files are converted anew), refused
// when this run could not collect it (no `batch`, another model). Returns the
// record this run is to collect, if any.
[[nodiscard]] std::optional<BatchRecord> take_waiting_batch(const FolderRunArgs& args, const std::string& model,
                                                            BatchClient* client);

// A file's batch job. When the recorded batch holds this very text, for the
// same output and by the same model, the job keeps its custom_id and is
// collected from that batch instead of being asked anew.
[[nodiscard]] BatchJob batch_job_for(std::size_t slot, BatchEntry entry, MessageRequest request,
                                     const std::optional<BatchRecord>& waiting, const std::string& model);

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

} // namespace quorvane
