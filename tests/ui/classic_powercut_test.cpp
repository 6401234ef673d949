// The card stops answering after each sector write of an install run (every
// generation I to V) and of a compaction run (generation III): the run ends
// with a fault and never hangs, and a fresh card process on the same flash
// image is read back. What it shows is counted per cut:
//   old      the old catalogue, every package it names as it was
//   new      the new catalogue, every package it names as installed
//   lost     no catalogue reads back (the catalogue or table write was cut)
//   damaged  a catalogue naming sectors that no longer hold its packages
// "lost" and "damaged" are the cuts a host-side journal and a safe write
// order have to cover; after a cut compaction the card's image is on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "classic_flow_rig.h"

using namespace vkm;
using namespace vkm::test;

namespace {

using Card = std::map<std::string, std::vector<Bytes>>;  // package name -> its sectors (catalogue sector empty)

enum class Outcome { Old, New, Lost, Damaged };

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Old: return "old";
        case Outcome::New: return "new";
        case Outcome::Lost: return "lost";
        case Outcome::Damaged: return "damaged";
    }
    return "?";
}

// What the card reads back as; `damaged` is also what neither state names.
Outcome Classify(FlowRig& f, const Card& before, const Card& after) {
    std::vector<std::string> names = f.names();
    if (names.empty()) return Outcome::Lost;
    std::sort(names.begin(), names.end());
    for (const auto& [state, card] : {std::pair{Outcome::Old, &before}, std::pair{Outcome::New, &after}}) {
        std::vector<std::string> want;
        for (const auto& [name, data] : *card) want.push_back(name);
        if (names != want) continue;
        // The flash sectors the card's catalogue and mapping table name.
        for (const auto& [name, data] : *card) {
            const VKM_FatData& e = *f.entry(name);
            if (e.SectorLength != data.size()) return Outcome::Damaged;
            for (uint32_t k = 0; k < e.SectorLength; ++k) {
                const uint32_t l = e.StartSector + k;
                if (l == kCatalogueSector) continue;
                const uint32_t p = f.physical(l);
                if (p >= f.rig.flash().sectorCount() || f.rig.flash().sector(p) != data[k]) return Outcome::Damaged;
            }
        }
        return state;
    }
    return Outcome::Damaged;
}

sim::CartridgeConfig Config(const std::string& model, int cutAfter = -1) {
    sim::CartridgeConfig c = RigConfig(model);
    c.faults.stopAfterSectorWrites = cutAfter;
    return c;
}

// Writes the card's content before the run.
using Prepare = std::function<void(FlowRig&)>;

struct CutRun {
    bool programmed = false;
    uint32_t writes = 0;
    std::string status1;
    bool faultShown = false;
};

// A fresh card process on the flash the cut card left.
void CopyFlash(const sim::FlashStore& from, sim::FlashStore& to) {
    for (uint32_t i = 0; i < from.sectorCount(); ++i) {
        if (from.isErased(i)) continue;
        const Bytes d = from.sector(i);
        to.overwrite(i, 0, d.data(), d.size());
    }
}

// Every cut of one install (the customer flow): the counts of what the card
// shows afterwards. check sees each cut run and its outcome.
std::map<Outcome, int> CutEveryWrite(const std::string& model, const std::filesystem::path& data,
                                     const Prepare& prepare, const std::vector<Package>& packages,
                                     const Card& before, const Card& after,
                                     const std::function<void(const CutRun&, Outcome)>& check = {}) {
    uint32_t total = 0;
    std::map<Outcome, int> counts;
    for (uint32_t cut = 0; cut == 0 || cut <= total; ++cut) {
        SCOPED_TRACE("cut after write " + std::to_string(cut) + " of " + std::to_string(total));
        FlowRig f(Config(model, cut == 0 ? -1 : static_cast<int>(cut)));
        f.st().UserDataFolder = data.string();
        prepare(f);
        EXPECT_TRUE(f.rig.detect());
        EXPECT_TRUE(f.load(packages));
        f.flows.Button_InstallClick();
        CutRun r;
        r.status1 = f.rig.host.status1;
        const auto& h = f.rig.host.status1History;
        r.programmed = std::find(h.begin(), h.end(), "Program OK!") != h.end();
        r.writes = f.rig.sim.cartridge().completedSectorWrites();
        for (const std::string& l : f.rig.host.infoLog) r.faultShown |= l.rfind("Fault code:", 0) == 0;
        if (cut == 0) {
            EXPECT_TRUE(r.programmed) << r.status1;
            total = r.writes;
        } else {
            EXPECT_EQ(r.writes, cut);
            if (cut < total) {
                EXPECT_FALSE(r.programmed);
                EXPECT_EQ(r.status1, "Program Fail!");
                EXPECT_TRUE(r.faultShown);
            }
        }
        FlowRig again(Config(model));
        CopyFlash(f.rig.flash(), again.rig.flash());
        EXPECT_TRUE(again.rig.detect());
        const Outcome o = Classify(again, before, after);
        if (cut == 0) {
            EXPECT_EQ(o, Outcome::New);
            continue;
        }
        ++counts[o];
        if (check) check(r, o);
    }
    std::string line = model + ": " + std::to_string(total) + " cuts:";
    for (const auto& [o, n] : counts) line += std::string(" ") + OutcomeName(o) + " " + std::to_string(n);
    std::cout << "[ cuts     ] " << line << '\n';
    return counts;
}

}  // namespace

