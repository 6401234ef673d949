// Asks the system to keep its idle processors out of their deeper sleep
// states for as long as the object lives, the way latency measurements
// usually run: the power-management request is a 32-bit zero written to
// /dev/cpu_dma_latency, held while the descriptor stays open and dropped by
// the system when it closes.
//
// A latency-bound benchmark otherwise measures the machine's wake-up from
// idle as much as the code: on a virtual machine whose idle processors halt
// (no halt polling), every reply that wakes a sleeping process costs tens of
// microseconds the code cannot avoid. Writing the request needs the right to
// write the device (root on most systems); without it held() is false and
// nothing changes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "app/unique_fd.h"

namespace vkm::bench {

class AwakeProcessors {
public:
    explicit AwakeProcessors(bool want) {
        if (!want) return;
        fd_ = UniqueFd(::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC));
        const int32_t microseconds = 0;
        if (fd_ && ::write(fd_.get(), &microseconds, sizeof microseconds) != static_cast<ssize_t>(sizeof microseconds))
            fd_.reset();
    }

    bool held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
};

}  // namespace vkm::bench
