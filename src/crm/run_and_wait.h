// Starting an outside program and waiting for it to end without holding up
// the caller's event loop: the wait runs through the EventPump (the window
// keeps drawing and its Cancel button is served), is bounded by a time
// limit, and can be cancelled; a program that is given up on is ended.
// Toolkit-free: the window and vkm both use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/ports.h"

namespace vkm::crm {

struct RunRequest {
    std::string program;                  // path of the program (no shell, no PATH search)
    std::vector<std::string> parameters;  // its arguments
    std::string workingDirectory;         // empty: the program's folder
    uint64_t limitMs = 15 * 60 * 1000;    // the longest wait; then the program is ended
    // Set (from any thread) to stop waiting: the program is ended. A flag
    // set from the main thread (a Cancel button) is seen at once, one set
    // from another thread within kCancelLookMs.
    const std::atomic<bool>* cancel = nullptr;
};

// How often a wait looks at a cancel flag that another thread may set.
constexpr uint32_t kCancelLookMs = 200;

struct RunResult {
    enum class Status : uint8_t { Exited, StartFailed, Cancelled, TimedOut };
    Status status = Status::StartFailed;
    int exitCode = -1;   // Exited: the program's exit status (128 + signal when a signal ended it)
    std::string error;   // why it did not run to its end
    bool ended() const { return status == Status::Exited; }
};

// Starts the program and waits for it as RunRequest says. Main thread only
// (it runs the pump).
RunResult RunAndWait(EventPump& pump, Clock& clock, const RunRequest& request);

}  // namespace vkm::crm
