#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-20250514";
inline constexpr int MAX_RETRIES = 5;
inline constexpr double INITIAL_BACKOFF = 2.0;
inline constexpr double MAX_BACKOFF = 120.0;
inline constexpr int MAX_TOKENS = 16384;
inline constexpr double JITTER_SHARE = 0.3;

extern const std::string SYSTEM_PROMPT;
extern const std::string ECOSYSTEM_SYSTEM_PROMPT;

// ---- Messages API client ----

enum class ApiErrorKind { rate_limit, overloaded, timeout, other };

// Every failure of a model request. Only rate limits (429), overload (529) and
// time-outs are worth retrying; the message never holds the API key.
class ApiError : public std::runtime_error {
public:
    ApiError(ApiErrorKind kind, int http_status, const std::string& message)
        : std::runtime_error(message), kind_(kind), http_status_(http_status) {}
    [[nodiscard]] ApiErrorKind kind() const { return kind_; }
    [[nodiscard]] int http_status() const { return http_status_; }
    [[nodiscard]] bool retryable() const { return kind_ != ApiErrorKind::other; }

private:
    ApiErrorKind kind_;
    int http_status_;
};

struct MessageRequest {
    std::string model;
    int max_tokens = MAX_TOKENS;
    std::string system;
    std::string user_prompt;
};

struct MessageReply {
    std::string text; // of the first content block
    std::string stop_reason;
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

// The given key, or else ANTHROPIC_API_KEY; ANTHROPIC_BASE_URL or the public endpoint.
[[nodiscard]] HttpClientOptions options_from_environment(const std::string& api_key);

class CurlMessagesClient final : public MessagesClient {
public:
    explicit CurlMessagesClient(HttpClientOptions options);
    MessageReply create_message(const MessageRequest& request) override;
    [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

private:
    HttpClientOptions options_;
    std::string endpoint_;
};

// ---- prompts ----

struct ContextSnippet {
    std::string file_name;
    std::string text;
};

[[nodiscard]] std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                                            const std::string& target_lang, const std::string& extra_instructions = "",
                                            const std::vector<ContextSnippet>& context_snippets = {});

[[nodiscard]] std::string build_ecosystem_prompt(const std::string& source_content, const std::string& source_filename,
                                                 const std::string& target_filename, const std::string& source_lang,
                                                 const std::string& target_lang);

// ---- folder run ----

struct DetailTriple {
    std::string file_name; // base name; empty for "CANCELLED"
    std::string status;    // "OK", "ERROR" or "CANCELLED"
    std::string info;      // output path, failure message, or empty
};

struct MigrationResults {
    int success = 0;
    int errors = 0;
    int skipped = 0;
    int resumed = 0;
    std::vector<DetailTriple> details; // in processing order
};

using ProgressCallback = std::function<void(const std::string& file_name, int index, int total)>;
// Tags: "info", "success", "warning", "error".
using LogCallback = std::function<void(const std::string& message, const std::string& tag)>;
using CancelCheck = std::function<bool()>;

struct FolderRunArgs {
    std::string input_dir;
    std::string output_dir;
    std::string source_lang;
    std::string target_lang;
    std::vector<std::string> source_extensions;
    std::string target_extension;
    std::string extra_instructions;
    ProgressCallback on_progress;
    LogCallback on_log;
    CancelCheck cancel_check;
    std::string encoding = "utf-8";
    bool enable_resume = true;
    bool enable_context = true;
    bool enable_ecosystem = true;
};

// ---- engine ----

using RetryHook = std::function<void(int retry_number, double wait_seconds, const std::string& error_text)>;
using SleepFunction = std::function<void(double seconds)>;
using RandomFunction = std::function<double()>; // uniform in [0, 1)

class Migrator {
public:
    explicit Migrator(const std::string& api_key = "", std::string model = DEFAULT_MODEL,
                      int max_retries = MAX_RETRIES);
    // For tests and embedders: any transport.
    explicit Migrator(std::unique_ptr<MessagesClient> client, std::string model = DEFAULT_MODEL,
                      int max_retries = MAX_RETRIES);

    [[nodiscard]] std::string migrate_code(const std::string& source_code, const std::string& source_lang,
                                           const std::string& target_lang, const std::string& extra_instructions = "",
                                           const std::vector<ContextSnippet>& context_snippets = {});
    [[nodiscard]] std::string migrate_ecosystem_file(const std::string& source_content,
                                                     const std::string& source_filename,
                                                     const std::string& target_filename, const std::string& source_lang,
                                                     const std::string& target_lang);

    // Converts a whole input tree into a mirrored output tree: project files
    // first, then sources, priority files first and their output as context for
    // the rest. A failure of one file is counted and the run goes on; failures
    // that end the run (an unreadable state file, a failed state save while
    // recording a failure, the final save, a throwing progress or cancel
    // callback) propagate.
    MigrationResults migrate_folder(const FolderRunArgs& args);

    [[nodiscard]] const std::string& model() const { return model_; }
    [[nodiscard]] int max_retries() const { return max_retries_; }

    void set_retry_hook(RetryHook hook) { on_retry_ = std::move(hook); }
    void set_sleep(SleepFunction sleep) { sleep_ = std::move(sleep); }
    void set_random(RandomFunction random) { random_ = std::move(random); }

private:
    std::string call_api(const std::string& system, const std::string& user_prompt);

    std::unique_ptr<MessagesClient> client_;
    std::string model_;
    int max_retries_;
    RetryHook on_retry_;
    SleepFunction sleep_;
    RandomFunction random_;
};

} // namespace quorvane
