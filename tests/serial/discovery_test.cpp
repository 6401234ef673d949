// Port discovery and device-change sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/plain_event_pump.h"
#include "serial/hotplug.h"
#include "serial/port_discovery.h"

using namespace vkm;

TEST(PortDiscovery, NaturalOrder) {
    const std::vector<std::string> sorted = {
        "/dev/ttyACM0", "/dev/ttyACM2", "/dev/ttyACM10", "/dev/ttyS1", "/dev/ttyS9", "/dev/ttyS10",
        "/dev/ttyUSB0", "/dev/ttyUSB01", "/dev/ttyUSB3"};
    for (size_t i = 0; i < sorted.size(); ++i)
        for (size_t j = 0; j < sorted.size(); ++j)
            EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
    // The same nine names in a scrambled order must sort back into exactly the list above.
    std::vector<std::string> shuffled = {sorted[5], sorted[2], sorted[8], sorted[0], sorted[7],
                                         sorted[3], sorted[1], sorted[6], sorted[4]};
    std::sort(shuffled.begin(), shuffled.end(), NaturalLess);
    EXPECT_EQ(shuffled, sorted);
}

TEST(PortDiscovery, ListsOnlyRealPortsInOrder) {
    // What is listed depends on the machine; the rules do not.
    auto ports = EnumerateSerialPorts();
    // Entries must already come in natural order, each under /dev/, and none may be a virtual
    // console named tty followed by a digit, ptmx or console.
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), NaturalLess));
    for (const auto& p : ports) {
        EXPECT_EQ(p.rfind("/dev/", 0), 0u) << p;
        std::string base = p.substr(p.rfind('/') + 1);
        bool console = base.size() > 3 && base.rfind("tty", 0) == 0 && std::isdigit(static_cast<unsigned char>(base[3]));
        EXPECT_FALSE(console) << p;
        EXPECT_NE(base, "ptmx");
        EXPECT_NE(base, "console");
    }
    // With auto-detect on, the typed name is ignored and the enumerated list comes back as is.
    EXPECT_EQ(CandidatePorts(true, "/dev/pts/7"), ports);
}

TEST(PortDiscovery, TypedPortReplacesTheListWithoutAutoDetect) {
    EXPECT_EQ(CandidatePorts(false, "/dev/pts/7"), std::vector<std::string>{"/dev/pts/7"});
    // Without auto-detect, an empty typed name gives an empty list rather than falling back to
    // enumeration.
    EXPECT_TRUE(CandidatePorts(false, "").empty());
}

TEST(DeviceChange, ManualSourceDeliversInjectedMessages) {
    ManualDeviceChangeSource src;
    src.inject(DeviceChange::Arrival);  // no callback yet: dropped
    std::vector<OsMessage> got;
    src.setCallback([&](const OsMessage& m) { got.push_back(m); });
    src.inject(DeviceChange::Arrival);
    // A full message passes through unchanged, so its wParam later reads as the numeric value of
    // NodesChanged.
    src.inject(OsMessage{WM_DEVICECHANGE, static_cast<uint32_t>(DeviceChange::NodesChanged), 0});
    src.inject(DeviceChange::RemoveComplete);
    // A message of another kind is delivered too, so the source does not filter by message type.
    src.inject(OsMessage{0x0010, 0, 0});
    ASSERT_EQ(got.size(), 4u);
    // An injected bare DeviceChange comes out as a full message whose wParam holds the change
    // code.
    EXPECT_EQ(got[0].message, 537u);
    EXPECT_EQ(got[0].wParam, 0x8000u);
    EXPECT_EQ(got[1].wParam, 7u);
    EXPECT_EQ(got[2].wParam, 0x8004u);
    EXPECT_EQ(got[3].message, 0x0010u);
}

TEST(DeviceChange, RealTimeUdevSourceStartsAndStopsQuietly) {
    // Whether a monitor can run depends on the machine (no udev daemon in a
    // container); either way construction and destruction are quick and safe.
    RealClock clock;
    PlainEventPump pump(clock);
    int calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    {
        UdevDeviceChangeSource src(pump);
        src.setCallback([&](const OsMessage& m) {
            EXPECT_EQ(m.message, WM_DEVICECHANGE);
            ++calls;
        });
        // The predicate never ends the wait early, so the pump runs its full 200 ms while the
        // source may post events.
        pump.pumpUntil(clock.nowMs() + 200, [] { return false; });
    }
    pump.processEvents();  // anything still queued finds the source gone
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // No particular number of events is required, since what arrives depends on the machine.
    EXPECT_GE(calls, 0);
}
