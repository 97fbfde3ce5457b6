#pragma once

#include "core/base/callbacks.hpp"
#include "core/base/errors.hpp"
#include "core/batch/batch_record.hpp"
#include "core/service/message_batches.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr double DEFAULT_BATCH_POLL_SECONDS = 30;
// A file goes into at most this many batches; then its last failure stands.
inline constexpr int MAX_BATCHES_PER_FILE = 3;

// One file's request in a batch.
struct BatchJob {
    std::size_t slot = 0; // its place in the run
    BatchEntry entry;     // what the record says of it (custom_id is set when submitted)
    MessageRequest request;
};

// What came back for one job.
struct BatchOutcome {
    enum class Kind { succeeded, failed, canceled };
    std::size_t slot = 0;
    Kind kind = Kind::failed;
    MessageReply reply;   // succeeded: the first reply, perhaps cut off; billed: its usage
    bool billed = false;  // the service answered it: succeeded, or a reply that holds no code
    std::string message;  // failed: why
    std::string batch_id; // the batch that answered
};

struct BatchSettings {
    std::string output_dir;
    std::string model;
    double poll_seconds = DEFAULT_BATCH_POLL_SECONDS;
};

struct BatchPorts {
    LogCallback on_log;
    CancelCheck cancel_check;
    std::function<void(double seconds)> sleep;
    std::function<std::string()> now_utc;
    // Each poll's answer and the seconds waited so far, for a status line.
    std::function<void(const BatchStatus& status, double waited)> on_poll;
    // The final outcomes of one batch, before its record is removed: a run
    // that ends while applying them leaves the record for the next run.
    std::function<void(std::vector<BatchOutcome>& outcomes)> apply;
};

// Ctrl-C while a batch was running on the service: it goes on there, and its
// record stays in the output folder for the next run to collect.
class BatchInterrupted : public Error {
public:
    explicit BatchInterrupted(std::string batch_id)
        : Error("interrupted while waiting for batch " + batch_id), batch_id_(std::move(batch_id)) {}
    [[nodiscard]] const std::string& batch_id() const { return batch_id_; }

private:
    std::string batch_id_;
};

// Submits the jobs (one batch after another, none beyond MAX_BATCH_REQUESTS
// or MAX_BATCH_BYTES), records each batch before waiting for it, polls until
// it ends, fetches its results and removes the record. Results of a passing
// trouble (api_error, overloaded_error, rate_limit_error, expired) go into a
// follow-up batch, up to MAX_BATCHES_PER_FILE per file. With `waiting`, the
// recorded batch is collected first; its jobs are those of `jobs` whose
// custom_id it lists. Returns one outcome per job, by slot.
[[nodiscard]] std::vector<BatchOutcome> run_batches(BatchClient& client, const BatchSettings& settings,
                                                    std::vector<BatchJob> jobs, const BatchPorts& ports,
                                                    const std::optional<BatchRecord>& waiting = std::nullopt);

// What a canceled batch had answered by the time the service ended it, by custom_id.
using BatchAnswers = std::map<std::string, BatchResult>;

// Cancels the batch `batch_id` (unless it has ended already), waits until the
// service has ended it and returns its results: each request it answered before
// the cancel is paid for, so the caller uses those answers. Throws
// BatchInterrupted when the cancel check stops the wait, and an ApiError when
// the service fails (HTTP 404: it no longer knows the batch).
[[nodiscard]] BatchAnswers cancel_and_collect(BatchClient& client, const BatchSettings& settings,
                                              const std::string& batch_id, const BatchPorts& ports);

// The outcome for `slot` of a request the batch answered ("succeeded"): its
// reply, or a billed failure when the reply holds nothing to convert.
[[nodiscard]] BatchOutcome answered_outcome(std::size_t slot, const std::string& batch_id, BatchResult result);

} // namespace quorvane
