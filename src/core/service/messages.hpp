#pragma once

#include "core/base/token_usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

inline constexpr int MAX_TOKENS = 16384;

struct MessageRequest {
    std::string model;
    int max_tokens = MAX_TOKENS;
    std::string system;
    std::string user_prompt;
    // Prompt caching: the system text goes as one block marked for the cache, and
    // the user prompt as two blocks split at `cached_prefix` bytes, the first one
    // marked (0: one unmarked block). Off: the plain four-field body.
    bool prompt_cache = false;
    std::size_t cached_prefix = 0;
    // Turns after the first user turn, as (role, plain text): the reply so far
    // and the request for the rest of it, when a reply was cut off.
    std::vector<std::pair<std::string, std::string>> continuation = {};
};

// The request body as sent.
[[nodiscard]] std::string request_body(const MessageRequest& request);

// What the request asks, as a SHA-256: the model, the system text and the
// first user turn. A reply kept from one request answers another only when
// the two agree (another language pair, instructions or context ask anew).
[[nodiscard]] std::string request_fingerprint(const MessageRequest& request);

struct MessageReply {
    std::string text; // of the first content block of type "text"
    std::string stop_reason;
    TokenUsage usage;
};

// A Message object as read from a reply: the text of its first text block, its
// stop reason and usage. Anything it cannot convert from is an ApiError
// (kind other, status 200) carrying the usage, since the reply is billed.
[[nodiscard]] MessageReply parse_message_json(const nlohmann::json& message);

// One non-streaming create-message request; the seam between the engine and the network.
class MessagesClient {
public:
    virtual ~MessagesClient() = default;
    virtual MessageReply create_message(const MessageRequest& request) = 0;
};

} // namespace quorvane
