// The device-change handler: notification bursts are debounced through the
// detection timer, and a notification during an operation only marks
// detection as pending.
#include <optional>
#include <gtest/gtest.h>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "shell/device_change.h"
#include "protocol/fake_link.h"
#include "support/catalog_stub.h"
#include "support/recording_host.h"

using namespace vkm;

namespace {

// Main window logic with the detection timer; detection itself is recorded.
struct Rig {
    // Members are constructed in declaration order, clock through form, so the clock exists before
    // pump and link use it. ConnectDeviceChanges sits in the body because source is declared after
    // form and only exists there.
    Rig() : pump(clock), link(pump, clock), s(Edition{}, host, pump, clock, link), form(s, hooks()) {
        ConnectDeviceChanges(s, source, form.Timer1());
    }
    // The detect hook captures this and runs only when the timer fires during pumping, after
    // detections has been built. It stores the virtual time instead of detecting, so tests can
    // compare exact firing times.
    MainForm::Hooks hooks() {
        MainForm::Hooks h;
        h.Function_Detect = [this] { detections.push_back(clock.nowMs()); };
        return h;
    }
    // Advances the pump by ms of virtual time; the stop predicate always returns false, so only
    // the deadline ends the run.
    void runFor(uint64_t ms) { pump.pumpUntil(clock.nowMs() + ms, [] { return false; }); }

    // Virtual time begins at 1000 ms, so the recorded detection times are absolute readings of
    // this clock.
    VirtualClock clock{1000};
    PlainEventPump pump;
    test::RecordingHost host;
    test::FakeLink link;
    Session s;
    MainForm form;
    ManualDeviceChangeSource source;
    std::vector<uint64_t> detections;
};

}  // namespace

TEST(DeviceChange, BurstGivesOneDetectionAnIntervalAfterTheLast) {
    // Runs the burst once idle and once connected, since each state has its own detection
    // interval.
    for (bool connected : {false, true}) {
        Rig r;
        r.s.st.Connected = connected;
        const uint64_t interval = connected ? DetectIntervalConnected : DetectIntervalIdle;
        uint64_t last = 0;
        for (DeviceChange c : {DeviceChange::NodesChanged, DeviceChange::Arrival, DeviceChange::NodesChanged,
                               DeviceChange::RemoveComplete, DeviceChange::NodesChanged}) {
            r.source.inject(c);
            last = r.clock.nowMs();
            r.runFor(interval / 2);
        }
        r.runFor(5000);
        EXPECT_EQ(r.detections, std::vector<uint64_t>{last + interval}) << connected;
        // Once the timer has fired, the status shows Detecting... in black.
        EXPECT_EQ(r.host.deviceText, "Detecting...");
        EXPECT_EQ(r.host.deviceColour, colour::Black);
    }
}

TEST(DeviceChange, OtherMessagesAreIgnored) {
    Rig r;
    r.source.inject(OsMessage{WM_DEVICECHANGE, 0x0018, 0});  // some other device event
    r.source.inject(OsMessage{0x0112, 0x8000, 0});           // not a device change
    r.runFor(5000);
    EXPECT_TRUE(r.detections.empty());
    // Ignored messages leave the timer unarmed and the status text untouched.
    EXPECT_FALSE(r.form.Timer1().enabled());
    EXPECT_TRUE(r.host.deviceText.empty());
}

TEST(DeviceChange, DuringAnOperationOnlyMarksDetectionPending) {
    Rig r;
    r.s.st.Connected = true;
    // Held in an optional so the busy scope can be ended mid-test with reset, which is what
    // re-arms the timer.
    std::optional<BusyScope> busy(std::in_place, r.s);
    r.source.inject(DeviceChange::RemoveComplete);
    EXPECT_TRUE(r.s.st.DetectPending);
    // The interval is set to the connected value even though the timer is expected to stay
    // disabled while the operation runs.
    EXPECT_EQ(r.form.Timer1().interval(), DetectIntervalConnected);
    EXPECT_TRUE(r.host.deviceText.empty());  // the operation's status stays
    r.runFor(10000);                         // the operation goes on
    EXPECT_TRUE(r.detections.empty());
    EXPECT_TRUE(r.s.st.DetectPending);
    EXPECT_FALSE(r.form.Timer1().enabled());

    // The operation ends, which re-arms the timer; detection follows.
    uint64_t t = r.clock.nowMs();
    busy.reset();
    r.runFor(5000);
    EXPECT_FALSE(r.s.st.DetectPending);
    // The expected time counts two connected intervals from the moment the scope ends.
    EXPECT_EQ(r.detections, std::vector<uint64_t>{t + 2 * DetectIntervalConnected});
}

TEST(DeviceChange, UnpluggingAConnectedCardIsNoticedByOnePing) {
    // The whole chain: notification, timer, detection pings, no answer.
    VirtualClock clock{1000};
    PlainEventPump pump(clock);
    test::RecordingHost host;
    test::FakeLink link(pump, clock);
    Session s(Edition{}, host, pump, clock, link);
    DeviceOptions o;
    // A single port is enumerated, so detection has only one candidate to ping.
    o.enumeratePorts = [] { return std::vector<std::string>{"/dev/ttyACM0"}; };
    o.catalog = test::AcceptingCatalogReaders();
    Device device(s, o);
    MainForm form(s, MainForm::DeviceHooks(device));
    ManualDeviceChangeSource source;
    ConnectDeviceChanges(s, source, form.Timer1());

    bool plugged = true;
    // Once plugged is false the script answers nothing, so every ping goes unanswered.
    link.script = [&](const std::vector<uint8_t>& sent, size_t) -> std::vector<test::FakeLink::Chunk> {
        if (!plugged) return {};
        // The reply to the single byte 0x80 carries C0, eight identity bytes and model code 0x84,
        // which the identification table maps to generation III with 256 sectors.
        if (sent == std::vector<uint8_t>{0x80}) return {{2, test::Frame(0x8A, {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0x84})}};
        if (sent == std::vector<uint8_t>{0x81, 0x70, 0xF1}) return {{2, test::Frame(0x81, {0xB0})}};
        return {};
    };
    source.inject(DeviceChange::Arrival);
    pump.pumpUntil(clock.nowMs() + 3000, [] { return false; });
    ASSERT_TRUE(s.st.Connected);
    // Detection is expected to cost exactly one send while the card is plugged.
    EXPECT_EQ(link.writes.size(), 1u);
    EXPECT_FALSE(form.Timer1().enabled());  // detection does not re-arm the timer

    plugged = false;
    link.writes.clear();
    const uint64_t t0 = clock.nowMs();
    // Two notifications in a row are debounced into one detection.
    source.inject(DeviceChange::RemoveComplete);
    source.inject(DeviceChange::NodesChanged);
    pump.pumpUntil(clock.nowMs() + 3000, [] { return false; });
    EXPECT_FALSE(s.st.Connected);
    ASSERT_EQ(link.writes.size(), 2u);  // one ping: two sends within 500 ms, no release on generation III
    // The first ping goes out one connected interval after the notifications, the timer's debounce
    // delay.
    EXPECT_EQ(link.writes[0].atMs, t0 + DetectIntervalConnected);
    EXPECT_EQ(host.deviceText, "Device not EXIST");
}
