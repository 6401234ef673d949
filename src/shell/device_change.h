// The main window's device-change handler: every notification restarts the
// detection timer, so a burst of them (a USB device sends several) leads to
// one detection an interval after the last; during an operation detection
// is only marked as pending.
#pragma once

#include "app/logs.h"
#include "shell/main_form.h"
#include "app/session.h"
#include "serial/hotplug.h"

namespace vkm {

// True for the device-change notifications detection reacts to.
inline bool IsDeviceChange(const OsMessage& m) {
    if (m.message != WM_DEVICECHANGE) return false;
    return m.wParam == static_cast<uint32_t>(DeviceChange::NodesChanged) ||
           m.wParam == static_cast<uint32_t>(DeviceChange::Arrival) ||
           m.wParam == static_cast<uint32_t>(DeviceChange::RemoveComplete);
}

// The handler of the window's notification component; timer is Timer1.
inline void WinCallBackOBJ1OsCallBack(Session& s, DetectionTimer& timer, const OsMessage& m) {
    Debug_function_trace(s, "WinCallBackOBJ1OsCallBack");
    if (!IsDeviceChange(m)) return;
    s.st.DetectPending = false;
    if (s.busy()) {
        // The operation goes on; the timer's next run re-arms detection once
        // the operation has ended.
        s.st.DetectPending = true;
        timer.stop();
        timer.setInterval(DetectIntervalConnected);
        timer.start();
        return;
    }
    timer.stop();
    UI_Device_status(s, Msg(s, msg::Detecting), colour::Black);
    timer.setInterval(s.st.Connected ? DetectIntervalConnected : DetectIntervalIdle);
    timer.start();
}

// Feeds a notification source into the handler for the life of the source.
inline void ConnectDeviceChanges(Session& s, DeviceChangeSource& source, DetectionTimer& timer) {
    source.setCallback([&s, &timer](const OsMessage& m) { WinCallBackOBJ1OsCallBack(s, timer, m); });
}

}  // namespace vkm
