#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

// A local stand-in for the Messages API on 127.0.0.1 and an ephemeral port.
// Records every request and answers from a script of responses; once the
// script is used up it answers every request with `fallback`.
//
// It also keeps Message Batches in memory (create, poll, results, cancel, under
// any path prefix). A scripted response, while one is queued, answers those
// paths too, so a test can make them fail; otherwise each batch stays
// "in_progress" for `set_batch_polls` polls, then ends with one result per
// request from the batch answer.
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
        std::string method = "POST";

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

    // The `result` of one request of a batch, as a results line carries it.
    using BatchAnswer = std::function<nlohmann::json(const std::string& custom_id, const nlohmann::json& params)>;

    static nlohmann::json batch_succeeded(const std::string& text, const std::string& stop_reason = "end_turn") {
        return {{"type", "succeeded"}, {"message", nlohmann::json::parse(message_body(text, stop_reason))}};
    }
    static nlohmann::json batch_succeeded(const std::string& text, const std::string& stop_reason, long long input,
                                          long long output, long long cache_write, long long cache_read) {
        return {{"type", "succeeded"},
                {"message",
                 nlohmann::json::parse(message_body(text, stop_reason, input, output, cache_write, cache_read))}};
    }
    static nlohmann::json batch_errored(const std::string& type, const std::string& message) {
        return {{"type", "errored"}, {"error", {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}}};
    }
    static nlohmann::json batch_canceled() { return {{"type", "canceled"}}; }
    static nlohmann::json batch_expired() { return {{"type", "expired"}}; }

    // Requests that reached the batch paths, by kind.
    struct BatchTraffic {
        int creates = 0;
        int polls = 0;          // GET of a batch
        int result_fetches = 0; // GET of its results
        int cancels = 0;
    };

    FakeApiServer() {
        // Enough threads for every request a parallel run keeps in flight.
        server_.new_task_queue = [] { return new httplib::ThreadPool(72); };
        // Headers and body go out in separate writes: without this, Nagle's algorithm
        // and the client's delayed acknowledgement add 40 ms to every reply.
        server_.set_tcp_nodelay(true);
        // Matched in the order given: the batch paths before everything else.
        server_.Post(R"((.*)/v1/messages/batches)", [this](const httplib::Request& req, httplib::Response& res) {
            handle_batch(BatchCall::create, req, res);
        });
        server_.Get(R"((.*)/v1/messages/batches/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            handle_batch(BatchCall::poll, req, res);
        });
        server_.Get(R"((.*)/v1/messages/batches/([^/]+)/results)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        handle_batch(BatchCall::results, req, res);
                    });
        server_.Post(
            R"((.*)/v1/messages/batches/([^/]+)/cancel)",
            [this](const httplib::Request& req, httplib::Response& res) { handle_batch(BatchCall::cancel, req, res); });
        server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Recorded too, so a test sees anything that reached this server.
        server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            record(req);
            send(res, error(404, "not_found_error", "Not found"));
        });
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

    // Requests of a canceled batch that the service had answered before the
    // cancel: they keep their answer, the others are canceled.
    void set_batch_answered_before_cancel(std::function<bool(const nlohmann::json& params)> answered) {
        std::lock_guard lock(mutex_);
        answered_before_cancel_ = std::move(answered);
    }

    // Answers each request of a batch when it ends; by default a success with "converted\n".
    void set_batch_answer(BatchAnswer answer) {
        std::lock_guard lock(mutex_);
        batch_answer_ = std::move(answer);
    }
    // How many polls a new batch answers "in_progress" before it ends (0: ended at the first).
    void set_batch_polls(int in_progress_polls) {
        std::lock_guard lock(mutex_);
        in_progress_polls_ = in_progress_polls;
    }
    // Results in an order other than the requests', the same one every run.
    void set_batch_results_shuffled(bool on) {
        std::lock_guard lock(mutex_);
        shuffle_results_ = on;
    }
    // Where an ended batch says its results are; by default on this server.
    void set_batch_results_url(std::function<std::string(const std::string& id)> url) {
        std::lock_guard lock(mutex_);
        results_url_ = std::move(url);
    }
    // The batch is answered 404 from now on, as one the service no longer knows.
    void forget_batch(const std::string& id) {
        std::lock_guard lock(mutex_);
        batches_.erase(id);
    }
    // While on, every batch is unknown: its polls, results and cancel are answered 404.
    void set_batches_forgotten(bool on) {
        std::lock_guard lock(mutex_);
        batches_forgotten_ = on;
    }
    // The `requests` array of every batch created, in order.
    [[nodiscard]] std::vector<nlohmann::json> created_batches() const {
        std::lock_guard lock(mutex_);
        return created_batches_;
    }
    [[nodiscard]] BatchTraffic batch_traffic() const {
        std::lock_guard lock(mutex_);
        return batch_traffic_;
    }

