/*
 * Sends requests to the Messages and Message Batches APIs through libcurl and turns the outcome
 * into a parsed reply or an ApiError. Each API call builds its URL and body and hands them to
 * exchange(), which borrows a curl handle, adds the headers, runs the transfer and sorts failures
 * by kind; the caller then parses the returned text. Idle handles sit in a pool behind a mutex, so
 * parallel requests each use their own and later ones can reuse open connections. Batch results
 * are fetched only from the origin of the configured endpoint, because the API key travels with
 * the request.
 */
#include "core/service/messages_client.hpp"

#include "core/text/unicode_text.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorvane {
namespace {

using json = nlohmann::json;

// Status 0 tells the caller that the refusal came from here and not from an HTTP reply.
ApiError refused_batch(const std::string& message) {
    return ApiError(ApiErrorKind::other, 0, message);
}

constexpr const char* DEFAULT_BASE_URL = "https://api.anthropic.com";
constexpr const char* ALLOWED_PROTOCOLS = "http,https";

// libcurl's global set-up is not thread-safe: done once, by the first client,
// before any request can run.
void init_curl_once() {
    // Threads that arrive while the set-up is running wait in call_once until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects: the two callbacks below fill it through the user pointer, so it must
// outlive curl_easy_perform.
struct HttpExchange {
    std::string body;
    std::string request_id;
    std::optional<double> retry_after;    // seconds, from retry-after
    std::optional<double> retry_after_ms; // from retry-after-ms, which wins when both come

    [[nodiscard]] std::optional<double> retry_after_seconds() const {
        // A retry-after-ms of 1500 gives 1.5 seconds, whatever retry-after said.
        return retry_after_ms ? std::optional(*retry_after_ms / 1000.0) : retry_after;
    }
};

// May run many times for one reply, each call bringing the next piece. Returning any other number
// than the bytes received would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpExchange*>(user)->body.append(data, size * count);
    return size * count;
}

// A plain decimal number, or nothing (an HTTP date, a typo).
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "12 s" gives nothing. from_chars also reads "inf", which
    // the isfinite test turns away.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// libcurl calls this once per header line, with the line end included and no terminating zero. A
// line without a colon, such as the status line, is passed over but still reported as consumed.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    const std::string_view line(data, size * count);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return size * count;
    }
    // Header names are case-insensitive, so they are compared in lower case.
    const std::string name = lower_ascii(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // For "retry-after: 20" the value starts as " 20" plus the line end; first is 1 and last is 2,
    // which leaves "20". A value of nothing but white space becomes empty.
    value = first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
    auto& exchange = *static_cast<HttpExchange*>(user);
    if (name == "request-id") {
        exchange.request_id = value;
    } else if (name == "retry-after") {
        exchange.retry_after = parse_number(value);
    } else if (name == "retry-after-ms") {
        exchange.retry_after_ms = parse_number(value);
    }
    return size * count;
}

