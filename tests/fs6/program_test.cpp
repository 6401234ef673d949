// Installing and deleting on a generation VI card through the simulator:
// the write order, the create requests made from package entries, what is
// written back, and what the card's own checker says afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "package/bn2_format.h"
#include "package/package_load.h"
#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
using Bytes = std::vector<uint8_t>;

namespace {

// A .bn-style entry of `units` sectors at `start` of LoadedImage.
VKM_FatData BnEntry(const std::string& l1, const std::string& l2, const std::string& l3, uint32_t start,
                    uint32_t units, const std::string& dir = "") {
    VKM_FatData e;
    e.Kind = 1;
    std::copy(l1.begin(), l1.end(), e.Title[0].begin());
    std::copy(l2.begin(), l2.end(), e.Title[1].begin());
    std::copy(l3.begin(), l3.end(), e.Title[2].begin());
    e.StartSector = start;
    e.SectorLength = units;
    std::copy(dir.begin(), dir.end(), e.Description.begin() + 1);
    return e;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 13 + (i >> 9));
    return b;
}

void ExpectCardAgrees(ViRig& rig) {
    EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), rig.nmax()).empty())
        << testing::PrintToString(sim::CheckViCard(rig.cart().flash(), rig.nmax()));
    EXPECT_EQ(SimListingText(rig.cart()), CatalogueText(rig.fs()));
    EXPECT_TRUE(rig.fs().VKM6_Verify().empty());
}

}  // namespace

TEST(Vkm6Program, ThreeUnitInstallWritesDataThenTableThenDirectory) {
    ViRig rig(2000, "");
    ASSERT_TRUE(rig.detect(true));
    rig.s.st.LoadedImage = Pattern(3 * kSectorSize, 1);
    rig.s.st.LoadedPackages = {BnEntry("PKG", "", "", 0, 3)};
    rig.cart().clearLog();
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    ASSERT_TRUE(rig.card.programAndWriteTables());
    const uint32_t d = rig.fs().geometry().VKM6_N_dirTable;
    EXPECT_EQ(rig.sectorWrites(),
              (std::vector<uint32_t>{d, d + 1, d + 2, VKM6_AllocSectorOnCard(rig.fs().geometry(), 0), 0}));
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(rig.cart().flash().sector(d + k),
                  Bytes(rig.s.st.LoadedImage.begin() + k * kSectorSize, rig.s.st.LoadedImage.begin() + (k + 1) * kSectorSize));
    ExpectCardAgrees(rig);
    EXPECT_EQ(rig.card.unitsProgrammed(), 3u);
    // A second run with nothing new writes nothing.
    rig.cart().clearLog();
    ASSERT_TRUE(rig.card.programAndWriteTables());
    EXPECT_TRUE(rig.sectorWrites().empty());
}

TEST(Vkm6Program, SystemEntryReplacesItemOneAndTitleLinesMakeTheName) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    const uint16_t used = rig.fs().root().used_count;
    const uint32_t freeBefore = rig.fs().root().free_unit_count;
    rig.s.st.LoadedImage = Pattern(4 * kSectorSize, 2);
    rig.s.st.LoadedPackages = {BnEntry("SYSTEM", "V2", "", 0, 2), BnEntry("A", "", "C", 2, 2, "X\\Y")};
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1, 2}));
    ASSERT_TRUE(rig.card.programAndWriteTables());
    const VKM6_DirTable& sys = rig.fs().nodes()[1];
    EXPECT_EQ(sys.nameText(), "SYSTEM\nV2");
    EXPECT_EQ(sys.unit_count, 2);
    EXPECT_EQ(rig.fs().root().used_count, used + 3);  // X, Y and the file; SYSTEM was replaced in place
    const uint16_t x = rig.fs().VKM6_find_FileDirectory(0, "X", vkm6kind::Dir);
    const uint16_t y = rig.fs().VKM6_find_FileDirectory(x, "Y", vkm6kind::Dir);
    const uint16_t f = rig.fs().VKM6_find_FileDirectory(y, "A\nC", vkm6kind::File);
    ASSERT_NE(f, 0);
    const auto units = rig.fs().fileUnits(f);
    EXPECT_EQ(rig.cart().flash().sector(units[1]),
              Bytes(rig.s.st.LoadedImage.begin() + 3 * kSectorSize, rig.s.st.LoadedImage.end()));
    ExpectCardAgrees(rig);
    // The old SYSTEM's three units went back to the free chain.
    EXPECT_EQ(rig.fs().root().free_unit_count, freeBefore - 2 - 2 + 3);
}

