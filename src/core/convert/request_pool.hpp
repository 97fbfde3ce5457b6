#pragma once

#include "core/convert/migrator.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {

// What a worker hands back to the owner's thread: a retry about to wait, or a
// finished request (its converted text or its failure).
struct PoolEvent {
    enum class Kind { retry, done };
    Kind kind = Kind::done;
    std::size_t slot = 0;
    // retry
    int retry_number = 0;
    double wait_seconds = 0;
    std::string error_text;
    // done
    std::string converted;
    std::exception_ptr error;
};

// Sends requests on up to `jobs` worker threads. Every attempt, retries
// included, takes one of `limit` places to send: a rate limit or an overload
// halves the limit (once per round: a rejection of a request sent before the
// last cut cuts nothing more), a round of successes adds one back. A step up
// from a level that held, once refused, goes back to that level, and the
// refused level is tried again only after twice as many rounds each time, so
// the limit settles at what the account admits. A rejected attempt the cut
// answers is sent again as soon as the new limit has a place for it. Workers
// only send; everything they learn travels back as events that the owner
// handles on its own thread, so callbacks, writes and state saves never run on
// a worker.
class RequestPool {
public:
    // Runs on a worker with the hooks that admit each attempt; returns the converted text.
    using Request = std::function<std::string(const RequestHooks& hooks)>;
    using EventHandler = std::function<void(std::deque<PoolEvent>& batch)>;

    explicit RequestPool(int jobs);
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    void submit(std::size_t slot, Request request);

    // Hands events to `handle` until a worker is free for the next request.
    void wait_for_free_worker(const EventHandler& handle);
    // Hands events to `handle` until nothing is in flight.
    void drain(const EventHandler& handle);

    // Sends nothing more: queued requests are dropped, attempts waiting for a
    // place fail, requests on the wire finish. Joins the workers and returns the
    // events not handled yet, finished requests among them.
    std::deque<PoolEvent> stop();

    [[nodiscard]] int jobs() const { return jobs_; }
    // The places to send now.
    [[nodiscard]] int limit();

private:
    void work();
    template <typename Done> void wait_until(const EventHandler& handle, Done done);
    // With the mutex held.
    bool lower_limit(std::size_t send_number);
    void count_success();

    const int jobs_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable event_ready_;
    std::condition_variable send_allowed_;
    std::deque<std::pair<std::size_t, Request>> queue_;
    std::deque<PoolEvent> events_;
    int in_flight_ = 0; // submitted and not yet handed back
    int limit_;
    int successes_in_a_row_ = 0;
    int steady_ = 0;       // the last limit a whole round of successes held at; 0 after a halving
    int refused_ = 0;      // the last limit a rejection came at, until a round holds there
    int patience_ = 1;     // rounds one below refused_ before it is tried again
    int rounds_below_ = 0; // rounds one below refused_ so far
    bool stopping_ = false;
    int sending_ = 0;          // attempts on the wire now; at most limit_
    std::size_t sends_ = 0;    // attempts sent so far
    std::size_t last_cut_ = 0; // the value of sends_ when the limit was last halved
    std::vector<std::thread> workers_;
};

} // namespace quorvane
