#include "qt/qt_event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <climits>

namespace vkm {

QtEventPump::QtEventPump(Clock& clock) : clock_(clock) {}

QtEventPump::~QtEventPump() {
    for (auto& [id, t] : timers_) delete t;
}

void QtEventPump::post(Task fn) {
    // Queued invocation is safe from any thread; it runs on context_'s thread.
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

namespace {
// Qt timer intervals are int milliseconds; longer waits are done in steps.
int intervalUntil(uint64_t dueMs, uint64_t nowMs) {
    uint64_t left = dueMs > nowMs ? dueMs - nowMs : 0;
    return static_cast<int>(std::min<uint64_t>(left, INT_MAX));
}
}  // namespace

EventPump::TimerId QtEventPump::postAt(uint64_t dueMs, Task fn) {
    TimerId id = nextTimer_++;
    auto* timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(intervalUntil(dueMs, clock_.nowMs()));
    QObject::connect(timer, &QTimer::timeout, &context_, [this, id, dueMs, fn = std::move(fn)] {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        uint64_t now = clock_.nowMs();
        if (now < dueMs && !clock_.isVirtual()) {
            // Woken before the due tick (a step of a long wait, or timer
            // granularity): wait for the rest.
            it->second->start(intervalUntil(dueMs, now));
            return;
        }
        if (clock_.isVirtual()) clock_.advanceTo(dueMs);
        it->second->deleteLater();
        timers_.erase(it);
        fn();
    });
    timers_[id] = timer;
    timer->start();
    return id;
}

void QtEventPump::cancelTimer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

bool QtEventPump::pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) {
    if (done()) return true;
    // A precise timer wakes the blocking wait at the deadline. Qt timers run
    // on real time; with a virtual clock the clock is moved to the deadline
    // when that timer fires, so the wait still ends.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    bool deadlinePassed = false;
    QObject::connect(&deadline, &QTimer::timeout, [&] { deadlinePassed = true; });
    for (;;) {
        if (done()) return true;
        uint64_t now = clock_.nowMs();
        if (now >= deadlineMs) return done();
        if (deadlinePassed && clock_.isVirtual()) {
            clock_.advanceTo(deadlineMs);
            continue;
        }
        deadlinePassed = false;
        deadline.start(intervalUntil(deadlineMs, now));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void QtEventPump::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace vkm
