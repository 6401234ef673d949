/*
 * Tests for PlainEventPump, each building a pump over a real or virtual clock and driving it only
 * from the test's main thread through post, postAt, processEvents and pumpUntil. Work posted from
 * other threads must still run on the pumping thread, in posting order and ahead of timers already
 * due, and it must end a long wait at once. With a VirtualClock, pumpUntil jumps the clock from
 * one timer to the next and then to the deadline instead of sleeping. A readable watch on a pipe
 * delivers its callbacks on the main thread until the callback itself ends the watch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
        // Only the producer thread posts; the closures touch seen solely when pumpUntil runs them
        // on this thread, after the join.
        for (int i = 0; i < 1000; ++i) pump.post([&seen, i] { seen.push_back(i); });
    });
    producer.join();
    // pumpUntil returns true as soon as the predicate holds, so the 2000 ms deadline is only a
    // margin against a hang.
    bool ok = pump.pumpUntil(clock.nowMs() + 2000, [&] { return seen.size() == 1000; });
    ASSERT_TRUE(ok);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(PlainEventPump, VirtualClockJumpsToTimersAndDeadline) {
    // The virtual clock starts at 5000 ms, so the timers below are due 100 to 300 ms later.
    VirtualClock clock(5000);
    PlainEventPump pump(clock);
    std::vector<uint64_t> firedAt;
    pump.postAt(5300, [&] { firedAt.push_back(clock.nowMs()); });
    pump.postAt(5100, [&] { firedAt.push_back(clock.nowMs()); });
    auto cancelled = pump.postAt(5200, [&] { firedAt.push_back(0); });
    pump.cancelTimer(cancelled);
    // The predicate never holds, so the call returns false. The clock steps to 5100, then to 5300
    // (5200 was cancelled), and then straight to the 2,405,000 deadline with no real waiting.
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
    // The timer is queued first and is already due, yet the posted closure still runs before it in
    // a single processEvents call.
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
    // The deadline is 10 s away, but the post after about 30 ms must wake the wait; the check
    // below allows up to 2 s.
    EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 10'000, [&] { return done; }));
    later.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

TEST(PlainEventPump, RealTimeWatchReadsOnTheMainThreadUntilTheHangup) {
    RealClock clock;
    PlainEventPump pump(clock);
    int fds[2];
    // The read end is non-blocking, so the callback's read loop ends on an empty pipe instead of
    // stalling the pump.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::thread::id mainThread = std::this_thread::get_id();
    std::string got;
    bool hungUp = false;
    bool otherThread = false;
    bool posted = false;
    ReadableWatch::WatchId id = 0;
    // The lambda captures id by reference. When the callback calls unwatch, id already holds the
    // value this call returned.
    id = pump.watchReadable(fds[0], [&](uint32_t events) {
        otherThread |= std::this_thread::get_id() != mainThread;
        char buf[64];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        // The writer is gone: the watch must end, or every wait ends at once.
        if (n == 0 && (events & POLLHUP)) {
            hungUp = true;
            pump.unwatch(id);
        }
    });
    ASSERT_NE(id, 0u);

    std::thread writer([&] {
        // Three 2-byte writes spaced 20 ms apart may wake the watch one at a time; got must still
        // join them into abcdef.
        for (const char* part : {"ab", "cd", "ef"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(::write(fds[1], part, 2), 2);
        }
        // The post comes before the close, so posted work is delivered while the watch is still
        // active.
        pump.post([&] { posted = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fds[1]);
    });
    EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 5000, [&] { return hungUp; }));
    writer.join();
    EXPECT_EQ(got, "abcdef");
    EXPECT_TRUE(posted);
    EXPECT_FALSE(otherThread);

    // With the watch ended the hung-up pipe no longer wakes the pump.
    test::ExpectIdleWaitEndsAtDeadlineCheaply(pump, clock);
    ::close(fds[0]);
}
