#pragma once

#include "core/service/messages_client.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

// Continuations per file by default: up to 9 replies, about 147,000 tokens.
inline constexpr int DEFAULT_MAX_CONTINUATIONS = 8;
inline constexpr int MAX_CONTINUATIONS_LIMIT = 64;

// The user turn that asks for the rest of a reply cut off at the output limit.
inline constexpr std::string_view CONTINUE_PROMPT =
    "Your previous reply was cut off by the output limit. Continue the converted code from exactly where it stops: "
    "start with the line that follows, repeat nothing, and add no explanation and no Markdown.";

// The text so far joined with the next piece: `kept` (which ends just before a
// line feed) + "\n" + `next`, where a first line of `next` that opens the
// reply's fenced block again (see opens_the_block_again) is dropped. A first
// line that repeats `kept`'s last line (when that is not blank) is kept, since
// code may repeat a line (a table of equal rows); with `repeated`, the caller
// learns of it. `blank_lines_owed`: blank lines left off the end of `kept`
// when it was sent; those `next` does not begin with are put back.
[[nodiscard]] std::string join_continuation(std::string_view kept, std::string_view next, bool* repeated = nullptr,
                                            int blank_lines_owed = 0);

// What complete_reply tells of a joined reply that may need a look.
using NoteSink = std::function<void(const std::string& note)>;

// Sends one request with its retries; returns the reply whatever its stop reason.
using SendRequest = std::function<MessageReply(const MessageRequest&)>;

// Sends `first`; while the newest reply is cut off at the output limit and the
// text so far holds a line feed, asks for the rest (at most `max_continuations`
// times) with the first turn, the text so far up to its last line feed as the
// assistant's turn, and CONTINUE_PROMPT. Returns the whole reply text, joined,
// not yet cleaned. A reply still cut off, refused, or cut at the context
// window is an ApiError; nothing partial is returned. A piece that began with
// the line the one before it ended with goes to `on_note`.
//
// With `resume_from` (the text an earlier attempt kept, up to a line's end),
// the first request is a continuation of that text and `max_continuations`
// more replies may follow. When the reply is still cut off after the last
// continuation allowed, the text so far goes to `kept_on_cut_off` before the
// failure is thrown, so that a later attempt need not pay for it again.
[[nodiscard]] std::string complete_reply(const MessageRequest& first, int max_continuations, const SendRequest& send,
                                         const NoteSink& on_note = {}, const std::string& resume_from = {},
                                         std::string* kept_on_cut_off = nullptr);

} // namespace quorvane
