// Detection against the simulated cartridge of every model code (in
// process, virtual clock). The card refuses requests sent at line settings
// its generation does not use, so identification's re-open is checked too.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "sim/sim_link.h"
#include "support/catalog_stub.h"
#include "support/recording_host.h"

using namespace vkm;
using Bytes = std::vector<uint8_t>;

namespace {

// Every port leads to the same simulated cartridge. Members are built in declaration order, so
// clock, pump, host and link must stay above s, and s above device, for the initialiser list to
// receive constructed objects. appMode becomes the edition's first field; RefusedModels in
// detect_test uses 0 for the debug edition.
struct SimRig {
    explicit SimRig(sim::CartridgeConfig cfg, uint8_t appMode = 2)
        : pump(clock), link(pump, clock, cfg), s(Edition{appMode, 0}, host, pump, clock, link), device(s, options()) {}
    // Both names reach one cartridge; only setSilentPorts makes a name silent. The accepting
    // catalogue readers leave the identification exchange to decide the connection.
    DeviceOptions options() {
        DeviceOptions o;
        o.catalog = test::AcceptingCatalogReaders();
        o.enumeratePorts = [] { return std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}; };
        return o;
    }
    // Requests the card received (data packets excluded), in order.
    std::vector<Bytes> requests() {
        std::vector<Bytes> out;
        // Only host-sent entries that are not data packets are kept. A fresh list therefore starts
        // with the identification byte, and after clearLog a lone ping or release is the only
        // entry.
        for (const auto& e : link.cartridge().log())
            if (e.fromHost && !e.data) out.push_back(e.bytes);
        return out;
    }
    VirtualClock clock{20000};
    PlainEventPump pump;
    test::RecordingHost host;
    sim::SimLink link;
    Session s;
    Device device;
};

// strictLineSettings makes the cartridge refuse requests sent at line settings its generation does
// not use. A connected case therefore also shows that detection re-opened the port at that
// generation's settings after identifying. serial and aux are fixed so the window fields can be
// compared per case; for example, aux 0x0A0B0C0D shows as "0A 0B 0C 0D".
sim::CartridgeConfig Config(const std::string& model) {
    sim::CartridgeConfig c;
    c.model = model;
    c.serial = 0x00002C05;
    c.aux = 0x0A0B0C0D;
    c.strictLineSettings = true;
    return c;
}

}  // namespace

