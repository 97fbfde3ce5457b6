/*
 * Turns source files, project files, interfaces and failed conversions into model requests, sends
 * them and returns the cleaned code. The public calls build a MessageRequest and pass it to
 * convert, which lets complete_reply gather the whole answer through send_with_retries and then
 * refuses anything that is not code. Failures travel as ApiError, while usage, notes and cut-off
 * text go into the caller's tally when the hooks carry one. The hooks also surround each send, so
 * a caller can limit how many run at once.
 */
#include "core/convert/migrator.hpp"

#include "core/convert/reply_continuation.hpp"
#include "core/text/prose.hpp"
#include "core/text/sanitizer.hpp"
#include "core/text/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace quorvane {
namespace {

// Cleaned to nothing: writing it would leave an empty file that resume then skips.
// The first line of a reply that held only prose, short enough for a log line.
std::string quoted_opening(const std::string& text) {
    // The limit counts bytes, not characters, and leaves out the quotes and the dots. A text
    // without a line break is taken whole as its first line.
    constexpr std::size_t MAX_QUOTED = 100;
    const std::string line = trim_utf8(text.substr(0, text.find('\n')));
    if (line.size() <= MAX_QUOTED) {
        return "\"" + line + "\"";
    }
    std::size_t cut = MAX_QUOTED;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // first byte, which is then left out. If a two-byte letter fills bytes 99 and 100, the cut
    // goes from 100 to 99 and the letter is dropped whole. The index is valid because the line is
    // longer than 100 bytes here.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut; // never inside a UTF-8 sequence
    }
    return "\"" + line.substr(0, cut) + "...\"";
}

// A reply is written only when it is code: an apology, a refusal or an
// explanation in place of the file fails it by name, and nothing is written.
std::string require_code(const std::string& reply, std::string code) {
    // The emptiness test comes first, as the later messages quote the text and would have nothing
    // to show. The status is 200 because the request itself succeeded and only its content is
    // refused.
    if (code.empty()) {
        throw ApiError(ApiErrorKind::other, 200,
                       "Nothing was written: the reply held no code once fences and prose were removed.");
    }
    if (reads_as_prose(code)) {
        throw ApiError(ApiErrorKind::other, 200,
                       "Nothing was written: the reply held no code, only prose: " + quoted_opening(code));
    }
    // This test reads the raw reply, not the cleaned code: a snippet left after cleaning can look
    // like proper code, and only the words around it show that it is no conversion.
    if (opens_with_refusal(reply)) {
        // A question or a refusal that quotes a line of the file is no conversion of it.
        throw ApiError(ApiErrorKind::other, 200,
                       "Nothing was written: the reply held no code, only prose around a snippet: " +
                           quoted_opening(trim_utf8(reply)));
    }
    return code;
}

// A conversion's notes go with its tally, which its owner reads on its own thread.
NoteSink note_sink(const RequestHooks& hooks) {
    // Copies the tally out of the hooks, so the returned function holds no reference to the hooks
    // object. Without a tally the notes are dropped.
    return [tally = hooks.tally](const std::string& note) {
        if (tally != nullptr) {
            tally->notes.push_back(note);
        }
    };
}

void count_usage(const RequestHooks& hooks, const TokenUsage& usage) {
    if (hooks.tally != nullptr) {
        hooks.tally->usage += usage;
    }
}

// The wait the service asked for, when it is one to honour.
std::optional<double> asked_wait(const ApiError& error) {
    // Zero, negative and overlong waits count as not asked for, and the caller falls back to its
    // own back-off.
    const auto asked = error.retry_after();
    return asked && *asked > 0 && *asked <= MAX_RETRY_AFTER ? asked : std::nullopt;
}

bool is_throttled(const ApiError& error) {
    return error.kind() == ApiErrorKind::rate_limit || error.kind() == ApiErrorKind::overloaded;
}

} // namespace

