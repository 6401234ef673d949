// Install planning (first fit, the system software, the refusals that leave
// the plan as it was) and the compaction's moves; backup and the refused
// compaction on a simulated generation III card.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "catalog/card_ops.h"
#include "catalog/compaction.h"
#include "catalog/fat.h"
#include "catalog/install.h"
#include "device/sector_ops.h"
#include "package/bn_format.h"
#include "package/srec.h"
#include "sim/preload_classic.h"
#include "support/classic_rig.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

using namespace vkm;
using test::Pattern;
using test::RecordingHost;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

VKM_FatData Entry(uint8_t kind, const std::string& name, uint32_t start, uint32_t length,
                  const std::string& line2 = "") {
    return pkg::MakeFatEntry(kind, 0, name, line2, "", start, length, "");
}

// A session without a card, planning on a catalogue the test sets.
struct PlanRig {
    explicit PlanRig(CardGeneration generation, uint32_t sectors = 128, uint8_t appMode = 2)
        : pump(clock), s(Edition{appMode, 0}, host, pump, clock, link) {
        WriteIdentity(st).Generation = generation;
        WriteIdentity(st).SectorCount = sectors;
        st.SectorRecords.resize(sectors);
        st.ProgramImage.assign(12 * kSectorSize, 0xFF);
        st.BlankSector.assign(kSectorSize, 0xFF);
    }
    // Loads a package of n sectors (sector `blank` all 0xFF); its entry number.
    uint32_t load(const std::string& name, uint32_t n, const std::string& line2 = "", int blank = -1) {
        const uint32_t start = static_cast<uint32_t>(st.LoadedImage.size() / kSectorSize);
        for (uint32_t k = 0; k < n; ++k) {
            const Bytes d = static_cast<int>(k) == blank ? Bytes(kSectorSize, 0xFF) : Pattern(start + k + 1);
            st.LoadedImage.insert(st.LoadedImage.end(), d.begin(), d.end());
        }
        st.LoadedPackages.push_back(Entry(2, name, start, n, line2));
        return static_cast<uint32_t>(st.LoadedPackages.size());
    }
    bool add(uint32_t entry, std::span<const CardRowKey> cardRows = {}) {
        return Function_FATADD(s, {TitleText(st.LoadedPackages[entry - 1], 0), {entry}}, cardRows);
    }
    void card(std::vector<VKM_FatData> fat) {
        st.classic.CardFat = fat;
        st.classic.WorkingFat = std::move(fat);
        st.classic.NewEntryMarks.assign(st.classic.WorkingFat.size(), 0);
    }

    VirtualClock clock;
    PlainEventPump pump;
    RecordingHost host;
    NullLink link;
    Session s;
    SessionState& st = s.st;
};

// What a refused install must leave as it was.
struct PlanState {
    explicit PlanState(const SessionState& st)
        : fat(st.classic.WorkingFat),
          marks(st.classic.NewEntryMarks),
          image(st.ProgramImage),
          compaction(st.classic.CompactionSource),
          l2p(st.classic.LogicalToPhysical) {
        for (const SectorRecord& r : st.SectorRecords) records.push_back({r.program, r.eraseFirst, r.sum8, r.xor8, r.source});
    }
    bool operator==(const PlanState&) const = default;
    std::vector<VKM_FatData> fat;
    std::vector<uint8_t> marks;
    Bytes image;
    bool compaction;
    std::vector<uint16_t> l2p;
    std::vector<std::tuple<bool, bool, uint8_t, uint8_t, uint32_t>> records;
};

}  // namespace

