/*
 * Converts source code and project files between languages through the Messages API, one text at a
 * time or a whole folder. A single conversion builds a prompt, sends it with retries through a
 * MessagesClient, rejects incomplete replies and passes the rest through the sanitizer. A folder
 * run first walks the input and fixes the output paths, then converts ecosystem files, then
 * sources. Its passes share the resume state, the context snippets and the counters, and a failed
 * conversion is recorded without stopping the files after it.
 */
#include "migrator.hpp"

#include "ecosystem.hpp"
#include "languages.hpp"
#include "resume_state.hpp"
#include "sanitizer.hpp"
#include "unicode_text.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace quorvane {

// Sent as the system text by migrate_code; the languages, extra instructions and context travel in
// the user prompt, so this text stays the same for each language pair.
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

// Used by migrate_ecosystem_file in place of SYSTEM_PROMPT, because a build file needs its
// dependencies mapped rather than its logic carried over.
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

// libcurl and the libraries it pulls in (TLS, LDAP, Kerberos, ...) take most of
// the program's start-up time, yet only a run that sends requests needs them:
// they are loaded on the first request instead of at start.
struct CurlLibrary {
    // These signatures must match libcurl's own declarations: the addresses are cast to them from
    // untyped pointers, so neither compiler nor linker would notice a mismatch.
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Loads the library on the first call and returns the same table afterwards. A failure throws
// ApiError and leaves the static uninitialised, so the next call tries again.
const CurlLibrary& curl_library() {
    // Initialisation of a function-local static runs in one thread while others wait, so
    // global_init is not entered twice at once.
    static const CurlLibrary library = [] {
        // The handle is never closed on success, because the function pointers in the table are
        // valid only while the library stays loaded.
        void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            throw ApiError(ApiErrorKind::other, 0,
                           std::string("Could not load libcurl (libcurl.so.4): ") + (reason ? reason : "unknown"));
        }
        // Fails on the first absent function, so a table with null entries is never returned.
        auto symbol = [handle](const char* name) {
            void* address = ::dlsym(handle, name);
            if (address == nullptr) {
                throw ApiError(ApiErrorKind::other, 0, std::string("libcurl lacks ") + name);
            }
            return address;
        };
        CurlLibrary lib{};
        lib.global_init = reinterpret_cast<decltype(lib.global_init)>(symbol("curl_global_init"));
        lib.easy_init = reinterpret_cast<decltype(lib.easy_init)>(symbol("curl_easy_init"));
        lib.easy_setopt = reinterpret_cast<decltype(lib.easy_setopt)>(symbol("curl_easy_setopt"));
        lib.easy_perform = reinterpret_cast<decltype(lib.easy_perform)>(symbol("curl_easy_perform"));
        lib.easy_getinfo = reinterpret_cast<decltype(lib.easy_getinfo)>(symbol("curl_easy_getinfo"));
        lib.easy_strerror = reinterpret_cast<decltype(lib.easy_strerror)>(symbol("curl_easy_strerror"));
        lib.easy_cleanup = reinterpret_cast<decltype(lib.easy_cleanup)>(symbol("curl_easy_cleanup"));
        lib.slist_append = reinterpret_cast<decltype(lib.slist_append)>(symbol("curl_slist_append"));
        lib.slist_free_all = reinterpret_cast<decltype(lib.slist_free_all)>(symbol("curl_slist_free_all"));
        // Must run before an easy handle is created; it is done here so that no caller can get the
        // table without it.
        lib.global_init(CURL_GLOBAL_DEFAULT);
        return lib;
    }();
    return library;
}

// Gathers one response while libcurl delivers it in pieces; both callbacks receive a pointer to
// the same object.
struct HttpExchange {
    std::string body;
    std::string request_id;
};

// libcurl may call this several times for one response, so the data is appended. Returning a
// number other than the bytes offered would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpExchange*>(user)->body.append(data, size * count);
    return size * count;
}

// Called once per header line, the status line included. A line such as "Request-Id: abc" followed
// by a line break stores "abc": the name is compared in lower case and the value is trimmed of
// blanks and line ends.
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

