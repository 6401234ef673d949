// The ending signals of a command (SIGINT, SIGTERM, SIGHUP) as tasks on
// its event pump.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "app/ports.h"

namespace vkm::cli {

// Blocks the ending signals for the whole process (so every thread started
// afterwards leaves them to us) and turns them into a task on the event
// pump: a thread waits on the signalfd and on a stop event, never spinning.
class SignalsToPump {
public:
    SignalsToPump();
    ~SignalsToPump();
    SignalsToPump(const SignalsToPump&) = delete;
    SignalsToPump& operator=(const SignalsToPump&) = delete;

    bool ok() const { return sigfd_ >= 0 && stopFd_ >= 0; }

    // Ends the waiting thread (before the pump it posts to goes away).
    void stop();

    // Posts onSignal(signal number) to the pump when one arrives.
    void start(EventPump& pump, std::function<void(int)> onSignal);

private:
    sigset_t mask_{}, old_{};
    int sigfd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace vkm::cli
