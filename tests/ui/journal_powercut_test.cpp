// The customer workflows cut at every sector write (after it and in the
// middle of it) and after every pair erase: an install on generations III
// and V, a delete on generation IV, and an install on III that compacts the
// card upward first. A fresh card process on the same flash is detected
// with the same data folder (journal and compaction image), the offer to
// restore answered Yes: the card must list the old packages or the new
// ones, every sector of each equal to its source. Counted per operation.
#include <gtest/gtest.h>

#include <iostream>

#include "catalog/cut_rig.h"
#include "catalog/journal.h"
#include "classic_flow_rig.h"

using namespace vkm;
using namespace vkm::test;

namespace {

using Card = std::map<std::string, std::vector<Bytes>>;  // package -> its sectors (the catalogue sector empty)

// True when the card lists exactly `want`, each sector read back equal.
bool Shows(FlowRig& f, const Card& want) {
    std::vector<std::string> names = f.names(), expected;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& [name, sectors] : want) expected.push_back(name);
    if (names != expected) return false;
    for (const auto& [name, sectors] : want) {
        const VKM_FatData* e = f.entry(name);
        if (e == nullptr || e->SectorLength != sectors.size()) return false;
        const std::vector<Bytes> got = f.readEntry(*e);
        for (size_t k = 0; k < sectors.size(); ++k)
            if (!sectors[k].empty() && got[k] != sectors[k]) return false;
    }
    return true;
}

struct Operation {
    std::string name;
    std::string model;
    std::function<void(FlowRig&)> prepare;  // the card before detection
    std::function<void(FlowRig&)> run;      // the workflow, through programming
    Card before, after;
};

struct Tally {
    int writes = 0, erases = 0, cuts = 0, oldAtOnce = 0, newAtOnce = 0, oldRestored = 0, newRestored = 0;
};

// Cuts of one kind (all when kinds is empty).
Tally CutEverywhere(const Operation& op, std::vector<CutPoint::Kind> kinds = {}) {
    Tally t;
    {
        TempDir data;
        FlowRig f(op.model);
        f.st().UserDataFolder = data.path().string();
        op.prepare(f);
        EXPECT_TRUE(f.rig.detect());
        op.run(f);
        t.writes = static_cast<int>(f.rig.sim.cartridge().completedSectorWrites());
        t.erases = PairErases(f.rig);
        EXPECT_TRUE(Shows(f, op.after)) << op.name << ": the uncut run";
    }
    for (const CutPoint& c : CutPoints(t.writes, t.erases)) {
        if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), c.kind) == kinds.end()) continue;
        SCOPED_TRACE(op.name + ", cut " + c.name() + " of " + std::to_string(t.writes) + " writes, " +
                     std::to_string(t.erases) + " pair erases");
        TempDir data;
        FlowRig f(CutConfig(op.model, c));
        f.st().UserDataFolder = data.path().string();
        op.prepare(f);
        EXPECT_TRUE(f.rig.detect());
        ArmCut(f.rig, c);
        op.run(f);

        FlowRig again(op.model);
        again.st().UserDataFolder = data.path().string();
        CopyFlash(f.rig.flash(), again.rig.flash());
        again.rig.host.answers = {Answer::Yes};
        EXPECT_TRUE(again.rig.detect()) << again.rig.device.problem();
        const bool restored = again.rig.host.answers.empty();
        const bool old = Shows(again, op.before);
        const bool fresh = !old && Shows(again, op.after);
        EXPECT_TRUE(old || fresh) << "the card lists neither the old nor the new packages";
        ++t.cuts;
        if (old) ++(restored ? t.oldRestored : t.oldAtOnce);
        if (fresh) ++(restored ? t.newRestored : t.newAtOnce);
        for (const JournalEntry& e : ListJournal(JournalRootOf(again.st())))
            EXPECT_FALSE(e.open()) << e.folder;
    }
    std::cout << "[ cuts     ] " << op.name << ": " << t.writes << " sector writes, " << t.erases << " pair erases, "
              << t.cuts << " cuts: old " << t.oldAtOnce << " and new " << t.newAtOnce << " at once; old "
              << t.oldRestored << " and new " << t.newRestored << " after the restore\n";
    return t;
}

