// EventPump on a mutex-protected queue: used by the command line and the
// tests. An idle pump blocks in epoll on an eventfd that post() signals and
// on the descriptors it watches (ReadableWatch), so a port can be read on
// the main thread as its bytes arrive. With a virtual clock an idle pump
// moves the clock forward to the next due timer instead of blocking.
#pragma once

#include <map>
#include <deque>
#include <mutex>
#include <utility>

#include "app/ports.h"
#include "app/readable_watch.h"

namespace vkm {

class PlainEventPump final : public EventPump, public ReadableWatch {
public:
    // Throws std::system_error when the descriptors cannot be made.
    explicit PlainEventPump(Clock& clock);
    ~PlainEventPump() override;
    PlainEventPump(const PlainEventPump&) = delete;
    PlainEventPump& operator=(const PlainEventPump&) = delete;

    void post(Task fn) override;
    TimerId postAt(uint64_t dueMs, Task fn) override;
    void cancelTimer(TimerId id) override;
    bool pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) override;
    void processEvents() override;

    WatchId watchReadable(int fd, Ready ready) override;
    void unwatch(WatchId id) override;

private:
    // Runs one posted task or one due timer; false when nothing was due.
    bool dispatchOne();
    // Blocks until work is posted, a watched descriptor is ready or ms pass.
    void waitIdle(uint64_t ms);

    struct Watch {
        int fd;
        Ready ready;
    };

    Clock& clock_;
    int epollFd_ = -1;
    int wakeFd_ = -1;  // eventfd: post() wakes a blocked wait
    std::mutex mu_;
    std::deque<Task> queue_;  // guarded by mu_
    bool sleeping_ = false;   // the main thread blocks in waitIdle; guarded by mu_
    std::map<std::pair<uint64_t, TimerId>, Task> timers_;  // main thread only
    TimerId nextTimer_ = 1;
    std::map<WatchId, Watch> watches_;  // main thread only
    WatchId nextWatch_ = 1;
};

}  // namespace vkm
