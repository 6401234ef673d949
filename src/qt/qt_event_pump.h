// EventPump on the Qt event loop: while a sender waits, the window keeps
// repainting and user input keeps being processed. Needs a QCoreApplication
// (or QApplication) on the calling thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>

#include "app/ports.h"

namespace vkm {

class QtEventPump final : public EventPump {
public:
    explicit QtEventPump(Clock& clock);
    ~QtEventPump() override;

    void post(Task fn) override;
    TimerId postAt(uint64_t dueMs, Task fn) override;
    void cancelTimer(TimerId id) override;
    bool pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) override;
    void processEvents() override;

private:
    Clock& clock_;
    QObject context_;                     // lives on the main thread; receives posted work
    std::map<TimerId, QTimer*> timers_;   // owned through context_
    TimerId nextTimer_ = 1;
};

}  // namespace vkm