TEST(Vkm6Program, Bn2PackageStreamsFromTheFile) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    TempDir dir;
    const std::string path = dir.path + "/P.BN2";
    const Bytes f1 = Pattern(70000, 5), f2 = Pattern(65536, 6);
    {
        Bytes out;
        pkg::AppendBn2Header(out, 3, {1, 2, 3, 4});
        pkg::AppendBn2EntryHeader(out, {"DIR\\SUB\\F1", static_cast<uint32_t>(f1.size()), 0, 0x42, 3, 0x10});
        out.insert(out.end(), f1.begin(), f1.end());
        pkg::AppendBn2EntryHeader(out, {"EMPTY", 0, 0, 0, 0, 0});
        pkg::AppendBn2EntryHeader(out, {"DIR\\F2", static_cast<uint32_t>(f2.size()), 0, 0, 0, 0});
        out.insert(out.end(), f2.begin(), f2.end());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    rig.s.st.LoadFilter = 1;
    ASSERT_TRUE(VKM6_Function_LoadFromFile(rig.s, path));
    ASSERT_EQ(rig.s.st.LoadedPackages.size(), 3u);
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1, 2, 3}));
    ASSERT_TRUE(rig.card.programAndWriteTables());
    ExpectCardAgrees(rig);
    for (const auto& lf : sim::ListViCard(rig.cart().flash(), rig.nmax()).files) {
        const Bytes data = sim::ReadViFile(rig.cart().flash(), rig.nmax(), lf);
        if (lf.name == "F1") {
            EXPECT_EQ(lf.path, "DIR\\SUB");
            ASSERT_EQ(data.size(), 2 * kSectorSize);
            EXPECT_TRUE(std::equal(f1.begin(), f1.end(), data.begin()));
            const VKM6_DirTable& n = rig.fs().nodes()[lf.node];
            EXPECT_EQ(n.attribute, 0x42);
            EXPECT_EQ(n.tag, 3u);
        } else if (lf.name == "F2") {
            EXPECT_EQ(data, f2);
        } else if (lf.name == "EMPTY") {
            EXPECT_TRUE(data.empty());
        }
    }
    EXPECT_FALSE(rig.s.st.Bn2Loaded);
}

TEST(Vkm6Program, OnlyChangedDirectorySectorsAreWritten) {
    ViRig rig(40000);  // 12 directory sectors
    ASSERT_TRUE(rig.detect());
    // Fill the root up to item 300 with empty files, written once.
    for (int i = 0; i < 290; ++i) {
        VKM6_FILE_OP op;
        op.name = "E" + std::to_string(i);
        ASSERT_TRUE(rig.fs().VKM6_Create_file(op));
    }
    ASSERT_TRUE(rig.card.programAndWriteTables());
    const uint16_t last = rig.fs().VKM6_find_FileDirectory(0, "E289", vkm6kind::File);
    ASSERT_GE(last, 256);
    rig.cart().clearLog();
    // Deleting the last one changes the root (sector 0) and the item and its
    // previous sibling (sector 1); no unit moves, so no table sector.
    ASSERT_TRUE(rig.card.function_VKM6_DELETE({last}, false));
    EXPECT_EQ(rig.sectorWrites(), (std::vector<uint32_t>{0, 1}));
    ExpectCardAgrees(rig);
}

TEST(Vkm6Program, DeleteRefusesTheSystemSoftwareAndAsksFirst) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    const uint32_t e90 = rig.fs().catalogue()[1].NodeId;
    EXPECT_FALSE(rig.card.function_VKM6_DELETE({e90}));  // the question is answered No
    EXPECT_EQ(rig.fs().catalogue().size(), 7u);
    rig.host.answers = {Answer::Yes};
    EXPECT_TRUE(rig.card.function_VKM6_DELETE({1, e90}));
    EXPECT_TRUE(rig.boxShown(Msg(rig.s, msg::CannotRemoveSystemFile)));
    EXPECT_EQ(rig.fs().catalogue().size(), 6u);
    EXPECT_EQ(rig.host.status1, Msg(rig.s, msg::RemoveOk));
    // E90 was the only file of EUROPE\BMW: both folders went with it.
    EXPECT_EQ(rig.fs().VKM6_find_FileDirectory(0, "EUROPE", vkm6kind::Dir), 0);
    ExpectCardAgrees(rig);
}

