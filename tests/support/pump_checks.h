// Checks shared by the tests of every EventPump implementation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "app/ports.h"

namespace vkm::test {

// A 2-second idle wait ends at its deadline (not early, not much later) and
// costs under 5% of one core: the pump blocks instead of spinning.
inline void ExpectIdleWaitEndsAtDeadlineCheaply(EventPump& pump, Clock& clock) {
    auto cpu0 = std::clock();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pump.pumpUntil(clock.nowMs() + 2000, [] { return false; }));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_GE(wall, 1.99);
    EXPECT_LT(wall, 2.5);
    EXPECT_LT(cpu / wall, 0.05);
}

}  // namespace vkm::test
