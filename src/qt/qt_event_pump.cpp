#include "qt/qt_event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace vkm {

QtEventPump::QtEventPump(Clock& clock) : clock_(clock) {}

QtEventPump::~QtEventPump() {
    for (auto& [id, t] : timers_) delete t;
}

void QtEventPump::post(Task fn) {
    // Queued invocation is safe from any thread; it runs on context_'s thread.
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

EventPump::TimerId QtEventPump::postAt(uint64_t dueMs, Task fn) {
    TimerId id = nextTimer_++;
    auto* timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    uint64_t now = clock_.nowMs();
    timer->setInterval(static_cast<int>(dueMs > now ? dueMs - now : 0));
    QObject::connect(timer, &QTimer::timeout, &context_, [this, id, fn = std::move(fn)] {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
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
    // A precise timer wakes the blocking wait at the deadline.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    for (;;) {
        if (done()) return true;
        uint64_t now = clock_.nowMs();
        if (now >= deadlineMs) return done();
        deadline.start(static_cast<int>(std::min<uint64_t>(deadlineMs - now, 1u << 30)));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void QtEventPump::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace vkm
