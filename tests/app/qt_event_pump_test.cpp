/*
 * Exercises QtEventPump against a real or a virtual clock: work posted from other threads, timers
 * due at clock times and cancelled by id, a wait nested inside a task, a non-blocking
 * processEvents, and CPU cost while idle. Each test builds its own pump on a clock. SetUp first
 * makes sure the one process-wide QCoreApplication exists. pumpUntil takes an absolute deadline in
 * clock milliseconds and a predicate, and the tests read its bool as whether the predicate came
 * true before the deadline.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "qt/qt_event_pump.h"
#include "support/pump_checks.h"

using namespace vkm;

namespace {
// The Qt event loop needs one application object for the whole test program.
QCoreApplication& qtApp() {
    // argc and argv are static because QCoreApplication keeps referring to them for its whole
    // life; locals would dangle once qtApp returns.
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    // A function-local static is built on the first call only, so every test after the first
    // reuses the same instance.
    static QCoreApplication app(argc, argv);
    return app;
}

class QtEventPumpTest : public testing::Test {
protected:
    // Called only for its side effect, so that the application exists before any pump is
    // constructed.
    void SetUp() override { qtApp(); }
    RealClock clock;
};
}  // namespace

TEST_F(QtEventPumpTest, DeliversPostedWorkInOrderAcrossThreads) {
    QtEventPump pump(clock);
    std::vector<int> seen;
    std::thread a([&] {
        // Each task copies i, so it pushes its own value. seen has no lock because the test
        // expects tasks to run only on the thread that calls pumpUntil.
        for (int i = 0; i < 1000; ++i) pump.post([&seen, i] { seen.push_back(i); });
    });
    // Joining before pumping puts all 1000 posts in the queue before any of them runs, so the loop
    // below checks FIFO order rather than interleaving.
    a.join();
    ASSERT_TRUE(pump.pumpUntil(clock.nowMs() + 5000, [&] { return seen.size() == 1000; }));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(QtEventPumpTest, WorkPostedWhileWaitingEndsTheWaitEarly) {
    QtEventPump pump(clock);
    bool done = false;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pump.post([&] { done = true; });
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 5000, [&] { return done; }));
    later.join();
    // The post comes about 50 ms into a wait whose deadline is 5 s away, so staying under 2 s
    // shows that the post itself ended the wait.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

TEST_F(QtEventPumpTest, TimersRunInDueOrderAndCancelledOnesNever) {
    QtEventPump pump(clock);
    std::vector<int> order;
    uint64_t now = clock.nowMs();
    pump.postAt(now + 60, [&] { order.push_back(3); });
    pump.postAt(now + 20, [&] { order.push_back(1); });
    // This task has the same due time as the next one. Cancelling it must leave only the
    // later-posted 40 ms task, so 99 never appears in order.
    auto id = pump.postAt(now + 40, [&] { order.push_back(99); });
    pump.postAt(now + 40, [&] { order.push_back(2); });
    pump.cancelTimer(id);
    pump.cancelTimer(12345);  // unknown ids are ignored
    EXPECT_TRUE(pump.pumpUntil(now + 3000, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The last timer was due at now+60, so the clock must have reached that time before the
    // predicate could hold.
    EXPECT_GE(clock.nowMs(), now + 60);
}

TEST_F(QtEventPumpTest, NestedWaitInsideATaskKeepsDispatching) {
    // A sender waiting inside an event handler still sees its reply.
    QtEventPump pump(clock);
    bool inner = false, outer = false;
    pump.post([&] {
        pump.post([&] { inner = true; });
        // This pumpUntil runs inside a task that the outer pumpUntil is dispatching. The inner
        // post must still be delivered here, or outer never becomes true.
        EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 2000, [&] { return inner; }));
        outer = true;
    });
    EXPECT_TRUE(pump.pumpUntil(clock.nowMs() + 3000, [&] { return outer; }));
}

TEST_F(QtEventPumpTest, ProcessEventsReturnsWithoutWaiting) {
    QtEventPump pump(clock);
    int n = 0;
    pump.post([&] { ++n; });
    auto t0 = std::chrono::steady_clock::now();
    // Runs what is already queued and returns. The 0.5 s bound catches a call that blocks waiting
    // for more work.
    pump.processEvents();
    EXPECT_EQ(n, 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

TEST_F(QtEventPumpTest, RealTimeWakesAtDeadlineWithoutSpinning) {
    QtEventPump pump(clock);
    test::ExpectIdleWaitEndsAtDeadlineCheaply(pump, clock);
}

TEST_F(QtEventPumpTest, RealTimeWaitWithATimerEveryHundredMsStaysCheap) {
    // The detection timer's connected interval: ten wake-ups a second.
    QtEventPump pump(clock);
    int fires = 0;
    // Each firing counts itself and posts a copy of rearm 100 ms later. rearm captures itself by
    // reference, so every copy refers back to this same std::function.
    std::function<void()> rearm = [&] {
        ++fires;
        pump.postAt(clock.nowMs() + 100, rearm);
    };
    pump.postAt(clock.nowMs() + 100, rearm);
    auto cpu0 = std::clock();
    pump.pumpUntil(clock.nowMs() + 2000, [] { return false; });
    double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    // A 100 ms period over a 2 s wait allows about 20 firings; the range 15 to 21 absorbs late
    // wake-ups.
    EXPECT_GE(fires, 15);
    EXPECT_LE(fires, 21);
    // CPU seconds per wall second must stay under 0.05, which means the pump sleeps between timers
    // instead of spinning.
    EXPECT_LT(cpu / 2.0, 0.05);
}

TEST_F(QtEventPumpTest, VirtualClockWaitStillEnds) {
    // Qt timers run on real time; a virtual clock is moved along so neither
    // a timer nor the deadline leaves the wait hanging.
    VirtualClock vclock(1000);
    QtEventPump pump(vclock);
    bool fired = false;
    // The virtual clock starts at 1000, so this timer is due 10 clock-ms later and must fire
    // before the 1020 deadline.
    pump.postAt(1010, [&] { fired = true; });
    EXPECT_TRUE(pump.pumpUntil(1020, [&] { return fired; }));
    EXPECT_GE(vclock.nowMs(), 1010u);
    // With a predicate that never holds, pumpUntil returns false and must leave the virtual clock
    // exactly at the deadline, 1050.
    EXPECT_FALSE(pump.pumpUntil(1050, [] { return false; }));
    EXPECT_EQ(vclock.nowMs(), 1050u);
}
