#pragma once

#include "core/base/errors.hpp"
#include "core/service/message_batches.hpp"
#include "core/service/messages.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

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

// Whether `url` has the scheme, host and port (the scheme's default when
// absent) of `base`, compared as libcurl parses them; false for anything unparsable.
[[nodiscard]] bool same_origin(std::string_view url, std::string_view base);

// Speaks http and https only, redirects included; refuses any other scheme when built.
// Safe to use from several threads at once: each request borrows a libcurl
// handle of its own, and handles are kept for the next request, so their
// connections stay open (keep-alive). Batches go to the same base URL.
class CurlMessagesClient final : public MessagesClient, public BatchClient {
public:
    explicit CurlMessagesClient(HttpClientOptions options);
    ~CurlMessagesClient() override;
    CurlMessagesClient(const CurlMessagesClient&) = delete;
    CurlMessagesClient& operator=(const CurlMessagesClient&) = delete;

    MessageReply create_message(const MessageRequest& request) override;
    BatchStatus create_batch(const std::vector<BatchItem>& items) override;
    BatchStatus get_batch(const std::string& id) override;
    std::vector<BatchResult> batch_results(const BatchStatus& batch) override;
    BatchStatus cancel_batch(const std::string& id) override;

    [[nodiscard]] const std::string& endpoint() const { return endpoint_; } // may hold credentials
    [[nodiscard]] const std::string& shown_endpoint() const { return shown_endpoint_; }

private:
    enum class Method { get, post };

    // One request with the service's headers; the body of a 2xx reply, else an ApiError.
    // `what` names the service in a timeout ("the Messages API").
    std::string exchange(Method method, const std::string& url, std::string_view body, const std::string& what);
    // `id` checked first: it becomes part of the path.
    [[nodiscard]] std::string batch_url(const std::string& id, std::string_view tail = {}) const;
    void* borrow_handle();
    void return_handle(void* handle);

    HttpClientOptions options_;
    std::string endpoint_;
    std::string shown_endpoint_; // display_url(endpoint_)
    std::mutex idle_mutex_;
    std::vector<void*> idle_handles_; // CURL*, kept opaque to spare users libcurl's header
};

} // namespace quorvane
