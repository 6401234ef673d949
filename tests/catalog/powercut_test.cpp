// A cut at every sector write of a programming run that changes the
// catalogue (an install, a delete), after the write and in the middle of
// it, and after every pair erase (before its partner is written back).
// A fresh card process on the same flash is detected with the same journal,
// and a question whether to restore the card is answered Yes: the card must
// then list the old packages or the new ones, every sector of every package
// it lists equal to its source; never a card that lists nothing or names
// sectors that hold something else. Counted per operation: how many cuts
// showed the old or the new card at once, and how many after a restore.
#include <gtest/gtest.h>

#include <iostream>

#include "card_plans.h"
#include "catalog/card_ops.h"
#include "catalog/journal.h"
#include "catalog/mapping_table.h"
#include "cut_rig.h"
#include "support/temp_dir.h"

using namespace vkm;
using namespace vkm::test;

namespace {

struct Operation {
    std::string name;
    std::string model;
    // The card before the run, written into the flash before detection.
    std::function<void(ClassicRig&)> prepare;
    // The plan the run carries out.
    std::function<void(SessionState&)> plan;
    Contents before, after;
};

struct Tally {
    int writes = 0, erases = 0, cuts = 0;
    int oldAtOnce = 0, newAtOnce = 0, oldRestored = 0, newRestored = 0;
};

void Demo(ClassicRig& r) { ASSERT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo")); }

std::unique_ptr<ClassicRig> Rig(const sim::CartridgeConfig& cfg, const std::string& journal) {
    auto r = std::make_unique<ClassicRig>(cfg, 2, ClassicCatalogReaders());
    r->s.st.JournalFolder = journal;
    return r;
}

Tally CutEverywhere(const Operation& op) {
    Tally t;
    {
        TempDir journal;
        auto r = Rig(RigConfig(op.model), journal.path().string());
        op.prepare(*r);
        EXPECT_TRUE(r->detect());
        op.plan(r->s.st);
        EXPECT_TRUE(Button_ProgramClick(r->s)) << r->host.status2;
        t.writes = static_cast<int>(r->sim.cartridge().completedSectorWrites());
        t.erases = PairErases(*r);
        std::string why;
        EXPECT_TRUE(CardShows(*r, op.after, &why)) << why;
        const auto entries = ListJournal(journal.path().string() + "/");
        EXPECT_EQ(entries.size(), 1u);
        for (const JournalEntry& e : entries) EXPECT_EQ(e.state, JournalState::Complete);
    }
    for (const CutPoint& c : CutPoints(t.writes, t.erases)) {
        SCOPED_TRACE(op.name + ", cut " + c.name() + " of " + std::to_string(t.writes) + " writes, " +
                     std::to_string(t.erases) + " pair erases");
        TempDir journal;
        auto r = Rig(CutConfig(op.model, c), journal.path().string());
        op.prepare(*r);
        EXPECT_TRUE(r->detect());
        op.plan(r->s.st);
        ArmCut(*r, c);
        Button_ProgramClick(r->s);

        auto again = Rig(RigConfig(op.model), journal.path().string());
        CopyFlash(r->flash(), again->flash());
        again->host.answers = {Answer::Yes};
        EXPECT_TRUE(again->detect()) << again->device.problem();
        const bool restored = again->host.answers.empty();
        std::string whyOld, whyNew;
        const bool old = CardShows(*again, op.before, &whyOld);
        const bool fresh = !old && CardShows(*again, op.after, &whyNew);
        EXPECT_TRUE(old || fresh) << "old: " << whyOld << "; new: " << whyNew;
        ++t.cuts;
        if (old) ++(restored ? t.oldRestored : t.oldAtOnce);
        if (fresh) ++(restored ? t.newRestored : t.newAtOnce);
        // Nothing of the run is left open once the card has been seen again.
        for (const JournalEntry& e : ListJournal(journal.path().string() + "/"))
            EXPECT_FALSE(e.open()) << e.folder << " " << JournalStateName(e.state);
    }
    std::cout << "[ cuts     ] " << op.name << ": " << t.writes << " sector writes, " << t.erases
              << " pair erases, " << t.cuts
              << " cuts: old " << t.oldAtOnce << " and new " << t.newAtOnce << " at once; old " << t.oldRestored
              << " and new " << t.newRestored << " after the restore\n";
    return t;
}

// An install of three sectors into the gap after HONDA/ACURA (9-11): on
// generation III the first of them shares its erase pair with HONDA's last
// sector, and the catalogue's pair holds the system software's first one.
Operation InstallOn(const std::string& model, sim::Family family, uint32_t start) {
    Operation op;
    op.name = "install on " + model;
    op.model = model;
    op.prepare = Demo;
    const std::vector<Bytes> data = PackageData(500, 3);
    op.plan = [data, start](SessionState& st) { PlanInstall(st, "NEWCAR", start, data); };
    op.before = DemoContents(family);
    op.after = op.before;
    op.after["NEWCAR"] = data;
    return op;
}

// The demo card as this host packs a mapped card: logical sector l in
// physical sector l, so the sectors a delete frees and the catalogue's own
// are the lowest free ones.
void Packed(ClassicRig& r) {
    Demo(r);
    const auto [a, b] = sim::DemoTableSlot(r.sim.cartridge().model());
    Bytes image = r.flash().sector(a);
    const Bytes half = r.flash().sector(b);
    image.insert(image.end(), half.begin(), half.end());
    std::vector<uint16_t> table(kMappingEntries);
    DecodeMappingTable(image, table);
    for (uint32_t l = 0; l < kSignatureEntry; ++l) {
        if (table[l] == kUnmapped) continue;
        const Bytes data = r.flash().sector(table[l]);
        r.flash().overwrite(l, 0, data.data(), data.size());
        table[l] = static_cast<uint16_t>(l);
    }
    image = EncodeMappingTable(table);
    r.flash().overwrite(a, 0, image.data(), kSectorSize);
    r.flash().overwrite(b, 0, image.data() + kSectorSize, kSectorSize);
}

}  // namespace

TEST(PowerCut, InstallOnGenerationIII) {
    const Tally t = CutEverywhere(InstallOn("0x84", sim::Family::III, 9));
    // Writes: the partner sector 8 back, 9, 11 (10 is blank), sector 0 back,
    // the catalogue; erases: the pairs 8/9, 10/11 and 0/1.
    EXPECT_EQ(t.writes, 5);
    EXPECT_EQ(t.erases, 3);
    EXPECT_GT(t.oldRestored, 0) << "a cut inside the catalogue write leaves none";
}

TEST(PowerCut, InstallOnGenerationII) {
    const Tally t = CutEverywhere(InstallOn("0x81", sim::Family::II, 9));
    EXPECT_GT(t.oldRestored, 0);
}

// Generation V and the test unit never need the journal: the new table is
// read only once it is whole, and new data never went where the old one
// points. From the demo card (its table in the second-lowest slot) and from
// a card whose table is in the lowest slot.
TEST(PowerCut, InstallOnGenerationVAndTestUnit) {
    for (const auto& [model, family] : {std::pair{std::string("0x8C"), sim::Family::V},
                                        std::pair{std::string("0x7F"), sim::Family::TestUnit}}) {
        for (bool lowest : {false, true}) {
            Operation op = InstallOn(model, family, 16);
            op.name += lowest ? " (table in the lowest slot)" : " (table in the second-lowest slot)";
            if (lowest) {
                op.prepare = [](ClassicRig& r) {
                    Demo(r);
                    const auto [a, b] = sim::DemoTableSlot(r.sim.cartridge().model());
                    for (uint32_t k = 0; k < 2; ++k) {
                        const Bytes half = r.flash().sector(a + k);
                        r.flash().overwrite(a - 2 + k, 0, half.data(), half.size());
                    }
                };
            }
            const Tally t = CutEverywhere(op);
            EXPECT_EQ(t.oldRestored + t.newRestored, 0) << op.name;
            EXPECT_GT(t.newAtOnce, 0) << op.name;
        }
    }
}

// A delete on generation IV: the catalogue, then the table's two sectors in
// their one place; a cut between them is what the journal is for.
TEST(PowerCut, DeleteOnGenerationIV) {
    Operation op;
    op.name = "delete on 0x89";
    op.model = "0x89";
    op.prepare = Demo;
    op.plan = [](SessionState& st) { PlanDelete(st, "FORD"); };
    op.before = DemoContents(sim::Family::IV);
    op.after = op.before;
    op.after.erase("FORD");
    const Tally t = CutEverywhere(op);
    EXPECT_EQ(t.writes, 3);
    EXPECT_GT(t.oldRestored, 0);
}

// A delete and an install in one plan on a packed card (IV and V): the
// install takes the lowest free physical sectors, which without care are
// the deleted package's and the old catalogue's, still named by the table
// the card shows until the new one is written.
TEST(PowerCut, DeleteAndInstallOnPackedCards) {
    for (const auto& [model, family] : {std::pair{std::string("0x89"), sim::Family::IV},
                                        std::pair{std::string("0x8C"), sim::Family::V}}) {
        Operation op;
        op.name = "delete and install on " + model + " (packed)";
        op.model = model;
        op.prepare = Packed;
        const std::vector<Bytes> data = PackageData(700, 3);
        op.plan = [data](SessionState& st) {
            PlanDelete(st, "FORD");
            PlanInstall(st, "NEWCAR", 16, data);
        };
        op.before = DemoContents(family);
        op.after = op.before;
        op.after.erase("FORD");
        op.after["NEWCAR"] = data;
        const Tally t = CutEverywhere(op);
        EXPECT_TRUE(family != sim::Family::V || t.oldRestored + t.newRestored == 0) << op.name;
    }
}
