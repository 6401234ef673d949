/*
 * Runs an event pump on one epoll descriptor: posted tasks sit in a mutex-guarded queue, timers in
 * a map ordered by due time and then id, and watched descriptors in a map whose key is also their
 * epoll tag. dispatchOne runs one posted task, or else the earliest due timer. pumpUntil
 * alternates dispatching with waiting: it jumps a virtual clock, or blocks in waitIdle, which sets
 * sleeping_ so that a post from another thread writes the eventfd and ends the wait.
 */
#include "app/plain_event_pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace vkm {

namespace {
// Watch ids start at 1 (nextWatch_), so tag 0 never collides with a watch.
constexpr uint64_t kWakeTag = 0;  // epoll data of the wake eventfd; watches use their ids
}

PlainEventPump::PlainEventPump(Clock& clock) : clock_(clock) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    // A throwing constructor runs no destructor, so whatever was already opened is closed here
    // before the throw.
    if (epollFd_ < 0 || wakeFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        const int err = errno;
        if (epollFd_ >= 0) ::close(epollFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        throw std::system_error(err, std::generic_category(), "event pump");
    }
}

PlainEventPump::~PlainEventPump() {
    ::close(epollFd_);
    ::close(wakeFd_);
}

void PlainEventPump::post(Task fn) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(fn));
        // The queue check in waitIdle and sleeping_ share this lock, so a post either lands before
        // that check or sees sleeping_ set and wakes the wait.
        wake = sleeping_;
    }
    if (wake) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    }
}

EventPump::TimerId PlainEventPump::postAt(uint64_t dueMs, Task fn) {
    TimerId id = nextTimer_++;
    // Keyed by (due, id), so timers with the same due time are all kept and run in the order
    // postAt gave them: postAt(500, a) as id 3 and postAt(500, b) as id 4 run a, then b.
    timers_.emplace(std::make_pair(dueMs, id), std::move(fn));
    return id;
}

void PlainEventPump::cancelTimer(TimerId id) {
    // A linear scan, since the map is ordered by due time; an id that is unknown or has already
    // run is ignored.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

ReadableWatch::WatchId PlainEventPump::watchReadable(int fd, Ready ready) {
    const WatchId id = nextWatch_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = id;
    // 0 is the failure value, which no watch id takes.
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, Watch{fd, std::move(ready)});
    return id;
}

void PlainEventPump::unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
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
    // Posted work goes first; a timer runs only when the queue is empty, and then only the
    // earliest one that is due.
    if (!task && !timers_.empty() && timers_.begin()->first.first <= clock_.nowMs()) {
        // The timer is removed before it runs, so a task that calls postAt or cancelTimer never
        // meets its own entry.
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
        // With 2 queued tasks and 3 timers the loop runs at most 5 times; it stops sooner when
        // dispatchOne finds nothing due.
        budget = queue_.size() + timers_.size();
    }
    while (budget-- > 0 && dispatchOne()) {
    }
}

void PlainEventPump::waitIdle(uint64_t ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!queue_.empty()) return;
        sleeping_ = true;  // from here on post() signals the eventfd
    }
    epoll_event events[8];
    // The timeout is clamped to INT_MAX; the watches are level-triggered, so ready descriptors
    // beyond the 8 taken here end the next wait at once. On an error n is negative and no event is
    // handled.
    const int n = ::epoll_wait(epollFd_, events, 8, static_cast<int>(std::min<uint64_t>(ms, INT_MAX)));
    {
        std::lock_guard<std::mutex> lock(mu_);
        sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            uint64_t count;
            // Reading resets the counter so the eventfd stops being readable.
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
            continue;
        }
        // Looked up afresh: an earlier ready() may have ended this watch.
        auto it = watches_.find(tag);
        if (it != watches_.end()) {
            // A copy: ready() may end its own watch.
            Ready ready = it->second.ready;
            ready(events[i].events);
        }
    }
}

bool PlainEventPump::pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        if (dispatchOne()) continue;
        uint64_t now = clock_.nowMs();
        if (now >= deadlineMs) return done();
        uint64_t wakeAt = deadlineMs;
        // With a deadline of 5000 and the earliest timer due at 3200, the pump wakes at 3200.
        if (!timers_.empty() && timers_.begin()->first.first < wakeAt) wakeAt = timers_.begin()->first.first;
        if (clock_.isVirtual()) {
            // Nothing can arrive from another thread in virtual time: jump.
            std::lock_guard<std::mutex> lock(mu_);
            // Work posted from another thread leaves the clock where it is; the loop dispatches it
            // first.
            if (queue_.empty()) clock_.advanceTo(wakeAt);
            continue;
        }
        // A timer may have come due since dispatchOne looked: then no wait.
        waitIdle(wakeAt > now ? wakeAt - now : 0);
    }
}

}  // namespace vkm
