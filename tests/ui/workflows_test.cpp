// The install and delete workflows with recorded card operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ui/workflows.h"
#include "ui_fixture.h"

namespace vkm::test {
namespace {

// Card operations that record their calls; install fails for the named rows.
struct FakeCard {
    // Each card operation the workflows call, in order: "TAG name" for a row install, the tag
    // alone for every other step.
    std::vector<std::string> calls;
    // Show names whose install callback returns false; every other row installs.
    std::set<std::string> failInstall;
    bool autoOk = true;
    // Read through a pointer at each call, so a test can set it after the operations are built.
    bool dirTableOk = true;
    // Records whether the session reported busy at the moment the automatic programming ran.
    bool busyDuringAuto = false;

    // The callbacks capture this FakeCard and the rig by reference, so both must outlive the
    // workflows that hold them.
    CardOperations ops(ViewRig& rig) {
        CardOperations o;
        // Each row callback looks the row up in the PC pane's items when it is called, not when it
        // is built, so it names the row as the pane shows it then.
        auto add = [this, &rig](const char* tag) {
            return [this, &rig, tag](uint32_t row) {
                const std::string name = rig.views.pc().items()[row].ShowName;
                calls.push_back(std::string(tag) + " " + name);
                return failInstall.count(name) == 0;
            };
        };
        // With no result pointer the step always succeeds; otherwise it returns whatever the
        // pointed-to flag holds at call time.
        auto step = [this](const char* tag, bool* result = nullptr) {
            return [this, tag, result] {
                calls.push_back(tag);
                return result == nullptr || *result;
            };
        };
        o.Function_FATADD = add("FATADD");
        o.VKM6_Function_FATADD = add("VKM6_FATADD");
        o.VKM6_Build_FAT_OUT_UI = [this] { calls.push_back("Build"); };
        // Besides recording the call, this captures the session's busy state so tests can check
        // that programming runs inside the busy period.
        o.Function_Auto = [this, &rig] {
            calls.push_back("Auto");
            busyDuringAuto = rig.s.busy();
            return autoOk;
        };
        o.Function_Read_MAPPING_TABLE = step("ReadMapping");
        o.Function_ReadFAT = step("ReadFAT");
        o.VKM6_update_alloc_table = step("UpdateAlloc");
        o.VKM6_Write_FAT_Central_Directory_Table = step("WriteDir", &dirTableOk);
        o.function_VKM3_DELETE = [this] { calls.push_back("VKM3_DELETE"); return true; };
        o.function_VKM6_DELETE = [this] { calls.push_back("VKM6_DELETE"); return true; };
        return o;
    }
};

// The session's identity and the test card agree on generation and a 1024-sector size; the card
// starts with only OBDII, which spans sectors 0 to 9.
struct WorkflowRig : ViewRig {
    explicit WorkflowRig(uint8_t appMode = 2, CardGeneration generation = gen::III) : ViewRig(appMode) {
        WriteIdentity(s.st).Generation = generation;
        card.generation = generation;
        WriteIdentity(s.st).SectorCount = card.sectorCount = 1024;
        card.viFree = 1000;  // generation VI's file-system figure
        showCard({Entry(2, 0, 10, "OBDII")});
    }
    // Members are built in declaration order, so fake exists before flows calls fake.ops(*this).
    FakeCard fake;
    FileManagerWorkflows flows{s, views, fake.ops(*this)};
};

// Three rows of 3, 4 and 5 sectors; OBDII also carries a second title line.
std::vector<VKM_FatData> Packages() {
    return {Entry(2, 0, 3, "TOYOTA", "ASIA"), Entry(2, 3, 4, "OBDII", "", "91 V4.0"), Entry(2, 7, 5, "FORD")};
}

// With no selection every row is installed, and OBDII goes first although it was loaded second;
// each loaded entry gets its installed mark.
TEST(Install, NothingSelectedInstallsEveryRowSystemSoftwareFirst) {
    WorkflowRig rig(1);
    rig.load(Packages());
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"FATADD OBDII", "FATADD TOYOTA", "FATADD FORD"}));
    EXPECT_EQ(rig.s.st.InstalledMark, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_TRUE(rig.s.st.CatalogueDirty);
    EXPECT_EQ(rig.s.st.ProgramSectors, 1024u);
    EXPECT_EQ(rig.s.display.CustomerStep, 3);
    EXPECT_TRUE(rig.s.display.InstallButtonsEnabled);
    // The R&D layout leaves programming to the user; check is for I and II.
    EXPECT_TRUE(rig.s.display.ProgramButtonsEnabled);
    EXPECT_FALSE(rig.views.buttons().check);
    // The handlers' names go to the debug log, not among the hardware lines.
    const auto& log = rig.host.debugLog;
    EXPECT_EQ(std::count(log.begin(), log.end(), "ItemFAT_OUT"), 2);
    EXPECT_TRUE(rig.host.infoLog.empty());

    WorkflowRig first(0, gen::I);
    first.load(Packages());
    first.flows.Button_InstallClick();
    EXPECT_TRUE(first.views.buttons().check);
}