Migrator::Migrator(const std::string& api_key, std::string model, int max_retries)
    : Migrator(std::make_unique<CurlMessagesClient>(options_from_environment(api_key)), std::move(model), max_retries) {
}

// A negative retry count becomes 0, which means one attempt and no retry. The sleep and the random
// source are kept as callables, and the retry code reaches both only through these members.
Migrator::Migrator(std::unique_ptr<MessagesClient> client, std::string model, int max_retries)
    : client_(std::move(client)), model_(std::move(model)), max_retries_(std::max(0, max_retries)),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }), random_([] {
          // Each thread has its own engine, seeded once on first use, so parallel conversions draw
          // numbers without a lock. The result is at least 0 and below 1.
          thread_local std::mt19937_64 engine{std::random_device{}()};
          return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
      }) {}

MessageRequest Migrator::code_request(const std::string& source_code, const std::string& source_lang,
                                      const std::string& target_lang, const std::string& extra_instructions,
                                      const std::vector<ContextSnippet>& context_snippets,
                                      const InterfacePieces& interfaces) const {
    // The prefix length must come from the same arguments as the prompt below, or it would mark a
    // boundary that does not fit the text. With caching off it is 0 and the head is not built a
    // second time.
    const std::size_t cached_prefix =
        prompt_cache_ ? shared_prefix_length(extra_instructions, context_snippets, source_lang, target_lang, interfaces)
                      : 0;
    return make_request(
        SYSTEM_PROMPT,
        build_user_prompt(source_code, source_lang, target_lang, extra_instructions, context_snippets, interfaces),
        cached_prefix);
}

MessageRequest Migrator::interface_request(const std::string& source_code, const std::string& source_lang,
                                           const std::string& target_lang, const std::string& extra_instructions,
                                           const std::string& source_path, const std::string& output_path) const {
    // The prefix is 0 because an interface prompt has no context block or shared interfaces, just
    // text for this one file after its opening lines.
    return make_request(
        INTERFACE_SYSTEM_PROMPT,
        build_interface_prompt(source_code, source_lang, target_lang, extra_instructions, source_path, output_path), 0);
}

std::string Migrator::migrate_code(const std::string& source_code, const std::string& source_lang,
                                   const std::string& target_lang, const std::string& extra_instructions,
                                   const std::vector<ContextSnippet>& context_snippets,
                                   const InterfacePieces& interfaces, const RequestHooks& hooks) const {
    return convert(
        code_request(source_code, source_lang, target_lang, extra_instructions, context_snippets, interfaces), hooks);
}

std::string Migrator::write_interface(const std::string& source_code, const std::string& source_lang,
                                      const std::string& target_lang, const std::string& extra_instructions,
                                      const std::string& source_path, const std::string& output_path,
                                      const RequestHooks& hooks) const {
    return convert(
        interface_request(source_code, source_lang, target_lang, extra_instructions, source_path, output_path), hooks);
}

MessageRequest Migrator::ecosystem_request(const std::string& source_content, const std::string& source_filename,
                                           const std::string& target_filename, const std::string& source_lang,
                                           const std::string& target_lang) const {
    return make_request(
        ECOSYSTEM_SYSTEM_PROMPT,
        build_ecosystem_prompt(source_content, source_filename, target_filename, source_lang, target_lang), 0);
}

std::string Migrator::migrate_code(const std::string& source_code, const std::string& source_lang,
                                   const std::string& target_lang, const std::string& extra_instructions,
                                   const std::vector<ContextSnippet>& context_snippets,
                                   const RequestHooks& hooks) const {
    // Passes no interfaces, so code_request uses its default for them.
    return convert(code_request(source_code, source_lang, target_lang, extra_instructions, context_snippets), hooks);
}

std::string Migrator::migrate_ecosystem_file(const std::string& source_content, const std::string& source_filename,
                                             const std::string& target_filename, const std::string& source_lang,
                                             const std::string& target_lang, const RequestHooks& hooks) const {
    return convert(ecosystem_request(source_content, source_filename, target_filename, source_lang, target_lang),
                   hooks);
}

