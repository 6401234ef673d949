#include "app/plain_event_pump.h"

#include <chrono>

namespace vkm {

void PlainEventPump::post(Task fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

EventPump::TimerId PlainEventPump::postAt(uint64_t dueMs, Task fn) {
    TimerId id = nextTimer_++;
    timers_.emplace(std::make_pair(dueMs, id), std::move(fn));
    return id;
}

void PlainEventPump::cancelTimer(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

bool PlainEventPump::dispatchOne() {
    Task task;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!queue_.empty()) {
            task = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (!task && !timers_.empty() && timers_.begin()->first.first <= clock_.nowMs()) {
        auto node = timers_.extract(timers_.begin());
        task = std::move(node.mapped());
    }
    if (!task) return false;
    task();
    return true;
}

void PlainEventPump::processEvents() {
    // Only what is due now: work posted by the dispatched tasks themselves
    // waits for the next call, so this always returns.
    size_t budget;
    {
        std::lock_guard<std::mutex> lock(mu_);
        budget = queue_.size() + timers_.size();
    }
    while (budget-- > 0 && dispatchOne()) {
    }
}

bool PlainEventPump::pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        if (dispatchOne()) continue;
        uint64_t now = clock_.nowMs();
        if (now >= deadlineMs) return done();
        uint64_t wakeAt = deadlineMs;
        if (!timers_.empty() && timers_.begin()->first.first < wakeAt) wakeAt = timers_.begin()->first.first;
        if (clock_.isVirtual()) {
            // Nothing can arrive from another thread in virtual time: jump.
            std::lock_guard<std::mutex> lock(mu_);
            if (queue_.empty()) clock_.advanceTo(wakeAt);
            continue;
        }
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(wakeAt - now), [this] { return !queue_.empty(); });
    }
}

}  // namespace vkm
