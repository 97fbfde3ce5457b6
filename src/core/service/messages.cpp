/*
 * Converts between the program's message types and the JSON of the Messages API, and gives each
 * request a fingerprint by which kept replies can be matched. CurlMessagesClient calls
 * request_body before a send and parse_message_json on what comes back. Batch results go through
 * the same parser, so both routes accept and refuse the same replies. No state is kept between
 * calls.
 */
#include "core/service/messages.hpp"

#include "core/base/errors.hpp"
#include "core/tree/resume_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvane {
namespace {

using json = nlohmann::json;

std::int64_t usage_field(const json& usage, const char* name) {
    const auto it = usage.find(name);
    return it != usage.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

} // namespace

MessageReply parse_message_json(const json& body) {
    // create_message passes JSON null for a reply that was not JSON at all, so that case ends here
    // too.
    if (!body.is_object()) {
        throw ApiError(ApiErrorKind::other, 200, "The Messages API reply is not a JSON object.");
    }
    MessageReply reply;
    // Read first: a reply refused below is billed all the same.
    if (auto usage = body.find("usage"); usage != body.end() && usage->is_object()) {
        reply.usage.input_tokens = usage_field(*usage, "input_tokens");
        reply.usage.output_tokens = usage_field(*usage, "output_tokens");
        reply.usage.cache_creation_input_tokens = usage_field(*usage, "cache_creation_input_tokens");
        reply.usage.cache_read_input_tokens = usage_field(*usage, "cache_read_input_tokens");
    }
    if (auto stop = body.find("stop_reason"); stop != body.end() && stop->is_string()) {
        reply.stop_reason = stop->get<std::string>();
    }
    // Thinking models put thinking blocks before the text.
    const json* text = nullptr;
    if (const auto content = body.find("content"); content != body.end() && content->is_array()) {
        for (const json& block : *content) {
            if (block.is_object() && block.contains("type") && block["type"] == "text") {
                // The first text block decides. If its text is not a string the search still
                // stops, and the reply is refused below instead of a later block being used.
                text = block.contains("text") && block["text"].is_string() ? &block["text"] : nullptr;
                break;
            }
        }
    }
    if (text == nullptr) {
        if (reply.stop_reason == "max_tokens") {
            throw ApiError(ApiErrorKind::other, 200,
                           "The model's reply was truncated at the 16384-token output limit: its thinking used up "
                           "the reply limit before any code was written (stop_reason max_tokens).",
                           reply.usage);
        }
        throw ApiError(ApiErrorKind::other, 200, "The Messages API reply has no text content block.", reply.usage);
    }
    reply.text = text->get<std::string>();
    return reply;
}

// ordered_json writes the members in the order given here, where the plain json type would sort
// them by name.
std::string request_body(const MessageRequest& request) {
    using Body = nlohmann::ordered_json;
    Body system = request.system;
    Body content = request.user_prompt;
    if (request.prompt_cache) {
        const Body ephemeral = {{"type", "ephemeral"}};
        system = Body::array({{{"type", "text"}, {"text", request.system}, {"cache_control", ephemeral}}});
        const std::string_view prompt = request.user_prompt;
        // The clamp keeps substr within the prompt. A prefix of 5 splits "Hello world" into
        // "Hello" and " world".
        const std::size_t split = std::min(request.cached_prefix, prompt.size());
        if (split == 0) {
            content = Body::array({{{"type", "text"}, {"text", request.user_prompt}}});
        } else {
            content = Body::array({{{"type", "text"}, {"text", prompt.substr(0, split)}, {"cache_control", ephemeral}},
                                   {{"type", "text"}, {"text", prompt.substr(split)}}});
        }
    }
    Body messages = Body::array({{{"role", "user"}, {"content", std::move(content)}}});
    for (const auto& [role, text] : request.continuation) {
        messages.push_back({{"role", role}, {"content", text}});
    }
    const Body body = {
        {"model", request.model},
        {"max_tokens", request.max_tokens},
        {"system", std::move(system)},
        {"messages", std::move(messages)},
    };
    // Invalid UTF-8 is written as the replacement character; the default handler would throw
    // instead.
    return body.dump(-1, ' ', false, Body::error_handler_t::replace);
}

std::string request_fingerprint(const MessageRequest& request) {
    // The zero bytes keep the fields apart, so that "ab" followed by "c" does not hash like "a"
    // followed by "bc". Token limit, cache settings and continuation stay out, so changing them
    // leaves the fingerprint the same.
    std::string asked = request.model;
    asked += '\0';
    asked += request.system;
    asked += '\0';
    asked += request.user_prompt;
    return sha256_hex(asked);
}

} // namespace quorvane