std::string Migrator::convert(const MessageRequest& request, const RequestHooks& hooks) const {
    // Declared outside the try block so that text gathered before a failure is still there in the
    // handler.
    std::string kept;
    try {
        // Each part of the reply, first or continued, goes through send_with_retries and so has
        // its own retry budget. A dropped connection late in a long answer does not use up the
        // retries of the earlier parts.
        const std::string reply = complete_reply(
            request, max_continuations_,
            [this, &hooks](const MessageRequest& next) { return send_with_retries(next, hooks); }, note_sink(hooks),
            hooks.resume_from, &kept);
        return require_code(reply, sanitize_code_output(reply));
    } catch (const ApiError&) {
        // The partial text is saved with the fingerprint of the original request, not of a
        // continuation, so it can be matched to the conversion it belongs to. The error is then
        // thrown on unchanged; the caller learns of the text only through the tally.
        if (!kept.empty() && hooks.tally != nullptr) {
            hooks.tally->cut_off_text = std::move(kept);
            hooks.tally->cut_off_request = request_fingerprint(request);
        }
        throw;
    }
}

// Completes a reply that has already been received. The first time complete_reply asks for a
// message it gets that reply, with nothing sent; later requests go to the service. The usage of
// the first reply is not counted here and no send hooks run for it, so the caller has to account
// for it.
std::string Migrator::finish_reply(const MessageRequest& request, MessageReply first, const RequestHooks& hooks) const {
    bool first_used = false;
    const std::string reply = complete_reply(
        request, max_continuations_,
        [&](const MessageRequest& next) -> MessageReply {
            // The reply is moved out, so it can be handed over only once; the flag sends later
            // calls to the service.
            if (!first_used) {
                first_used = true;
                return std::move(first);
            }
            return send_with_retries(next, hooks);
        },
        note_sink(hooks));
    return require_code(reply, sanitize_code_output(reply));
}

MessageRequest Migrator::make_request(std::string_view system, std::string user_prompt,
                                      std::size_t cached_prefix) const {
    // The values are matched to the fields of MessageRequest by position, so a change in the order
    // of its fields must be repeated here.
    return {model_, MAX_TOKENS, std::string(system), std::move(user_prompt), prompt_cache_, cached_prefix, {}};
}

std::string Migrator::repair_file(const RepairPrompt& repair, bool project_file, const RequestHooks& hooks) const {
    const std::size_t cached_prefix = prompt_cache_ ? repair_prefix_length(repair) : 0;
    // A project file is repaired under the same system text as it was converted with, so the rules
    // on dependencies and metadata still hold.
    return convert(make_request(project_file ? ECOSYSTEM_SYSTEM_PROMPT : SYSTEM_PROMPT, build_repair_prompt(repair),
                                cached_prefix),
                   hooks);
}

double Migrator::retry_wait(int attempt, const ApiError& error, bool reached_endpoint) const {
    // A wait named by the service is used exactly, with no jitter and no doubling.
    if (const auto asked = asked_wait(error)) {
        return *asked;
    }
    // An endpoint that has refused every connection so far is most likely not
    // there: short waits find out within seconds, not a minute.
    const bool never_reached = !reached_endpoint && error.kind() == ApiErrorKind::connection;
    // ldexp(x, n) is x times 2 to the power n, so attempt 0 waits the starting value, attempt 1
    // twice and attempt 3 eight times that, up to the cap.
    const double base = never_reached ? std::min(std::ldexp(UNREACHABLE_BACKOFF, attempt), MAX_UNREACHABLE_BACKOFF)
                                      : std::min(std::ldexp(INITIAL_BACKOFF, attempt), MAX_BACKOFF);
    // Jitter only lengthens the wait, by less than JITTER_SHARE of the base, so the result can
    // pass the cap a little. It keeps parallel conversions that failed together from all coming
    // back at the same moment.
    return base + random_() * JITTER_SHARE * base;
}