// Builds one line for the user from whatever the service sent. Status 429 with an error object of
// type "rate_limit_error" and message "Slow down" gives "HTTP 429 rate_limit_error: Slow down". A
// plain body "Bad", line break, "Gateway" with status 502 gives "HTTP 502: Bad Gateway".
std::string describe_http_error(long status, const HttpExchange& exchange) {
    std::string text = "HTTP " + std::to_string(status);
    // The last argument turns parse exceptions off: a body that is no JSON yields a discarded
    // value, which is not an object and so falls to the snippet branch.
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
        // At most 200 bytes are quoted, so that an HTML error page does not flood the log.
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

// Sorts a failed status into the kinds callers tell apart; 503, for example, becomes other.
// call_api asks the resulting error whether it may be retried.
ApiErrorKind kind_of_status(long status) {
    if (status == 429) {
        return ApiErrorKind::rate_limit;
    }
    if (status == 529) {
        return ApiErrorKind::overloaded;
    }
    return ApiErrorKind::other;
}

// Takes the text of the first content block and ignores later blocks. The stop reason is optional
// here; reject_incomplete_reply judges it afterwards.
MessageReply parse_reply(const HttpExchange& exchange) {
    const json body = json::parse(exchange.body, nullptr, false);
    // Errors from here on carry 200 for any successful status, since the HTTP exchange worked and
    // only its content is unusable.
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
    // The unsigned parameter matters: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and count as below 0x20.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Owns the easy handle and the header list for one request and releases both on every way out,
// exceptions included. The members initialise in the order written, so lib has to come before
// handle. Both release functions accept null.
struct CurlSession {
    const CurlLibrary& lib = curl_library();
    CURL* handle = lib.easy_init();
    curl_slist* headers = nullptr;
    ~CurlSession() {
        lib.slist_free_all(headers);
        lib.easy_cleanup(handle);
    }
};

} // namespace

// An explicit key wins over the environment variable, which is read only when the argument is
// empty. An empty base URL variable is ignored, leaving the default of the options.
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

// Fixes the endpoint once. Trailing slashes are dropped, so a base ending in "//" still gives a
// single slash before "v1/messages".
CurlMessagesClient::CurlMessagesClient(HttpClientOptions options) : options_(std::move(options)) {
    std::string base = options_.base_url.empty() ? DEFAULT_BASE_URL : options_.base_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    endpoint_ = base + "/v1/messages";
}

// Sends one request and blocks until the reply or a timeout. Each failure it detects leaves as an
// ApiError whose kind call_api uses to decide on a retry; nothing is retried here.
MessageReply CurlMessagesClient::create_message(const MessageRequest& request) {
    if (options_.api_key.empty()) {
        throw ApiError(ApiErrorKind::other, 0,
                       "No API key: pass -k/--api-key or set the ANTHROPIC_API_KEY environment variable.");
    }
    // A line break in the key would smuggle extra headers into the request.
    if (has_control_characters(options_.api_key)) {
        throw ApiError(ApiErrorKind::other, 0, "The API key contains a line break or another control character.");
    }
    // The ordered variant keeps the fields in the order written instead of sorting them by name.
    const nlohmann::ordered_json body = {
        {"model", request.model},
        {"max_tokens", request.max_tokens},
        {"system", request.system},
        {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", request.user_prompt}}})},
    };
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw out of the request.
    const std::string payload = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    CurlSession session;
    if (session.handle == nullptr) {
        throw ApiError(ApiErrorKind::other, 0, "Could not start an HTTP request (libcurl failed to initialise).");
    }
    const std::string key_header = "x-api-key: " + options_.api_key;
    session.headers = session.lib.slist_append(session.headers, key_header.c_str());
    session.headers = session.lib.slist_append(session.headers, "anthropic-version: 2023-06-01");
    session.headers = session.lib.slist_append(session.headers, "content-type: application/json");
    session.headers = session.lib.slist_append(session.headers, "accept: application/json");
    // A header name without a value tells libcurl to leave that header out. Otherwise it may
    // announce a large body with "Expect: 100-continue" and wait for the answer before sending.
    session.headers = session.lib.slist_append(session.headers, "Expect:");

    HttpExchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
    session.lib.easy_setopt(session.handle, CURLOPT_URL, endpoint_.c_str());
    // libcurl keeps only the pointer to the list, which is why the session frees it after the
    // transfer and not here.
    session.lib.easy_setopt(session.handle, CURLOPT_HTTPHEADER, session.headers);
    // The payload is not copied by libcurl, so the string must stay alive and unchanged until
    // easy_perform returns.
    session.lib.easy_setopt(session.handle, CURLOPT_POSTFIELDS, payload.data());
    // The explicit size spares libcurl from searching for a terminating zero. The cast is needed
    // because a variadic call does not convert the argument to the type the option expects.
    session.lib.easy_setopt(session.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    session.lib.easy_setopt(session.handle, CURLOPT_WRITEFUNCTION, collect_body);
    session.lib.easy_setopt(session.handle, CURLOPT_WRITEDATA, &exchange);
    session.lib.easy_setopt(session.handle, CURLOPT_HEADERFUNCTION, collect_header);
    session.lib.easy_setopt(session.handle, CURLOPT_HEADERDATA, &exchange);
    session.lib.easy_setopt(session.handle, CURLOPT_ERRORBUFFER, error_buffer);
    session.lib.easy_setopt(session.handle, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    session.lib.easy_setopt(session.handle, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    session.lib.easy_setopt(session.handle, CURLOPT_NOSIGNAL, 1L);
    session.lib.easy_setopt(session.handle, CURLOPT_ACCEPT_ENCODING, "");

    const CURLcode code = session.lib.easy_perform(session.handle);
    // Covers transport failures only. An HTTP error status still counts as a completed transfer,
    // so the status is checked separately below.
    if (code != CURLE_OK) {
        // The buffer holds the more precise text when libcurl wrote one; otherwise the general
        // text for the code is used.
        const std::string detail = error_buffer[0] != '\0' ? error_buffer : session.lib.easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw ApiError(ApiErrorKind::timeout, 0, "The request to the Messages API timed out: " + detail);
        }
        throw ApiError(ApiErrorKind::other, 0, "Could not reach the Messages API at " + endpoint_ + ": " + detail);
    }
    // Has to be a long, because libcurl writes the code through a pointer to long.
    long status = 0;
    session.lib.easy_getinfo(session.handle, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed by default, so a 3xx status also ends up here as an error.
    if (status < 200 || status >= 300) {
        throw ApiError(kind_of_status(status), static_cast<int>(status), describe_http_error(status, exchange));
    }
    return parse_reply(exchange);
}

// ---- prompts ----

std::string build_user_prompt(const std::string& source_code, const std::string& source_lang,
                              const std::string& target_lang, const std::string& extra_instructions,
                              const std::vector<ContextSnippet>& context_snippets) {
    // Both names are looked up once, so the opening sentence and the source marker agree on the
    // name of the source language.
    const std::string source = get_syntax_name(source_lang);
    const std::string target = get_syntax_name(target_lang);
    std::string prompt = "Convert the following " + source + " code to " + target + ".\n";
    if (!extra_instructions.empty()) {
        prompt += "\nAdditional instructions: " + extra_instructions + "\n";
    }
    // The context stands before the source and inside its own markers, so the model can tell
    // reference text from the code to convert. Without snippets the markers are left out as well.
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
    // Names both files, since the target file name tells the model which format is expected; the
    // source marker carries the file name instead of a language.
    return "Convert this " + get_syntax_name(source_lang) + " project file (" + source_filename + ") to its " +
           get_syntax_name(target_lang) + " equivalent (" + target_filename + ").\n" + "\n" + "--- SOURCE (" +
           source_filename + ") ---\n" + source_content + "\n--- END SOURCE ---\n";
}

// ---- engine ----

Migrator::Migrator(const std::string& api_key, std::string model, int max_retries)
    : Migrator(std::make_unique<CurlMessagesClient>(options_from_environment(api_key)), std::move(model), max_retries) {
}

// A negative retry count becomes 0, which means one attempt and no retry. Waiting and randomness
// are kept as function objects that call_api uses, and each thread seeds its own engine, so no
// lock is needed.
Migrator::Migrator(std::unique_ptr<MessagesClient> client, std::string model, int max_retries)
    : client_(std::move(client)), model_(std::move(model)), max_retries_(std::max(0, max_retries)),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }), random_([] {
          thread_local std::mt19937_64 engine{std::random_device{}()};
          return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
      }) {}

// Errors from call_api pass through to the caller; in a folder run, guarded turns them into a
// recorded failure for that file.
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
    // Further stop reasons, and a reply without one, are accepted. The limit is spelled out in the
    // message, so a change of MAX_TOKENS has to be repeated there.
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

// Repeats the same request until it succeeds, fails for good or uses up the retries. With
// max_retries_ of 3, attempts 0 to 3 make at most four requests.
std::string Migrator::call_api(const std::string& system, const std::string& user_prompt) {
    const MessageRequest request{model_, MAX_TOKENS, system, user_prompt};
    for (int attempt = 0;; ++attempt) {
        MessageReply reply;
        try {
            reply = client_->create_message(request);
        } catch (const ApiError& error) {
            // The plain rethrow keeps the kind, status and text of the last error for the caller.
            if (!error.retryable() || attempt >= max_retries_) {
                throw;
            }
            // Doubles the wait each time: attempts 0, 1, 2 and 3 give 1, 2, 4 and 8 times
            // INITIAL_BACKOFF, capped at MAX_BACKOFF.
            const double base = std::min(std::ldexp(INITIAL_BACKOFF, attempt), MAX_BACKOFF);
            // The random share is added after the cap, so a wait can exceed MAX_BACKOFF by up to
            // JITTER_SHARE of it. The spread keeps several clients from retrying at the same
            // moment.
            const double wait = base + random_() * JITTER_SHARE * base;
            if (on_retry_) {
                on_retry_(attempt + 1, wait, error.what());
            }
            sleep_(wait);
            continue;
        }
        // Stands outside the try block, so a truncated or refused reply goes straight to the
        // caller and is not retried.
        reject_incomplete_reply(reply);
        return reply.text;
    }
}

} // namespace quorvane

// ---- folder run ----

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Names a file by device and inode instead of by path, so two spellings of a path, or two hard
// links, compare equal.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const {
        // Multiplying the device number before the XOR keeps small device and inode numbers from
        // cancelling each other out. Equality is still decided by operator==.
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 1'000'003u ^
                                          static_cast<std::uint64_t>(id.inode));
    }
};