// Builds one line such as "HTTP 429 rate_limit_error: message (request-id x)" from the service's
// error object. When there is none, the start of the raw body stands in for it.
std::string describe_http_error(long status, const HttpExchange& exchange) {
    std::string text = "HTTP " + std::to_string(status);
    // The body need not be JSON, for example when a proxy answers with a page of its own, so
    // parsing must not throw here.
    const json body = json::parse(exchange.body, nullptr, false);
    const json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
    if (error != nullptr && error->is_object()) {
        if (auto type = error->find("type"); type != error->end() && type->is_string()) {
            text += " " + type->get<std::string>();
        }
        text += ":";
        if (auto message = error->find("message"); message != error->end() && message->is_string()) {
            text += " " + message->get<std::string>();
        }
    } else {
        // At most 200 bytes are quoted, with line breaks turned into spaces to keep the message on
        // one line.
        std::string snippet = exchange.body.substr(0, 200);
        std::replace_if(
            snippet.begin(), snippet.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        text += snippet.empty() ? ": the service sent no error details" : ": " + snippet;
    }
    if (!exchange.request_id.empty()) {
        text += " (request-id " + exchange.request_id + ")";
    }
    return text;
}

// Retried as the official client libraries retry: 408, 409, 429 and every 5xx.
ApiErrorKind kind_of_status(long status) {
    if (status == 429) {
        return ApiErrorKind::rate_limit;
    }
    // Must stand before the 5xx range below, which would otherwise report 529 as a server_error.
    if (status == 529) {
        return ApiErrorKind::overloaded;
    }
    if (status == 408) {
        return ApiErrorKind::timeout;
    }
    if (status == 409 || (status >= 500 && status <= 599)) {
        return ApiErrorKind::server_error;
    }
    return ApiErrorKind::other;
}

// No connection came about. exchange() gives these the kind connection, as it does for dropped
// ones, but words the message differently.
bool is_connect_failure(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
}

// The connection broke after it was made: reset, closed early, cut mid-body.
bool is_dropped_connection(CURLcode code) {
    return code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
           code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

bool has_control_characters(const std::string& text) {
    // The parameter is unsigned because, where char is signed, bytes from 0x80 up would be
    // negative and count as control characters.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Owns the header list for one request. Copying is disabled, since two owners would free the same
// list twice.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
};

// The scheme of a URL in lower case, or empty when it has none.
std::string scheme_of(const std::string& url) {
    const auto colon = url.find("://");
    return colon == std::string::npos ? std::string() : lower_ascii(url.substr(0, colon));
}

// Names the cause of a failed transfer in words a user can act on.
std::string transfer_failure(CURL* handle, CURLcode code, const char* error_buffer) {
    long os_error = 0;
    // The operating system's error text, such as a refused connection, is used for a failed
    // connect alone. Other failures take libcurl's detailed message, or its general text for the
    // code when the buffer was left empty.
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error != 0) {
        return std::generic_category().message(static_cast<int>(os_error));
    }
    return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

// A URL that libcurl cannot parse: everything up to the last "@" may be
// credentials, and what follows "?" or "#" may hold a key.
std::string display_unparsed_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::string_view scheme = scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end + 3);
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return std::string(scheme) + std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Owns a libcurl URL object. curl_url() gives null when memory runs out, so users check `url`
// before setting anything on it.
struct UrlHandle {
    CURLU* url = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(url); }

    // libcurl allocates the text and leaves freeing it to the caller, so it is copied and released
    // here. A part the URL does not have comes back as nullopt.
    [[nodiscard]] std::optional<std::string> get(CURLUPart which, unsigned int flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(url, which, &text, flags) != CURLUE_OK) {
            return std::nullopt;
        }
        std::string copy(text);
        curl_free(text);
        return copy;
    }
};

} // namespace

std::string display_url(std::string_view url) {
    // Parsed as libcurl parses the URL it sends to, so what is shown is where requests go.
    init_curl_once();
    const UrlHandle handle;
    const std::string text(url);
    // The flag lets schemes that libcurl cannot transfer be parsed as well, since this URL is only
    // shown and not fetched.
    if (handle.url == nullptr ||
        curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return display_unparsed_url(url);
    }
    const auto scheme = handle.get(CURLUPART_SCHEME);
    const auto host = handle.get(CURLUPART_HOST);
    if (!scheme || !host) {
        return display_unparsed_url(url);
    }
    const auto port = handle.get(CURLUPART_PORT);
    return *scheme + "://" + *host + (port ? ":" + *port : "") + handle.get(CURLUPART_PATH).value_or("");
}

bool same_origin(std::string_view url, std::string_view base) {
    // Read as the request would read it: no scheme guessed, the default port filled in.
    struct Origin {
        std::string scheme;
        std::string host;
        std::string port;
        bool operator==(const Origin&) const = default;
    };
    const auto origin_of = [](std::string_view text) -> std::optional<Origin> {
        const UrlHandle handle;
        const std::string copy(text);
        // Without flags, a missing or unsupported scheme makes parsing fail, and the URL then has
        // no origin to compare.
        if (handle.url == nullptr || curl_url_set(handle.url, CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
        auto scheme = handle.get(CURLUPART_SCHEME);
        auto host = handle.get(CURLUPART_HOST);
        auto port = handle.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (!scheme || !host || !port || host->empty()) {
            return std::nullopt;
        }
        return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
    };
    const auto first = origin_of(url);
    const auto second = origin_of(base);
    // Two URLs that both fail to parse do not match: each must have an origin before they are
    // compared.
    return first && second && *first == *second;
}

// A key passed in wins over the environment. With neither, the key stays empty and no error is
// raised until exchange() is about to send.
HttpClientOptions options_from_environment(const std::string& api_key) {
    HttpClientOptions options;
    options.api_key = api_key;
    if (options.api_key.empty()) {
        if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
            options.api_key = env;
        }
    }
    // A variable that is set but empty counts as not set and leaves the base URL of the options
    // alone.
    if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base != nullptr && *base != '\0') {
        options.base_url = base;
    }
    return options;
}

