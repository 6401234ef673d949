#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/plain_event_pump.h"
#include "support/pump_checks.h"

using namespace vkm;

TEST(PlainEventPump, DeliversPostedWorkInOrderAcrossThreads) {
    RealClock clock;
    PlainEventPump pump(clock);
    std::vector<int> seen;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) pump.post([&seen, i] { seen.push_back(i); });
    });
    producer.join();
    bool ok = pump.pumpUntil(clock.nowMs() + 2000, [&] { return seen.size() == 1000; });
    ASSERT_TRUE(ok);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(PlainEventPump, VirtualClockJumpsToTimersAndDeadline) {
    VirtualClock clock(5000);
    PlainEventPump pump(clock);
    std::vector<uint64_t> firedAt;
    pump.postAt(5300, [&] { firedAt.push_back(clock.nowMs()); });
    pump.postAt(5100, [&] { firedAt.push_back(clock.nowMs()); });
    auto cancelled = pump.postAt(5200, [&] { firedAt.push_back(0); });
    pump.cancelTimer(cancelled);
    EXPECT_FALSE(pump.pumpUntil(2'405'000, [] { return false; }));
    EXPECT_EQ(clock.nowMs(), 2'405'000u);
    EXPECT_EQ(firedAt, (std::vector<uint64_t>{5100, 5300}));
}

TEST(PlainEventPump, RealTimeWakesAtDeadlineWithoutSpinning) {
    RealClock clock;
    PlainEventPump pump(clock);
    test::ExpectIdleWaitEndsAtDeadlineCheaply(pump, clock);
}

TEST(PlainEventPump, PostedWorkRunsBeforeDueTimersAndWakesTheWait) {
    RealClock clock;
    PlainEventPump pump(clock);
    std::vector<std::string> order;
    pump.postAt(clock.nowMs(), [&] { order.push_back("timer"); });
    pump.post([&] { order.push_back("posted"); });
    pump.processEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "timer"}));

    // Work from another thread ends a long wait at once.
    bool done = false;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pump.post([&] { done = true; });
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 10'000, [&] { return done; }));
    later.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}
