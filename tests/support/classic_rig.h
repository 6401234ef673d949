// A detected card of generations I to V or the test unit on the in-process
// simulator and a virtual clock, with a FaultLink in between; for the
// sector, catalogue and whole-card tests. Header-only: include it only from
// tests that link the device library and the simulator.
#pragma once

#include "support/catalog_stub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "sim/sim_link.h"
#include "support/fault_link.h"
#include "support/recording_host.h"

namespace vkm::test {

inline sim::CartridgeConfig RigConfig(const std::string& model) {
    sim::CartridgeConfig c;
    c.model = model;
    c.timing.chipEraseMs = model == "I" ? 34000 : model == "0x80" || model == "0x81" ? 26000 : 3000;
    c.timing.sectorEraseMs = 50;
    c.timing.selfTestMs = 1000;
    return c;
}

struct ClassicRig {
    explicit ClassicRig(sim::CartridgeConfig cfg, uint8_t appMode = 2, CatalogReaders readers = AcceptingCatalogReaders(),
                        uint8_t uiLanguage = 0)
        : pump(clock),
          sim(pump, clock, cfg),
          link(sim),
          s(Edition{appMode, uiLanguage}, host, pump, clock, link),
          device(s, Options(std::move(readers))) {
        // Read-backs and saved partner sectors go to the test program's own
        // data folder, never into the build tree.
        if (const char* data = std::getenv("XDG_DATA_HOME")) s.st.ReadBackFolder = data;
    }
    explicit ClassicRig(const std::string& model, uint8_t appMode = 2, CatalogReaders readers = AcceptingCatalogReaders())
        : ClassicRig(RigConfig(model), appMode, std::move(readers)) {}

    static DeviceOptions Options(CatalogReaders readers) {
        DeviceOptions o;
        o.enumeratePorts = [] { return std::vector<std::string>{"/dev/ttyACM0"}; };
        o.catalog = std::move(readers);
        return o;
    }

    // Detects the card; the card's log starts afresh afterwards.
    bool detect() {
        device.Function_Detect();
        sim.cartridge().clearLog();
        host.infoLog.clear();
        host.boxes.clear();
        return s.st.Connected;
    }

    // Requests the card received (data packets excluded), in order.
    std::vector<std::vector<uint8_t>> requests() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& e : sim.cartridge().log())
            if (e.fromHost && !e.data && !e.note) out.push_back(e.bytes);
        return out;
    }
    size_t dataPackets() {
        size_t n = 0;
        for (const auto& e : sim.cartridge().log())
            if (e.fromHost && e.data) ++n;
        return n;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : host.infoLog)
            if (l == line) return true;
        return false;
    }
    sim::FlashStore& flash() { return sim.cartridge().flash(); }

    VirtualClock clock{20000};
    PlainEventPump pump;
    RecordingHost host;
    sim::SimLink sim;
    FaultLink link;
    Session s;
    Device device;
};

// A sector of pseudo-random bytes.
inline std::vector<uint8_t> Pattern(uint32_t seed) {
    std::vector<uint8_t> d(65536);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : d) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return d;
}

}  // namespace vkm::test
