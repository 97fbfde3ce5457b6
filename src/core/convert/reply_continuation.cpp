#include "core/convert/reply_continuation.hpp"

#include "core/base/errors.hpp"
#include "core/text/prose.hpp"
#include "core/text/sanitizer.hpp"
#include "core/text/unicode_text.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane {
namespace {

// A line as the cleaner reads it: without a CR of a CR LF ending, or trailing blanks.
std::string_view trimmed_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

// Three backticks and an optional language name, nothing else.
bool is_fence_opener(std::string_view line) {
    line = trimmed_end(line);
    if (!line.starts_with("```")) {
        return false;
    }
    for (const char c : line.substr(3)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(std::isalnum(byte) || c == '_' || c == '+' || c == '#' || c == '-' || c == '.' || c == '/' ||
              byte >= 0x80)) {
            return false;
        }
    }
    return true;
}

std::string_view last_line(std::string_view text) {
    const auto feed = text.rfind('\n');
    return feed == std::string_view::npos ? text : text.substr(feed + 1);
}

void reject_refused_reply(const MessageReply& reply) {
    if (reply.stop_reason == "model_context_window_exceeded") {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was truncated at the model's context window "
                       "(stop_reason model_context_window_exceeded).");
    }
    if (reply.stop_reason == "refusal") {
        throw ApiError(ApiErrorKind::other, 200, "The model declined to convert this file (stop_reason refusal).");
    }
}

[[noreturn]] void throw_cut_off(int replies, bool line_complete) {
    const std::string limit = std::to_string(MAX_TOKENS);
    if (!line_complete && replies == 1) {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was truncated at the " + limit +
                           "-token output limit before its first line ended, so there is nothing complete to "
                           "continue from (stop_reason max_tokens).");
    }
    if (!line_complete) {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was cut off at the " + limit + "-token output limit again after " +
                           std::to_string(replies) +
                           " replies without completing a line, so asking again would not help (stop_reason "
                           "max_tokens).");
    }
    if (replies == 1) {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was truncated at the " + limit +
                           "-token output limit (stop_reason max_tokens); continuations are off.");
    }
    throw ApiError(ApiErrorKind::other, 200,
                   "The model's reply was still cut off at the " + limit + "-token output limit after " +
                       std::to_string(replies) +
                       " replies (stop_reason max_tokens); a larger --max-continuations may finish it.");
}

} // namespace

// Where the piece's code begins when it opens with a line or two of prose
// and then a fence ("Continuing from where I left off:", a blank line,
// "```python"): the line after that fence; else 0.
std::size_t after_a_preamble_and_fence(std::string_view next) {
    constexpr int MOST_PROSE_LINES = 2;
    int prose = 0;
    for (std::size_t start = 0; start < next.size();) {
        const std::size_t feed = next.find('\n', start);
        const std::string_view line =
            next.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        const std::size_t after = feed == std::string_view::npos ? next.size() : feed + 1;
        if (is_fence_opener(line)) {
            return prose > 0 ? after : 0;
        }
        if (!trim_utf8(line).empty()) {
            if (++prose > MOST_PROSE_LINES || !is_prose_line(utf8_to_u32(line), false)) {
                return 0;
            }
        }
        start = after;
    }
    return 0;
}

std::string join_continuation(std::string_view kept, std::string_view next, bool* repeated, int blank_lines_owed) {
    const auto feed = next.find('\n');
    const std::string_view first = feed == std::string_view::npos ? next : next.substr(0, feed);
    // Only a fence that opens the reply's block again goes: one that closes a
    // block the code opened (a prompt template's example) is the code's own.
    // So does the prose a piece puts before such a fence.
    if (is_fence_opener(first) && opens_the_block_again(kept)) {
        next = feed == std::string_view::npos ? std::string_view() : next.substr(feed + 1);
    } else if (const std::size_t code = after_a_preamble_and_fence(next); code > 0 && opens_the_block_again(kept)) {
        next = next.substr(code);
    }
    if (repeated != nullptr) { // a piece may reopen the fence and then repeat the line
        const auto next_feed = next.find('\n');
        const std::string_view opening = next_feed == std::string_view::npos ? next : next.substr(0, next_feed);
        const std::string_view previous = last_line(kept);
        *repeated = !next.empty() && trimmed_end(opening) == trimmed_end(previous) && !trim_utf8(previous).empty();
    }
    int leading_blanks = 0;
    for (std::size_t at = 0; leading_blanks < blank_lines_owed;) {
        const std::size_t feed = next.find('\n', at);
        if (feed == std::string_view::npos || !trim_utf8(next.substr(at, feed - at)).empty()) {
            break;
        }
        ++leading_blanks;
        at = feed + 1;
    }
    const auto owed = static_cast<std::size_t>(std::max(0, blank_lines_owed - leading_blanks));
    std::string joined;
    joined.reserve(kept.size() + 1 + owed + next.size());
    joined.append(kept).push_back('\n');
    joined.append(owed, '\n');
    joined.append(next);
    return joined;
}

std::string complete_reply(const MessageRequest& first, int max_continuations, const SendRequest& send,
                           const NoteSink& on_note, const std::string& resume_from, std::string* kept_on_cut_off) {
    MessageReply reply;
    std::string text;
    if (resume_from.empty()) {
        reply = send(first);
        reject_refused_reply(reply);
        text = std::move(reply.text);
    } else {
        reply.stop_reason = "max_tokens"; // as if the kept text had just been cut off
        text = resume_from + "\n";
    }
    int replies = 1;
    std::size_t kept = 0; // the length of the text sent as the assistant's turn last time
    while (reply.stop_reason == "max_tokens") {
        const auto feed = text.rfind('\n');
        // Nothing complete to keep, or a piece that completed no line: asking
        // again would send the very same request.
        const bool line_complete = feed != std::string::npos && feed > kept && !trim_utf8(text.substr(0, feed)).empty();
        if (!line_complete || replies > max_continuations) {
            if (line_complete && kept_on_cut_off != nullptr) {
                *kept_on_cut_off = text.substr(0, feed);
            }
            throw_cut_off(replies, line_complete);
        }
        text.resize(feed); // a line cut in half is asked for again
        // Nor does the text sent end in blank lines: whether the model takes them
        // as lines done or as the start of the next one is not known. They are
        // put back before the next piece as far as it does not begin with them.
        int trimmed_blanks = 0;
        for (auto last = text.rfind('\n'); last != std::string::npos && trim_utf8(text.substr(last)).empty();
             last = text.rfind('\n')) {
            text.resize(last);
            ++trimmed_blanks;
        }
        kept = text.size();
        MessageRequest next = first;
        next.continuation = {{"assistant", text}, {"user", std::string(CONTINUE_PROMPT)}};
        reply = send(next);
        reject_refused_reply(reply);
        bool repeated = false;
        const std::string previous(last_line(text));
        text = join_continuation(text, reply.text, &repeated, trimmed_blanks);
        ++replies;
        if (repeated && on_note) {
            std::string quoted = trim_utf8(previous);
            if (quoted.size() > 80) {
                std::size_t cut = 80;
                while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) {
                    --cut; // never inside a UTF-8 sequence
                }
                quoted = quoted.substr(0, cut) + "...";
            }
            on_note("reply " + std::to_string(replies) + " began with the line the one before it ended with (\"" +
                    quoted + "\"); both are kept, as code may repeat a line: check that it is not doubled");
        }
    }
    return text;
}

} // namespace quorvane
