// The pane workflows with the operations of generations I to V on simulated
// cards: system software first, refused installs that leave the card alone,
// the card-side delete (the system row, freed sectors, shared sectors) and
// an install and a delete in one plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/messages.h"
#include "catalog/mapping_table.h"
#include "classic_flow_rig.h"

using namespace vkm;
using namespace vkm::test;

// On an empty card the system software is installed before the package
// listed ahead of it, which could not go in without it.
TEST(ClassicInstall, SystemSoftwareFirstOnAnEmptyCard) {
    TempDir dir;
    FlowRig f("0x81");
    ASSERT_TRUE(f.rig.detect());
    ASSERT_TRUE(f.st().classic.CardFat.empty());
    const Package toyota = MakePackage(dir.path(), "TOYOTA", 3, 1);
    const Package system = MakePackage(dir.path(), "OBDII", 5, 2, "", "91 V4.00", true);
    ASSERT_TRUE(f.load({toyota, system}));
    f.flows.Button_InstallClick();
    EXPECT_EQ(f.rig.host.status1, "Program OK!");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"OBDII", "TOYOTA"}));
    ASSERT_NE(f.entry("TOYOTA"), nullptr);
    EXPECT_EQ(f.entry("TOYOTA")->StartSector, 5u);
    std::vector<Bytes> sys = f.readEntry(*f.entry("OBDII"));
    sys[1] = system.sectors[1];  // the card's catalogue
    EXPECT_EQ(sys, system.sectors);
    EXPECT_EQ(f.readEntry(*f.entry("TOYOTA")), toyota.sectors);
}

// An install whose every row is refused sends nothing to the card and
// leaves the plan, the catalogue and the mapping table as they were.
TEST(ClassicInstall, RefusedInstallLeavesTheCardAlone) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* model;
    };
    for (const Case c : {Case{"system too old", "0x84"}, Case{"catalogue full", "0x8C"}}) {
        SCOPED_TRACE(c.what);
        FlowRig f(c.model);
        ASSERT_TRUE(f.demo());
        const std::string what = c.what;
        Package p = what == "system too old" ? MakePackage(dir.path(), f.st().card.RootSoftwareName, 4, 3, "", "91 V3.20", true)
                                             : MakePackage(dir.path(), "NEWCAR", 2, 4);
        if (what == "catalogue full") {
            // The catalogue as read holds 151 entries.
            while (std::count_if(f.st().classic.CardFat.begin(), f.st().classic.CardFat.end(),
                                 [](const VKM_FatData& e) { return e.Kind != 0; }) < 151)
                f.st().classic.CardFat.push_back(f.st().classic.CardFat.back());
            f.st().classic.WorkingFat = f.st().classic.CardFat;
            f.st().classic.NewEntryMarks.assign(f.st().classic.CardFat.size(), 0);
            f.views.ItemFAT_OUT();
        }
        ASSERT_TRUE(f.load({p}));
        const std::vector<VKM_FatData> fat = f.st().classic.WorkingFat;
        const std::vector<uint16_t> l2p = f.st().classic.LogicalToPhysical;
        const std::vector<uint8_t> inUse = f.st().classic.PhysicalInUse;
        f.rig.sim.cartridge().clearLog();
        f.flows.Button_InstallClick();
        EXPECT_TRUE(f.rig.requests().empty());
        EXPECT_EQ(f.rig.sim.cartridge().completedSectorWrites(), 0u);
        EXPECT_EQ(f.st().classic.WorkingFat, fat);
        EXPECT_EQ(f.st().classic.LogicalToPhysical, l2p);
        EXPECT_EQ(f.st().classic.PhysicalInUse, inUse);
        EXPECT_FALSE(f.st().CatalogueDirty);
        EXPECT_NE(f.rig.host.status1, "Program OK!");
        for (const SectorRecord& r : f.st().SectorRecords) ASSERT_FALSE(r.program || r.eraseFirst);
    }
}

// A package loaded twice is one package: the second copy in the same batch
// meets the same question as a copy already on the card, and No keeps the
// card at one entry.
TEST(ClassicInstall, PackageLoadedTwiceInOneBatchInstallsOnce) {
    TempDir dir;
    FlowRig f("0x84");
    ASSERT_TRUE(f.demo());
    const Package car = MakePackage(dir.path(), "NEWCAR", 2, 5, "ASIA", "V2.10");
    const Package other = MakePackage(dir.path(), "OTHER", 1, 6);
    ASSERT_TRUE(f.load({car, other, car}));
    ASSERT_EQ(f.views.pc().items().size(), 3u);
    f.flows.Button_InstallClick();
    EXPECT_EQ(f.rig.host.status1, "Program OK!");
    const std::vector<std::string> names = f.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "NEWCAR"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "OTHER"), 1);
    const std::string asked = "NEWCAR" + std::string(vkm::MessageText(vkm::msg::AlreadyExists, 0));
    EXPECT_EQ(std::count_if(f.rig.host.boxes.begin(), f.rig.host.boxes.end(),
                            [&](const auto& b) { return b.text == asked; }),
              1);
}