TEST(Vkm6Program, OnlyTheRootEntryNamedExactlySystemIsTheSystemSoftware) {
    const auto bn = [](const char* l1, const char* dir) { return BnEntry(l1, "V2", "", 0, 1, dir); };
    VKM_FatData bn2 = BnEntry("SYSTEM", "", "", 0, 1);
    bn2.Kind = kKindBn2;
    std::memcpy(bn2.DirPath.data(), "TOOLS", 5);
    struct Case {
        VKM_FatData e;
        bool system;
    };
    for (const Case& c : {Case{bn("SYSTEM", ""), true}, Case{bn("SYSTEM_NOTES.txt", ""), false},
                          Case{bn("SYSTEMX", ""), false}, Case{bn("SYSTEM", "TOOLS"), false}, Case{bn2, false}})
        EXPECT_EQ(VKM6_IsSystemEntry(c.e, "SYSTEM"), c.system) << TitleText(c.e, 0) << " in " << DescriptionText(c.e);

    // A package holding only TOOLS\SYSTEM_NOTES.txt installs an ordinary file.
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    const VKM6_DirTable systemBefore = rig.fs().nodes()[1];
    TempDir dir;
    const std::string path = dir.path + "/NOTES.BN2";
    const Bytes notes = Pattern(1000, 8);
    {
        Bytes out;
        pkg::AppendBn2Header(out, 1, {1, 2, 3, 4});
        pkg::AppendBn2EntryHeader(out, {"TOOLS\\SYSTEM_NOTES.txt", static_cast<uint32_t>(notes.size()), 0, 0, 0, 0});
        out.insert(out.end(), notes.begin(), notes.end());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    rig.s.st.LoadFilter = 1;
    ASSERT_TRUE(VKM6_Function_LoadFromFile(rig.s, path));
    ASSERT_EQ(rig.s.st.card.RootSoftwareName, "SYSTEM");
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    ASSERT_TRUE(rig.card.programAndWriteTables());
    EXPECT_EQ(rig.fs().nodes()[1].nameText(), systemBefore.nameText());
    EXPECT_EQ(rig.fs().nodes()[1].first_unit, systemBefore.first_unit);
    const uint16_t tools = rig.fs().VKM6_find_FileDirectory(0, "TOOLS", vkm6kind::Dir);
    ASSERT_NE(tools, 0);
    EXPECT_NE(rig.fs().VKM6_find_FileDirectory(tools, "SYSTEM_NOTES.txt", vkm6kind::File), 0);
    ExpectCardAgrees(rig);
}

TEST(Vkm6Program, FileOfAFailedRunIsWrittenByTheNextRun) {
    ViRig rig(2000, "");
    ASSERT_TRUE(rig.detect(true));
    rig.s.st.RetryCount = 1;
    rig.s.st.LoadedImage = Pattern(3 * kSectorSize, 4);
    rig.s.st.LoadedPackages = {BnEntry("PKG", "", "", 0, 3)};
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    const uint32_t d = rig.fs().geometry().VKM6_N_dirTable;
    // The file's second unit cannot be written: the run fails, no table is
    // written, and the file stays pending.
    rig.loseWritesTo(d + 1);
    EXPECT_FALSE(rig.card.programAndWriteTables());
    EXPECT_TRUE(rig.cart().flash().isErased(d + 1));
    rig.fs().VKM6_Build_FAT_OUT_UI();
    EXPECT_EQ(rig.fs().newlyInstalledMarks(), (std::vector<uint8_t>{0, 1}));
    // The next run (here a retry; a delete runs the same tail) writes the
    // whole file before the tables that name it.
    rig.passAllWrites();
    rig.cart().clearLog();
    ASSERT_TRUE(rig.card.programAndWriteTables());
    EXPECT_EQ(rig.sectorWrites(),
              (std::vector<uint32_t>{d, d + 1, d + 2, VKM6_AllocSectorOnCard(rig.fs().geometry(), 0), 0}));
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(rig.cart().flash().sector(d + k),
                  Bytes(rig.s.st.LoadedImage.begin() + k * kSectorSize, rig.s.st.LoadedImage.begin() + (k + 1) * kSectorSize));
    ExpectCardAgrees(rig);
}

// The cable goes as the second unit is written, before its last packet is
// acknowledged: the unit is not tried again on a line that is gone, the
// run ends at once saying so once, and no table is written.
TEST(Vkm6Program, PulledCableEndsTheRunWithoutRetries) {
    sim::CartridgeConfig cfg = ViConfig();
    cfg.faults.unplugAfterSectorWrites = 2;
    ViRig rig(cfg);
    ASSERT_TRUE(rig.detect());
    rig.s.st.LoadedImage = Pattern(3 * kSectorSize, 5);
    rig.s.st.LoadedPackages = {BnEntry("PKG", "", "", 0, 3)};
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    rig.cart().clearLog();
    const uint64_t t0 = rig.clock.nowMs();
    EXPECT_FALSE(rig.card.programAndWriteTables());
    EXPECT_LT(rig.clock.nowMs() - t0, 2000u);
    EXPECT_TRUE(rig.s.link.lost());
    EXPECT_EQ(rig.sectorWrites().size(), 2u) << "the two units' requests, no table";
    // The request that found the line gone (0000), then the unit (0032).
    std::vector<std::string> faults;
    for (const std::string& l : rig.host.infoLog)
        if (l.starts_with("Fault code:")) faults.push_back(l.substr(0, 15));
    EXPECT_EQ(faults, (std::vector<std::string>{"Fault code:0000", "Fault code:0032"}))
        << testing::PrintToString(rig.host.infoLog);
    // Closing does not try to release a card whose line is gone.
    const size_t lines = rig.host.infoLog.size();
    rig.device.FormCloseRelease();
    EXPECT_EQ(rig.host.infoLog.size(), lines) << testing::PrintToString(rig.host.infoLog);
}

TEST(Vkm6Program, AnyLostTableSectorFailsTheRun) {
    // Three allocation-table sectors; the middle one cannot be written.
    ViRig rig(40000, "");
    ASSERT_TRUE(rig.detect(true));
    rig.s.st.RetryCount = 1;
    const VKM6Geometry g = rig.fs().geometry();
    ASSERT_EQ(g.VKM6_N_AllocationTable, 3u);
    rig.loseWritesTo(VKM6_AllocSectorOnCard(g, 1));
    rig.cart().clearLog();
    EXPECT_FALSE(rig.card.Button_FormatClick(false, false));
    EXPECT_EQ(rig.host.status2, "Fault code:0032");
    // Nothing after the lost sector is written, the directory least of all;
    // the lost sector stays marked for the next run.
    EXPECT_EQ(rig.sectorWrites(), std::vector<uint32_t>{VKM6_AllocSectorOnCard(g, 0)});
    EXPECT_TRUE(rig.fs().allocSectorDirty(1));
    EXPECT_TRUE(rig.fs().allocSectorDirty(2));

    // The same for an install's tables.
    rig.passAllWrites();
    ASSERT_TRUE(rig.card.Button_FormatClick(false, false));
    rig.s.st.LoadedImage = Pattern(kSectorSize, 3);
    rig.s.st.LoadedPackages = {BnEntry("PKG", "", "", 0, 1)};
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    rig.fs().VKM6_Set_UnitAllocTable(kVKM6EntriesPerSector + 1, rig.fs().VKM6_Get_UnitAllocTable(kVKM6EntriesPerSector + 1));
    rig.fs().VKM6_Set_UnitAllocTable(2 * kVKM6EntriesPerSector + 1, rig.fs().VKM6_Get_UnitAllocTable(2 * kVKM6EntriesPerSector + 1));
    rig.loseWritesTo(VKM6_AllocSectorOnCard(g, 1));
    EXPECT_FALSE(rig.card.programAndWriteTables());
    EXPECT_EQ(SimListingText(rig.cart()), (std::vector<std::string>{"|SYSTEM|0"}));  // the directory is the old one
}

TEST(Vkm6Program, EachEntryOfAnInstallSaysWhatBecameOfIt) {
    using F = VKM6InstallFate;
    auto fates = [](const VKM6Card& card) {
        std::vector<std::pair<std::string, F>> out;
        for (const VKM6InstallEntry& r : card.installResults()) out.emplace_back(r.path(), r.fate);
        return out;
    };
    ViRig rig(2000, "");
    ASSERT_TRUE(rig.detect(true));
    rig.s.st.LoadedImage = Pattern(3 * kSectorSize, 5);
    rig.s.st.LoadedPackages = {BnEntry("A", "V1", "", 0, 1, "X\\Y\\"), BnEntry("A", "V1", "", 1, 1, "X\\Y"),
                               BnEntry("B", "", "", 2, 1)};
    // The window adds one row at a time: the second entry names the file the
    // first one made in the same install.
    rig.card.beginInstall();
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({1}));
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({2, 3}));
    EXPECT_EQ(fates(rig.card), (std::vector<std::pair<std::string, F>>{
                                   {"X\\Y\\A\nV1", F::Installed}, {"X\\Y\\A\nV1", F::KeptTwice}, {"B", F::Installed}}));
    ASSERT_TRUE(rig.card.programAndWriteTables());

    // The next install finds them on the card; what cannot be added says why
    // and does not stop the entries after it.
    rig.s.st.LoadedPackages.push_back(BnEntry("HUGE", "", "", 0, 70000));
    rig.s.st.LoadedPackages.push_back(BnEntry("FULL", "", "", 0, rig.fs().freeUnits() + 1));
    rig.card.beginInstall();
    EXPECT_FALSE(rig.card.VKM6_Function_FATADD({4, 5, 9, 3}));
    const std::vector<VKM6InstallEntry>& r = rig.card.installResults();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].fate, F::Failed);
    EXPECT_EQ(r[0].reason, "too large for one file (70000 units, at most 65535)");
    EXPECT_EQ(r[1].fate, F::Failed);
    EXPECT_EQ(r[1].reason, "no free item or units left");
    EXPECT_EQ(r[2].fate, F::Failed);
    EXPECT_EQ(r[2].entry, 9u);
    EXPECT_EQ(r[3].fate, F::KeptOnCard);
    EXPECT_EQ(r[3].units, 1u);
    ASSERT_TRUE(rig.card.programAndWriteTables());
    ExpectCardAgrees(rig);

    // The debug edition adds another file of the same name: installed, not kept.
    ViRig debug(2000, "", 0);
    ASSERT_TRUE(debug.detect(true));
    debug.s.st.LoadedImage = Pattern(kSectorSize, 6);
    debug.s.st.LoadedPackages = {BnEntry("B", "", "", 0, 1), BnEntry("B", "", "", 0, 1)};
    debug.card.beginInstall();
    ASSERT_TRUE(debug.card.VKM6_Function_FATADD({1, 2}));
    EXPECT_EQ(fates(debug.card), (std::vector<std::pair<std::string, F>>{{"B", F::Installed}, {"B", F::Installed}}));
}

