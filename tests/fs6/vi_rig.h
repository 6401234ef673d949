// A generation VI card in process: the simulator behind SimLink on a virtual
// clock, a session with a recording host, the file system beside it, and
// detection with the generation VI readers plugged in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/logs.h"
#include "app/plain_event_pump.h"
#include "device/device.h"
#include "fs6/vkm6_card.h"
#include "sim/named_preload.h"
#include "sim/sim_link.h"
#include "sim/vi_fs.h"
#include "support/fault_link.h"
#include "support/recording_host.h"

namespace vkm::test {

inline sim::CartridgeConfig ViConfig(uint32_t nmax = 2000) {
    sim::CartridgeConfig c;
    c.model = "0x8D";
    c.nmax = nmax;
    return c;
}

struct ViRig {
    explicit ViRig(sim::CartridgeConfig cfg, const std::string& preload = "demo", uint8_t appMode = 1)
        : ViRig(MakeCard(cfg, preload), appMode) {}
    explicit ViRig(uint32_t nmax = 2000, const std::string& preload = "demo", uint8_t appMode = 1)
        : ViRig(ViConfig(nmax), preload, appMode) {}
    ViRig(std::shared_ptr<sim::Cartridge> cart, uint8_t appMode)
        : pump(clock),
          link(pump, clock, std::move(cart)),
          fault(link),
          s(Edition{appMode, 0}, host, pump, clock, fault),
          card(s, CardOptions()),
          device(s, Options()) {}

    static std::shared_ptr<sim::Cartridge> MakeCard(const sim::CartridgeConfig& cfg, const std::string& preload) {
        std::shared_ptr<sim::Cartridge> c = sim::Cartridge::Create(cfg);
        std::string err;
        if (!preload.empty() && !sim::ApplyNamedPreload(*c, preload, &err)) ADD_FAILURE() << err;
        return c;
    }
    VKM6CardOptions CardOptions() {
        VKM6CardOptions o;
        o.setPriority = [](int) {};
        return o;
    }
    DeviceOptions Options() {
        DeviceOptions o;
        o.enumeratePorts = [] { return std::vector<std::string>{"/dev/ttyACM0"}; };
        o.setPriority = [](int) {};
        o.catalog = card.catalogReaders();
        return o;
    }

    // Detection with the mount; on a card without a file system the two
    // update questions are answered with `update`.
    bool detect(bool update = false) {
        if (update) host.answers = {Answer::Yes, Answer::Yes};
        device.Function_Detect();
        return s.st.Connected;
    }
    sim::Cartridge& cart() { return link.cartridge(); }
    uint32_t nmax() { return cart().config().nmax; }
    VKM6& fs() { return card.fs(); }

    // Sector numbers of the sector writes the card completed, in order.
    std::vector<uint32_t> sectorWrites() const {
        std::vector<uint32_t> out;
        for (const auto& e : const_cast<sim::SimLink&>(link).cartridge().log())
            if (e.fromHost && !e.data && e.bytes.size() == 10 && e.bytes[0] == 0x09 && e.bytes[1] == 0xA0)
                out.push_back(static_cast<uint32_t>(e.bytes[2]) << 24 | static_cast<uint32_t>(e.bytes[3]) << 16 |
                              static_cast<uint32_t>(e.bytes[4]) << 8 | e.bytes[5]);
        return out;
    }
    // Every sector write to `sector` is lost on the line (all its attempts
    // fail); every other request, and its packets, pass.
    void loseWritesTo(uint32_t sector) {
        fault.onWrite = [this, sector](const uint8_t* d, size_t n) {
            if (n >= 64) return;  // a data packet goes where its request went
            fault.cut = n == 10 && d[0] == 0x09 && d[1] == 0xA0 &&
                        (static_cast<uint32_t>(d[2]) << 24 | static_cast<uint32_t>(d[3]) << 16 |
                         static_cast<uint32_t>(d[4]) << 8 | d[5]) == sector;
        };
    }
    void passAllWrites() {
        fault.onWrite = nullptr;
        fault.cut = false;
    }
    bool boxShown(const std::string& text) const {
        for (const auto& b : host.boxes)
            if (b.text == text) return true;
        return false;
    }

    VirtualClock clock{20000};
    PlainEventPump pump;
    RecordingHost host;
    sim::SimLink link;
    FaultLink fault;  // passes everything unless a test says otherwise
    Session s;
    VKM6Card card;
    Device device;
};

// The catalogue as "path|name lines|units" strings, in list order.
inline std::vector<std::string> CatalogueText(const VKM6& fs) {
    std::vector<std::string> out;
    for (const VKM_FatData& r : fs.catalogue()) {
        std::string name = TitleText(r, 0);
        for (int l = 1; l < 3; ++l)
            if (!TitleText(r, l).empty()) name += "\n" + TitleText(r, l);
        out.push_back(DescriptionText(r) + "|" + name + "|" + std::to_string(r.SectorLength));
    }
    return out;
}

// The card's own listing in the same form.
inline std::vector<std::string> SimListingText(const sim::Cartridge& c) {
    std::vector<std::string> out;
    for (const auto& f : sim::ListViCard(c.flash(), c.config().nmax).files)
        out.push_back(f.path + "|" + f.name + "|" + std::to_string(f.units));
    return out;
}

// A scratch folder removed at the end of the test.
struct TempDir {
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "vkm-fs6-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace vkm::test
