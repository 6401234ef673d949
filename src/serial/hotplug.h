// Device-change notifications: the operating system telling us that a
// device was plugged in or pulled out, as the main window's handler expects
// them (message 537 with the change kind in wParam).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "app/ports.h"

namespace vkm {

constexpr uint32_t WM_DEVICECHANGE = 537;

enum class DeviceChange : uint32_t { NodesChanged = 7, Arrival = 0x8000, RemoveComplete = 0x8004 };

struct OsMessage {
    uint32_t message = 0;
    uint32_t wParam = 0;
    uint32_t lParam = 0;
};

constexpr OsMessage DeviceChangeMessage(DeviceChange c) { return OsMessage{WM_DEVICECHANGE, static_cast<uint32_t>(c), 0}; }

// A source of notifications; the callback runs on the main thread.
class DeviceChangeSource {
public:
    using Callback = std::function<void(const OsMessage&)>;
    virtual ~DeviceChangeSource();
    virtual void setCallback(Callback cb) = 0;
};

// Watches tty devices coming and going through the udev monitor (or, where
// no udev daemon runs, the kernel's own device events): add → Arrival,
// remove → RemoveComplete, posted to the main thread. Where neither can be
// watched it stays silent and active() is false.
class UdevDeviceChangeSource final : public DeviceChangeSource {
public:
    explicit UdevDeviceChangeSource(EventPump& pump);
    ~UdevDeviceChangeSource() override;
    UdevDeviceChangeSource(const UdevDeviceChangeSource&) = delete;
    UdevDeviceChangeSource& operator=(const UdevDeviceChangeSource&) = delete;

    void setCallback(Callback cb) override;
    bool active() const { return thread_.joinable(); }

    struct Monitor;

private:
    EventPump& pump_;
    std::shared_ptr<Callback> callback_;  // posted tasks hold weak references
    std::shared_ptr<Monitor> monitor_;
    std::thread thread_;
};

// Delivers what a test injects, at once, on the calling thread.
class ManualDeviceChangeSource final : public DeviceChangeSource {
public:
    void setCallback(Callback cb) override { callback_ = std::move(cb); }
    void inject(const OsMessage& m) {
        if (callback_) callback_(m);
    }
    void inject(DeviceChange c) { inject(DeviceChangeMessage(c)); }

private:
    Callback callback_;
};

}  // namespace vkm
