// EventPump on a mutex-protected queue and a condition variable: used by the
// command line and the tests. With a virtual clock an idle pump moves the
// clock forward to the next due timer instead of blocking.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "app/ports.h"

namespace vkm {

class PlainEventPump final : public EventPump {
public:
    explicit PlainEventPump(Clock& clock) : clock_(clock) {}

    void post(Task fn) override;
    TimerId postAt(uint64_t dueMs, Task fn) override;
    void cancelTimer(TimerId id) override;
    bool pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) override;
    void processEvents() override;

private:
    // Runs one posted task or one due timer; false when nothing was due.
    bool dispatchOne();
    Clock& clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> queue_;                                  // guarded by mu_
    std::map<std::pair<uint64_t, TimerId>, Task> timers_;     // main thread only
    TimerId nextTimer_ = 1;
};

}  // namespace vkm