// Selecting the [EU] folder row covers A (EU\DE), C (EU) and D (EU\DE\BY) but not B (USA); the
// list holds loaded indices in loaded order.
TEST(Install, SelectedFolderInstallsEveryRowUnderIt) {
    WorkflowRig rig(1);
    rig.load({Entry(2, 0, 1, "A", "EU\\DE"), Entry(2, 1, 2, "B", "USA"), Entry(2, 3, 4, "C", "EU"),
              Entry(2, 7, 8, "D", "EU\\DE\\BY")});
    rig.views.SelectIn(ViewRig::RowOf(rig.views.pc(), "[EU]"), true);
    EXPECT_EQ(rig.flows.InstallList(), (std::vector<uint32_t>{0, 2, 3}));
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"FATADD A", "FATADD C", "FATADD D"}));
    EXPECT_EQ(rig.s.st.InstalledMark, (std::vector<uint8_t>{1, 0, 1, 1}));
}

// With 22 sectors and OBDII using 10, 12 are free; A alone (6) would fit, so the refusal shows B's
// 7 under EU\DE is counted too, making 13.
TEST(Install, FreeSpaceCountsEveryRowOfTheSelection) {
    WorkflowRig rig(1);
    rig.card.sectorCount = 22;  // 12 free beside the system software
    rig.views.ItemFAT_OUT();
    rig.load({Entry(2, 0, 6, "A", "EU"), Entry(2, 6, 7, "B", "EU\\DE")});
    rig.views.SelectIn(0, true);
    // Cleared so the log compared below holds only this click's handlers.
    rig.host.debugLog.clear();
    rig.flows.Button_InstallClick();
    EXPECT_TRUE(rig.fake.calls.empty());
    ASSERT_EQ(rig.host.boxes.size(), 1u);
    EXPECT_EQ(rig.host.boxes[0].text, rig.msg(msg::FreeSpaceNotEnough));
    EXPECT_EQ(rig.host.boxes[0].kind, MsgKind::Error);
    // A refusal rebuilds both panes and calls no card operation.
    EXPECT_EQ(rig.host.debugLog, (std::vector<std::string>{"Button_InstallClick", "ItemFAT_OUT", "ItemFAT_IN"}));
    EXPECT_FALSE(rig.s.st.CatalogueDirty);

    // 23 sectors leave 13 free, exactly enough; the panes are rebuilt, so the selection is made
    // again before the second click.
    rig.card.sectorCount = 23;
    rig.views.ItemFAT_OUT();
    rig.views.SelectIn(0, true);
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.fake.calls.size(), 2u);
}

// The card is replaced by 250 entries, 50 per folder; 250 + 6 = 256 is refused while 250 + 5 = 255
// installs, and the new rows sit in their own folder so no folder is filled.
TEST(Install, CardEntryLimit) {
    for (const int selected : {6, 5}) {
        WorkflowRig rig(1);
        // 250 entries in five folders of 50, new rows in a folder of their own.
        std::vector<VKM_FatData> card;
        for (uint32_t i = 0; i < 250; ++i) card.push_back(Entry(2, 10 + i, 1, "C", "F" + std::to_string(i / 50)));
        rig.showCard(card);
        std::vector<VKM_FatData> pc;
        for (uint32_t i = 0; i < static_cast<uint32_t>(selected); ++i) pc.push_back(Entry(2, i, 1, "P", "NEW"));
        rig.load(pc);
        rig.flows.Button_InstallClick();
        if (selected == 6) {
            ASSERT_EQ(rig.host.boxes.size(), 1u);
            EXPECT_EQ(rig.host.boxes[0].text, rig.msg(msg::OutOfFileNumbersMemory));
            EXPECT_EQ(rig.host.boxes[0].kind, MsgKind::Error);
            EXPECT_TRUE(rig.fake.calls.empty());
        } else {
            EXPECT_TRUE(rig.host.boxes.empty());
            EXPECT_EQ(rig.fake.calls.size(), 5u);
        }
    }
}

