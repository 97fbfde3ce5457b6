#pragma once

#include "core/service/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// At most this many requests, and this many bytes of request JSON, in one batch.
inline constexpr std::size_t MAX_BATCH_REQUESTS = 100'000;
inline constexpr std::size_t MAX_BATCH_BYTES = 256u * 1024 * 1024;

struct BatchCounts {
    std::int64_t processing = 0;
    std::int64_t succeeded = 0;
    std::int64_t errored = 0;
    std::int64_t canceled = 0;
    std::int64_t expired = 0;
    bool operator==(const BatchCounts&) const = default;
};

// A message batch as the service describes it.
struct BatchStatus {
    std::string id;
    std::string processing_status; // "in_progress", "canceling", "ended"
    BatchCounts counts;
    std::optional<std::string> results_url; // set once it has ended
};

// One request of a batch: `params` is the JSON text of an ordinary request body
// (request_body), `custom_id` matches ^[a-zA-Z0-9_-]{1,64}$.
struct BatchItem {
    std::string custom_id;
    std::string params;
};

// One line of a batch's results.
struct BatchResult {
    std::string custom_id;
    std::string type;                  // "succeeded", "errored", "canceled", "expired"
    std::optional<MessageReply> reply; // succeeded
    std::string error_type;            // errored: the service's error type, e.g. "overloaded_error"
    std::string error_message;
    TokenUsage refused_usage = {}; // succeeded with a reply that holds no code: what it was billed
};

// The service's Message Batches: submit, poll, fetch results, cancel. Failures
// are ApiErrors as for messages (a batch the service does not know: HTTP 404).
class BatchClient {
public:
    virtual ~BatchClient() = default;
    virtual BatchStatus create_batch(const std::vector<BatchItem>& items) = 0;
    virtual BatchStatus get_batch(const std::string& id) = 0;
    // Fetches the results at `batch.results_url`, only when that URL has the
    // scheme, host and port of the base URL (the key goes with the request);
    // anything else is an ApiError that sends nothing.
    virtual std::vector<BatchResult> batch_results(const BatchStatus& batch) = 0;
    virtual BatchStatus cancel_batch(const std::string& id) = 0;
};

// The results file (JSON Lines) as read; a malformed line is an ApiError naming its number.
[[nodiscard]] std::vector<BatchResult> parse_batch_results(std::string_view jsonl);

// A batch object's JSON as read.
[[nodiscard]] BatchStatus parse_batch_status(std::string_view json);

// The body of a request that creates a batch of `items`; an ApiError, before
// anything is sent, when the service would refuse the batch.
[[nodiscard]] std::string batch_request_body(const std::vector<BatchItem>& items);

// Whether `id` may name a batch in a URL: it must stay one path segment.
[[nodiscard]] bool is_plain_batch_id(std::string_view id);

} // namespace quorvane