// An install of a three-sector package on the demo card, through the
// customer install button.
Operation Install(const std::string& model, sim::Family family, const Package& p) {
    Operation op;
    op.name = "install on " + model;
    op.model = model;
    op.prepare = [](FlowRig& f) { ASSERT_TRUE(sim::PreloadClassic(f.rig.sim.cartridge(), "demo")); };
    op.run = [p](FlowRig& f) {
        ASSERT_TRUE(f.load({p}));
        f.flows.Button_InstallClick();
    };
    op.before = DemoPackages(family);
    op.after = op.before;
    op.after[p.name] = p.sectors;
    return op;
}

// OBDII 0-3, ZULU 4-244, a gap of 3, YANKEE 248-250, WHISKEY 251-253, two
// sectors free: a four-sector package fits only once the card is compacted
// toward sector 0 (YANKEE and WHISKEY move down three sectors).
Operation UpwardCompaction(const Package& p) {
    static const std::vector<VKM_FatData> fat{
        pkg::MakeFatEntry(2, 0, "OBDII", "91 OBDII V4.00", "", 0, 4, ""),
        pkg::MakeFatEntry(2, 0, "ZULU", "V1", "", 4, 241, "Z"),
        pkg::MakeFatEntry(2, 0, "YANKEE", "V1", "", 248, 3, "Y"),
        pkg::MakeFatEntry(2, 0, "WHISKEY", "V1", "", 251, 3, "W"),
    };
    Operation op;
    op.name = "upward compaction on 0x84";
    op.model = "0x84";
    for (const VKM_FatData& e : fat)
        for (uint32_t l = e.StartSector; l < e.StartSector + e.SectorLength; ++l)
            op.before[TitleText(e, 0)].push_back(l == 1 ? Bytes() : Pattern(7000 + l));
    const Card before = op.before;
    op.prepare = [before](FlowRig& f) {
        sim::FlashStore& flash = f.rig.flash();
        const Bytes cat = EncodeFatSector(0xA11E, 0x0200, 256, {}, fat);
        flash.overwrite(1, 0, cat.data(), cat.size());
        for (const VKM_FatData& e : fat)
            for (uint32_t k = 0; k < e.SectorLength; ++k)
                if (e.StartSector + k != 1)
                    flash.overwrite(e.StartSector + k, 0, before.at(TitleText(e, 0))[k].data(), kSectorSize);
    };
    op.run = [p](FlowRig& f) {
        ASSERT_TRUE(f.load({p}));
        f.flows.Button_InstallClick();
    };
    op.after = op.before;
    op.after[p.name] = p.sectors;
    return op;
}

}  // namespace

TEST(JournalPowerCut, InstallOnGenerationsIIIAndV) {
    TempDir dir;
    const Package p = MakePackage(dir.path(), "NEWCAR", 3, 31);
    const Tally iii = CutEverywhere(Install("0x84", sim::Family::III, p));
    EXPECT_GT(iii.oldRestored, 0);
    const Tally v = CutEverywhere(Install("0x8C", sim::Family::V, p));
    EXPECT_EQ(v.oldRestored + v.newRestored, 0) << "generation V never needs the journal";
}

TEST(JournalPowerCut, DeleteOnGenerationIV) {
    Operation op;
    op.name = "delete on 0x89";
    op.model = "0x89";
    op.prepare = [](FlowRig& f) { ASSERT_TRUE(sim::PreloadClassic(f.rig.sim.cartridge(), "demo")); };
    op.run = [](FlowRig& f) { f.remove({"FORD"}); };
    op.before = DemoPackages(sim::Family::IV);
    op.after = op.before;
    op.after.erase("FORD");
    const Tally t = CutEverywhere(op);
    EXPECT_GT(t.oldRestored, 0);
}

// Split by the kind of cut: every run reads the whole card back first.
TEST(JournalPowerCut, UpwardCompactionOnGenerationIIICutAfterWrites) {
    TempDir dir;
    const Tally t = CutEverywhere(UpwardCompaction(MakePackage(dir.path(), "NEWCAR", 4, 41)), {CutPoint::AfterWrite});
    EXPECT_GT(t.oldRestored, 0);
}

TEST(JournalPowerCut, UpwardCompactionOnGenerationIIICutInsideWrites) {
    TempDir dir;
    CutEverywhere(UpwardCompaction(MakePackage(dir.path(), "NEWCAR", 4, 41)), {CutPoint::InsideWrite});
}

TEST(JournalPowerCut, UpwardCompactionOnGenerationIIICutAfterErases) {
    TempDir dir;
    CutEverywhere(UpwardCompaction(MakePackage(dir.path(), "NEWCAR", 4, 41)), {CutPoint::AfterErase});
}
