#pragma once

#include "core/catalogue/prompts.hpp"
#include "core/convert/reply_continuation.hpp"
#include "core/service/message_batches.hpp"
#include "core/service/messages_client.hpp"
#include "core/service/models.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr int MAX_RETRIES = 5;
inline constexpr double INITIAL_BACKOFF = 2.0;
inline constexpr double MAX_BACKOFF = 120.0;
inline constexpr double JITTER_SHARE = 0.3;
// The waits while no attempt has reached the endpoint: 0.5, 1, 2, 2.5, 2.5 s.
inline constexpr double UNREACHABLE_BACKOFF = 0.5;
inline constexpr double MAX_UNREACHABLE_BACKOFF = 2.5;
// A retry-after up to this many seconds replaces the computed wait; a longer one is ignored.
inline constexpr double MAX_RETRY_AFTER = 60.0;

// Called before each back-off wait: retry number from 1, wait in seconds, the failure (its
// text for the log, its kind to tell a rate limit from a time-out). A retry that needs
// no back-off (see RequestHooks::on_throttled) waits 0 s and keeps the number of the
// retry still to come.
using RetryHook = std::function<void(int retry_number, double wait_seconds, const ApiError& error)>;

// What one conversion cost: requests sent (retries included) and the tokens
// the service reported for its replies.
struct RequestTally {
    int requests = 0;
    TokenUsage usage;
    std::vector<std::string> notes; // what its replies leave to check (a continuation that repeats a line)
    // Set when the reply was still cut off after the last continuation: the
    // text so far, kept so that a later run continues it instead of paying again.
    std::optional<std::string> cut_off_text;
    std::string cut_off_request; // the request_fingerprint of what it answers
};

// What a caller may hook into one conversion. Converts from a RetryHook alone.
struct RequestHooks {
    RequestHooks() = default;
    RequestHooks(RetryHook retry) : on_retry(std::move(retry)) {} // NOLINT: a retry hook is the common case

    RetryHook on_retry;
    std::function<void()> before_send; // before each attempt goes out; may wait, or throw to send nothing
    std::function<void()> after_send;  // once that attempt has its reply or its failure
    // Told of each rate limit or overload; true when fewer requests now go at once
    // than when that attempt went out. Its retry then needs only a place under the
    // lower limit: it is sent again without a back-off and uses up no retry.
    std::function<bool(const ApiError& error)> on_throttled;
    RequestTally* tally = nullptr; // when set, counts this conversion's requests and tokens
    std::string resume_from;       // the text an earlier run kept of this conversion: continued, not asked anew
};

// The retry line of the run's log, with the wait written the same in every locale.
[[nodiscard]] std::string retry_log_line(int retry_number, int retry_limit, double wait_seconds,
                                         const std::string& error_text);

using SleepFunction = std::function<void(double seconds)>;
using RandomFunction = std::function<double()>; // uniform in [0, 1)

// The engine's requests: one conversion with retry and back-off, continued
// when cut off and cleaned to code.
// Conversions may run on several threads at once; the retry hook is passed per
// call for that reason. Sleep and random are set before use, never during it.
class Migrator {
public:
    explicit Migrator(const std::string& api_key = "", std::string model = DEFAULT_MODEL,
                      int max_retries = MAX_RETRIES);
    // For tests and embedders: any transport.
    explicit Migrator(std::unique_ptr<MessagesClient> client, std::string model = DEFAULT_MODEL,
                      int max_retries = MAX_RETRIES);

