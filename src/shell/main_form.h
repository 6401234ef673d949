// The life of the main window without its widgets: creation, first display,
// the detection timer and closing, plus the start-up probes (operating
// system, priority, version query). The window itself only lays out controls
// and forwards its events here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "app/session.h"

namespace vkm {

// Title of the application (task bar, message boxes).
constexpr std::string_view kApplicationTitle = "Velkora";
// Filter of the package open dialog.
constexpr std::string_view kOpenDialogFilter =
    "Quentaro binary |*.bn|Quentaro binary2 |*.bn2|Motorala S-Record |*.hx|Binary |*.bin";
// The serial line's read interval after start-up.
constexpr uint32_t kReadIntervalTimeoutMs = 10;
// Shown when the USB serial driver could not be replaced at start-up.
constexpr std::string_view kUsbDriverChangeFailed = "Usb driver change failed!";

// ---------------------------------------------------------------------------
// The detection timer (Timer1): while enabled it fires every interval until
// stopped, like a window timer; built on EventPump::postAt, so it fires on the
// main thread while the pump runs. Starting a running timer changes nothing;
// changing the interval of a running timer restarts its countdown.
class DetectionTimer {
public:
    DetectionTimer(EventPump& pump, Clock& clock, std::function<void()> onFire);
    ~DetectionTimer();
    DetectionTimer(const DetectionTimer&) = delete;
    DetectionTimer& operator=(const DetectionTimer&) = delete;

    void start();
    void stop();
    void setInterval(uint32_t ms);
    uint32_t interval() const { return interval_; }
    bool enabled() const { return enabled_; }
    // Tick at which the timer fires next (0 while stopped or with interval 0).
    uint64_t nextDueMs() const { return dueMs_; }

private:
    void arm();
    void disarm();
    void fire();

    EventPump& pump_;
    Clock& clock_;
    std::function<void()> onFire_;
    uint32_t interval_ = DetectIntervalIdle;
    bool enabled_ = false;
    EventPump::TimerId timer_ = 0;  // 0: nothing pending
    uint64_t dueMs_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up version query.

struct VersionCheckSettings {
    std::string baseUrl = "http://www.example.invalid";          // the maker's site
    std::string memberPageUrl = "http://www.example.invalid/member/";
    long connectTimeoutMs = 3000;
    long totalTimeoutMs = 5000;
};

constexpr std::string_view kVersionQueryPath = "/new/autoinstall/get_install_version.php?lang=tw&kind=manager";

// GETs base + kVersionQueryPath. Returns the body with trailing CR, LF, blanks
// and tabs removed, or an empty string on any network or HTTP error (status
// >= 400, time-out, refused connection, oversized body).
std::string FetchPublishedVersion(const VersionCheckSettings& cfg);

// AppMode 2 only: when the published version is known and differs from the
// program's own, shows message 90 and opens the member page. Never fails.
// Returns true when the new-version notice was shown.
bool check_is_newest_version(Session& s, const VersionCheckSettings& cfg);


// ---------------------------------------------------------------------------
// The main window's logic.
class MainForm {
public:
    struct Hooks {
        std::function<void()> Function_Detect{};    // set by the device layer
        std::function<void()> releaseCartridge{};   // close-time release request (device layer)
        std::function<bool()> is_sp3_driver{};      // optional: the USB serial driver must be replaced
        std::function<bool()> change_usb_driver{};  // optional: replaces it; true on success
    };
    struct Settings {
        VersionCheckSettings version;
    };

    MainForm(Session& s, Hooks hooks, Settings settings = {});
    // The hooks of a device layer: detection (detect) and the release
    // request sent when the window closes (release).
    template <class D>
    static Hooks DeviceHooks(D& device) {
        return Hooks{.Function_Detect = [&device] { device.Function_Detect(); },
                     .releaseCartridge = [&device] { device.FormCloseRelease(); }};
    }
    ~MainForm();
    MainForm(const MainForm&) = delete;
    MainForm& operator=(const MainForm&) = delete;

    // Window creation: initial state of the session, OS probe, retry count,
    // version query, window title.
    void FormCreate();
    // First display: device status, OS notices, driver check, detection timer.
    void FormShow();
    // The detection timer's event.
    void Timer1Timer();
    // Closing: release request, timer stopped, port closed, buffers freed.
    void FormClose();

    // The three detect buttons run detection at once.
    void Button_detect_deviceClick();
    void Button_BMW_ProgramData_AutoDetectClick();
    void Button_BMW_Factory_DetectClick();

    DetectionTimer& Timer1() { return timer1_; }
    Hooks& hooks() { return hooks_; }
    // "Velkora File Manager V7.02 SP1" etc. per AppMode, in the session's language.
    std::string WindowTitle() const;
    // Initial directory of the open dialog: the program's own, with a trailing '/'.
    const std::string& OpenDialogInitialDir() const { return openDir_; }

private:
    void runDetect();

    Session& s_;
    Hooks hooks_;
    Settings settings_;
    DetectionTimer timer1_;
    std::string openDir_;
};

}  // namespace vkm
