// The device-change handler: notification bursts are debounced through the
// detection timer, and a notification during an operation only marks
// detection as pending.
#include <gtest/gtest.h>

#include "app/plain_event_pump.h"
#include "device/device_change.h"
#include "protocol/fake_link.h"
#include "support/recording_host.h"

using namespace vkm;

namespace {

// A detection timer over the event pump: while started it fires every
// interval until stopped; the handler under test drives it.
class TestTimer {
public:
    TestTimer(EventPump& pump, Clock& clock, std::function<void()> onFire)
        : pump_(pump), clock_(clock), onFire_(std::move(onFire)) {}
    void start() {
        if (enabled_) return;
        enabled_ = true;
        arm();
    }
    void stop() {
        enabled_ = false;
        if (id_) pump_.cancelTimer(id_);
        id_ = 0;
    }
    void setInterval(uint32_t ms) {
        interval_ = ms;
        if (enabled_) {
            stop();
            start();
        }
    }
    uint32_t interval() const { return interval_; }
    bool enabled() const { return enabled_; }

private:
    void arm() {
        id_ = pump_.postAt(clock_.nowMs() + interval_, [this] {
            id_ = 0;
            arm();
            onFire_();
        });
    }
    EventPump& pump_;
    Clock& clock_;
    std::function<void()> onFire_;
    uint32_t interval_ = 1000;
    bool enabled_ = false;
    EventPump::TimerId id_ = 0;
};

struct Rig {
    Rig()
        : pump(clock),
          link(pump, clock),
          s(Edition{}, host, pump, clock, link),
          timer(pump, clock, [this] { fire(); }) {
        ConnectDeviceChanges(s, source, timer);
    }
    // What the timer's handler does: stop, then detect unless detection was
    // deferred by an operation, in which case re-arm once it has ended.
    void fire() {
        timer.stop();
        if (!s.st.DetectPending) {
            detections.push_back(clock.nowMs());
            return;
        }
        if (!s.st.OperationBusy) {
            timer.setInterval(s.st.Connected ? DetectIntervalConnected : DetectIntervalIdle);
            timer.start();
            s.st.DetectPending = false;
        }
    }
    void runFor(uint64_t ms) { pump.pumpUntil(clock.nowMs() + ms, [] { return false; }); }

    VirtualClock clock{1000};
    PlainEventPump pump;
    test::RecordingHost host;
    test::FakeLink link;
    Session s;
    ManualDeviceChangeSource source;
    TestTimer timer;
    std::vector<uint64_t> detections;
};

}  // namespace

TEST(DeviceChange, BurstGivesOneDetectionAnIntervalAfterTheLast) {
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
    EXPECT_FALSE(r.timer.enabled());
    EXPECT_TRUE(r.host.deviceText.empty());
}

TEST(DeviceChange, DuringAnOperationOnlyMarksDetectionPending) {
    Rig r;
    r.s.st.Connected = true;
    r.s.st.OperationBusy = true;
    r.source.inject(DeviceChange::RemoveComplete);
    EXPECT_TRUE(r.s.st.DetectPending);
    EXPECT_EQ(r.timer.interval(), DetectIntervalConnected);
    EXPECT_TRUE(r.host.deviceText.empty());  // the operation's status stays
    r.runFor(10000);                         // the operation goes on
    EXPECT_TRUE(r.detections.empty());
    EXPECT_TRUE(r.s.st.DetectPending);
    EXPECT_FALSE(r.timer.enabled());

    // The operation ends and re-arms the timer; detection follows.
    r.s.st.OperationBusy = false;
    r.timer.start();
    uint64_t t = r.clock.nowMs();
    r.runFor(5000);
    EXPECT_FALSE(r.s.st.DetectPending);
    EXPECT_EQ(r.detections, std::vector<uint64_t>{t + 2 * DetectIntervalConnected});
}
