#include "migrator.hpp"

#include "languages.hpp"
#include "sanitizer.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace quorvane {

const std::string SYSTEM_PROMPT =
    "You are an expert code migration assistant. Your task is to convert source code from one programming "
    "language to another while preserving functionality, structure, and intent.\n"
    "\n"
    "Rules:\n"
    "1. Output ONLY the converted source code \u2014 no explanations, no markdown fences,    no commentary before "
    "or after the code.\n"
    "2. Preserve comments (translate them if they are in a natural language different    from the code's target "
    "audience, otherwise keep as-is).\n"
    "3. Use idiomatic patterns and best practices of the TARGET language.\n"
    "4. Preserve the original file/module structure where possible.\n"
    "5. If a direct equivalent does not exist, use the closest idiomatic alternative    and add a brief TODO "
    "comment.\n"
    "6. Maintain variable/function naming conventions appropriate for the target language    (e.g., camelCase "
    "for Java, snake_case for Python).\n"
    "7. Keep the same logical flow \u2014 do not optimize or refactor beyond what is    necessary for the language "
    "change.\n"
    "8. Do NOT wrap output in markdown code fences (``` ... ```).\n"
    "9. Do NOT add any natural language text before or after the code.\n";

const std::string ECOSYSTEM_SYSTEM_PROMPT =
    "You are an expert at converting project configuration and build files between programming language "
    "ecosystems. Convert the given project file to the equivalent in the target ecosystem.\n"
    "\n"
    "Rules:\n"
    "1. Output ONLY the converted file content \u2014 no explanations, no markdown fences.\n"
    "2. Map dependencies to their equivalent packages in the target ecosystem where    known equivalents exist.\n"
    "3. For dependencies without clear equivalents, add a comment noting they need    manual resolution.\n"
    "4. Preserve the project structure and metadata (name, version, description, etc.).\n"
    "5. Do NOT wrap output in markdown code fences.\n";

namespace {

using json = nlohmann::json;

constexpr const char* DEFAULT_BASE_URL = "https://api.anthropic.com";

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

struct HttpExchange {
    std::string body;
    std::string request_id;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpExchange*>(user)->body.append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower_ascii(line.substr(0, colon)) == "request-id") {
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        static_cast<HttpExchange*>(user)->request_id =
            first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return size * count;
}

std::string describe_http_error(long status, const HttpExchange& exchange) {
    std::string text = "HTTP " + std::to_string(status);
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

ApiErrorKind kind_of_status(long status) {
    if (status == 429) {
        return ApiErrorKind::rate_limit;
    }
    if (status == 529) {
        return ApiErrorKind::overloaded;
    }
    return ApiErrorKind::other;
}

MessageReply parse_reply(const HttpExchange& exchange) {
    const json body = json::parse(exchange.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        throw ApiError(ApiErrorKind::other, 200, "The Messages API reply is not a JSON object.");
    }
    const auto content = body.find("content");
    if (content == body.end() || !content->is_array() || content->empty() || !(*content)[0].is_object() ||
        !(*content)[0].contains("text") || !(*content)[0]["text"].is_string()) {
        throw ApiError(ApiErrorKind::other, 200, "The Messages API reply has no text in its first content block.");
    }
    MessageReply reply;
    reply.text = (*content)[0]["text"].get<std::string>();
    if (auto stop = body.find("stop_reason"); stop != body.end() && stop->is_string()) {
        reply.stop_reason = stop->get<std::string>();
    }
    return reply;
}

bool has_control_characters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
};

} // namespace

HttpClientOptions options_from_environment(const std::string& api_key) {
    HttpClientOptions options;
    options.api_key = api_key;
    if (options.api_key.empty()) {
        if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
            options.api_key = env;
        }
    }
    if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base != nullptr && *base != '\0') {
        options.base_url = base;
    }
    return options;
}

CurlMessagesClient::CurlMessagesClient(HttpClientOptions options) : options_(std::move(options)) {
    ensure_curl_initialised();
    std::string base = options_.base_url.empty() ? DEFAULT_BASE_URL : options_.base_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    endpoint_ = base + "/v1/messages";
}

MessageReply CurlMessagesClient::create_message(const MessageRequest& request) {
    if (options_.api_key.empty()) {
        throw ApiError(ApiErrorKind::other, 0,
                       "No API key: pass -k/--api-key or set the ANTHROPIC_API_KEY environment variable.");
    }
    // A line break in the key would smuggle extra headers into the request.
    if (has_control_characters(options_.api_key)) {
        throw ApiError(ApiErrorKind::other, 0, "The API key contains a line break or another control character.");
    }
    const nlohmann::ordered_json body = {
        {"model", request.model},
        {"max_tokens", request.max_tokens},
        {"system", request.system},
        {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", request.user_prompt}}})},
    };
    const std::string payload = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    CurlHandle curl;
    if (curl.handle == nullptr) {
        throw ApiError(ApiErrorKind::other, 0, "Could not start an HTTP request (libcurl failed to initialise).");
    }
    const std::string key_header = "x-api-key: " + options_.api_key;
    curl.headers = curl_slist_append(curl.headers, key_header.c_str());
    curl.headers = curl_slist_append(curl.headers, "anthropic-version: 2023-06-01");
    curl.headers = curl_slist_append(curl.headers, "content-type: application/json");
    curl.headers = curl_slist_append(curl.headers, "accept: application/json");
    curl.headers = curl_slist_append(curl.headers, "Expect:");

    HttpExchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.handle, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms);
    curl_easy_setopt(curl.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.handle, CURLOPT_ACCEPT_ENCODING, "");

    const CURLcode code = curl_easy_perform(curl.handle);
    if (code != CURLE_OK) {
        const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw ApiError(ApiErrorKind::timeout, 0, "The request to the Messages API timed out: " + detail);
        }
        throw ApiError(ApiErrorKind::other, 0, "Could not reach the Messages API at " + endpoint_ + ": " + detail);
    }
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        throw ApiError(kind_of_status(status), static_cast<int>(status), describe_http_error(status, exchange));
    }
    return parse_reply(exchange);
}

