#include "core/convert/request_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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
            // Held long enough that stop() comes while both are on the wire, even on a busy machine.
            return wire.send(hooks, slot, 500);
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

// Runs `body` as one request on the pool and waits until it is done.
void run_one(RequestPool& pool, const std::function<void(const RequestHooks&)>& body) {
    pool.submit(0, [&body](const RequestHooks& hooks) {
        body(hooks);
        return std::string("ok");
    });
    pool.drain([](std::deque<PoolEvent>&) {});
}

// A request whose one attempt the account refuses; true when the pool lowered its limit for it.
bool refused(RequestPool& pool) {
    bool lowered = false;
    run_one(pool, [&lowered](const RequestHooks& hooks) {
        hooks.before_send();
        hooks.after_send();
        const ApiError error(ApiErrorKind::rate_limit, 429, "slow down");
        lowered = hooks.on_throttled(error);
        throw error;
    });
    return lowered;
}

void succeed(RequestPool& pool, int requests) {
    for (int i = 0; i < requests; ++i) {
        run_one(pool, [](const RequestHooks& hooks) {
            hooks.before_send();
            hooks.after_send();
        });
    }
}

TEST(RequestPool, TheLimitSettlesBelowTheLevelTheAccountRefuses) {
    RequestPool pool(8);
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 4) << "nothing held yet: halved";
    succeed(pool, 4);
    EXPECT_EQ(pool.limit(), 5);
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 4) << "a step up from a level that held goes back to it, not to half";
    // The refused level is tried again after 2, then 4 rounds at the one below.
    succeed(pool, 4);
    EXPECT_EQ(pool.limit(), 4);
    succeed(pool, 4);
    EXPECT_EQ(pool.limit(), 5);
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 4);
    succeed(pool, 3 * 4);
    EXPECT_EQ(pool.limit(), 4);
    succeed(pool, 4);
    EXPECT_EQ(pool.limit(), 5);
    // Once a round holds there, the pool climbs a step a round again.
    succeed(pool, 5);
    EXPECT_EQ(pool.limit(), 6);
    succeed(pool, 6);
    EXPECT_EQ(pool.limit(), 7);
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 6);
    // A refusal at the level that held means the account admits fewer now.
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 3);
}

TEST(RequestPool, ARefusalOfOneAtATimeIsLeftToTheBackOff) {
    RequestPool pool(2);
    EXPECT_TRUE(refused(pool));
    EXPECT_EQ(pool.limit(), 1);
    EXPECT_FALSE(refused(pool)) << "nothing left to cut";
    EXPECT_EQ(pool.limit(), 1);
    succeed(pool, 1);
    EXPECT_EQ(pool.limit(), 2);
}

} // namespace
} // namespace quorvane