// A zero in blocks or nmax keeps the cartridge's default. An empty sys list value-initialises all
// six system sectors to zero. An empty closeRelease means nothing may be sent on close.
TEST(DetectSim, EveryModelCode) {
    struct Case {
        std::string model;
        uint32_t blocks, nmax;
        bool connected;
        CardGeneration generation;
        uint32_t sectors;
        std::array<uint16_t, 6> sys;
        std::vector<std::string> log;
        std::string serial;
        Bytes closeRelease;
    } cases[] = {
        {"I", 0, 0, true, gen::I, 128, {}, {"Hardware: Velkora I", "Total space: 8MB", "TWO CHIP FLASH INSIDE", ""},
         "00 00 2C 05", {0x81, 0x90, 0x11}},
        {"0x80", 0, 0, true, gen::II, 128, {}, {"Hardware: Velkora II", "Total space: 8MB", "ONE CHIP FLASH INSIDE", ""},
         "00 00 2C 05", {0x81, 0x90, 0x11}},
        {"0x81", 0, 0, true, gen::II, 256, {},
         {"Hardware: Velkora II", "Total space: 16MB", "TWO CHIP FLASH INSIDE", ""}, "00 00 2C 05",
         {0x81, 0x90, 0x11}},
        {"0x82", 0, 0, true, gen::III, 1024, {},
         {"Hardware: Velkora III", "Total space:64MB", "ONE CHIP FLASH INSIDE", ""}, "RR 01 2C 05", {}},
        {"0x83", 0, 0, true, gen::III, 512, {},
         {"Hardware: Velkora III", "Total space:32MB", "ONE CHIP FLASH INSIDE", ""}, "RR 01 2C 05", {}},
        {"0x84", 0, 0, true, gen::III, 256, {},
         {"Hardware: Velkora III", "Total space:16MB", "ONE CHIP FLASH INSIDE", ""}, "RR 01 2C 05", {}},
        {"0x85", 0, 0, true, gen::III, 2048, {},
         {"Hardware: Velkora III", "Total space:128MB", "ONE CHIP FLASH INSIDE", ""}, "RR 01 2C 05", {}},
        {"0x89", 0, 0, true, gen::IV, 14999, {15000, 15001, 0, 0, 0, 0},
         {"Hardware: Velkora IV", "Total space:937MB", "ONE CHIP FLASH INSIDE", ""}, "00 00 2C 05", {}},
        {"0x8A", 0, 0, true, gen::IV, 59999, {60000, 60001, 0, 0, 0, 0},
         {"Hardware: Velkora IV", "Total space:3749MB", "ONE CHIP FLASH INSIDE", ""}, "00 00 2C 05", {}},
        {"0x8B", 0, 0, true, gen::IV, 59999, {60000, 60001, 0, 0, 0, 0},
         {"Hardware: Velkora IV", "Total space:3749MB", "ONE CHIP FLASH INSIDE", ""}, "00 00 2C 05", {}},
        {"0x8C", 1024, 0, true, gen::V, 992, {1022, 1023, 1016, 1017, 1022, 1023},
         {"Hardware: Velkora V", "ONE CHIP FLASH INSIDE", ""}, "00 00 2C 05", {}},
        {"0x7F", 4096, 0, true, gen::VI_Test, 4064, {4094, 4095, 4088, 4089, 4094, 4095},
         {"Hardware: Velkora VI_test", "ONE CHIP FLASH INSIDE", ""}, "00 00 2C 05", {}},
        {"0x8D", 0, 30000, true, gen::VI, 32768, {30254, 30255, 0, 0, 30254, 30255},
         {"Step1, USB detect on device the VKM_ID = VKM_V600", "VKM_HW := ZADI600", "Hardware: Velkora VI", ""},
         "00 00 2C 05", {0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}},
        {"0x8D", 0, 70000 - 256, true, gen::VI, 81920, {59998, 59999, 0, 0, 59998, 59999},
         {"Step1, USB detect on device the VKM_ID = VKM_V600", "VKM_HW := ZADI600", "Hardware: Velkora VI", ""},
         "00 00 2C 05", {0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}},
        {"0x00", 0, 0, false, gen::III, 1, {}, {"Fault code:0003"}, "", {}},
        {"0x86", 0, 0, false, gen::I, 1, {}, {"Fault code:0001"}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        sim::CartridgeConfig cfg = Config(c.model);
        // Only non-zero overrides are applied, so the size a model code gets by default is what
        // the sectors column checks.
        if (c.blocks) cfg.blocks = c.blocks;
        if (c.nmax) cfg.nmax = c.nmax;
        SimRig r(cfg);
        r.device.Function_Detect();
        EXPECT_EQ(r.s.st.Connected, c.connected);
        EXPECT_EQ(r.s.st.card.Generation, c.generation);
        EXPECT_EQ(r.s.st.card.SectorCount, c.sectors);
        EXPECT_EQ(r.s.st.card.SystemSectors, c.sys);
        EXPECT_EQ(r.host.infoLog, c.log);
        EXPECT_EQ(r.device.window().serialField, c.serial);
        EXPECT_EQ(r.host.deviceText, c.connected ? "Device EXIST" : "Device not EXIST");
        // The refused codes 0x00 and 0x86 stop after the single warning box. The scan, ping and
        // release checks below apply only to connected cards.
        if (!c.connected) {
            EXPECT_EQ(r.host.boxes.size(), 1u);
            continue;
        }
        EXPECT_EQ(r.device.window().auxField, "0A 0B 0C 0D");
        // Scan: the identification byte went to the last listed port only.
        std::vector<Bytes> req = r.requests();
        ASSERT_FALSE(req.empty());
        // Only the first request is compared, because generation VI and the test unit send 0xAA
        // after it.
        EXPECT_EQ(req[0], Bytes{0x80});
        // A second detection only pings, and the card answers the ping.
        r.link.cartridge().clearLog();
        r.device.Function_Detect();
        EXPECT_TRUE(r.s.st.Connected);
        req = r.requests();
        ASSERT_EQ(req.size(), 1u);
        // Only generation VI uses the four-byte ping; VI_Test and the older families use the
        // three-byte one.
        EXPECT_EQ(req[0], c.generation == gen::VI ? (Bytes{0x02, 0x81, 0x70, 0xF3}) : (Bytes{0x81, 0x70, 0xF1}));
        // Close: the release of the generation, nothing for the others.
        r.link.cartridge().clearLog();
        r.device.FormCloseRelease();
        req = r.requests();
        if (c.closeRelease.empty()) {
            EXPECT_TRUE(req.empty());
        } else {
            ASSERT_EQ(req.size(), 1u);
            EXPECT_EQ(req[0], c.closeRelease);
        }
        // Comparing the info log again shows that neither the ping nor the close added a line to
        // it.
        EXPECT_EQ(r.host.infoLog, c.log);  // no sender fault on the way
    }
}

// Both generation VI and the test unit send exactly two requests, identification and then 0xAA,
// before they count as connected.
TEST(DetectSim, CommandModeRequestsOfGenerationVIAndTheTestUnit) {
    for (const char* model : {"0x8D", "0x7F"}) {
        SimRig r(Config(model));
        r.device.Function_Detect();
        ASSERT_TRUE(r.s.st.Connected) << model;
        std::vector<Bytes> req = r.requests();
        ASSERT_EQ(req.size(), 2u) << model;
        EXPECT_EQ(req[1], Bytes{0xAA});
    }
}

// A cartridge that never answers costs each of the two ports its full 1011 ms on the virtual
// clock, 2022 ms in all.
TEST(DetectSim, SilentCardAndSilentPorts) {
    sim::CartridgeConfig cfg = Config("0x84");
    cfg.faults.neverAnswer = true;
    SimRig r(cfg);
    uint64_t t0 = r.clock.nowMs();
    r.device.Function_Detect();
    EXPECT_FALSE(r.s.st.Connected);
    EXPECT_EQ(r.clock.nowMs() - t0, 2 * 1011u);
    EXPECT_EQ(r.host.deviceText, "Device not EXIST");

    SimRig q(Config("0x8C"));
    // With the last-listed port silent, the scan moves on to the first, and the link stays open on
    // that port.
    q.link.setSilentPorts({"/dev/ttyACM1"});
    q.device.Function_Detect();
    EXPECT_TRUE(q.s.st.Connected);
    EXPECT_EQ(q.link.commName(), "/dev/ttyACM0");
}

TEST(DetectSim, ReplySplitIntoSingleBytesStillIdentifies) {
    sim::CartridgeConfig cfg = Config("0x85");
    cfg.faults.oneByteChunks = true;
    SimRig r(cfg);
    // A stale generation VI identity from an earlier card must not change how the byte-by-byte
    // reply of a generation III card is assembled.
    WriteIdentity(r.s.st).Generation = gen::VI;  // a generation VI card was connected before
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.SectorCount, 2048u);
}

TEST(DetectSim, BadChecksumIsNoAnswer) {
    sim::CartridgeConfig cfg = Config("0x85");
    cfg.faults.badChecksum = true;
    SimRig r(cfg);
    r.device.Function_Detect();
    EXPECT_FALSE(r.s.st.Connected);
    // A bad checksum is treated as silence: there is no connection and, unlike a refused model, no
    // box.
    EXPECT_TRUE(r.host.boxes.empty());
}
