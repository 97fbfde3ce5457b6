#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// A local stand-in for the Messages API on 127.0.0.1 and an ephemeral port.
// Records every request and answers from a script of responses; once the
// script is used up it answers every request with `fallback`.
class FakeApiServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::multimap<std::string, std::string> headers;
        std::chrono::milliseconds delay{0};
    };

    struct Request {
        std::string path;
        std::multimap<std::string, std::string> headers;
        std::string body;

        // Header names are stored in lower case.
        [[nodiscard]] std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    static std::string message_body(const std::string& text, const std::string& stop_reason = "end_turn") {
        std::string escaped;
        for (char c : text) {
            switch (c) {
            case '"':
                escaped += "\\\"";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
            }
        }
        return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":")" +
               escaped + R"("}],"stop_reason":")" + stop_reason +
               R"(","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})";
    }

    static std::string message_body(const std::string& text, const std::string& stop_reason, long long input,
                                    long long output, long long cache_write, long long cache_read) {
        std::string body = message_body(text, stop_reason);
        const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":1}})";
        body.replace(body.rfind(usage), usage.size(),
                     R"("usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" +
                         std::to_string(output) + R"(,"cache_creation_input_tokens":)" + std::to_string(cache_write) +
                         R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) + "}}");
        return body;
    }

    static Response ok(const std::string& text, const std::string& stop_reason = "end_turn") {
        return {200, message_body(text, stop_reason), {}, {}};
    }

    static Response error(int status, const std::string& type, const std::string& message,
                          const std::string& request_id = "") {
        Response r{
            status, R"({"type":"error","error":{"type":")" + type + R"(","message":")" + message + R"("}})", {}, {}};
        if (!request_id.empty()) {
            r.headers.emplace("request-id", request_id);
        }
        return r;
    }

    FakeApiServer() {
        // Enough threads for every request a parallel run keeps in flight.
        server_.new_task_queue = [] { return new httplib::ThreadPool(72); };
        // Headers and body go out in separate writes: without this, Nagle's algorithm
        // and the client's delayed acknowledgement add 40 ms to every reply.
        server_.set_tcp_nodelay(true);
        server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~FakeApiServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // stop() is a no-op until the listening loop runs.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_.stop();
        thread_.join();
    }

    FakeApiServer(const FakeApiServer&) = delete;
    FakeApiServer& operator=(const FakeApiServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void push(Response response) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(response));
    }
    void set_fallback(Response response) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(response);
    }
    [[nodiscard]] std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Beyond this many requests at once, answer 429 as a rate-limited account does.
    void set_concurrency_limit(int limit) {
        std::lock_guard lock(mutex_);
        concurrency_limit_ = limit;
    }
    [[nodiscard]] int peak_concurrency() const {
        std::lock_guard lock(mutex_);
        return peak_concurrency_;
    }
    // Answers every request with usage counted as the service counts a prompt
    // cache: the text up to the last block marked for the cache is written the
    // first time and read after; four bytes make a token.
    void set_cache_accounting(bool on) {
        std::lock_guard lock(mutex_);
        cache_accounting_ = on;
    }
    [[nodiscard]] int rate_limited() const {
        std::lock_guard lock(mutex_);
        return rate_limited_;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        Response response;
        {
            std::unique_lock lock(mutex_);
            Request recorded{req.path, {}, req.body};
            for (const auto& [key, value] : req.headers) {
                std::string name = key;
                for (char& c : name) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                recorded.headers.emplace(std::move(name), value);
            }
            requests_.push_back(std::move(recorded));
            if (concurrency_limit_ > 0 && in_flight_ >= concurrency_limit_) {
                ++rate_limited_;
                response =
                    error(429, "rate_limit_error", "Number of concurrent connections has exceeded your rate limit");
            } else if (script_.empty()) {
                response = fallback_;
            } else {
                response = std::move(script_.front());
                script_.pop_front();
            }
            if (cache_accounting_ && response.status == 200) {
                response.body = account_for_cache(req.body);
            }
            if (response.status != 429 || concurrency_limit_ == 0) {
                ++in_flight_;
                peak_concurrency_ = std::max(peak_concurrency_, in_flight_);
                if (response.delay.count() > 0) {
                    wake_.wait_for(lock, response.delay, [this] { return stopping_; });
                }
                --in_flight_;
            }
        }
        res.status = response.status;
        for (const auto& [key, value] : response.headers) {
            res.set_header(key, value);
        }
        res.set_content(response.body, "application/json");
    }

    std::string account_for_cache(const std::string& body) {
        const nlohmann::json request = nlohmann::json::parse(body);
        std::vector<std::pair<std::string, bool>> blocks; // text, marked
        const auto add = [&blocks](const nlohmann::json& part) {
            if (part.is_string()) {
                blocks.emplace_back(part.get<std::string>(), false);
                return;
            }
            for (const auto& block : part) {
                blocks.emplace_back(block["text"].get<std::string>(), block.contains("cache_control"));
            }
        };
        add(request["system"]);
        add(request["messages"][0]["content"]);
        std::string prefix;
        std::string all;
        std::size_t marked_end = 0;
        for (const auto& [text, marked] : blocks) {
            all += text;
            if (marked) {
                marked_end = all.size();
            }
        }
        prefix = all.substr(0, marked_end);
        const auto tokens = [](std::size_t bytes) { return static_cast<long long>(bytes / 4); };
        long long write = 0;
        long long read = 0;
        if (!prefix.empty()) {
            (cached_prefixes_.insert(prefix).second ? write : read) = tokens(prefix.size());
        }
        // The reply is the source itself, so converted context is as large as its source.
        const std::string user = all.substr(all.find("Convert "));
        const auto start = user.find(") ---\n", user.rfind("--- SOURCE (")) + 6;
        const std::string source = user.substr(start, user.rfind("\n--- END SOURCE ---") - start);
        return message_body(source, "end_turn", tokens(all.size() - prefix.size()), tokens(source.size()), write, read);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Response> script_;
    Response fallback_ = ok("converted\n");
    std::vector<Request> requests_;
    int concurrency_limit_ = 0;
    int in_flight_ = 0;
    int peak_concurrency_ = 0;
    int rate_limited_ = 0;
    bool cache_accounting_ = false;
    std::set<std::string> cached_prefixes_;
};

} // namespace quorvane::testing