// With follow_links false, a link yields its own identity and not that of its target. A path that
// cannot be examined yields nothing, which callers treat as no match.
std::optional<FileIdentity> identity_of(const fs::path& path, bool follow_links) {
    struct stat info {};
    const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

struct WalkedFile {
    fs::path path;    // the input folder joined with the path below it, as the caller wrote it
    fs::path rel;     // relative to the input folder
    std::string base; // base name
};

// Top-down, depth-first; a folder's files before its subfolders, both in listing
// order. Links to folders are neither entered nor taken; unlistable folders are
// passed over; the output folder is skipped when it lies inside the input.
void walk_folder(const fs::path& dir, const fs::path& rel_dir, const std::optional<FileIdentity>& skip_folder,
                 std::vector<WalkedFile>& files) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        return;
    }
    std::vector<std::pair<fs::path, fs::path>> subfolders;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const fs::directory_entry& entry = *it;
        const fs::path name = entry.path().filename();
        const fs::path rel = rel_dir.empty() ? name : rel_dir / name;
        std::error_code status_error;
        // Looks at the entry itself, so a link to a folder is not mistaken for a real folder.
        // Following such links could lead into a loop.
        const fs::file_status own = entry.symlink_status(status_error);
        if (fs::is_symlink(own)) {
            if (fs::is_directory(entry.status(status_error))) {
                continue;
            }
        } else if (fs::is_directory(own)) {
            // Kept for later so that the files of this folder are listed first.
            subfolders.emplace_back(dir / name, rel);
            continue;
        }
        // Takes whatever is no folder, including links to files, dangling links and pipes;
        // read_source decides later what may be read.
        files.push_back({dir / name, rel, name.string()});
    }
    for (const auto& [path, rel] : subfolders) {
        // Compares identities, so the output folder is recognised however its path is spelled. The
        // starting folder is never compared: an output folder equal to the input is still walked.
        if (skip_folder && identity_of(path, false) == skip_folder) {
            continue;
        }
        walk_folder(path, rel, skip_folder, files);
    }
}

