#include "core/convert/request_pool.hpp"

#include <algorithm>

namespace quorvane {
namespace {

// The most rounds a refused level waits before it is tried again: a cap, so an
// account whose limit rises is noticed within a few dozen rounds.
constexpr int MAX_PATIENCE = 32;

} // namespace

RequestPool::RequestPool(int jobs) : jobs_(std::max(1, jobs)), limit_(jobs_) {}

RequestPool::~RequestPool() {
    stop();
}

void RequestPool::submit(std::size_t slot, Request request) {
    if (workers_.empty()) {
        for (int i = 0; i < jobs_; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(slot, std::move(request));
        ++in_flight_;
    }
    work_ready_.notify_one();
}

void RequestPool::work() {
    for (;;) {
        std::size_t slot = 0;
        Request request;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            slot = queue_.front().first;
            request = std::move(queue_.front().second);
            queue_.pop_front();
        }
        PoolEvent done;
        done.slot = slot;
        std::size_t send_number = 0;
        RequestHooks hooks;
        hooks.before_send = [this, &send_number] {
            std::unique_lock lock(mutex_);
            send_allowed_.wait(lock, [this] { return stopping_ || sending_ < limit_; });
            if (stopping_) {
                throw Error("The run ended before this request was sent.");
            }
            ++sending_;
            send_number = ++sends_;
        };
        hooks.after_send = [this] {
            {
                std::lock_guard lock(mutex_);
                --sending_;
            }
            send_allowed_.notify_one();
        };
        hooks.on_throttled = [this, &send_number](const ApiError&) {
            std::lock_guard lock(mutex_);
            return lower_limit(send_number);
        };
        hooks.on_retry = [this, slot](int number, double wait, const ApiError& error) {
            std::lock_guard lock(mutex_);
            PoolEvent retry;
            retry.kind = PoolEvent::Kind::retry;
            retry.slot = slot;
            retry.retry_number = number;
            retry.wait_seconds = wait;
            retry.error_text = error.what();
            events_.push_back(std::move(retry));
            event_ready_.notify_one();
        };
        try {
            done.converted = request(hooks);
        } catch (...) {
            done.error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            if (!done.error) {
                count_success();
            }
            events_.push_back(std::move(done));
        }
        event_ready_.notify_one();
    }
}

// The account says slow down: let fewer into flight. Requests sent before the
// last cut tell of the old limit, so they cut nothing more. True when the limit
// is lower now than when this attempt went out.
bool RequestPool::lower_limit(std::size_t send_number) {
    if (send_number <= last_cut_) {
        return true;
    }
    const int refused_at = limit_;
    if (steady_ > 0 && steady_ < limit_) {
        // A step up from a level that held: that level again, and a longer stay there.
        limit_ = steady_;
        patience_ = std::min(2 * patience_, MAX_PATIENCE);
    } else {
        limit_ = std::max(1, limit_ / 2);
        steady_ = 0;
        patience_ = 1;
    }
    refused_ = refused_at;
    successes_in_a_row_ = 0;
    rounds_below_ = 0;
    if (limit_ == refused_at) {
        return false; // refused one at a time: only a back-off helps
    }
    last_cut_ = sends_;
    return true;
}

void RequestPool::count_success() {
    if (++successes_in_a_row_ < limit_) {
        return;
    }
    successes_in_a_row_ = 0;
    steady_ = limit_;
    if (limit_ >= refused_) {
        refused_ = 0; // the refused level holds now
        patience_ = 1;
    }
    if (limit_ >= jobs_ || (limit_ + 1 == refused_ && ++rounds_below_ < patience_)) {
        return;
    }
    rounds_below_ = 0;
    ++limit_; // a round of successes: one more may go
    send_allowed_.notify_one();
}

int RequestPool::limit() {
    std::lock_guard lock(mutex_);
    return limit_;
}

void RequestPool::wait_for_free_worker(const EventHandler& handle) {
    wait_until(handle, [this] { return in_flight_ < jobs_; });
}

void RequestPool::drain(const EventHandler& handle) {
    wait_until(handle, [this] { return in_flight_ == 0; });
}

template <typename Done> void RequestPool::wait_until(const EventHandler& handle, Done done) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!events_.empty()) {
            std::deque<PoolEvent> batch;
            batch.swap(events_);
            for (const PoolEvent& event : batch) {
                in_flight_ -= event.kind == PoolEvent::Kind::done ? 1 : 0;
            }
            lock.unlock();
            handle(batch);
            lock.lock();
            continue;
        }
        if (done()) {
            return;
        }
        event_ready_.wait(lock, [this] { return !events_.empty(); });
    }
}

std::deque<PoolEvent> RequestPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        in_flight_ -= static_cast<int>(queue_.size());
        queue_.clear();
    }
    work_ready_.notify_all();
    send_allowed_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    std::lock_guard lock(mutex_);
    std::deque<PoolEvent> left;
    left.swap(events_);
    in_flight_ = 0;
    return left;
}

} // namespace quorvane
