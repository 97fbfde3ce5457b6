/*
 * Builds the JSON body that creates a message batch and reads back a batch object or the JSON
 * Lines text of its results. Nothing here touches the network: CurlMessagesClient takes the body
 * from here, sends it, and hands the reply text back for parsing. The functions work on their
 * arguments alone and keep no state between calls. Building and parsing report failure as an
 * ApiError, with status 0 for a batch refused before sending and 200 for a reply that arrived but
 * cannot be read.
 */
#include "core/service/message_batches.hpp"

#include "core/base/errors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace quorvane {
namespace {

using json = nlohmann::json;

// The refusal text in batch_request_body spells out the same 64, so the two must change together.
constexpr std::size_t MAX_CUSTOM_ID = 64;
// Inclusive limit for an id that goes into a URL path; the message in batch_url repeats the 200.
constexpr std::size_t MAX_BATCH_ID = 200;

// Explicit ranges keep the answer independent of the locale and refuse every byte of a non-ASCII
// character. None of the accepted characters needs escaping in a JSON string or a URL path, which
// the callers rely on.
bool is_id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The test for empty is needed because all_of is true for an empty range.
bool is_plain_id(std::string_view id, std::size_t max_length) {
    return !id.empty() && id.size() <= max_length && std::all_of(id.begin(), id.end(), is_id_character);
}

ApiError refused(const std::string& message) {
    return ApiError(ApiErrorKind::other, 0, message);
}

ApiError malformed_status(const std::string& why) {
    return ApiError(ApiErrorKind::other, 200, "The Message Batches API reply is not a message batch: " + why + ".");
}

// The line number counts from 1 and includes blank lines, as parse_batch_results passes it.
ApiError malformed_line(std::size_t line, const std::string& why) {
    return ApiError(ApiErrorKind::other, 200,
                    "Line " + std::to_string(line) + " of the message batch results is not a result: " + why + ".");
}

// The pointer leads into `object` and is valid only while that object lives unchanged. A member
// that is JSON null still gives a non-null pointer, so callers check the type as well.
const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing member, one of another type and an empty string all come back as empty, so callers
// cannot tell them apart.
std::string string_member(const json& object, const char* name) {
    const json* value = member(object, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A count written as 3.0 is a floating-point number to the parser and reads as 0, like a missing
// one.
std::int64_t count_member(const json& counts, const char* name) {
    const json* value = member(counts, name);
    return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

// The service's error for an errored request, enveloped ({"type":"error","error":{...}}) or bare.
void read_error(const json& error, BatchResult& result) {
    const json* inner = member(error, "error");
    // For {"type":"error","error":{"type":"overloaded_error"}} the inner object is read, giving
    // "overloaded_error" rather than the envelope's own "error".
    const json& details = inner != nullptr && inner->is_object() ? *inner : error;
    result.error_type = string_member(details, "type");
    result.error_message = string_member(details, "message");
}

BatchResult parse_result_line(const json& line, std::size_t number) {
    if (!line.is_object()) {
        throw malformed_line(number, "not a JSON object");
    }
    const json* custom_id = member(line, "custom_id");
    if (custom_id == nullptr || !custom_id->is_string()) {
        throw malformed_line(number, "no custom_id");
    }
    const json* outcome = member(line, "result");
    // Null when the result is missing, is not an object or has no type, so the one check below
    // covers all three cases.
    const json* type = outcome != nullptr && outcome->is_object() ? member(*outcome, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
        throw malformed_line(number, "no result type");
    }
    BatchResult result;
    result.custom_id = custom_id->get<std::string>();
    result.type = type->get<std::string>();
    if (result.type == "succeeded") {
        const json* message = member(*outcome, "message");
        if (message == nullptr || !message->is_object()) {
            throw malformed_line(number, "a succeeded result without its message");
        }
        // A reply create_message would refuse stays this request's failure, not the whole file's.
        try {
            result.reply = parse_message_json(*message);
        } catch (const ApiError& error) {
            // The type stays "succeeded" while `reply` stays empty, so users of the result must
            // test `reply` and not the type alone.
            result.error_message = error.what();
            result.refused_usage = error.usage();
        }
    } else if (result.type == "errored") {
        const json* error = member(*outcome, "error");
        if (error == nullptr || !error->is_object()) {
            throw malformed_line(number, "an errored result without its error");
        }
        read_error(*error, result);
    }
    // canceled and expired carry nothing more; a type added later is kept as it came.
    return result;
}

} // namespace

// The creation body with each item's params spliced in as they are: they are
// request_body's JSON already, and a batch may be hundreds of megabytes.
std::string batch_request_body(const std::vector<BatchItem>& items) {
    if (items.empty()) {
        throw refused("A message batch needs at least one request.");
    }
    if (items.size() > MAX_BATCH_REQUESTS) {
        throw refused("A message batch holds at most " + std::to_string(MAX_BATCH_REQUESTS) + " requests, not " +
                      std::to_string(items.size()) + ".");
    }
    // The views point into the strings of `items`, which stay unchanged for the whole call, so no
    // id is copied.
    std::set<std::string_view> seen;
    std::string body = R"({"requests":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const BatchItem& item = items[i];
        const std::string which = "Request " + std::to_string(i + 1) + " of the message batch";
        // Checked before it is written unescaped into the body.
        if (!is_plain_id(item.custom_id, MAX_CUSTOM_ID)) {
            throw refused(which + " has a custom_id other than 1 to 64 letters, digits, '_' or '-'.");
        }
        if (!seen.insert(item.custom_id).second) {
            throw refused(which + " repeats the custom_id " + item.custom_id + ".");
        }
        // Valid JSON alone is not enough: [1] would pass json::accept but is no object, hence the
        // look at the first character after white space. The test for npos must come first, since
        // blank params have no character to index.
        const auto start = item.params.find_first_not_of(" \t\r\n");
        if (start == std::string::npos || item.params[start] != '{' || !json::accept(item.params)) {
            throw refused(which + " (" + item.custom_id + ") has params that are not a JSON object.");
        }
        body += i == 0 ? "" : ",";
        // One item with the id a and the params {"x":1} yields
        // {"requests":[{"custom_id":"a","params":{"x":1}}]} once the body is closed.
        body += R"({"custom_id":")" + item.custom_id + R"(","params":)";
        body += item.params;
        body += "}";
        // The 2 stands for the closing "]}" still to come, so a finished body of exactly 268435456
        // bytes passes. Checking inside the loop stops an oversized batch at the item that crosses
        // the limit.
        if (body.size() + 2 > MAX_BATCH_BYTES) {
            throw refused("A message batch holds at most " + std::to_string(MAX_BATCH_BYTES / (1024 * 1024)) +
                          " MiB of requests; this one is larger.");
        }
    }
    body += "]}";
    return body;
}

bool is_plain_batch_id(std::string_view id) {
    return is_plain_id(id, MAX_BATCH_ID);
}

std::vector<BatchResult> parse_batch_results(std::string_view jsonl) {
    std::vector<BatchResult> results;
    std::size_t number = 0;
    while (!jsonl.empty()) {
        ++number;
        const auto end = jsonl.find('\n');
        std::string_view line = jsonl.substr(0, end);
        // A last line without a line break is read too: find gives npos, the line takes all that
        // is left, and the view is emptied to end the loop.
        jsonl.remove_prefix(end == std::string_view::npos ? jsonl.size() : end + 1);
        // Blank lines are skipped but already counted, so an error names the line as an editor
        // shows it.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        // With exceptions off, bad JSON gives a discarded value that can be reported with its line
        // number. One bad line fails the whole call, and the results read before it are dropped.
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded()) {
            throw malformed_line(number, "not JSON");
        }
        results.push_back(parse_result_line(parsed, number));
    }
    return results;
}

BatchStatus parse_batch_status(std::string_view text) {
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        throw malformed_status("not a JSON object");
    }
    BatchStatus status;
    status.id = string_member(body, "id");
    status.processing_status = string_member(body, "processing_status");
    // These two are required; the counts and the results URL below may be missing without making
    // the reply unusable.
    if (status.id.empty() || status.processing_status.empty()) {
        throw malformed_status("no id or processing_status");
    }
    if (const json* counts = member(body, "request_counts"); counts != nullptr && counts->is_object()) {
        status.counts.processing = count_member(*counts, "processing");
        status.counts.succeeded = count_member(*counts, "succeeded");
        status.counts.errored = count_member(*counts, "errored");
        status.counts.canceled = count_member(*counts, "canceled");
        status.counts.expired = count_member(*counts, "expired");
    }
    // A null or missing URL leaves results_url unset, which batch_results reports as a batch that
    // has not ended.
    if (const json* url = member(body, "results_url"); url != nullptr && url->is_string()) {
        status.results_url = url->get<std::string>();
    }
    return status;
}

} // namespace quorvane