// Position of the extension's dot, if some character other than a dot stands before it.
std::optional<std::size_t> extension_dot(const std::string& base) {
    // "a.tar.gz" gives 5, the last dot. ".gitignore" gives nothing, because only dots, here none
    // at all, stand before its last dot.
    const auto dot = base.rfind('.');
    if (dot == std::string::npos || base.find_first_not_of('.') >= dot) {
        return std::nullopt;
    }
    return dot;
}

// Compares component by component: "/data/input/x" is not within "/data/in", although the text
// begins the same. A path counts as within itself. Nothing is resolved here, so callers must pass
// canonical paths.
bool is_within(const fs::path& child, const fs::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty() && std::next(r) == root.end()) {
            break; // a trailing separator on the root
        }
        if (c == child.end() || *c != *r) {
            return false;
        }
    }
    return true;
}

// Makes spellings comparable without touching the disk: "out/./a.java" and "out/a.java" give one
// key. Links are not resolved.
std::string normal_key(const fs::path& path) {
    return path.lexically_normal().string();
}

std::string format_wait(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
    return buffer;
}

// Carries out one folder run. prepare fills the lists and maps that the passes read, so it must
// come first. Many members hold pointers into walked_, and args_ is a reference, so the caller's
// arguments must outlive the run.
class FolderRun {
public:
    FolderRun(Migrator& migrator, const FolderRunArgs& args) : migrator_(migrator), args_(args) {}