// Three kind-1 entries starting at sector 0 merge into one row, yet 253 + 3 = 256 entries are
// counted, so the install is refused.
TEST(Install, MergedRowsCountEveryEntryAgainstTheLimit) {
    WorkflowRig rig(1);
    std::vector<VKM_FatData> card;
    for (uint32_t i = 0; i < 253; ++i) card.push_back(Entry(2, 10 + i, 1, "C", "F" + std::to_string(i / 50)));
    rig.showCard(card);
    rig.load({Entry(1, 0, 2, "A", "NEW"), Entry(1, 0, 2, "B", "NEW"), Entry(1, 0, 2, "C", "NEW")});
    ASSERT_EQ(rig.views.pc().items().size(), 1u);
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.host.boxes.at(0).text, rig.msg(msg::OutOfFileNumbersMemory));
}

// ASIA already holds 45 entries; 6 more would make 51, where the 50-per-folder card above was
// accepted, so the install stops and the message names the folder with a trailing backslash.
TEST(Install, FolderLimitStopsTheInstall) {
    WorkflowRig rig(1);
    std::vector<VKM_FatData> card{Entry(2, 0, 10, "OBDII")};
    for (uint32_t i = 0; i < 45; ++i) card.push_back(Entry(2, 10 + i, 1, "C", "ASIA"));
    rig.showCard(card);
    std::vector<VKM_FatData> pc;
    for (uint32_t i = 0; i < 6; ++i) pc.push_back(Entry(2, i, 1, "P", "ASIA"));
    rig.load(pc);
    rig.flows.Button_InstallClick();
    EXPECT_TRUE(rig.fake.calls.empty());
    EXPECT_EQ(rig.host.boxes.at(0).text, rig.msg(msg::OutOfFileNumbersDirectory) + " [ASIA\\]");
}

// OBDII fails first and the other rows are still tried; then B fails and C is never tried; only A
// (index 0) is marked, and the catalogue is dirty because A went in.
TEST(Install, AFailureEndsItsPassAndKeepsWhatWasInstalled) {
    WorkflowRig rig(1);
    rig.load({Entry(2, 0, 1, "A"), Entry(2, 1, 1, "OBDII"), Entry(2, 2, 1, "B"), Entry(2, 3, 1, "C")});
    rig.fake.failInstall = {"OBDII", "B"};
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"FATADD OBDII", "FATADD A", "FATADD B"}));
    EXPECT_EQ(rig.s.st.InstalledMark, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(rig.s.st.CatalogueDirty);
}

// While the catalogue is not fresh, a second install keeps the existing program image and sector
// records.
TEST(Install, FreshCatalogueStartsANewPlan) {
    WorkflowRig rig(1);
    rig.load(Packages());
    rig.s.st.ProgramImage.assign(5, 0x11);
    rig.s.st.SectorRecords.assign(1024, SectorRecord{true, true, 1, 2, 3});
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.s.st.ProgramImage.size(), 5u);  // not fresh: the plan goes on
    rig.s.st.CatalogueFresh = true;
    rig.flows.Button_InstallClick();
    EXPECT_FALSE(rig.s.st.CatalogueFresh);
    const auto& image = rig.s.st.ProgramImage;
    // Twelve sectors match the three packages' lengths, 3 + 4 + 5.
    ASSERT_EQ(image.size(), 12 * kSectorSize);
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + 2 * kSectorSize, [](uint8_t b) { return b == 0xFF; }));
    for (const auto& r : rig.s.st.SectorRecords) ASSERT_FALSE(r.program || r.eraseFirst);
}

// One generation and the card operations expected after the automatic programming step.
struct ReadBack {
    CardGeneration generation;
    std::vector<std::string> after;
};