private:
    enum class BatchCall { create, poll, results, cancel };

    struct Batch {
        std::string id;
        std::string prefix; // of the path, before /v1/messages
        nlohmann::json requests;
        std::string status = "in_progress";
        int polls = 0;
        std::vector<nlohmann::json> lines; // once ended
    };

    void record(const httplib::Request& req) {
        Request recorded;
        recorded.path = req.path;
        recorded.body = req.body;
        recorded.method = req.method;
        for (const auto& [key, value] : req.headers) {
            std::string name = key;
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            recorded.headers.emplace(std::move(name), value);
        }
        requests_.push_back(std::move(recorded));
    }

    static void send(httplib::Response& res, const Response& response,
                     const std::string& content_type = "application/json") {
        res.status = response.status;
        for (const auto& [key, value] : response.headers) {
            res.set_header(key, value);
        }
        res.set_content(response.body, content_type);
    }

    void handle_batch(BatchCall call, const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        record(req);
        if (!script_.empty()) {
            Response scripted = std::move(script_.front());
            script_.pop_front();
            if (scripted.delay.count() > 0) {
                wake_.wait_for(lock, scripted.delay, [this] { return stopping_; });
            }
            send(res, scripted);
            return;
        }
        const std::string prefix = req.matches[1];
        if (call == BatchCall::create) {
            ++batch_traffic_.creates;
            send(res, create_batch(prefix, req.body));
            return;
        }
        (call == BatchCall::poll      ? batch_traffic_.polls
         : call == BatchCall::results ? batch_traffic_.result_fetches
                                      : batch_traffic_.cancels)++;
        const auto found = batches_forgotten_ ? batches_.end() : batches_.find(req.matches[2]);
        if (found == batches_.end()) {
            send(res, error(404, "not_found_error", "No message batch with that id"));
            return;
        }
        Batch& batch = found->second;
        if (call == BatchCall::poll) {
            ++batch.polls;
            if (batch.status == "canceling" || (batch.status == "in_progress" && batch.polls > in_progress_polls_)) {
                end(batch);
            }
        } else if (call == BatchCall::cancel && batch.status == "in_progress") {
            batch.status = "canceling";
        } else if (call == BatchCall::results) {
            if (batch.status != "ended") {
                send(res, error(404, "not_found_error", "The batch has no results yet"));
                return;
            }
            std::string jsonl;
            for (const auto& line : batch.lines) {
                jsonl += line.dump() + "\n";
            }
            send(res, {200, jsonl, {}, {}}, "application/x-jsonl");
            return;
        }
        send(res, {200, describe(batch).dump(), {}, {}});
    }

    Response create_batch(const std::string& prefix, const std::string& body) {
        const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
        const bool valid = request.is_object() && request.contains("requests") && request["requests"].is_array() &&
                           !request["requests"].empty() &&
                           std::all_of(request["requests"].begin(), request["requests"].end(), [](const auto& item) {
                               return item.is_object() && item.contains("custom_id") && item["custom_id"].is_string() &&
                                      item.contains("params") && item["params"].is_object();
                           });
        if (!valid) {
            return error(400, "invalid_request_error", "requests: a non-empty array of custom_id and params");
        }
        Batch batch;
        batch.id = "msgbatch_" + std::to_string(batches_created_++);
        batch.prefix = prefix;
        batch.requests = request["requests"];
        created_batches_.push_back(batch.requests);
        const std::string answer = describe(batch).dump();
        batches_.emplace(batch.id, std::move(batch));
        return {200, answer, {}, {}};
    }

    // Every request gets its result at once; those of a batch being canceled are canceled.
    void end(Batch& batch) {
        for (const auto& item : batch.requests) {
            const std::string custom_id = item["custom_id"];
            const bool canceled =
                batch.status == "canceling" && !(answered_before_cancel_ && answered_before_cancel_(item["params"]));
            batch.lines.push_back({{"custom_id", custom_id},
                                   {"result", canceled        ? batch_canceled()
                                              : batch_answer_ ? batch_answer_(custom_id, item["params"])
                                                              : batch_succeeded("converted\n")}});
        }
        if (shuffle_results_ && batch.lines.size() > 1) {
            const auto sent = batch.lines;
            std::mt19937 random(20240801);
            for (std::size_t i = batch.lines.size() - 1; i > 0; --i) {
                std::swap(batch.lines[i], batch.lines[random() % (i + 1)]);
            }
            if (batch.lines == sent) {
                std::rotate(batch.lines.begin(), batch.lines.begin() + 1, batch.lines.end());
            }
        }
        batch.status = "ended";
    }

    // The batch object, its counts drawn from its results.
    nlohmann::json describe(const Batch& batch) const {
        nlohmann::json counts = {{"processing", 0}, {"succeeded", 0}, {"errored", 0}, {"canceled", 0}, {"expired", 0}};
        if (batch.status == "ended") {
            for (const auto& line : batch.lines) {
                const std::string type = line["result"]["type"];
                if (counts.contains(type)) {
                    counts[type] = counts[type].get<int>() + 1;
                }
            }
        } else {
            counts["processing"] = batch.requests.size();
        }
        const bool ended = batch.status == "ended";
        nlohmann::json url = nullptr;
        if (ended) {
            url = results_url_ ? results_url_(batch.id)
                               : base_url() + batch.prefix + "/v1/messages/batches/" + batch.id + "/results";
        }
        return {{"id", batch.id},
                {"type", "message_batch"},
                {"processing_status", batch.status},
                {"request_counts", counts},
                {"created_at", "2026-08-01T10:00:00Z"},
                {"expires_at", "2026-08-02T10:00:00Z"},
                {"ended_at", ended ? nlohmann::json("2026-08-01T10:05:00Z") : nlohmann::json(nullptr)},
                {"cancel_initiated_at", nullptr},
                {"archived_at", nullptr},
                {"results_url", url}};
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Response response;
        {
            std::unique_lock lock(mutex_);
            record(req);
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
        send(res, response);
    }

    // The lines that declare something (def, class, func and the like), or the first line.
    static std::string declaration_lines(const std::string& source) {
        std::string kept;
        std::size_t start = 0;
        while (start < source.size()) {
            const std::size_t end = std::min(source.find('\n', start), source.size());
            const std::string line = source.substr(start, end - start);
            const std::size_t indent = line.find_first_not_of(" \t");
            if (indent != std::string::npos) {
                const std::string_view word = std::string_view(line).substr(indent);
                for (const char* opener : {"def ", "class ", "async def ", "func ", "type ", "interface ", "struct "}) {
                    if (word.starts_with(opener)) {
                        kept += line + "\n";
                        break;
                    }
                }
            }
            start = end + 1;
        }
        return kept.empty() ? source.substr(0, source.find('\n')) + "\n" : kept;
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
        // A conversion's reply is the source itself, so converted context is as
        // large as its source; an interface's is the source's declaration lines.
        const auto start = all.find(") ---\n", all.rfind("--- SOURCE (")) + 6;
        std::string reply = all.substr(start, all.rfind("\n--- END SOURCE ---") - start);
        if (all.find("Write the interface of the ") != std::string::npos) {
            reply = declaration_lines(reply);
        }
        return message_body(reply, "end_turn", tokens(all.size() - prefix.size()), tokens(reply.size()), write, read);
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
    BatchAnswer batch_answer_;
    std::function<bool(const nlohmann::json& params)> answered_before_cancel_;
    int in_progress_polls_ = 0;
    bool shuffle_results_ = false;
    std::function<std::string(const std::string&)> results_url_;
    bool batches_forgotten_ = false;
    std::map<std::string, Batch> batches_;
    int batches_created_ = 0;
    std::vector<nlohmann::json> created_batches_;
    BatchTraffic batch_traffic_;
};

} // namespace quorvane::testing