    // Meant to be called once per object, because the results are moved out at the end. Failures
    // of single files end up in the results; errors from prepare or from saving the state leave as
    // exceptions.
    MigrationResults run() {
        migrator_.set_retry_hook([this](int number, double wait, const std::string& error) {
            log("  Retry " + std::to_string(number) + "/" + std::to_string(migrator_.max_retries()) + " in " +
                    format_wait(wait) + "s: " + error,
                "warning");
        });
        // The hook refers to this run; never leave it behind, whatever ends the run.
        struct HookReset {
            Migrator& migrator;
            ~HookReset() { migrator.set_retry_hook(nullptr); }
        } reset{migrator_};

        prepare();
        // A cancelled ecosystem pass returns false, so the sources are not started and the
        // cancellation is counted only once.
        if (ecosystem_pass()) {
            source_pass();
        }
        // Also reached after a cancellation, so the state is written even when no file was
        // recorded.
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        return std::move(results_);
    }

private:
    struct EcosystemFile {
        const WalkedFile* file;
        std::string counterpart;
    };

    void prepare() {
        if (args_.enable_resume) {
            state_ = load_state(args_.output_dir);
        }
        // The languages of this run replace whatever the loaded state held.
        state_.source_lang = args_.source_lang;
        state_.target_lang = args_.target_lang;

        std::error_code error;
        // The weak form is needed because the output folder may not exist yet: the existing part
        // is resolved and the rest is added as written. Later checks compare canonical paths with
        // these roots.
        output_root_ = fs::weakly_canonical(fs::absolute(args_.output_dir, error), error);
        input_root_ = fs::weakly_canonical(fs::absolute(args_.input_dir, error), error);

        // Both walks see the same tree; one listing serves them.
        const auto output_folder = identity_of(args_.output_dir, true);
        // Follows links, so an output folder given through a link is still recognised by its real
        // folder. If it does not exist yet, there is nothing to skip.
        walk_folder(args_.input_dir, {}, output_folder, walked_);
        for (const WalkedFile& file : walked_) {
            // Covers every walked file, not just those to be converted, so write_output can refuse
            // to replace any of them.
            if (auto id = identity_of(file.path, false)) {
                input_identities_.insert(*id);
            }
        }

        std::set<std::string> extensions;
        for (const auto& ext : args_.source_extensions) {
            // Both sides are lowered, so "MAIN.C" matches ".c".
            extensions.insert(lower_ascii(ext));
        }
        std::vector<std::string> found;
        // Leads from the path strings, which the sorting functions work on, back to the walked
        // files. The pointers stay valid because walked_ no longer changes after the walk.
        std::unordered_map<std::string, const WalkedFile*> by_path;
        for (const WalkedFile& file : walked_) {
            const auto dot = extension_dot(file.base);
            if (dot && extensions.count(lower_ascii(file.base.substr(*dot)))) {
                found.push_back(file.path.string());
                by_path.emplace(found.back(), &file);
            }
        }
        // From here on the priority order, not the listing order, decides who is converted first
        // and who gets the shorter output name.
        for (const auto& path : sort_files_by_priority(found)) {
            sources_.push_back(by_path.at(path));
        }
        if (args_.enable_context) {
            // Conversions of these files become context for the other sources; without context no
            // file is marked.
            for (const auto& path : get_priority_files(found)) {
                priority_.insert(by_path.at(path));
            }
        }

        if (args_.enable_ecosystem) {
            const EcosystemMappings& mappings = get_ecosystem_mappings(args_.source_lang, args_.target_lang);
            if (!mappings.empty()) {
                for (const WalkedFile& file : walked_) {
                    if (auto counterpart = find_ecosystem_counterpart(mappings, file.base)) {
                        ecosystem_.push_back({&file, *counterpart});
                    }
                }
            }
        }
        plan_outputs();
        // A file found in both lists counts twice, since each pass handles it once: 3 sources and
        // 2 ecosystem files make 5 steps.
        total_ = static_cast<int>(sources_.size() + ecosystem_.size());
    }