CurlMessagesClient::CurlMessagesClient(HttpClientOptions options) : options_(std::move(options)) {
    std::string base = options_.base_url.empty() ? DEFAULT_BASE_URL : options_.base_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    // Only the scheme is named: the URL may carry credentials.
    const std::string scheme = scheme_of(base);
    if (scheme != "http" && scheme != "https") {
        throw ApiError(ApiErrorKind::other, 0,
                       "ANTHROPIC_BASE_URL must be an http:// or https:// address" +
                           (scheme.empty() ? std::string(" (it has no scheme).") : " (it uses " + scheme + "://)."));
    }
    endpoint_ = base + "/v1/messages";
    // Kept beside the real endpoint for error messages, so that credentials in the base URL do not
    // show up in them.
    shown_endpoint_ = display_url(endpoint_);
    init_curl_once();
}

// Frees idle handles only. A request still running returns its handle to this object later, so the
// client must outlive every call made on it.
CurlMessagesClient::~CurlMessagesClient() {
    for (void* handle : idle_handles_) {
        curl_easy_cleanup(static_cast<CURL*>(handle));
    }
}

// Takes the handle returned last, or makes a new one when none is idle, so the pool grows only as
// far as requests overlap. The caller must give the handle back through return_handle.
void* CurlMessagesClient::borrow_handle() {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_handles_.empty()) {
            void* handle = idle_handles_.back();
            idle_handles_.pop_back();
            curl_easy_reset(static_cast<CURL*>(handle)); // options go; open connections stay
            return handle;
        }
    }
    // Runs after the lock is released, so starting a new handle does not hold up other threads.
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        throw ApiError(ApiErrorKind::other, 0, "Could not start an HTTP request (libcurl failed to initialise).");
    }
    return handle;
}

// The handle comes back with its options still set; borrow_handle resets it before its next use.
void CurlMessagesClient::return_handle(void* handle) {
    std::lock_guard lock(idle_mutex_);
    idle_handles_.push_back(handle);
}

MessageReply CurlMessagesClient::create_message(const MessageRequest& request) {
    const std::string payload = request_body(request);
    const std::string reply = exchange(Method::post, endpoint_, payload, "the Messages API");
    // A reply that is not JSON is passed on as JSON null, so that parse_message_json refuses it
    // with its usual ApiError.
    const json body = json::parse(reply, nullptr, false);
    return parse_message_json(body.is_discarded() ? json() : body);
}

// Runs one HTTP request to the end and returns the body of a 2xx reply; everything else is thrown
// as an ApiError, with status 0 when the transfer itself failed. `what` names the service in the
// message for a timeout, and `body` is used for a post alone.
std::string CurlMessagesClient::exchange(Method method, const std::string& url, std::string_view body,
                                         const std::string& what) {
    // Both key checks come before a handle is borrowed or anything is sent.
    if (options_.api_key.empty()) {
        throw ApiError(ApiErrorKind::other, 0,
                       "No API key: pass -k/--api-key or set the ANTHROPIC_API_KEY environment variable.");
    }
    // A line break in the key would smuggle extra headers into the request.
    if (has_control_characters(options_.api_key)) {
        throw ApiError(ApiErrorKind::other, 0, "The API key contains a line break or another control character.");
    }

    // A handle of this request's own, back to the pool whatever happens.
    struct Lease {
        // Declared before the headers and buffers, so it is destroyed after them. The handle
        // therefore enters the pool with pointers to locals that are gone, and must be reset
        // before it is used again, as borrow_handle does.
        CurlMessagesClient& client;
        CURL* handle;
        ~Lease() { client.return_handle(handle); }
    } lease{*this, static_cast<CURL*>(borrow_handle())};
    CURL* const handle = lease.handle;
    HeaderList headers;
    const std::string key_header = "x-api-key: " + options_.api_key;
    // curl_slist_append copies the string, but the list itself is not copied by CURLOPT_HTTPHEADER
    // and must live until the transfer ends.
    headers.list = curl_slist_append(headers.list, key_header.c_str());
    headers.list = curl_slist_append(headers.list, "anthropic-version: 2023-06-01");
    headers.list = curl_slist_append(headers.list, "content-type: application/json");
    headers.list = curl_slist_append(headers.list, "accept: application/json");
    // A header name without a value removes the header. libcurl would otherwise add "Expect:
    // 100-continue" to larger posts and wait for the server's go-ahead before sending the body.
    headers.list = curl_slist_append(headers.list, "Expect:");

    HttpExchange reply;
    // Starts zeroed because transfer_failure takes an empty buffer to mean that libcurl gave no
    // details.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    if (method == Method::post) {
        // libcurl keeps only the pointer, so the caller's text must stay alive during the
        // transfer. The size is set as well because a string_view need not end in a zero byte;
        // without it libcurl would measure the text with strlen.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // This bounds the connection phase alone, while the next limit covers the whole request
    // including connecting.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program that runs
    // requests on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        // Read while the handle is still leased, since the operating system's error is asked from
        // the handle itself.
        const std::string detail = transfer_failure(handle, code, error_buffer);
        // The usual endpoint has its display form ready; batch URLs are converted when an error
        // needs them.
        const std::string shown = url == endpoint_ ? shown_endpoint_ : display_url(url);
        // Reached for either limit, connecting or the whole request.
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw ApiError(ApiErrorKind::timeout, 0, "The request to " + what + " timed out: " + detail);
        }
        if (is_dropped_connection(code)) {
            throw ApiError(ApiErrorKind::connection, 0,
                           "The connection to " + shown + " broke off before the reply was complete: " + detail);
        }
        // Failures outside both groups, such as a rejected certificate, get the kind other.
        throw ApiError(is_connect_failure(code) ? ApiErrorKind::connection : ApiErrorKind::other, 0,
                       "Could not reach " + shown + ": " + detail);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, since libcurl does so only when CURLOPT_FOLLOWLOCATION is set. A
    // 3xx reply thus ends here as an error of kind other, and the key is not sent on to another
    // address.
    if (status < 200 || status >= 300) {
        // The empty argument is the usage, as none is read from an error reply. The wait the
        // service asked for goes along for whoever decides on a retry.
        throw ApiError(kind_of_status(status), static_cast<int>(status), describe_http_error(status, reply), {},
                       reply.retry_after_seconds());
    }
    // A member of a local is not moved implicitly on return, so without std::move a large results
    // body would be copied.
    return std::move(reply.body);
}