// Sends until a reply arrives or the retries run out. With max_retries_ at 2, ordinary failures
// allow three sends, and rejections answered by a lowered limit can add two more. With 0 the first
// failure is final.
MessageReply Migrator::send_with_retries(const MessageRequest& request, const RequestHooks& hooks) const {
    bool reached_endpoint = false;
    int backoffs = 0; // retries that waited out a back-off; max_retries_ of them at most
    int resends = 0;  // rejections a lowered limit answered; as many again at most, so that none loops
    for (;;) {
        MessageReply reply;
        try {
            // Runs before the request is counted and before the guard below exists, so if this
            // hook throws, no request is counted and after_send is not called.
            if (hooks.before_send) {
                hooks.before_send();
            }
            if (hooks.tally != nullptr) {
                ++hooks.tally->requests;
            }
            // Calls after_send however the send ends. The guard is destroyed on leaving the try
            // block, before the handler runs, so the hook has been called before any throttle
            // handling or sleep; a place held for the send is not kept through a back-off. The
            // hook must not throw, as an exception leaving a destructor ends the program.
            struct AfterSend {
                const RequestHooks& hooks;
                ~AfterSend() {
                    if (hooks.after_send) {
                        hooks.after_send();
                    }
                }
            } after_send{hooks};
            reply = client_->create_message(request);
        } catch (const ApiError& error) {
            count_usage(hooks, error.usage()); // a reply the client refused is billed too
            // Once set, this stays set: one answer of any kind, even a rejection, proves that the
            // endpoint exists, and later connection errors then get the normal back-off.
            reached_endpoint = reached_endpoint || error.kind() != ApiErrorKind::connection;
            // Too many were sent at once and the limit is lower now: the place this
            // retry waits for under it is the whole remedy; sleeping on top would
            // only leave the account's capacity unused. A wait the service asked
            // for is still honoured.
            const bool limit_lowered = is_throttled(error) && hooks.on_throttled && hooks.on_throttled(error);
            const bool resend = limit_lowered && !asked_wait(error) && resends < max_retries_;
            // An error that cannot be retried ends the loop at once. When the resends are used up,
            // a throttled request is not given up yet but goes on to the ordinary back-offs, as
            // long as any are left.
            if (!error.retryable() || (!resend && backoffs >= max_retries_)) {
                // Every attempt failed to connect, so the error is replaced by one that says so
                // and gives the number of sends, which is one more than the retries.
                if (!reached_endpoint) {
                    throw ApiError::unreachable_after(error, backoffs + resends + 1);
                }
                throw;
            }
            if (resend) {
                ++resends;
                if (hooks.on_retry) {
                    // Reports a wait of 0 and does not raise backoffs, so a back-off that follows
                    // carries the same number.
                    hooks.on_retry(backoffs + 1, 0.0, error);
                }
                continue;
            }
            // Worked out before the counter goes up, so the first back-off uses exponent 0. The
            // hook then gets the raised number, counted from 1, and is called before the sleep so
            // that the wait can be shown while it lasts.
            const double wait = retry_wait(backoffs, error, reached_endpoint);
            ++backoffs;
            if (hooks.on_retry) {
                hooks.on_retry(backoffs, wait, error);
            }
            sleep_(wait);
            continue;
        }
        count_usage(hooks, reply.usage); // billed, even for a reply refused by the caller
        return reply;
    }
}

std::string retry_log_line(int retry_number, int retry_limit, double wait_seconds, const std::string& error_text) {
    char wait[32];
    // to_chars writes no closing zero, so the text is taken up to the returned end. It also
    // ignores the locale, which keeps the decimal point a point: 2.5 gives "in 2.5s".
    const auto end = std::to_chars(wait, wait + sizeof wait, wait_seconds, std::chars_format::fixed, 1).ptr;
    return "  Retry " + std::to_string(retry_number) + "/" + std::to_string(retry_limit) + " in " +
           std::string(wait, end) + "s: " + error_text;
}

} // namespace quorvane