    // Fixes every output path before the first request. When two sources would
    // write one path (a.c and a.h to a.java), the later keeps its whole base name
    // (a.h.java), so no conversion replaces another.
    void plan_outputs() {
        std::unordered_set<std::string> claimed;
        for (const WalkedFile* file : sources_) {
            const auto dot = extension_dot(file->base);
            const fs::path folder = fs::path(args_.output_dir) / file->rel.parent_path();
            // The dot is certain to exist here, because prepare takes only files with an extension
            // into sources_.
            fs::path out = folder / (file->base.substr(0, *dot) + args_.target_extension);
            // Each round appends the target extension once more: if "a.h.java" is taken too, the
            // next try is "a.h.java.java".
            for (std::string name = file->base; claimed.count(normal_key(out)) > 0;) {
                name += args_.target_extension;
                out = folder / name;
            }
            claimed.insert(normal_key(out));
            source_outputs_[file] = out;
            // A set per relative path, because a file handled by both passes has two legitimate
            // outputs. already_done accepts either.
            accepted_outputs_[file->rel.string()].insert(normal_key(out));
        }
        for (const EcosystemFile& eco : ecosystem_) {
            const fs::path rel_folder = eco.file->rel.has_parent_path() ? eco.file->rel.parent_path() : fs::path(".");
            const fs::path out = fs::path(args_.output_dir) / rel_folder / eco.counterpart;
            ecosystem_outputs_[eco.file] = out;
            accepted_outputs_[eco.file->rel.string()].insert(normal_key(out));
        }
    }

    // Asked before each file, so a conversion under way is finished first. index_ counts the files
    // already started: with 2 of 5 started, 3 are added to the skipped ones.
    bool cancelled() {
        if (!args_.cancel_check || !args_.cancel_check()) {
            return false;
        }
        results_.skipped += total_ - index_;
        results_.details.push_back({"", "CANCELLED", ""});
        return true;
    }

    void start_file(const WalkedFile& file) {
        // Raised before the report, so the first file shows as 1 of the total. cancelled relies on
        // the same counter.
        ++index_;
        if (args_.on_progress) {
            args_.on_progress(file.base, index_, total_);
        }
    }

    void log(const std::string& message, const std::string& tag) {
        if (args_.on_log) {
            args_.on_log(message, tag);
        }
    }