// CurlMessagesClient's side of the batches: every request goes through exchange().

std::string CurlMessagesClient::batch_url(const std::string& id, std::string_view tail) const {
    // The id may come from a file: it must stay one path segment.
    if (!is_plain_batch_id(id)) {
        throw refused_batch(
            "A message batch id is 1 to 200 letters, digits, '_' or '-'; this one is not, so it was not sent.");
    }
    // An id of b_1 with the tail "/cancel" gives the endpoint followed by "/batches/b_1/cancel".
    return endpoint_ + "/batches/" + id + std::string(tail);
}

BatchStatus CurlMessagesClient::create_batch(const std::vector<BatchItem>& items) {
    const std::string url = endpoint_ + "/batches";
    // Checks the items as it builds, so a batch it refuses throws here before any connection is
    // made.
    const std::string body = batch_request_body(items);
    return parse_batch_status(exchange(Method::post, url, body, "the Message Batches API at " + display_url(url)));
}

BatchStatus CurlMessagesClient::get_batch(const std::string& id) {
    const std::string url = batch_url(id);
    // The reply has the same form as the one to creating a batch, so one parser serves creating,
    // polling and cancelling.
    return parse_batch_status(exchange(Method::get, url, {}, "the Message Batches API at " + display_url(url)));
}

BatchStatus CurlMessagesClient::cancel_batch(const std::string& id) {
    const std::string url = batch_url(id, "/cancel");
    // Cancelling is a post with an empty JSON object as its body. The status returned is the one
    // the service reports at that moment, so the batch may not have ended yet.
    return parse_batch_status(exchange(Method::post, url, "{}", "the Message Batches API at " + display_url(url)));
}

std::vector<BatchResult> CurlMessagesClient::batch_results(const BatchStatus& batch) {
    if (!batch.results_url || batch.results_url->empty()) {
        throw refused_batch("The message batch has no results yet: it has not ended.");
    }
    // The URL comes from a service reply or from whatever the caller filled in, so it is compared
    // with the endpoint before any request is made.
    const std::string& url = *batch.results_url;
    // The API key goes with the request: only to the server the key is meant for.
    if (!same_origin(url, endpoint_)) {
        throw refused_batch("The message batch results are said to be at " + display_url(url) +
                            ", which is not on the server of " + shown_endpoint_ +
                            ": refused, since the API key would go with the request.");
    }
    // The whole results text is held in memory and then parsed, so one malformed line makes the
    // call throw instead of returning part of the results.
    return parse_batch_results(exchange(Method::get, url, {}, "the Message Batches API at " + display_url(url)));
}

} // namespace quorvane