// Selecting the system software with two other rows removes the two others
// after the error box; the system row is deselected; every other sector
// stays as it was. Answered No, nothing happens.
TEST(ClassicDelete, SystemRowWithTwoOthers) {
    FlowRig f("I");
    ASSERT_TRUE(f.demo());
    std::vector<Bytes> before;
    for (uint32_t i = 0; i < 20; ++i) before.push_back(f.rig.flash().sector(i));
    PaneModel& card = f.views.card();
    card.selectNode(PaneModel::kRoot);
    auto select = [&](const std::string& brand) {
        for (size_t i = 0; i < card.list().size(); ++i)
            if (card.brandText(card.list()[i]) == brand) f.views.SelectOut(i, true);
    };
    select("OBDII");
    select("[AMERICA]");
    select("[EUROPE]");
    ASSERT_EQ(card.selectedCount(), 3u);
    EXPECT_EQ(function_VKM3_DELETE(f.rig.s, f.views), DeleteOutcome::Declined);
    EXPECT_EQ(f.rig.host.boxes.back().text, "Remove3 items??");
    EXPECT_FALSE(f.st().CatalogueDirty);
    EXPECT_EQ(f.st().classic.WorkingFat, f.st().classic.CardFat);

    f.rig.host.answers = {Answer::Yes};
    EXPECT_EQ(function_VKM3_DELETE(f.rig.s, f.views), DeleteOutcome::Removed);
    const auto& boxes = f.rig.host.boxes;
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "Cannot remove system file!!");
    EXPECT_EQ(boxes[2].kind, MsgKind::Error);
    EXPECT_EQ(f.rig.host.status1, "Remove OK!");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"OBDII", "TOYOTA", "HONDA", "ACURA", "KIA"}));
    for (uint32_t i = 0; i < 20; ++i) {
        if (i == 1) continue;
        EXPECT_EQ(f.rig.flash().sector(i), before[i]) << i;
    }
}

// On generation V the sectors of a removed package are free at once, but
// an install in the same plan writes elsewhere while other sectors are free:
// the table on the card names them until the new one is written. After it,
// they serve the next run. Entries sharing sectors with a removed one keep
// theirs.
TEST(ClassicDelete, FreedSectorsServeTheSamePlan) {
    TempDir dir;
    FlowRig f("0x8C", 1);  // R&D layout: programming waits for the button
    ASSERT_TRUE(f.demo());
    SessionState& st = f.st();
    ASSERT_EQ(f.physical(4), 11u);  // TOYOTA at physical 11, 13, 15
    // ACURA shares HONDA's sectors but sits in a folder of its own.
    std::memcpy(st.classic.WorkingFat[3].Description.data() + 1, "ASIA\\OTHER", 11);
    st.classic.CardFat = st.classic.WorkingFat;
    f.views.ItemFAT_OUT();
    ASSERT_EQ(f.views.card().items().size(), 7u);

    EXPECT_EQ(f.remove({"TOYOTA", "HONDA"}), DeleteOutcome::Planned);
    EXPECT_EQ(f.physical(4), kUnmapped);
    EXPECT_EQ(st.classic.PhysicalInUse[11], 0);
    EXPECT_EQ(f.physical(7), 17u) << "ACURA still uses HONDA's sectors";
    EXPECT_EQ(st.classic.PhysicalInUse[17], 1);

    const Package big = MakePackage(dir.path(), "BIG", 9, 5);
    ASSERT_TRUE(f.load({big}));
    f.flows.Button_InstallClick();
    ASSERT_TRUE(Button_ProgramClick(f.rig.s));
    std::vector<uint32_t> placed;
    const VKM_FatData* e = f.entry("BIG");
    ASSERT_NE(e, nullptr);
    for (uint32_t k = 0; k < e->SectorLength; ++k) placed.push_back(f.physical(e->StartSector + k));
    EXPECT_EQ(std::find(placed.begin(), placed.end(), 11u), placed.end()) << "TOYOTA's first sector kept";
    EXPECT_EQ(st.classic.PhysicalOnCard[11], 0) << "free for the next run";
    EXPECT_EQ(f.readEntry(*e), big.sectors);
    const auto demo = DemoPackages(sim::Family::V);
    EXPECT_EQ(f.readEntry(*f.entry("ACURA")), demo.at("ACURA"));
    EXPECT_EQ(f.entry("TOYOTA"), nullptr);
    EXPECT_EQ(f.entry("HONDA"), nullptr);
}

// An install and a delete in one plan (R&D layout): the delete does not
// drop the install's sectors, so the catalogue never names unwritten ones.
TEST(ClassicPlan, InstallThenDeleteInOnePlan) {
    TempDir dir;
    for (const std::string model : {"0x84", "0x89"}) {
        SCOPED_TRACE(model);
        FlowRig f(model, 1);
        ASSERT_TRUE(f.demo());
        const Package p = MakePackage(dir.path(), "NEWCAR", 3, 6);
        ASSERT_TRUE(f.load({p}));
        f.flows.Button_InstallClick();
        EXPECT_EQ(f.remove({"FORD"}), DeleteOutcome::Planned);
        ASSERT_TRUE(Button_ProgramClick(f.rig.s));
        ASSERT_NE(f.entry("NEWCAR"), nullptr);
        EXPECT_EQ(f.readEntry(*f.entry("NEWCAR")), p.sectors);
        EXPECT_EQ(f.entry("FORD"), nullptr);
    }
}

// The maintenance button runs the folder check alone.
TEST(ClassicInstall, FolderCheckButton) {
    TempDir dir;
    FlowRig f("0x84", 0);
    ASSERT_TRUE(f.demo());
    std::vector<Package> many;
    for (uint32_t i = 0; i < 49; ++i) many.push_back(MakePackage(dir.path(), "P" + std::to_string(i), 1, 10 + i, "ASIA\\JAPAN"));
    ASSERT_TRUE(f.load(many));
    f.views.Button_SelectAll_INClick();
    f.flows.Button_file_number_limited_checkClick();
    ASSERT_EQ(f.rig.host.boxes.size(), 1u);
    EXPECT_EQ(f.rig.host.boxes[0].text,
              "Out of the file numbers in this Directory, please erase some files [ASIA\\JAPAN]");
}
