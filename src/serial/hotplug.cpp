#include "serial/hotplug.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vkm {

DeviceChangeSource::~DeviceChangeSource() = default;

// The udev objects and the stop event; only the monitor thread touches the
// udev objects once it runs.
struct UdevDeviceChangeSource::Monitor {
    udev* u = nullptr;
    udev_monitor* mon = nullptr;
    int stopFd = -1;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu

    ~Monitor() {
        if (mon) udev_monitor_unref(mon);
        if (u) udev_unref(u);
        if (stopFd >= 0) ::close(stopFd);
    }
};

namespace {

// The udev daemon re-broadcasts a device once its node is ready; without the
// daemon (containers, minimal systems) the kernel's events are the next best.
udev_monitor* openMonitor(udev* u) {
    bool daemon = ::access("/run/udev/control", F_OK) == 0;
    udev_monitor* mon = udev_monitor_new_from_netlink(u, daemon ? "udev" : "kernel");
    if (!mon) return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon) < 0 || udev_monitor_get_fd(mon) < 0) {
        udev_monitor_unref(mon);
        return nullptr;
    }
    return mon;
}

void MonitorLoop(std::shared_ptr<UdevDeviceChangeSource::Monitor> m, EventPump& pump,
                 std::weak_ptr<DeviceChangeSource::Callback> cb) {
    int monFd = udev_monitor_get_fd(m->mon);
    for (;;) {
        pollfd fds[2] = {{m->stopFd, POLLIN, 0}, {monFd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[0].revents) break;
        if (fds[1].revents & (POLLERR | POLLNVAL)) break;
        if (!(fds[1].revents & POLLIN)) continue;
        udev_device* dev = udev_monitor_receive_device(m->mon);
        if (!dev) continue;
        const char* action = udev_device_get_action(dev);
        uint32_t kind = 0;
        if (action && std::strcmp(action, "add") == 0) kind = static_cast<uint32_t>(DeviceChange::Arrival);
        if (action && std::strcmp(action, "remove") == 0) kind = static_cast<uint32_t>(DeviceChange::RemoveComplete);
        udev_device_unref(dev);
        if (kind == 0) continue;
        pump.post([cb, kind] {
            if (auto c = cb.lock())
                if (*c) (*c)(OsMessage{WM_DEVICECHANGE, kind, 0});
        });
    }
    {
        std::lock_guard<std::mutex> lock(m->mu);
        m->done = true;
    }
    m->cv.notify_all();
}

}  // namespace

UdevDeviceChangeSource::UdevDeviceChangeSource(EventPump& pump)
    : pump_(pump), callback_(std::make_shared<Callback>()) {
    auto m = std::make_shared<Monitor>();
    m->u = udev_new();
    if (!m->u) return;
    m->mon = openMonitor(m->u);
    if (!m->mon) return;
    m->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->stopFd < 0) return;
    try {
        thread_ = std::thread(MonitorLoop, m, std::ref(pump_), std::weak_ptr<Callback>(callback_));
    } catch (const std::system_error&) {
        return;
    }
    monitor_ = std::move(m);
}

UdevDeviceChangeSource::~UdevDeviceChangeSource() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(monitor_->stopFd, &one, sizeof one);
    bool finished;
    {
        std::unique_lock<std::mutex> lock(monitor_->mu);
        finished = monitor_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return monitor_->done; });
    }
    // The thread co-owns the monitor, so one that does not end in time can
    // be left to end on its own.
    if (finished)
        thread_.join();
    else
        thread_.detach();
}

void UdevDeviceChangeSource::setCallback(Callback cb) { *callback_ = std::move(cb); }

}  // namespace vkm