// ---- prompts ----

std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                              const std::string& target_lang, const std::string& extra_instructions,
                              const std::vector<ContextSnippet>& context_snippets) {
    const std::string source = get_syntax_name(source_lang);
    const std::string target = get_syntax_name(target_lang);
    std::string prompt = "Convert the following " + source + " code to " + target + ".\n";
    if (!extra_instructions.empty()) {
        prompt += "\nAdditional instructions: " + extra_instructions + "\n";
    }
    if (!context_snippets.empty()) {
        prompt += "\n--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\n";
        for (const ContextSnippet& snippet : context_snippets) {
            prompt += "\n// File: " + snippet.file_name + "\n" + snippet.text + "\n";
        }
        prompt += "--- END CONTEXT ---\n";
    }
    prompt += "\n--- SOURCE (" + source + ") ---\n" + source_code + "\n--- END SOURCE ---\n";
    return prompt;
}

std::string build_ecosystem_prompt(const std::string& source_content, const std::string& source_filename,
                                   const std::string& target_filename, const std::string& source_lang,
                                   const std::string& target_lang) {
    return "Convert this " + get_syntax_name(source_lang) + " project file (" + source_filename + ") to its " +
           get_syntax_name(target_lang) + " equivalent (" + target_filename + ").\n" + "\n" + "--- SOURCE (" +
           source_filename + ") ---\n" + source_content + "\n--- END SOURCE ---\n";
}

// ---- engine ----

Migrator::Migrator(const std::string& api_key, std::string model, int max_retries)
    : Migrator(std::make_unique<CurlMessagesClient>(options_from_environment(api_key)), std::move(model), max_retries) {
}

Migrator::Migrator(std::unique_ptr<MessagesClient> client, std::string model, int max_retries)
    : client_(std::move(client)), model_(std::move(model)), max_retries_(std::max(0, max_retries)),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }), random_([] {
          thread_local std::mt19937_64 engine{std::random_device{}()};
          return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
      }) {}

std::string Migrator::migrate_code(const std::string& source_code, const std::string& source_lang,
                                   const std::string& target_lang, const std::string& extra_instructions,
                                   const std::vector<ContextSnippet>& context_snippets) {
    const std::string prompt =
        build_user_prompt(source_code, source_lang, target_lang, extra_instructions, context_snippets);
    return sanitize_code_output(call_api(SYSTEM_PROMPT, prompt));
}

std::string Migrator::migrate_ecosystem_file(const std::string& source_content, const std::string& source_filename,
                                             const std::string& target_filename, const std::string& source_lang,
                                             const std::string& target_lang) {
    const std::string prompt =
        build_ecosystem_prompt(source_content, source_filename, target_filename, source_lang, target_lang);
    return sanitize_code_output(call_api(ECOSYSTEM_SYSTEM_PROMPT, prompt));
}

namespace {

// A cut-off or refused reply is no conversion: writing it would leave broken code
// that resume then skips for good.
void reject_incomplete_reply(const MessageReply& reply) {
    if (reply.stop_reason == "max_tokens") {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was truncated at the 16384-token output limit (stop_reason max_tokens).");
    }
    if (reply.stop_reason == "model_context_window_exceeded") {
        throw ApiError(ApiErrorKind::other, 200,
                       "The model's reply was truncated at the model's context window "
                       "(stop_reason model_context_window_exceeded).");
    }
    if (reply.stop_reason == "refusal") {
        throw ApiError(ApiErrorKind::other, 200, "The model declined to convert this file (stop_reason refusal).");
    }
}

} // namespace

std::string Migrator::call_api(const std::string& system, const std::string& user_prompt) {
    const MessageRequest request{model_, MAX_TOKENS, system, user_prompt};
    for (int attempt = 0;; ++attempt) {
        MessageReply reply;
        try {
            reply = client_->create_message(request);
        } catch (const ApiError& error) {
            if (!error.retryable() || attempt >= max_retries_) {
                throw;
            }
            const double base = std::min(std::ldexp(INITIAL_BACKOFF, attempt), MAX_BACKOFF);
            const double wait = base + random_() * JITTER_SHARE * base;
            if (on_retry_) {
                on_retry_(attempt + 1, wait, error.what());
            }
            sleep_(wait);
            continue;
        }
        reject_incomplete_reply(reply);
        return reply.text;
    }
}

} // namespace quorvane
