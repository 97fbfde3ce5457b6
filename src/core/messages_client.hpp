#pragma once

#include "core/errors.hpp"
#include "core/token_usage.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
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

struct MessageReply {
    std::string text; // of the first content block of type "text"
    std::string stop_reason;
    TokenUsage usage;
};

// One non-streaming create-message request; the seam between the engine and the network.
class MessagesClient {
public:
    virtual ~MessagesClient() = default;
    virtual MessageReply create_message(const MessageRequest& request) = 0;
};

struct HttpClientOptions {
    std::string api_key;  // empty: none; the request then fails before anything is sent
    std::string base_url; // e.g. https://api.anthropic.com; "/v1/messages" is appended
    long connect_timeout_ms = 30'000;
    long request_timeout_ms = 600'000;
};

// The URL as it may be shown: without user information (credentials), query or fragment.
[[nodiscard]] std::string display_url(std::string_view url);

// The given key, or else ANTHROPIC_API_KEY; ANTHROPIC_BASE_URL or the public endpoint.
[[nodiscard]] HttpClientOptions options_from_environment(const std::string& api_key);

// Speaks http and https only, redirects included; refuses any other scheme when built.
// Safe to use from several threads at once: each request borrows a libcurl
// handle of its own, and handles are kept for the next request, so their
// connections stay open (keep-alive).
class CurlMessagesClient final : public MessagesClient {
public:
    explicit CurlMessagesClient(HttpClientOptions options);
    ~CurlMessagesClient() override;
    CurlMessagesClient(const CurlMessagesClient&) = delete;
    CurlMessagesClient& operator=(const CurlMessagesClient&) = delete;

    MessageReply create_message(const MessageRequest& request) override;
    [[nodiscard]] const std::string& endpoint() const { return endpoint_; } // may hold credentials
    [[nodiscard]] const std::string& shown_endpoint() const { return shown_endpoint_; }

private:
    void* borrow_handle();
    void return_handle(void* handle);

    HttpClientOptions options_;
    std::string endpoint_;
    std::string shown_endpoint_; // display_url(endpoint_)
    std::mutex idle_mutex_;
    std::vector<void*> idle_handles_; // CURL*, kept opaque to spare users libcurl's header
};

} // namespace quorvane