    // Reads a walked file, refusing links that lead out of the input folder and
    // entries that are no regular files (a pipe would block the run forever).
    std::string read_source(const WalkedFile& file) {
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(file.path, error))) {
            // Resolves the whole chain of links, so a link to a link is judged by its final
            // target. A dangling link gives an error and is refused as well.
            const fs::path target = fs::canonical(file.path, error);
            if (error || !is_within(target, input_root_)) {
                throw std::runtime_error("link points outside the input folder: " + file.path.string());
            }
        }
        const auto status = fs::status(file.path, error);
        // A missing file passes this test and is left to read_text_file.
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            throw std::runtime_error("not a regular file: " + file.path.string());
        }
        return read_text_file(file.path, args_.encoding);
    }

    // Done means: recorded as converted from this very text, and the output this
    // run would write for it is still there.
    bool already_done(const WalkedFile& file, const std::string& hash) {
        const std::string rel = file.rel.string();
        // The hash is that of the text just read, so an edited source is converted again.
        if (!args_.enable_resume || !state_.is_done(rel, hash)) {
            return false;
        }
        const auto entry = state_.get_entry(rel);
        const auto output = entry->find("output_path");
        if (output == entry->end() || !output->is_string()) {
            return false;
        }
        const std::string& path = output->get_ref<const std::string&>();
        const auto& accepted = accepted_outputs_[rel];
        std::error_code error;
        // A recorded path counts only if this run plans the same one. After a change from ".java"
        // to ".kt", the recorded "a.java" is not accepted and the file is converted anew.
        return !path.empty() && accepted.count(normal_key(path)) && fs::is_regular_file(path, error);
    }

    // Counts and logs a file that needs no request. It adds no line to the details, so resumed
    // files show only in the counter.
    bool count_as_resumed(const WalkedFile& file, const std::string& hash) {
        if (!already_done(file, hash)) {
            return false;
        }
        ++results_.resumed;
        log("  [RESUME] " + file.base + " (already converted)", "info");
        return true;
    }

    // Gives later files the same kind of context a fresh conversion would have given. Call it only
    // after count_as_resumed returned true, since the state entry is used without a check for its
    // existence.
    void add_resumed_context(const WalkedFile& file) {
        const auto entry = state_.get_entry(file.rel.string());
        const auto output = entry->find("output_path");
        if (output == entry->end() || !output->is_string() || output->get_ref<const std::string&>().empty()) {
            return;
        }
        // The path comes from a file anyone can edit: read it only inside the output folder.
        std::error_code error;
        // Resolves links before the comparison, so a link inside the output folder cannot lead the
        // read elsewhere. A path that no longer exists fails here and simply adds no context.
        const fs::path target = fs::canonical(output->get_ref<const std::string&>(), error);
        if (error || !is_within(target, output_root_) || !fs::is_regular_file(target, error)) {
            return;
        }
        std::string bytes;
        try {
            bytes = read_file_bytes(target);
        } catch (const std::exception&) {
            return; // an unreadable earlier output adds no context
        }
        // Unlike an unreadable file, this throws, and guarded records it as an error of the
        // current file.
        if (!is_valid_utf8(bytes)) {
            throw std::runtime_error("The earlier output " + output->get_ref<const std::string&>() +
                                     " is not valid UTF-8.");
        }
        context_.push_back({file.base, decode_text(bytes, "utf-8")});
    }

    // Replaces the path whole (temporary file, then rename): never writes through
    // a link, never into a folder that resolves outside the output folder, never
    // over a file the run reads.
    void write_output(const fs::path& path, const std::string& text) {
        // Looks at the path itself without following a link. A path that does not exist yet has no
        // identity and passes. This matters when output and input share a folder.
        if (auto id = identity_of(path, false); id && input_identities_.count(*id)) {
            throw std::runtime_error("output would overwrite an input file: " + path.string());
        }
        const fs::path folder = path.parent_path();
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            throw std::runtime_error("Could not create the folder " + folder.string() + ": " + error.message());
        }
        // Needs the folder to exist, hence after its creation. Resolving it catches a subfolder
        // that is a link to somewhere else.
        const fs::path resolved = fs::canonical(folder, error);
        if (error || !is_within(resolved, output_root_)) {
            throw std::runtime_error("output folder resolves outside the output folder: " + folder.string());
        }
        // The temporary file, ".a.java.quorvane-tmp" for "a.java", lies in the same folder because
        // a rename cannot cross file systems.
        replace_file(path, folder / ("." + path.filename().string() + ".quorvane-tmp"), text, false);
    }

    // Fills in the source path and the time, which callers leave blank. With resume on, the state
    // is saved after each recorded file, so an interrupted run keeps the work done so far.
    void record(const WalkedFile& file, FileEntry entry) {
        entry.source_path = file.path.string();
        entry.timestamp = local_timestamp();
        state_.mark_done(file.rel.string(), entry);
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
    }

    // Call it only after the output is written; otherwise the state could name an output that does
    // not exist.
    void record_success(const WalkedFile& file, const std::string& hash, const fs::path& output) {
        ++results_.success;
        results_.details.push_back({file.base, "OK", output.string()});
        record(file, {hash, "", output.string(), "ok", ""});
    }

    void record_failure(const WalkedFile& file, const std::string& message) {
        ++results_.errors;
        results_.details.push_back({file.base, "ERROR", message});
        // The entry names neither hash nor output, and already_done demands a non-empty output
        // path.
        record(file, {"", "", "", "error", ""}); // a failure here ends the run
    }

    // Runs the work for one file and turns whatever it throws into a recorded failure, so that the
    // next file still gets its turn. Work that returns early, as for resumed or empty files, has
    // already done its own counting.
    template <typename Work> void guarded(const WalkedFile& file, Work&& work) {
        std::string message;
        try {
            work();
            return;
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "unknown error";
        }
        // Called outside the try block, so an exception raised while recording is not caught here
        // again.
        record_failure(file, message);
    }

    // Converts build and project files, without context snippets or extra instructions. Returns
    // false only when cancelled.
    bool ecosystem_pass() {
        for (const EcosystemFile& eco : ecosystem_) {
            if (cancelled()) {
                return false;
            }
            const WalkedFile& file = *eco.file;
            start_file(file);
            guarded(file, [&] {
                const std::string text = read_source(file);
                const std::string hash = sha256_hex(text);
                // Checked before the request, so a file already converted costs no call to the
                // service.
                if (count_as_resumed(file, hash)) {
                    return;
                }
                // Blank files are not recorded in the state, so a later run looks at them again.
                if (trim_utf8(text).empty()) {
                    ++results_.skipped;
                    return;
                }
                log("  Ecosystem: " + file.base + " \u2192 " + eco.counterpart, "info");
                const std::string converted = migrator_.migrate_ecosystem_file(text, file.base, eco.counterpart,
                                                                               args_.source_lang, args_.target_lang);
                const fs::path& out = ecosystem_outputs_.at(&file);
                write_output(out, converted);
                record_success(file, hash, out);
            });
        }
        return true;
    }

    // Converts the sources in priority order. Priority files get no context but add theirs to
    // context_; another file receives what has gathered by its turn. With two priority files
    // first, the second gets no snippets and the third file gets two.
    bool source_pass() {
        for (const WalkedFile* source : sources_) {
            if (cancelled()) {
                return false;
            }
            const WalkedFile& file = *source;
            const bool is_priority = priority_.count(source) > 0;
            start_file(file);
            guarded(file, [&] {
                const std::string text = read_source(file);
                const std::string hash = sha256_hex(text);
                if (count_as_resumed(file, hash)) {
                    // Without this, a resumed run would convert the remaining files with less
                    // context than an uninterrupted one.
                    if (args_.enable_context && is_priority) {
                        add_resumed_context(file);
                    }
                    return;
                }
                if (trim_utf8(text).empty()) {
                    ++results_.skipped;
                    log("  [SKIP] " + file.base + " (empty file)", "warning");
                    return;
                }
                // Having a named empty list lets the choice below bind a reference to one of two
                // existing vectors instead of copying the snippets for each file.
                static const std::vector<ContextSnippet> no_context;
                const auto& context = args_.enable_context && !is_priority ? context_ : no_context;
                const std::string converted = migrator_.migrate_code(text, args_.source_lang, args_.target_lang,
                                                                     args_.extra_instructions, context);
                const fs::path& out = source_outputs_.at(source);
                write_output(out, converted);
                // Comes after write_output, so a conversion that could not be written is never
                // offered to other files as context.
                if (args_.enable_context && is_priority) {
                    context_.push_back({file.base, converted});
                }
                record_success(file, hash, out);
            });
        }
        return true;
    }

    Migrator& migrator_;
    const FolderRunArgs& args_;
    MigrationState state_;
    fs::path output_root_;
    fs::path input_root_;
    // Must not grow or be reordered after the walk: sources_, priority_, ecosystem_ and the output
    // maps refer to its elements by address.
    std::vector<WalkedFile> walked_;
    std::unordered_set<FileIdentity, FileIdentityHash> input_identities_;
    std::vector<const WalkedFile*> sources_;
    std::unordered_set<const WalkedFile*> priority_;
    std::vector<EcosystemFile> ecosystem_;
    std::unordered_map<const WalkedFile*, fs::path> source_outputs_;
    std::unordered_map<const WalkedFile*, fs::path> ecosystem_outputs_;
    // Keyed by the path relative to the input folder, as the resume state is, with normalised
    // output paths as values.
    std::unordered_map<std::string, std::unordered_set<std::string>> accepted_outputs_;
    std::vector<ContextSnippet> context_;
    MigrationResults results_;
    int total_ = 0;
    int index_ = 0;
};

} // namespace

// Builds a fresh run for each call, so no counters or context carry over. The run replaces the
// retry hook of this Migrator and clears it at the end.
MigrationResults Migrator::migrate_folder(const FolderRunArgs& args) {
    return FolderRun(*this, args).run();
}

} // namespace quorvane
