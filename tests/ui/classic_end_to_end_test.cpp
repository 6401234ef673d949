// End to end on a simulated card of every generation I to V and the test
// unit, through the customer install and delete workflows: install three
// packages, delete the middle one, install a bigger one (on generation III
// the free space has to be compacted for it), then read every package back
// and compare it byte for byte; packages nobody moved keep their sectors.
#include <gtest/gtest.h>

#include <algorithm>

#include "classic_flow_rig.h"

using namespace vkm;
using namespace vkm::test;

namespace {

// Where each package's sectors lie on the flash, and what they hold.
using Placement = std::map<std::string, std::vector<std::pair<uint32_t, Bytes>>>;

Placement Place(FlowRig& f) {
    Placement p;
    for (const VKM_FatData& e : f.st().classic.CardFat) {
        if (e.Kind == 0) continue;
        auto& v = p[TitleText(e, 0)];
        for (uint32_t k = 0; k < e.SectorLength; ++k) {
            const uint32_t l = e.StartSector + k;
            if (l == kCatalogueSector) continue;
            v.emplace_back(f.physical(l), f.rig.flash().sector(f.physical(l)));
        }
    }
    return p;
}

}  // namespace

TEST(ClassicEndToEnd, InstallDeleteInstallReadBack) {
    for (const std::string model : {"I", "0x81", "0x84", "0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        FlowRig f(model);
        f.st().UserDataFolder = (dir.path() / "data").string();
        ASSERT_TRUE(f.demo());
        const bool compacts = f.st().card.Generation == gen::III;
        std::map<std::string, std::vector<Bytes>> want = DemoPackages(f.rig.sim.cartridge().model().family);

        std::vector<Package> first{MakePackage(dir.path(), "ALPHA", 3, 21), MakePackage(dir.path(), "BRAVO", 4, 22),
                                   MakePackage(dir.path(), "CHARLIE", 3, 23)};
        ASSERT_TRUE(f.load(first));
        f.flows.Button_InstallClick();
        ASSERT_EQ(f.rig.host.status1, "Program OK!") << f.rig.host.status2;
        for (const Package& p : first) want[p.name] = p.sectors;
        const Placement before = Place(f);

        ASSERT_EQ(f.remove({"BRAVO"}), DeleteOutcome::Removed);
        want.erase("BRAVO");
        EXPECT_EQ(f.entry("BRAVO"), nullptr);

        // Bigger than BRAVO's gap; on generation III also bigger than the
        // space behind the last package, so the others must move first.
        uint32_t size = 6;
        if (compacts) {
            uint32_t end = 0, used = 0;
            for (const VKM_FatData& e : f.st().classic.CardFat) {
                if (e.Kind == 0) continue;
                end = std::max(end, e.StartSector + e.SectorLength);
                used += e.SectorLength;
            }
            size = f.st().card.SectorCount - end + 1;
            ASSERT_GT(size, 4u);
            ASSERT_LE(size + used - 1, f.st().card.SectorCount);  // HONDA and ACURA share theirs
        }
        const Package delta = MakePackage(dir.path(), "DELTA", size, 24);
        // The installed packages leave the PC-side list.
        f.views.TreeView_FAT_INChange(PaneModel::kRoot);
        f.flows.Button_DeleteINClick();
        ASSERT_TRUE(f.load({delta}));
        f.rig.host.infoLog.clear();
        f.flows.Button_InstallClick();
        ASSERT_EQ(f.rig.host.status1, "Program OK!") << f.rig.host.status2;
        want[delta.name] = delta.sectors;
        const bool compacted = std::any_of(f.rig.host.infoLog.begin(), f.rig.host.infoLog.end(), [](const std::string& l) {
            return l.rfind("The card as it was before free space adjusting is kept in", 0) == 0;
        });
        EXPECT_EQ(compacted, compacts);
        EXPECT_TRUE(f.st().classic.CompactionBackupFile.empty()) << "removed once programmed";

        // Everything the catalogue names reads back as it was installed.
        std::vector<std::string> names = f.names();
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected;
        for (const auto& [name, data] : want) expected.push_back(name);
        EXPECT_EQ(names, expected);
        for (const auto& [name, data] : want) {
            const VKM_FatData* e = f.entry(name);
            ASSERT_NE(e, nullptr) << name;
            std::vector<Bytes> got = f.readEntry(*e);
            if (e->StartSector <= kCatalogueSector && e->StartSector + e->SectorLength > kCatalogueSector)
                got[kCatalogueSector - e->StartSector].clear();
            EXPECT_EQ(got, data) << name;
        }
        // Nothing moved what it did not have to: the same flash sectors hold
        // the same bytes (on III the compaction moved CHARLIE down into
        // BRAVO's place).
        const Placement after = Place(f);
        for (const auto& [name, sectors] : before) {
            if (name == "BRAVO" || (compacts && name == "CHARLIE")) continue;
            EXPECT_EQ(after.at(name), sectors) << name;
        }
        if (compacts) {
            EXPECT_EQ(f.entry("CHARLIE")->StartSector, before.at("CHARLIE").front().first - 4);
        }
    }
}