TEST(CustomerInstall, ProgramsAtOnceAndReadsTheCatalogueBack) {
    for (const ReadBack& c : {ReadBack{gen::I, {"ReadFAT"}}, ReadBack{gen::III, {"ReadFAT"}},
                              ReadBack{gen::IV, {"ReadMapping", "ReadFAT"}}, ReadBack{gen::V, {"ReadMapping", "ReadFAT"}},
                              ReadBack{gen::VI_Test, {"ReadMapping", "ReadFAT"}}}) {
        WorkflowRig rig(2, c.generation);
        rig.load({Entry(2, 0, 1, "A")});
        rig.flows.Button_InstallClick();
        std::vector<std::string> want{"FATADD A", "Auto"};
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(rig.fake.calls, want) << int(c.generation);
        EXPECT_TRUE(rig.fake.busyDuringAuto);
        EXPECT_FALSE(rig.s.busy());
        EXPECT_EQ(rig.host.beeps, 1);
        EXPECT_EQ(rig.host.status1, rig.msg(msg::ProgramOk));
        EXPECT_EQ(rig.flows.CustomerStatusText(), rig.msg(msg::ProgramOk));
        ASSERT_EQ(rig.host.boxes.size(), 1u);
        EXPECT_EQ(rig.host.boxes[0].kind, MsgKind::Information);
        EXPECT_EQ(rig.s.display.CustomerStep, 4);
        EXPECT_FALSE(rig.s.display.CustomerLoadEnabled);
        EXPECT_FALSE(rig.s.display.InstallButtonsEnabled);
        EXPECT_EQ(rig.s.st.LoadedPackages.size(), 1u);  // only generation VI drops them here
    }
}

// Closing the success box with anything but OK returns the customer to loading, step 2.
TEST(CustomerInstall, BoxClosedOtherwiseGoesBackToLoading) {
    WorkflowRig rig;
    rig.host.informationAnswer = Answer::Cancel;
    rig.load({Entry(2, 0, 1, "A")});
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.s.display.CustomerStep, 2);
    EXPECT_TRUE(rig.s.display.CustomerLoadEnabled);
    EXPECT_FALSE(rig.s.display.InstallButtonsEnabled);
}

// A first, successful run sets "Program OK!" so the failed second run can show that its status
// does not carry over.
TEST(CustomerInstall, FailedRun) {
    WorkflowRig rig;
    rig.load({Entry(2, 0, 1, "Z")});
    rig.flows.Button_InstallClick();
    ASSERT_EQ(rig.flows.CustomerStatusText(), rig.msg(msg::ProgramOk));
    rig.fake.calls.clear();
    rig.host.boxes.clear();
    rig.host.beeps = 0;

    // The automatic programming fails here, so the catalogue read-back never runs.
    rig.fake.autoOk = false;
    rig.load({Entry(2, 0, 1, "A")});
    rig.flows.Button_InstallClick();
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"FATADD A", "Auto"}));
    // The earlier run's "Program OK!" is not this run's status.
    EXPECT_TRUE(rig.flows.CustomerStatusText().empty());
    EXPECT_EQ(rig.host.beeps, 3);
    ASSERT_EQ(rig.host.boxes.size(), 1u);
    EXPECT_EQ(rig.host.boxes[0].text, rig.msg(msg::ProgramFail));
    EXPECT_EQ(rig.host.boxes[0].kind, MsgKind::Error);
    EXPECT_EQ(rig.host.status1, rig.msg(msg::ProgramFail));
    EXPECT_EQ(rig.s.display.CustomerStep, 3);
    EXPECT_TRUE(rig.s.st.CatalogueDirty);  // the plan stays
    EXPECT_FALSE(rig.s.busy());
}

// An entry count of 300 would exceed the limit of the other generations; only A is selected, and
// the root software name is set after loading but before the click.
TEST(CustomerInstall, GenerationVIWritesItsTablesAndDropsInstalledEntries) {
    WorkflowRig rig(2, gen::VI);
    rig.s.st.CardEntryCount = 300;  // no entry or folder limit on VI
    rig.load({Entry(4, 0, 1, "SYSTEM"), Entry(4, 0, 1, "A"), Entry(4, 0, 1, "B")});
    rig.views.SelectIn(ViewRig::RowOf(rig.views.pc(), "A"), true);
    WriteIdentity(rig.s.st).RootSoftwareName = "SYSTEM";
    rig.flows.Button_InstallClick();
    // Generation VI installs through its own add, rebuilds the card pane, programs, then updates
    // the allocation table and writes the directory table before a final rebuild.
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"VKM6_FATADD A", "Build", "Auto", "UpdateAlloc", "WriteDir", "Build"}));
    ASSERT_EQ(rig.s.st.LoadedPackages.size(), 2u);
    // The installed entry A is dropped, leaving SYSTEM and then B.
    EXPECT_EQ(TitleText(rig.s.st.LoadedPackages[1], 0), "B");
    EXPECT_TRUE(rig.s.st.InstalledMark.empty());
    EXPECT_EQ(rig.host.status1, rig.msg(msg::ProgramOk));

    // Without its directory table the card still lists the old state.
    WorkflowRig failed(2, gen::VI);
    failed.fake.dirTableOk = false;
    failed.load({Entry(4, 0, 1, "A")});
    failed.flows.Button_InstallClick();
    EXPECT_EQ(failed.fake.calls.back(), "WriteDir");
    EXPECT_EQ(failed.host.beeps, 4);
    EXPECT_EQ(failed.host.status1, failed.msg(msg::ProgramFail));
    EXPECT_EQ(failed.s.st.LoadedPackages.size(), 1u);
}