// With entries at 0-9 (system), 10-19 and 30-39 a 10-sector package goes
// into the gap at 20, an 11-sector one behind the highest entry at 40; the
// table order does not matter and a removed entry takes no room. Every
// sector is planned erase-first with its checksum and source; a blank
// sector is erased but not written.
TEST(InstallPlan, FirstFitInAddressOrder) {
    struct Case {
        uint32_t length;
        uint32_t start;
    };
    for (const Case c : {Case{10, 20}, Case{11, 40}}) {
        PlanRig r(gen::III);
        r.card({Entry(2, "OBDII", 0, 10), Entry(2, "B", 30, 10), Entry(0, "GONE", 20, 5), Entry(2, "A", 10, 10)});
        r.load("FILLER", 3);
        const uint32_t e = r.load("NEW", c.length, "", 2);
        ASSERT_TRUE(r.add(e));
        ASSERT_EQ(r.st.classic.WorkingFat.size(), 5u);
        EXPECT_EQ(r.st.classic.WorkingFat[4].StartSector, c.start);
        EXPECT_EQ(r.st.classic.WorkingFat[4].SectorLength, c.length);
        EXPECT_EQ(r.st.classic.NewEntryMarks, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
        for (uint32_t k = 0; k < c.length; ++k) {
            const SectorRecord& rec = r.st.SectorRecords[c.start + k];
            const pkg::SectorSums sums = pkg::SumSector(k == 2 ? Bytes(kSectorSize, 0xFF) : Pattern(3 + k + 1));
            EXPECT_EQ(rec.program, k != 2) << k;
            EXPECT_TRUE(rec.eraseFirst);
            EXPECT_EQ(rec.sum8, sums.sum8);
            EXPECT_EQ(rec.xor8, sums.xor8);
            EXPECT_EQ(rec.source, 3 + k);
        }
        EXPECT_FALSE(r.st.SectorRecords[c.start - 1].eraseFirst);
        EXPECT_FALSE(r.st.SectorRecords[c.start + c.length].eraseFirst);
        EXPECT_EQ(r.st.ProgramImage.size(), 12 * kSectorSize);
    }
    EXPECT_EQ(FirstFitStart(std::vector<VKM_FatData>{Entry(2, "S", 0, 4)}, 7), 4u);
}

// The system software: on an empty card it is installed as entry 1 unasked
// and nothing else is; a card's system is replaced only when the user says
// so, otherwise the package goes in as an ordinary one; a system package
// older than 3.5 is refused with fault 0020.
TEST(InstallPlan, SystemSoftware) {
    {
        PlanRig r(gen::II);
        const uint32_t vehicle = r.load("TOYOTA", 2);
        const uint32_t system = r.load("OBDII", 3, "91 V4.00");
        EXPECT_FALSE(r.add(vehicle));
        ASSERT_EQ(r.host.boxes.size(), 1u);
        EXPECT_EQ(r.host.boxes[0].text, "Load Cancel!! System file is not exist!!");
        EXPECT_EQ(r.host.boxes[0].kind, MsgKind::Error);
        ASSERT_TRUE(r.add(system));
        EXPECT_EQ(r.host.boxes.size(), 1u) << "no question on an empty card";
        ASSERT_EQ(r.st.classic.WorkingFat.size(), 1u);
        EXPECT_EQ(TitleText(r.st.classic.WorkingFat[0], 0), "OBDII");
        EXPECT_EQ(r.st.classic.WorkingFat[0].StartSector, 0u);
        EXPECT_EQ(r.st.classic.WorkingFat[0].SectorLength, 3u);
        EXPECT_EQ(r.st.classic.NewEntryMarks, (std::vector<uint8_t>{1}));
        // Its first sectors are the card's sectors 0 and 1: kept in the program image.
        EXPECT_EQ(Bytes(r.st.ProgramImage.begin(), r.st.ProgramImage.begin() + kSectorSize), Pattern(3));
        EXPECT_EQ(r.st.SectorRecords[2].source, 4u);
        ASSERT_TRUE(r.add(vehicle));
        EXPECT_EQ(r.st.classic.WorkingFat[1].StartSector, 3u);
    }
    for (const Answer a : {Answer::Yes, Answer::No}) {
        PlanRig r(gen::III);
        r.card({Entry(2, "OBDII", 0, 4, "91 V4.00"), Entry(2, "X", 10, 2)});
        const uint32_t system = r.load("OBDII", 6, "91 V4.10");
        r.host.answers = {a};
        ASSERT_TRUE(r.add(system));
        ASSERT_EQ(r.host.boxes.size(), 1u);
        EXPECT_EQ(r.host.boxes[0].text, "OverwriteOBDII ??");
        if (a == Answer::Yes) {
            ASSERT_EQ(r.st.classic.WorkingFat.size(), 2u);
            EXPECT_EQ(TitleText(r.st.classic.WorkingFat[0], 1), "91 V4.10");
            EXPECT_EQ(r.st.classic.WorkingFat[0].SectorLength, 6u);
            EXPECT_EQ(r.st.classic.NewEntryMarks[0], 1);
        } else {
            ASSERT_EQ(r.st.classic.WorkingFat.size(), 3u);
            EXPECT_EQ(r.st.classic.WorkingFat[2].StartSector, 4u) << "first fit, as any package";
            EXPECT_EQ(TitleText(r.st.classic.WorkingFat[0], 1), "91 V4.00");
        }
    }
    struct Version {
        const char* line2;
        bool refused;
    };
    for (const Version v : {Version{"91 OBDII V3.2", true}, Version{"91 V3.4", true}, Version{"91 v2.9", true},
                            Version{"91 V3.5", false}, Version{"91 V4.00", false}, Version{"51 V1.00", false}}) {
        PlanRig r(gen::I);
        const uint32_t system = r.load("OBDII", 2, v.line2);
        EXPECT_TRUE(r.add(system)) << v.line2;
        EXPECT_EQ(r.st.classic.WorkingFat.empty(), v.refused) << v.line2;
        if (v.refused) {
            ASSERT_EQ(r.host.boxes.size(), 1u);
            EXPECT_EQ(r.host.boxes[0].text, "OBDII Version is too old, can not download Fault code:0020");
            EXPECT_EQ(r.host.boxes[0].kind, MsgKind::Warning);
        }
    }
}

// Every refusal leaves the plan exactly as it was: a catalogue that would
// pass 151 entries, no room on IV/V (the reorganise note), the card's
// system software too old (0021), a duplicate the user does not want.
TEST(InstallPlan, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        CardGeneration generation;
        bool result;
        std::string box;
    };
    const std::vector<Case> cases = {
        // The row that does not fit is named; rows planned before it stay.
        {"151 entries", gen::III, false,
         "NEWCAR was not installed: the catalogue would then hold 152 entries, and a card keeps at most 151."},
        {"no room on IV", gen::IV, false, "空間必需重組，請先執行燒錄，燒錄步驟會自動重組空間!!!"},
        {"no room on V", gen::V, false, "空間必需重組，請先執行燒錄，燒錄步驟會自動重組空間!!!"},
        {"old system", gen::II, true,
         "OBDII Version is too old, please update OBDII version to Z91(v4.00) or TorvikII(v1.00) Fault code:0021"},
        {"duplicate", gen::I, true, "TOYOTA has already existed in the module. Do you still want this to be chosen for "
                                    "downloading??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanRig r(c.generation, 128);
        std::vector<VKM_FatData> fat{Entry(2, "OBDII", 0, 4, "91 V4.00"), Entry(2, "TOYOTA", 4, 2, "V2.1"),
                                     Entry(2, "END", 100, 28)};
        const std::string what = c.what;
        if (what == "151 entries")
            for (uint32_t i = 0; fat.size() < 151; ++i) fat.push_back(Entry(2, "E", 6 + i % 90, 1));
        r.card(fat);
        if (what == "old system") r.st.classic.OldSystemVersion = true;
        r.st.classic.LogicalToPhysical.assign(65536, kUnmapped);
        r.st.SectorRecords[50] = SectorRecord{true, true, 1, 2, 3};  // an earlier row's plan
        const uint32_t e = r.load(what == "duplicate" ? "TOYOTA" : "NEWCAR", what.rfind("no room", 0) == 0 ? 97 : 2, "V2.1");
        const std::vector<CardRowKey> rows{{"OBDII", "91 V4.00"}, {"TOYOTA", "V2.1"}};
        const PlanState before(r.st);
        EXPECT_EQ(r.add(e, rows), c.result);
        EXPECT_TRUE(PlanState(r.st) == before);
        ASSERT_FALSE(r.host.boxes.empty());
        EXPECT_EQ(r.host.boxes.back().text.rfind(c.box, 0), 0u) << r.host.boxes.back().text;
    }
    // Answered Yes, the duplicate goes in.
    PlanRig r(gen::I);
    r.card({Entry(2, "OBDII", 0, 4), Entry(2, "TOYOTA", 4, 2, "V2.1")});
    const uint32_t e = r.load("TOYOTA", 2, "V2.1");
    r.host.answers = {Answer::Yes};
    const std::vector<CardRowKey> rows{{"TOYOTA", "V2.1"}};
    ASSERT_TRUE(r.add(e, rows));
    EXPECT_EQ(r.st.classic.WorkingFat.size(), 3u);
}

// Generations IV, V and the test unit: packages that fit the free space
// but none of its gaps need the gaps closed first; beyond the free space,
// or when a gap takes them, or on generations that compact, they do not.
TEST(InstallPlan, NeedsReorganising) {
    struct Case {
        CardGeneration generation;
        std::vector<uint32_t> lengths;
        bool needs;
    };
    // 128 sectors: 0-39, 50-89, 100-127 in use (C shares B's sectors);
    // gaps of 10 at 40 and 90.
    const Case cases[] = {
        {gen::V, {15}, true},      {gen::IV, {15}, true},  {gen::VI_Test, {15}, true},
        {gen::V, {8}, false},      {gen::V, {8, 8}, false}, {gen::V, {8, 8, 4}, true},
        {gen::V, {25}, false},     {gen::III, {15}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{ToCode(c.generation)} << " " << testing::PrintToString(c.lengths));
        PlanRig r(c.generation, 128);
        r.card({Entry(2, "OBDII", 0, 40), Entry(2, "A", 50, 40), Entry(2, "B", 100, 28), Entry(2, "C", 100, 28)});
        EXPECT_EQ(NeedsReorganising(r.st, c.lengths), c.needs);
    }
}

// The moves with the numbers of a 128-sector card: upward, 0-9, 20-29 and
// 40-44 become 0-9, 10-19 and 20-24; downward 40-44 goes to 123-127 and
// 20-29 to 113-122. A planned entry moves even without a gap before it, and
// entries sharing a start move together.
TEST(Compaction, Moves) {
    const std::vector<VKM_FatData> fat{Entry(2, "S", 0, 10), Entry(2, "B", 40, 5), Entry(2, "A", 20, 10),
                                       Entry(2, "A2", 20, 8)};
    std::vector<SectorRecord> rec(128);
    auto tuple = [](const std::vector<CompactionMove>& m) {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t, bool>> t;
        for (const CompactionMove& x : m) t.emplace_back(x.from, x.to, x.length, x.planned);
        return t;
    };
    using T = std::vector<std::tuple<uint32_t, uint32_t, uint32_t, bool>>;
    EXPECT_EQ(tuple(PlanAscendingMoves(fat, rec)), (T{{20, 10, 10, false}, {40, 20, 5, false}}));
    EXPECT_EQ(tuple(PlanDescendingMoves(fat, rec, 128)), (T{{40, 123, 5, false}, {20, 113, 10, false}}));
    EXPECT_TRUE(CompactionLayoutValid(fat, PlanAscendingMoves(fat, rec), 128));

    // No gaps: nothing moves, except what an install planned.
    const std::vector<VKM_FatData> packed{Entry(2, "S", 0, 10), Entry(2, "P", 10, 5), Entry(2, "Q", 15, 113)};
    EXPECT_TRUE(PlanAscendingMoves(packed, rec).empty());
    EXPECT_TRUE(PlanDescendingMoves(packed, rec, 128).empty());
    rec[10].eraseFirst = true;
    EXPECT_EQ(tuple(PlanAscendingMoves(packed, rec)), (T{{10, 10, 5, true}}));
    rec[10].eraseFirst = false;
    rec[15].eraseFirst = true;
    EXPECT_EQ(tuple(PlanDescendingMoves(packed, rec, 128)), (T{{15, 15, 113, true}}));
    // More than the card holds is no layout.
    const std::vector<VKM_FatData> full{Entry(2, "S", 0, 10), Entry(2, "P", 20, 100), Entry(2, "Q", 121, 20)};
    EXPECT_FALSE(CompactionLayoutValid(full, PlanAscendingMoves(full, std::vector<SectorRecord>(128)), 128));
}

// The backup reads every catalogue entry's sectors; the two backup files
// hold the image and the image as a package.
TEST(Backup, ImageAndFiles) {
    test::ClassicRig r("0x84", 2, ClassicCatalogReaders());
    ASSERT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo"));
    ASSERT_TRUE(r.detect());
    const Bytes image = Function_BACKUP(r.s);
    ASSERT_EQ(image.size(), 256 * kSectorSize);
    for (uint32_t i = 0; i < 256; ++i) {
        const Bytes sector(image.begin() + i * kSectorSize, image.begin() + (i + 1) * kSectorSize);
        const bool used = i < 16 && i != 9 && i != 10 && i != 11;  // OLDCAR was removed, 11 is a gap
        EXPECT_EQ(sector, used ? r.flash().sector(i) : Bytes(kSectorSize, 0xFF)) << i;
    }
    TempDir dir;
    std::vector<std::string> paths;
    std::string why;
    ASSERT_TRUE(SaveBackupFiles(r.s, image, dir.path().string(), &paths, &why)) << why;
    EXPECT_EQ(paths, (std::vector<std::string>{(dir.path() / "00015123_BACKUP.DBG").string(),
                                               (dir.path() / "00015123_BACKUP.BN").string()}));
    EXPECT_EQ(test::ReadFileBytes(paths[0]), image);
    const pkg::BnDecodeResult bn = pkg::DecodeBn(test::ReadFileBytes(paths[1]));
    ASSERT_TRUE(bn.ok()) << bn.fault;
    ASSERT_EQ(bn.image.size(), image.size());
    // The package carries the catalogue sector in its end record.
    EXPECT_TRUE(std::equal(bn.image.begin(), bn.image.begin() + kSectorSize, image.begin()));
    EXPECT_TRUE(std::equal(bn.image.begin() + 2 * kSectorSize, bn.image.end(), image.begin() + 2 * kSectorSize));
    EXPECT_TRUE(std::equal(bn.catalogue.begin(), bn.catalogue.end(), image.begin() + kSectorSize));

    // A sector that does not read gives no image.
    r.link.silent = true;
    EXPECT_TRUE(Function_BACKUP(r.s).empty());
}

// The demo card of a generation III rig, detected, with one package of
// sectors Pattern(seed + k) loaded and a fresh plan.
bool DemoWithPackage(test::ClassicRig& r, const TempDir& data, const VKM_FatData& package, uint32_t seed) {
    if (!sim::PreloadClassic(r.sim.cartridge(), "demo") || !r.detect()) return false;
    SessionState& st = r.s.st;
    st.UserDataFolder = data.path().string();
    st.ProgramImage.assign(12 * kSectorSize, 0xFF);
    for (uint32_t k = 0; k < package.SectorLength; ++k) {
        const Bytes d = Pattern(seed + k);
        st.LoadedImage.insert(st.LoadedImage.end(), d.begin(), d.end());
    }
    st.LoadedPackages = {package};
    return true;
}

// A compaction that cannot make room, or cannot read the card, changes
// nothing and leaves no backup file behind; one that works keeps the card's
// image in the user's data folder until programming has succeeded.
TEST(Compaction, OnTheCard) {
    TempDir data;
    struct Case {
        const char* what;
        uint32_t length;  // of the package installed
        bool silent;
        bool ok;
    };
    for (const Case c : {Case{"too big", 244, false, false}, Case{"card silent", 241, true, false},
                         Case{"moves", 241, false, true}}) {
        SCOPED_TRACE(c.what);
        test::ClassicRig r("0x84", 2, ClassicCatalogReaders());
        ASSERT_TRUE(DemoWithPackage(r, data, Entry(2, "BIG", 0, c.length), 500));
        SessionState& st = r.s.st;
        // The demo card uses 13 of its 256 sectors, 240 at its end and a gap
        // of 3 at 9-11: 241 fit once the packages above the gap moved down.
        const PlanState before(st);
        r.link.silent = c.silent;
        EXPECT_EQ(Function_FATADD(r.s, {"BIG", {1}}, {}), c.ok);
        const std::filesystem::path kept = data.path() / "00015123_COMPACTION_BACKUP.DBG";
        EXPECT_EQ(r.host.boxes.at(0).text, "Free space must adjust to install software!!");
        if (!c.ok) {
            EXPECT_TRUE(PlanState(st) == before);
            EXPECT_EQ(r.host.boxes.back().text, "Free space adjust fail!!");
            EXPECT_FALSE(std::filesystem::exists(kept));
            EXPECT_TRUE(st.classic.CompactionBackupFile.empty());
            continue;
        }
        EXPECT_TRUE(st.classic.CompactionSource);
        EXPECT_EQ(st.classic.CompactionBackupFile, kept.string());
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_TRUE(r.logged("The card as it was before free space adjusting is kept in " + kept.string() +
                             " until programming has succeeded"));
        const Bytes image = test::ReadFileBytes(kept);
        for (uint32_t i : {0u, 4u, 12u, 15u}) EXPECT_EQ(Bytes(image.begin() + i * kSectorSize, image.begin() + (i + 1) * kSectorSize), r.flash().sector(i)) << i;
        // FORD (12-13), BMW (14) and KIA (15) moved down into the gap at 9.
        EXPECT_EQ(st.classic.WorkingFat[5].StartSector, 9u);
        EXPECT_EQ(st.classic.WorkingFat[6].StartSector, 11u);
        EXPECT_EQ(st.classic.WorkingFat[7].StartSector, 12u);
        EXPECT_EQ(st.classic.WorkingFat.back().StartSector, 13u);
        EXPECT_EQ(Bytes(st.ProgramImage.begin() + 9 * kSectorSize, st.ProgramImage.begin() + 10 * kSectorSize),
                  sim::DemoSectorData(12));
        EXPECT_TRUE(st.SectorRecords[9].eraseFirst && st.SectorRecords[9].program);
        EXPECT_FALSE(st.SectorRecords[8].eraseFirst) << "HONDA did not move";

        st.CatalogueDirty = true;
        st.ProgramSectors = st.card.SectorCount;
        ASSERT_TRUE(Function_Auto(r.s)) << r.host.status2;
        EXPECT_FALSE(std::filesystem::exists(kept)) << "removed once programmed";
        EXPECT_TRUE(st.classic.CompactionBackupFile.empty());
        ASSERT_TRUE(Function_ReadFAT(r.s));
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(r.flash().sector(9 + k), sim::DemoSectorData(12 + k)) << k;
        EXPECT_EQ(r.flash().sector(13), Pattern(500));
        EXPECT_EQ(r.flash().sector(253), Pattern(740));
    }
}

// A bigger system software on generation III: the packages behind it move
// to the end of the card first, then it takes sectors 0 to 5.
TEST(Compaction, SystemSoftwareGrows) {
    TempDir data;
    test::ClassicRig r("0x84", 2, ClassicCatalogReaders());
    ASSERT_TRUE(DemoWithPackage(r, data, Entry(2, "OBDII", 0, 6, "91 OBDII V4.10"), 900));
    SessionState& st = r.s.st;
    r.host.answers = {Answer::Yes};
    ASSERT_TRUE(Function_FATADD(r.s, {"OBDII", {1}}, {}));
    EXPECT_EQ(r.host.boxes[1].text, "Free space must adjust to install software!!");
    // TOYOTA 4-6, HONDA and ACURA 7-8, FORD 12-13, BMW 14, KIA 15 against the end.
    const std::vector<uint32_t> starts{0, 247, 250, 250, 9, 252, 254, 255};
    for (size_t i = 0; i < starts.size(); ++i) {
        if (st.classic.WorkingFat[i].Kind == 0) continue;
        EXPECT_EQ(st.classic.WorkingFat[i].StartSector, starts[i]) << i;
    }
    EXPECT_EQ(st.classic.WorkingFat[0].SectorLength, 6u);
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
    ASSERT_TRUE(Function_Auto(r.s)) << r.host.status2;
    ASSERT_TRUE(Function_ReadFAT(r.s));
    EXPECT_EQ(st.classic.CardFat[0].SectorLength, 6u);
    for (uint32_t k : {0u, 2u, 5u}) EXPECT_EQ(r.flash().sector(k), Pattern(900 + k)) << k;
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(r.flash().sector(247 + k), sim::DemoSectorData(4 + k)) << k;
    EXPECT_EQ(r.flash().sector(255), sim::DemoSectorData(15));
}
