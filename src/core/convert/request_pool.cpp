#include "core/convert/request_pool.hpp"

#include <algorithm>

namespace quorvane {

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
        hooks.on_retry = [this, slot, &send_number](int number, double wait, const ApiError& error) {
            std::lock_guard lock(mutex_);
            // The account says slow down: let half as many into flight. Requests sent
            // before the last cut tell of the old limit, so they cut nothing more.
            const bool throttled = error.kind() == ApiErrorKind::rate_limit || error.kind() == ApiErrorKind::overloaded;
            if (throttled && send_number > last_cut_) {
                limit_ = std::max(1, limit_ / 2);
                last_cut_ = sends_;
                successes_in_a_row_ = 0;
            }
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
            if (!done.error && ++successes_in_a_row_ >= limit_ && limit_ < jobs_) {
                ++limit_; // a round of successes: one more may go
                successes_in_a_row_ = 0;
                send_allowed_.notify_one();
            }
            events_.push_back(std::move(done));
        }
        event_ready_.notify_one();
    }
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
