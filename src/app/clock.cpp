#include <chrono>
#include <thread>

#include "app/ports.h"

namespace vkm {

namespace {
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Starts a little above zero so that tick arithmetic in logs never shows 0.
RealClock::RealClock() : originNs_(steadyNs() - 1'000'000'000LL) {}

uint64_t RealClock::nowMs() const { return static_cast<uint64_t>((steadyNs() - originNs_) / 1'000'000); }

void RealClock::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vkm