    [[nodiscard]] std::string migrate_code(const std::string& source_code, const std::string& source_lang,
                                           const std::string& target_lang, const std::string& extra_instructions = "",
                                           const std::vector<ContextSnippet>& context_snippets = {},
                                           const RequestHooks& hooks = {}) const;
    // The same with the interfaces the conversion carries (interfaces first).
    [[nodiscard]] std::string migrate_code(const std::string& source_code, const std::string& source_lang,
                                           const std::string& target_lang, const std::string& extra_instructions,
                                           const std::vector<ContextSnippet>& context_snippets,
                                           const InterfacePieces& interfaces, const RequestHooks& hooks) const;
    // Asks for the interface of the file this source becomes (paths below the
    // input and output folders, with '/'); the reply is cleaned as a conversion is.
    [[nodiscard]] std::string write_interface(const std::string& source_code, const std::string& source_lang,
                                              const std::string& target_lang, const std::string& extra_instructions,
                                              const std::string& source_path, const std::string& output_path,
                                              const RequestHooks& hooks = {}) const;
    [[nodiscard]] std::string migrate_ecosystem_file(const std::string& source_content,
                                                     const std::string& source_filename,
                                                     const std::string& target_filename, const std::string& source_lang,
                                                     const std::string& target_lang,
                                                     const RequestHooks& hooks = {}) const;

    // The request a conversion of this source, or of this project file, sends
    // first: what a batch submits for it.
    [[nodiscard]] MessageRequest code_request(const std::string& source_code, const std::string& source_lang,
                                              const std::string& target_lang, const std::string& extra_instructions,
                                              const std::vector<ContextSnippet>& context_snippets,
                                              const InterfacePieces& interfaces = {}) const;
    [[nodiscard]] MessageRequest interface_request(const std::string& source_code, const std::string& source_lang,
                                                   const std::string& target_lang,
                                                   const std::string& extra_instructions,
                                                   const std::string& source_path,
                                                   const std::string& output_path) const;
    [[nodiscard]] MessageRequest ecosystem_request(const std::string& source_content,
                                                   const std::string& source_filename,
                                                   const std::string& target_filename, const std::string& source_lang,
                                                   const std::string& target_lang) const;
    // A conversion from the reply its first request got elsewhere (a batch):
    // continued with ordinary requests when cut off, then cleaned.
    [[nodiscard]] std::string finish_reply(const MessageRequest& request, MessageReply first,
                                           const RequestHooks& hooks = {}) const;

    // Asks for a corrected conversion of one file that a build command
    // rejected; a project file's repair keeps the project-file system text.
    // Returns the cleaned code, as a conversion does.
    [[nodiscard]] std::string repair_file(const RepairPrompt& repair, bool project_file,
                                          const RequestHooks& hooks = {}) const;

    [[nodiscard]] const std::string& model() const { return model_; }
    [[nodiscard]] int max_retries() const { return max_retries_; }

    // Marks the system prompt and the shared head of code prompts (instructions
    // and context) for the service's prompt cache. Off by default.
    void set_prompt_cache(bool on) { prompt_cache_ = on; }
    [[nodiscard]] bool prompt_cache() const { return prompt_cache_; }

    // Continuations of a reply cut off at the output limit, per file (0: fail it).
    void set_max_continuations(int count) { max_continuations_ = count; }
    [[nodiscard]] int max_continuations() const { return max_continuations_; }

    // The client's batches, or null when its transport has none.
    [[nodiscard]] BatchClient* batch_client() const { return dynamic_cast<BatchClient*>(client_.get()); }
    [[nodiscard]] const SleepFunction& sleep() const { return sleep_; }

    void set_sleep(SleepFunction sleep) { sleep_ = std::move(sleep); }
    void set_random(RandomFunction random) { random_ = std::move(random); }

private:
    [[nodiscard]] double retry_wait(int attempt, const ApiError& error, bool reached_endpoint) const;
    [[nodiscard]] MessageRequest make_request(std::string_view system, std::string user_prompt,
                                              std::size_t cached_prefix) const;
    // Sends the request (continuing a cut-off reply) and cleans the reply to code.
    [[nodiscard]] std::string convert(const MessageRequest& request, const RequestHooks& hooks) const;

    [[nodiscard]] MessageReply send_with_retries(const MessageRequest& request, const RequestHooks& hooks) const;

    std::unique_ptr<MessagesClient> client_;
    std::string model_;
    int max_retries_;
    bool prompt_cache_ = false;
    int max_continuations_ = DEFAULT_MAX_CONTINUATIONS;
    SleepFunction sleep_;
    RandomFunction random_;
};

} // namespace quorvane