// An install of a three-sector package on the demo card of each generation.
TEST(ClassicPowerCut, InstallRun) {
    for (const std::string model : {"I", "0x81", "0x84", "0x89", "0x8C"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        FlowRig probe(Config(model));
        const Card before = DemoPackages(probe.rig.sim.cartridge().model().family);
        const Package p = MakePackage(dir.path(), "NEWCAR", 3, 31);
        Card after = before;
        after[p.name] = p.sectors;
        const Prepare demo = [](FlowRig& f) { ASSERT_TRUE(sim::PreloadClassic(f.rig.sim.cartridge(), "demo")); };
        const std::map<Outcome, int> counts = CutEveryWrite(model, dir.path() / "data", demo, {p}, before, after);
        // Generations I and II erase and write the catalogue sector within one
        // write: a cut leaves the old or the new card, never less.
        if (model == "I" || model == "0x81") {
            EXPECT_EQ(counts.count(Outcome::Lost) + counts.count(Outcome::Damaged), 0u);
        }
        EXPECT_GE(counts.count(Outcome::Old), 1u);
    }
}

// A compaction on generation III: packages above a gap move down before
// the new one is written behind them. Until the catalogue is written the
// old one names sectors the moves overwrite; the card's image is on disk.
TEST(ClassicPowerCut, CompactionRun) {
    TempDir dir;
    // OBDII 0-3, ZULU 4-244, a gap of 3, YANKEE 248-250, WHISKEY 251-253, 2 free.
    const std::vector<VKM_FatData> fat{
        pkg::MakeFatEntry(2, 0, "OBDII", "91 OBDII V4.00", "", 0, 4, ""),
        pkg::MakeFatEntry(2, 0, "ZULU", "V1", "", 4, 241, "Z"),
        pkg::MakeFatEntry(2, 0, "YANKEE", "V1", "", 248, 3, "Y"),
        pkg::MakeFatEntry(2, 0, "WHISKEY", "V1", "", 251, 3, "W"),
    };
    Card before;
    for (const VKM_FatData& e : fat)
        for (uint32_t l = e.StartSector; l < e.StartSector + e.SectorLength; ++l)
            before[TitleText(e, 0)].push_back(l == 1 ? Bytes() : Pattern(7000 + l));
    const Prepare card = [&](FlowRig& f) {
        sim::FlashStore& flash = f.rig.flash();
        const Bytes cat = EncodeFatSector(0xA11E, 0x0200, 256, {}, fat);
        flash.overwrite(1, 0, cat.data(), cat.size());
        for (const VKM_FatData& e : fat)
            for (uint32_t l = e.StartSector; l < e.StartSector + e.SectorLength; ++l) {
                if (l != 1) flash.overwrite(l, 0, before[TitleText(e, 0)][l - e.StartSector].data(), kSectorSize);
            }
    };
    const Package p = MakePackage(dir.path(), "NEWCAR", 4, 41);
    Card after = before;
    after[p.name] = p.sectors;
    const std::filesystem::path kept = dir.path() / "data" / "00015123_COMPACTION_BACKUP.DBG";
    auto check = [&](const CutRun& r, Outcome) {
        // A cut run leaves the card's image as it was before the moves.
        if (r.programmed) return;
        ASSERT_TRUE(std::filesystem::exists(kept));
        std::ifstream in(kept, std::ios::binary);
        const Bytes image((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(image.size(), 256 * kSectorSize);
        for (const VKM_FatData& e : fat)
            for (uint32_t l = e.StartSector; l < e.StartSector + e.SectorLength; ++l) {
                if (l == 1) continue;
                ASSERT_TRUE(std::equal(image.begin() + l * kSectorSize, image.begin() + (l + 1) * kSectorSize,
                                       before[TitleText(e, 0)][l - e.StartSector].begin()))
                    << l;
            }
    };
    const std::map<Outcome, int> counts = CutEveryWrite("0x84", dir.path() / "data", card, {p}, before, after, check);
    EXPECT_GE(counts.count(Outcome::Old), 1u);
}
