/*
 * Tests for DetectionTimer and MainForm, run on an AppRig whose virtual clock these steps show
 * starting at 10,000 ms. DetectionTimer schedules its ticks through the pump and removes them on
 * stop or destruction. MainForm is driven through its handlers in window order: FormCreate resets
 * the session state, FormShow arms detection or reports driver and platform notices, Timer1Timer
 * decides between detecting, waiting for an operation and re-arming, and FormClose shuts things
 * down. Detection and driver actions are hooks supplied by the tests, and offline settings keep
 * the version query off the network.
 */
#include <optional>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "shell/main_form.h"
#include "app_fixture.h"
#include "protocol/protocol.h"

using namespace vkm;
using vkm::test::AppRig;

namespace {
// No version query leaves the machine: the base address refuses at once.
MainForm::Settings offline() {
    // Every MainForm in these tests uses this, so FormCreate and FormShow never reach the network.
    MainForm::Settings st;
    st.version.baseUrl = "";
    return st;
}
}  // namespace

TEST(DetectionTimer, FiresEveryIntervalUntilStopped) {
    AppRig r;
    std::vector<uint64_t> fired;
    DetectionTimer t(r.pump, r.clock, [&] { fired.push_back(r.clock.nowMs()); });
    EXPECT_FALSE(t.enabled());
    t.setInterval(1000);
    t.start();
    // A 1000 ms interval started at 10,000 fires at 11,000, 12,000 and 13,000 within 3500 ms;
    // after stop, nothing fires.
    r.runFor(3500);
    EXPECT_EQ(fired, (std::vector<uint64_t>{11'000, 12'000, 13'000}));
    t.stop();
    r.runFor(5000);
    EXPECT_EQ(fired.size(), 3u);
}

TEST(DetectionTimer, StartTwiceKeepsCountdownNewIntervalRestartsIt) {
    AppRig r;
    std::vector<uint64_t> fired;
    DetectionTimer t(r.pump, r.clock, [&] { fired.push_back(r.clock.nowMs()); });
    t.setInterval(1000);
    t.start();
    r.runFor(600);
    t.start();  // already running: still due at 11,000
    EXPECT_EQ(t.nextDueMs(), 11'000u);
    t.setInterval(100);  // restarts from now (10,600)
    r.runFor(250);
    EXPECT_EQ(fired, (std::vector<uint64_t>{10'700, 10'800}));
    t.setInterval(0);  // a zero interval never fires
    r.runFor(1000);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_TRUE(t.enabled());
}

TEST(DetectionTimer, HandlerThatStopsTheTimerEndsIt) {
    AppRig r;
    int fires = 0;
    DetectionTimer* self = nullptr;
    // The handler reaches the timer through self, which is set after construction because the
    // lambda cannot name t.
    DetectionTimer t(r.pump, r.clock, [&] {
        ++fires;
        self->stop();
    });
    self = &t;
    t.start();
    r.runFor(10'000);
    EXPECT_EQ(fires, 1);
    EXPECT_FALSE(t.enabled());
}

TEST(DetectionTimer, DestroyedTimerLeavesNothingBehindInThePump) {
    AppRig r;
    int fires = 0;
    {
        // Going out of scope while started must remove the pending pump timer, or the later runFor
        // would call a destroyed timer.
        DetectionTimer t(r.pump, r.clock, [&] { ++fires; });
        t.start();
    }
    r.runFor(5000);
    EXPECT_EQ(fires, 0);
}

TEST(MainForm, FormCreateSetsTheInitialSessionState) {
    for (uint8_t mode : {0, 1, 2, 3}) {
        // Each edition first gets deliberately wrong state, so that every reset FormCreate makes
        // is observed.
        AppRig r(mode);
        SessionState& st = r.s.st;
        st.AutoDetect = false;
        st.Flag_test_busy = true;
        st.Connected = true;
        st.DetectPending = true;
        // expectBulk puts the protocol into bulk reception, which FormCreate must end.
        Protocol(r.s).expectBulk(10);
        st.DebugLogOn = false;
        st.DebugFilter = false;
        st.OsVersionCode = 0;
        st.RetryCount = 99;
        MainForm form(r.s, {}, offline());
        form.FormCreate();
        EXPECT_TRUE(st.AutoDetect);
        EXPECT_FALSE(st.Flag_test_busy);
        EXPECT_FALSE(st.Connected);
        EXPECT_FALSE(st.DetectPending);
        EXPECT_FALSE(Protocol(r.s).receivingBulk());
        EXPECT_TRUE(st.DebugLogOn);
        EXPECT_TRUE(st.DebugFilter);
        EXPECT_EQ(st.OsVersionCode, 5);
        // FormCreate fills the blank sector with kSectorSize bytes of 0xFF; FormClose later
        // empties it.
        EXPECT_EQ(st.BlankSector, std::vector<uint8_t>(kSectorSize, 0xFF));
        // 10 in the customer edition, 5 in the others: the installer edition
        // too, where 0 would let programming pass without a single try.
        EXPECT_EQ(st.RetryCount, mode == 2 ? 10 : 5) << int(mode);
        // The serial line's read interval, whichever front end runs the window.
        EXPECT_EQ(r.link.readInterval, 10u);
        EXPECT_FALSE(form.Timer1().enabled());
        EXPECT_EQ(r.host.title, form.WindowTitle());
        ASSERT_FALSE(form.OpenDialogInitialDir().empty());
        EXPECT_EQ(form.OpenDialogInitialDir().back(), '/');
    }
}

TEST(MainForm, WindowTitlePerEditionAndLanguage) {
    struct Case {
        uint8_t mode, lang;
        std::string title;
    };
    // Mode 3 takes its title from the Bmw catalogue, and the language changes only the product
    // name.
    const Case cases[] = {
        {0, 0, "Velkora File Manager DEBUG V7.02 SP1"},
        {1, 0, "Velkora File Manager R&D V7.02 SP1"},
        {2, 0, "Velkora File Manager V7.02 SP1"},
        {3, 0, "BMW Programming Data Install v2.00"},
        {2, 1, "Velkora 檔案管理員 V7.02 SP1"},
        {2, 3, "Velkora\u3000ファイルマネジャー V7.02 SP1"},
    };
    for (const auto& c : cases) {
        AppRig r(c.mode, c.lang);
        MainForm form(r.s, {}, offline());
        EXPECT_EQ(form.WindowTitle(), c.title);
    }
    EXPECT_EQ(kOpenDialogFilter, "Quentaro binary |*.bn|Quentaro binary2 |*.bn2|Motorala S-Record |*.hx|Binary |*.bin");
}

TEST(MainForm, FormShowStartsDetectionAfterTheIdleInterval) {
    AppRig r;
    int detects = 0;
    MainForm form(r.s, {.Function_Detect = [&] { ++detects; }}, offline());
    form.FormCreate();
    form.FormShow();
    EXPECT_EQ(r.host.deviceText, "Detecting...");
    EXPECT_EQ(r.host.deviceColour, colour::Black);
    EXPECT_TRUE(r.host.boxes.empty());
    EXPECT_TRUE(form.Timer1().enabled());
    EXPECT_EQ(form.Timer1().interval(), DetectIntervalIdle);
    // Detection fires at exactly DetectIntervalIdle after FormShow, which these two steps show is
    // 1000 ms.
    r.runFor(999);
    EXPECT_EQ(detects, 0);
    r.runFor(1);
    EXPECT_EQ(detects, 1);
    // Detection ran with the timer stopped; nothing re-arms it by itself.
    EXPECT_FALSE(form.Timer1().enabled());
    r.runFor(60'000);
    EXPECT_EQ(detects, 1);
}

TEST(MainForm, FormShowDecisionsPerOperatingSystemCode) {
    struct Case {
        uint8_t os;
        bool mustReplace, changeOk;
        bool timer;
        const char* box;   // message box text, or nullptr
        const char* note;  // note panel text, or nullptr
        int changes;
    };
    // Code 1 shows a warning box. Only code 2 asks is_sp3_driver, and when a replacement is needed
    // it calls change_usb_driver once. Success shows a note, failure shows a box, and both leave
    // the timer off.
    const Case cases[] = {
        {1, false, false, true, "Please turn off other programs while running [Velkora File Manager], because other programs maybe cause [Velkora File Manager] to fail.", nullptr, 0},
        {2, false, false, true, nullptr, nullptr, 0},
        {2, true, true, false, nullptr, "USB driver changed, please un-plug USB cable and restart windows", 1},
        {2, true, false, false, "Usb driver change failed!", nullptr, 1},
        {3, true, true, true, nullptr, nullptr, 0},  // the driver check is for code 2 only
        {5, true, true, true, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        AppRig r;
        int detects = 0, changes = 0;
        MainForm::Hooks hooks;
        hooks.Function_Detect = [&] { ++detects; };
        hooks.is_sp3_driver = [&] { return c.mustReplace; };
        hooks.change_usb_driver = [&] {
            ++changes;
            return c.changeOk;
        };
        MainForm form(r.s, hooks, offline());
        form.FormCreate();
        r.s.st.OsVersionCode = c.os;
        form.FormShow();
        SCOPED_TRACE(int(c.os));
        EXPECT_EQ(form.Timer1().enabled(), c.timer);
        EXPECT_EQ(changes, c.changes);
        if (c.box) {
            ASSERT_EQ(r.host.boxes.size(), 1u);
            EXPECT_EQ(r.host.boxes[0].text, c.box);
        } else {
            EXPECT_TRUE(r.host.boxes.empty());
        }
        EXPECT_EQ(r.host.notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
        // Detection happens later only in the cases where FormShow left the timer armed.
        r.runFor(10'000);
        EXPECT_EQ(detects, c.timer ? 1 : 0);
    }
}

TEST(MainForm, Timer1TimerDecisions) {
    struct Case {
        bool autoDetect, pending, busy, connected;
        int detects;
        bool timerAfter;
        uint32_t interval;
        bool pendingAfter;
    };
    // When auto-detect is off, the timer stops and the pending flag stays as it was. If nothing is
    // pending, detection runs once. A busy session never detects and sets pending instead. A
    // pending tick while idle clears the flag and re-arms, with the connected or idle interval
    // chosen by Connected.
    const Case cases[] = {
        {false, false, false, false, 0, false, DetectIntervalIdle, false},
        {false, true, false, false, 0, false, DetectIntervalIdle, true},
        {true, false, false, false, 1, false, DetectIntervalIdle, false},
        // A tick during an operation never detects: it waits for the end.
        {true, false, true, true, 0, false, DetectIntervalIdle, true},
        {true, true, false, false, 0, true, DetectIntervalIdle, false},
        {true, true, false, true, 0, true, DetectIntervalConnected, false},
        {true, true, true, true, 0, false, DetectIntervalIdle, true},
    };
    for (const auto& c : cases) {
        AppRig r;
        int detects = 0;
        MainForm form(r.s, {.Function_Detect = [&] { ++detects; }}, offline());
        form.FormCreate();
        form.Timer1().setInterval(DetectIntervalIdle);
        form.Timer1().start();
        r.s.st.AutoDetect = c.autoDetect;
        r.s.st.DetectPending = c.pending;
        std::optional<BusyScope> busy;
        if (c.busy) busy.emplace(r.s);
        r.s.st.Connected = c.connected;
        // Clearing the text first means "Detecting..." is seen only when this tick re-armed the
        // timer.
        r.host.deviceText.clear();
        form.Timer1Timer();
        SCOPED_TRACE(testing::Message() << c.autoDetect << c.pending << c.busy << c.connected);
        EXPECT_EQ(detects, c.detects);
        EXPECT_EQ(form.Timer1().enabled(), c.timerAfter);
        EXPECT_EQ(form.Timer1().interval(), c.interval);
        EXPECT_EQ(r.s.st.DetectPending, c.pendingAfter);
        EXPECT_EQ(r.host.deviceText, c.timerAfter ? "Detecting..." : "");
    }
}

TEST(MainForm, PendingNotificationDuringOperationDetectsOnlyAfterItEnds) {
    AppRig r;
    int detects = 0;
    MainForm form(r.s, {.Function_Detect = [&] { ++detects; }}, offline());
    form.FormCreate();
    r.s.st.Connected = true;
    // The BusyScope lives in an optional so that reset can end the operation part-way through the
    // test.
    std::optional<BusyScope> busy(std::in_place, r.s);
    r.s.st.DetectPending = true;
    form.Timer1().setInterval(DetectIntervalConnected);
    form.Timer1().start();
    r.runFor(5000);
    EXPECT_EQ(detects, 0);
    EXPECT_FALSE(form.Timer1().enabled());

    // The operation ends, which re-arms the timer: first the pending pass,
    // then detection one connected interval later.
    busy.reset();
    EXPECT_TRUE(form.Timer1().enabled());
    // The first tick after re-arming only clears the pending flag; detection needs one more
    // interval.
    r.runFor(DetectIntervalConnected);
    EXPECT_EQ(detects, 0);
    EXPECT_FALSE(r.s.st.DetectPending);
    r.runFor(DetectIntervalConnected);
    EXPECT_EQ(detects, 1);
}

TEST(MainForm, FormCloseReleasesThenClosesThePortAndFreesBuffers) {
    AppRig r;
    std::vector<std::string> order;
    MainForm::Hooks hooks;
    // The hook records whether the port was still open, judged by a close count of zero, at the
    // moment of release.
    hooks.releaseCartridge = [&] { order.push_back(r.link.closes == 0 ? "release while open" : "release after close"); };
    MainForm form(r.s, hooks, offline());
    form.FormCreate();
    form.FormShow();
    r.link.OpenPort();
    form.FormClose();
    EXPECT_EQ(order, (std::vector<std::string>{"release while open"}));
    EXPECT_EQ(r.link.closes, 1);
    EXPECT_FALSE(form.Timer1().enabled());
    EXPECT_TRUE(r.s.st.BlankSector.empty());

    // A failing close is not reported, and a second close is harmless.
    r.link.throwOnClose = true;
    EXPECT_NO_THROW(form.FormClose());
    EXPECT_TRUE(r.host.boxes.empty());
}

TEST(MainForm, DetectButtonsRunDetectionAtOnce) {
    AppRig r;
    int detects = 0;
    MainForm form(r.s, {.Function_Detect = [&] { ++detects; }}, offline());
    form.Button_detect_deviceClick();
    form.Button_BMW_ProgramData_AutoDetectClick();
    form.Button_BMW_Factory_DetectClick();
    EXPECT_EQ(detects, 3);
    // A form with no hooks: the detect button must not call an empty Function_Detect.
    MainForm noHooks(r.s, {}, offline());
    EXPECT_NO_FATAL_FAILURE(noHooks.Button_detect_deviceClick());
}

// GetOSVersionInfo reports code 5 on this platform.
TEST(OperatingSystem, LinuxIsAnyOtherPlatform) { EXPECT_EQ(GetOSVersionInfo(), 5); }

TEST(OperatingSystem, PriorityOnlyForCodesTwoToFour) {
    struct Case {
        uint8_t os;
        int kind;
        int nice;
    };
    // Only codes 2 to 4 with kind 1 or 2 expect a nice value: 0 for kind 1 and -10 for kind 2.
    // Every other pair, including kind 3, expects -1000.
    const Case cases[] = {
        {0, 1, -1000}, {1, 2, -1000}, {5, 2, -1000}, {6, 1, -1000},
        {2, 1, 0},     {3, 2, -10},   {4, 1, 0},     {4, 3, -1000},
    };
    for (const auto& c : cases) EXPECT_EQ(PriorityNiceValue(c.os, c.kind), c.nice) << int(c.os) << "/" << c.kind;

    // errno is cleared because getpriority can legitimately return -1.
    errno = 0;
    int before = getpriority(PRIO_PROCESS, 0);
    // For code 5, SetPriority returns false and the process priority stays where it was.
    EXPECT_FALSE(SetPriority(5, 2));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
    // High needs privileges: refused quietly without them; normal again after.
    SetPriority(2, 2);
    SetPriority(2, 1);
    // The check runs only when the process began at nice 0; otherwise returning to normal may
    // itself need privileges.
    if (before == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    }
}
