#include "core/convert/request_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace quorvane {
namespace {

// Sends through the admission hooks and holds the place a while, counting how
// many requests are on the wire at once.
struct Wire {
    std::atomic<int> now{0};
    std::atomic<int> most{0};

    std::string send(const RequestHooks& hooks, std::size_t slot, int hold_ms) {
        hooks.before_send();
        const int on_wire = ++now;
        int seen = most.load();
        while (on_wire > seen && !most.compare_exchange_weak(seen, on_wire)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        --now;
        hooks.after_send();
        return "reply " + std::to_string(slot);
    }
};

TEST(RequestPool, EveryRequestComesBackOnceOnTheOwnersThreadWithinTheLimit) {
    for (const int hold_ms : {0, 5}) {
        SCOPED_TRACE(hold_ms);
        Wire wire;
        RequestPool pool(3);
        const auto owner = std::this_thread::get_id();
        std::multiset<std::size_t> done;
        int retries = 0;
        const RequestPool::EventHandler handle = [&](std::deque<PoolEvent>& batch) {
            EXPECT_EQ(std::this_thread::get_id(), owner);
            for (const PoolEvent& event : batch) {
                if (event.kind == PoolEvent::Kind::retry) {
                    ++retries;
                    continue;
                }
                EXPECT_EQ(event.converted, "reply " + std::to_string(event.slot));
                done.insert(event.slot);
            }
        };
        for (std::size_t slot = 0; slot < 20; ++slot) {
            pool.wait_for_free_worker(handle);
            pool.submit(slot, [&wire, slot, hold_ms](const RequestHooks& hooks) {
                if (slot == 7) {
                    hooks.on_retry(1, 0.0, ApiError(ApiErrorKind::timeout, 0, "slow"));
                }
                return wire.send(hooks, slot, hold_ms);
            });
        }
        pool.drain(handle);
        EXPECT_EQ(done.size(), 20u);
        EXPECT_EQ(std::set<std::size_t>(done.begin(), done.end()).size(), 20u);
        EXPECT_EQ(retries, 1);
        EXPECT_LE(wire.most.load(), 3);
    }
}

TEST(RequestPool, StoppingFinishesWhatIsOnTheWireAndSendsNothingMore) {
    Wire wire;
    RequestPool pool(2);
    std::atomic<int> sent{0};
    for (std::size_t slot = 0; slot < 6; ++slot) {
        pool.submit(slot, [&, slot](const RequestHooks& hooks) {
            ++sent;
            return wire.send(hooks, slot, 50);
        });
    }
    while (wire.now.load() < 2) {
        std::this_thread::yield();
    }
    const std::deque<PoolEvent> left = pool.stop();
    int finished = 0;
    for (const PoolEvent& event : left) {
        finished += event.kind == PoolEvent::Kind::done && !event.error ? 1 : 0;
    }
    EXPECT_EQ(finished, 2) << "the two on the wire finish; the queued four are dropped";
    EXPECT_EQ(sent.load(), 2);
}

} // namespace
} // namespace quorvane