// The window asks before it starts whether an install fits: every entry is
// a file of its own (a merged row is several files), and a file kept or
// replaced counts as the file system counts it. Asking changes nothing.
TEST(Vkm6Program, AnInstallFitsWhenEveryEntryFindsRoom) {
    ViRig rig(2000, "");
    ASSERT_TRUE(rig.detect(true));
    rig.s.st.LoadedImage = Pattern(kSectorSize, 7);
    const uint32_t free = rig.fs().freeUnits();
    ASSERT_GT(free, 4u);
    rig.s.st.LoadedPackages = {BnEntry("A", "", "", 0, free - 2), BnEntry("B", "", "", 0, 2),
                               BnEntry("C", "", "", 0, 3), BnEntry("HUGE", "", "", 0, 70000)};
    EXPECT_TRUE(rig.card.installFits({1}));
    EXPECT_TRUE(rig.card.installFits({1, 2}));
    EXPECT_FALSE(rig.card.installFits({1, 3}));  // the last entry alone would fit
    EXPECT_TRUE(rig.card.installFits({3}));
    // An entry the install refuses for another reason says so there.
    EXPECT_TRUE(rig.card.installFits({4, 0, 9}));
    EXPECT_EQ(rig.fs().freeUnits(), free);
    EXPECT_TRUE(rig.card.installResults().empty());

    // Once C is on the card, another C is kept and takes nothing more.
    rig.card.beginInstall();
    ASSERT_TRUE(rig.card.VKM6_Function_FATADD({3}));
    ASSERT_TRUE(rig.card.programAndWriteTables());
    ASSERT_EQ(rig.fs().freeUnits(), free - 3);
    EXPECT_TRUE(rig.card.installFits({3, 3, 2}));
    EXPECT_FALSE(rig.card.installFits({1}));
}
