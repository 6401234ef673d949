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

namespace vkm::bench {

class AwakeProcessors {
public:
    explicit AwakeProcessors(bool want) {
        if (!want) return;
        fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        const int32_t microseconds = 0;
        if (::write(fd_, &microseconds, sizeof microseconds) != static_cast<ssize_t>(sizeof microseconds)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~AwakeProcessors() {
        if (fd_ >= 0) ::close(fd_);
    }
    AwakeProcessors(const AwakeProcessors&) = delete;
    AwakeProcessors& operator=(const AwakeProcessors&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vkm::bench
