// A run on a card of generations I to V as the user and the machine can
// interrupt it: the cable pulled in the middle of an install, the user's
// cancel, a device change and a detection tick while it runs. The install
// goes through the customer workflow on a simulated card (virtual clock).
#include <gtest/gtest.h>

#include <optional>

#include "shell/main_form.h"
#include "catalog/journal.h"
#include "classic_flow_rig.h"
#include "shell/device_change.h"

using namespace vkm;
using namespace vkm::test;

namespace {

bool Logged(const RecordingHost& h, const std::string& part) {
    for (const std::string& l : h.infoLog)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// The cable goes after the second sector of a six-sector install: the run
// ends within two seconds with a fault that says the card is gone (no
// time-outs of the silent card, no retries), the journal keeps the run
// open, and the card shows what it held before (after the restore).
TEST(RunControl, PulledCableEndsTheInstallAtOnce) {
    for (const char* model : {"0x84", "0x8C"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        FlowRig f(model);
        ASSERT_TRUE(f.demo());
        const std::vector<std::string> before = f.names();
        const Package p = MakePackage(dir.path(), "NEWCAR", 6, 7);
        ASSERT_TRUE(f.load({p}));
        std::optional<uint64_t> pulledAt;
        f.rig.host.onWorkProgress = [&](int done, int) {
            if (done == 2 && !pulledAt) {
                f.rig.sim.pullCable();
                pulledAt = f.rig.clock.nowMs();
            }
        };
        f.flows.Button_InstallClick();
        ASSERT_TRUE(pulledAt);
        EXPECT_LT(f.rig.clock.nowMs() - *pulledAt, 2000u);
        EXPECT_EQ(f.rig.host.status1, "Program Fail!");
        EXPECT_TRUE(Logged(f.rig.host, "the card is gone: Input/output error")) << testing::PrintToString(f.rig.host.infoLog);
        EXPECT_TRUE(f.rig.s.link.lost());

        // Detection finds the card gone at once; plugged in again, the
        // journal's open run is what it finds, and the restore (answered
        // Yes) brings back what the card held.
        f.rig.device.Function_Detect();
        EXPECT_FALSE(f.st().Connected);
        EXPECT_EQ(f.rig.host.deviceText, "Device not EXIST");
        f.rig.sim.plugIn();
        f.rig.host.answers.push_back(Answer::Yes);
        ASSERT_TRUE(f.rig.detect());
        EXPECT_EQ(f.names(), before);
        for (const auto& [name, sectors] : DemoPackages(sim::Family(model == std::string("0x84") ? sim::Family::III
                                                                                                 : sim::Family::V))) {
            const VKM_FatData* e = f.entry(name);
            ASSERT_NE(e, nullptr) << name;
            std::vector<Bytes> got = f.readEntry(*e);
            for (size_t k = 0; k < sectors.size(); ++k) {
                if (!sectors[k].empty()) {
                    EXPECT_EQ(got[k], sectors[k]) << name << " sector " << k;
                }
            }
        }
    }
}

// The cable goes while a sector's packets are on their way (the card
// pulls it as its second sector write completes, before acknowledging the
// last packet): the sector is not tried again on a line that is gone, so
// the run ends at once and says so once.
TEST(RunControl, PulledCableInTheMiddleOfASectorIsNotRetried) {
    for (const char* model : {"0x84", "0x8C"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        sim::CartridgeConfig cfg = RigConfig(model);
        cfg.faults.unplugAfterSectorWrites = 2;
        FlowRig f(cfg);
        ASSERT_TRUE(f.demo());
        ASSERT_TRUE(f.load({MakePackage(dir.path(), "NEWCAR", 6, 7)}));
        const uint64_t t0 = f.rig.clock.nowMs();
        const OpResult r = f.flows.Button_InstallClick();
        EXPECT_LT(f.rig.clock.nowMs() - t0, 2000u);
        EXPECT_EQ(f.rig.host.status1, "Program Fail!");
        EXPECT_TRUE(f.rig.s.link.lost());
        // The sector's fault comes back up to the run's result.
        EXPECT_FALSE(r);
        EXPECT_EQ(r.fault.cause, FaultCause::CardGone);
        EXPECT_EQ(r.fault.code, "0032");
        // The packet that found the line gone (0000), then the sector (0032).
        std::vector<std::string> faults;
        for (const std::string& l : f.rig.host.infoLog)
            if (l.starts_with("Fault code:")) faults.push_back(l.substr(0, 15));
        EXPECT_EQ(faults, (std::vector<std::string>{"Fault code:0000", "Fault code:0032"}))
            << testing::PrintToString(f.rig.host.infoLog);
        EXPECT_EQ(f.rig.sim.cartridge().completedSectorWrites(), 2u);
    }
}

// Cancel takes effect before the next sector: nothing more is written, the
// catalogue is not, the run fails saying so, and the next run is not
// cancelled.
TEST(RunControl, CancelStopsAtTheNextSector) {
    TempDir dir;
    FlowRig f("0x84");
    ASSERT_TRUE(f.demo());
    const std::vector<std::string> before = f.names();
    ASSERT_TRUE(f.load({MakePackage(dir.path(), "NEWCAR", 6, 7)}));
    uint32_t writesAtCancel = 0;
    f.rig.host.onWorkProgress = [&](int done, int) {
        if (done == 3 && !f.rig.s.cancelRequested()) {
            writesAtCancel = f.rig.sim.cartridge().completedSectorWrites();
            f.rig.s.requestCancel();
        }
    };
    f.rig.sim.cartridge().clearLog();
    const uint32_t writesBefore = f.rig.sim.cartridge().completedSectorWrites();
    f.flows.Button_InstallClick();
    EXPECT_GT(writesAtCancel, writesBefore);
    EXPECT_EQ(f.rig.sim.cartridge().completedSectorWrites(), writesAtCancel);
    EXPECT_EQ(f.rig.host.status1, "Program Fail!");
    EXPECT_TRUE(Logged(f.rig.host, "Cancelled")) << testing::PrintToString(f.rig.host.infoLog);
    ASSERT_TRUE(Function_ReadFAT(f.rig.s));
    EXPECT_EQ(f.names(), before);

    // The next run starts without the cancel.
    f.rig.host.onWorkProgress = nullptr;
    f.rig.host.answers.push_back(Answer::Yes);
    ASSERT_TRUE(f.rig.detect());
    ASSERT_TRUE(f.load({MakePackage(dir.path(), "OTHER", 2, 8)}));
    f.flows.Button_InstallClick();
    EXPECT_EQ(f.rig.host.status1, "Program OK!");
}

// A device change and a detection tick in the middle of an install do not
// run detection (it would reset the reply state the install waits on):
// detection runs once, after the install.
TEST(RunControl, DetectionWaitsForTheRunningInstall) {
    TempDir dir;
    FlowRig f("0x84");
    ASSERT_TRUE(f.demo());
    int detects = 0;
    MainForm form(f.rig.s, {.Function_Detect = [&] { ++detects; }}, {});
    ManualDeviceChangeSource changes;
    ConnectDeviceChanges(f.rig.s, changes, form.Timer1());
    form.Timer1().setInterval(DetectIntervalConnected);
    form.Timer1().start();
    ASSERT_TRUE(f.load({MakePackage(dir.path(), "NEWCAR", 4, 7)}));
    int ticks = 0;
    f.rig.host.onWorkProgress = [&](int, int) {
        changes.inject(DeviceChange::NodesChanged);
        form.Timer1Timer();
        ++ticks;
    };
    f.flows.Button_InstallClick();
    EXPECT_EQ(f.rig.host.status1, "Program OK!");
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(detects, 0);
    EXPECT_TRUE(f.st().DetectPending);
    f.rig.pump.pumpUntil(f.rig.clock.nowMs() + 1000, [&] { return detects > 0; });
    EXPECT_EQ(detects, 1);
}