// A and B are kind 1 with the same start, so they share the row "A / B"; deleting it zeroes both
// kinds but keeps the entries in the loaded vector.
TEST(DeleteFromList, RemovesEveryEntryOfTheSelectedRows) {
    WorkflowRig rig(1);
    rig.load({Entry(1, 0, 2, "A"), Entry(1, 0, 2, "B"), Entry(2, 2, 1, "C"), Entry(2, 3, 1, "D", "EU")});
    rig.views.SelectIn(ViewRig::RowOf(rig.views.pc(), "A / B"), true);
    rig.flows.ListView_FAT_INKeyDown(kDeleteKey);
    const auto& p = rig.s.st.LoadedPackages;
    ASSERT_EQ(p.size(), 4u);  // the entries stay, no longer shown
    EXPECT_EQ(p[0].Kind, 0);
    EXPECT_EQ(p[1].Kind, 0);
    EXPECT_EQ(p[2].Kind, 2);
    EXPECT_EQ(rig.views.pc().items().size(), 2u);
    // Nothing selected: every row of the list goes.
    rig.flows.ListView_FAT_INKeyDown('A');
    EXPECT_EQ(rig.views.pc().items().size(), 2u);
    // With nothing selected the button removes every remaining row, including D under EU.
    rig.flows.Button_DeleteINClick();
    EXPECT_TRUE(rig.views.pc().items().empty());
    EXPECT_EQ(p[3].Kind, 0);
    rig.flows.Button_DeleteINClick();  // an empty list: nothing happens
}

// Marks {0,1,0,1,0} remove F2 and F4; the rest close up as F1, F3, F5, each equal to its loaded
// entry including source file and data offset.
TEST(FatDelIN, ClosesTheGapsKeepingEachEntrysData) {
    WorkflowRig rig;
    std::vector<VKM_FatData> loaded;
    for (int i = 1; i <= 5; ++i) {
        VKM_FatData e = Entry(kKindBn2, 0, 1, "F" + std::to_string(i));
        e.SourceFile = "pack" + std::to_string(i) + ".bn2";
        e.DataOffset = 1000 * i;
        loaded.push_back(e);
    }
    rig.load(loaded);
    rig.s.st.LoadedImage.assign(kSectorSize, 0xAB);
    rig.s.st.InstalledMark = {0, 1, 0, 1, 0};
    rig.flows.Function_FatDelIN();
    const auto& p = rig.s.st.LoadedPackages;
    ASSERT_EQ(p.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const VKM_FatData want = loaded[k * 2];
        EXPECT_EQ(p[k], want);
    }
    EXPECT_EQ(rig.views.pc().items().size(), 3u);
    EXPECT_EQ(rig.s.st.LoadedImage.size(), kSectorSize);
    // Once every remaining entry is marked, the list empties, the loaded image is cleared and the
    // pane has no tree.
    rig.s.st.InstalledMark = {1, 1, 1};
    rig.flows.Function_FatDelIN();
    EXPECT_TRUE(p.empty());
    EXPECT_TRUE(rig.s.st.LoadedImage.empty());
    EXPECT_FALSE(rig.views.pc().hasTree());
}

// On generation V the Delete key runs the generation III delete and Enter (13) does nothing; after
// the identity switches to VI the button runs the VI delete.
TEST(DeleteOnCard, RunsTheDeleteOfTheGeneration) {
    WorkflowRig rig(1, gen::V);
    rig.flows.ListView_FAT_OUTKeyDown(kDeleteKey);
    rig.flows.ListView_FAT_OUTKeyDown(13);
    WriteIdentity(rig.s.st).Generation = gen::VI;
    rig.flows.Button_DELClick();
    EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"VKM3_DELETE", "VKM6_DELETE"}));
}

}  // namespace
}  // namespace vkm::test
