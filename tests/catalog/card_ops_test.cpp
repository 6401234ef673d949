// The whole-card operations on every generation I to V and the test unit
// (in process, virtual clock): program an image, verify, read back, erase;
// the catalogue-only run, the 151-entry refusal, verify's first difference,
// the two-chip erase, the card's checksum check and the read-back file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "catalog/mapping_table.h"
#include "device/sector_ops.h"
#include "package/package_load.h"
#include "sim/preload_classic.h"
#include "support/classic_rig.h"

using namespace vkm;
using test::ClassicRig;
using test::Pattern;
using Bytes = std::vector<uint8_t>;

namespace {

// A temporary folder, removed with everything in it.
struct TempDir {
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("vkm_card_ops_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    static inline int counter = 0;
};

VKM_FatData Entry(uint8_t kind, const std::string& name, uint32_t start, uint32_t length) {
    VKM_FatData e;
    e.Kind = kind;
    std::memcpy(e.Title[0].data(), name.data(), std::min<size_t>(name.size(), 26));
    e.StartSector = start;
    e.SectorLength = length;
    return e;
}

// A catalogued whole-card image of n sectors: the system entry covers them
// all; sector n - 2 is blank.
Bytes CardImage(const std::string& root, uint32_t n) {
    Bytes image;
    for (uint32_t i = 0; i < n; ++i) {
        Bytes sector = i == n - 2 ? Bytes(kSectorSize, 0xFF) : Pattern(100 + i);
        if (i == 1) {
            const std::vector<VKM_FatData> entries = {Entry(2, root, 0, n)};
            sector = EncodeFatSector(0xA11E, 0x0200, static_cast<uint16_t>(n), {}, entries);
        }
        image.insert(image.end(), sector.begin(), sector.end());
    }
    return image;
}

std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// Loads a whole-card image as the .bin filter does.
bool LoadImage(Session& s, const TempDir& dir, const Bytes& image) {
    s.st.LoadFilter = filter::Bin;
    return Function_LoadFromFile(s, WriteFile(dir.path, "card.bin", image)).ok;
}

ClassicRig& Demo(ClassicRig& r) {
    std::string why;
    EXPECT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo", &why)) << why;
    EXPECT_TRUE(r.detect());
    return r;
}

}  // namespace

// Program an image over the demo card, verify it, read it back byte for
// byte, erase: on every generation. On IV, V and the test unit the demo's
// sectors stay where they are until the new table is written.
TEST(CardOps, ProgramVerifyReadEraseOnEveryGeneration) {
    for (const std::string model : {"I", "0x81", "0x84", "0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        ClassicRig r(model, 2, ClassicCatalogReaders());
        Demo(r);
        SessionState& st = r.s.st;
        const Bytes image = CardImage(st.card.RootSoftwareName, 6);
        ASSERT_TRUE(LoadImage(r.s, dir, image));
        ASSERT_TRUE(Button_ProgramClick(r.s)) << r.host.status2;
        const auto& h = r.host.status1History;
        EXPECT_NE(std::find(h.begin(), h.end(), "Program OK!"), h.end());
        EXPECT_EQ(r.host.beeps, 1);
        ASSERT_EQ(st.classic.CardFat.size(), 1u) << "the image's catalogue was read back";
        EXPECT_EQ(st.classic.CardFat[0].SectorLength, 6u);
        if (IsMappedGeneration(st.card.Generation)) {
            // The table says where each sector went; the blank one took none.
            for (uint16_t l = 0; l < 6; ++l) {
                const uint16_t p = st.classic.LogicalToPhysical[l];
                if (l == 4) {
                    EXPECT_EQ(p, kUnmapped);
                    continue;
                }
                ASSERT_NE(p, kUnmapped) << l;
                EXPECT_EQ(r.flash().sector(p), Bytes(image.begin() + l * 65536, image.begin() + (l + 1) * 65536));
            }
        }
        ASSERT_TRUE(Function_Verify(r.s)) << r.host.status2;
        if (st.card.Generation <= gen::II) {
            EXPECT_TRUE(Function_Check(r.s)) << r.host.status2;
        }

        SetReadRange(st, 0, 5);
        ASSERT_TRUE(Button_ReadClick(r.s));
        EXPECT_EQ(st.classic.ReadBackStream, image);
        EXPECT_EQ(r.host.status1, "Read finish!!");

        ASSERT_TRUE(Button_EraseClick(r.s)) << r.host.status2;
        EXPECT_EQ(r.flash().storedSectors(), 0u);
        EXPECT_TRUE(st.classic.CardFat.empty());
        EXPECT_NE(r.s.display.EraseTime.find(" ms"), std::string::npos);
    }
}

// The automatic run: I and II program and check, III programs and verifies,
// IV, V and the test unit program only.
TEST(CardOps, AutoRunByGeneration) {
    for (const std::string model : {"0x80", "0x84", "0x8C"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        ClassicRig r(model, 2, ClassicCatalogReaders());
        ASSERT_TRUE(r.detect());
        ASSERT_TRUE(LoadImage(r.s, dir, CardImage(r.s.st.card.RootSoftwareName, 4)));
        ASSERT_TRUE(Button_AutoClick(r.s));
        const auto& h = r.host.status1History;
        const bool checked = std::find(h.begin(), h.end(), "Check OK!") != h.end();
        const bool verified = std::find(h.begin(), h.end(), "Verify OK!") != h.end();
        EXPECT_EQ(checked, r.s.st.card.Generation <= gen::II);
        EXPECT_EQ(verified, r.s.st.card.Generation == gen::III);
        EXPECT_NE(r.s.display.AllTime.find(" ms"), std::string::npos);
    }
}

// A run with no planned sectors and a changed catalogue writes only the
// catalogue sector (and on V the mapping table, with the entries packed
// against the end of the card by renumbering).
TEST(CardOps, CatalogueOnlyRun) {
    {
        ClassicRig r("I", 2, ClassicCatalogReaders());
        Demo(r);
        SessionState& st = r.s.st;
        std::vector<Bytes> before;
        for (uint32_t i = 0; i < 20; ++i) before.push_back(r.flash().sector(i));
        st.classic.WorkingFat[5].Kind = 0;  // FORD removed
        st.CatalogueDirty = true;
        st.ProgramSectors = st.card.SectorCount;
        r.sim.cartridge().clearLog();
        ASSERT_TRUE(Function_Program(r.s));
        EXPECT_EQ(r.dataPackets(), 16u);
        for (uint32_t i = 0; i < 20; ++i) {
            if (i == 1) continue;
            EXPECT_EQ(r.flash().sector(i), before[i]) << i;
        }
        ASSERT_TRUE(Function_ReadFAT(r.s));
        EXPECT_EQ(st.classic.CardFat.size(), 6u);
        EXPECT_EQ(TitleText(st.classic.CardFat[4], 0), "BMW");
        EXPECT_EQ(TitleText(st.classic.CardFat[5], 0), "KIA");
        EXPECT_EQ(st.classic.CardFat[5].Kind, 2) << "a kind-1 entry is written as kind 2";
        EXPECT_FALSE(st.CatalogueDirty);
    }
    {
        ClassicRig r("0x8C", 2, ClassicCatalogReaders());
        Demo(r);
        SessionState& st = r.s.st;
        st.classic.WorkingFat[5].Kind = 0;
        st.CatalogueDirty = true;
        st.ProgramSectors = st.card.SectorCount;
        ASSERT_TRUE(Button_ProgramClick(r.s));
        const uint32_t n = st.card.SectorCount;  // 992
        ASSERT_EQ(st.classic.CardFat.size(), 6u);
        EXPECT_EQ(st.classic.CardFat[0].StartSector, 0u);
        EXPECT_EQ(st.classic.CardFat[5].StartSector, n - 1) << "KIA";
        EXPECT_EQ(st.classic.CardFat[4].StartSector, n - 2) << "BMW";
        EXPECT_EQ(st.classic.CardFat[2].StartSector, n - 4) << "HONDA";
        EXPECT_EQ(st.classic.CardFat[3].StartSector, n - 4) << "ACURA shares HONDA's sectors";
        EXPECT_EQ(st.classic.CardFat[1].StartSector, n - 7) << "TOYOTA";
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(Function_ReadSector(r.s, static_cast<uint16_t>(n - 7 + k), 0).bytes, sim::DemoSectorData(4 + k)) << "TOYOTA's data moved by renumbering only";
        }
        bool sawSystemWrite = false;
        for (const auto& q : r.requests()) sawSystemWrite |= q.size() == 9 && q[0] == 0xA7;
        EXPECT_TRUE(sawSystemWrite);
    }
}

// A catalogue above 151 entries is never written: the run is refused with
// a clear message and nothing reaches the card.
TEST(CardOps, CatalogueAbove151IsRefused) {
    ClassicRig r("0x84", 2, ClassicCatalogReaders());
    Demo(r);
    SessionState& st = r.s.st;
    st.classic.WorkingFat.clear();
    for (uint32_t i = 0; i < 152; ++i) st.classic.WorkingFat.push_back(Entry(2, "E" + std::to_string(i), i, 1));
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
    st.SectorRecords[3].program = true;
    EXPECT_FALSE(Function_Program(r.s));
    EXPECT_TRUE(r.requests().empty());
    ASSERT_EQ(r.host.boxes.size(), 1u);
    EXPECT_NE(r.host.boxes[0].text.find("at most 151"), std::string::npos);
    EXPECT_EQ(r.host.status1, "Program Fail!");
}

// An image with data beyond the card's last sector is refused before
// anything reaches the card, by programming (and so the automatic run of
// IV and V, which only programs) and by verify; blank sectors beyond the
// card lose nothing and are programmed.
TEST(CardOps, ImageLargerThanTheCard) {
    struct Case {
        std::string model;
        uint32_t blocks;  // generation V: the card's size
        uint32_t sectors;  // of the image
        bool blankTail;    // the sectors beyond the card are blank
        std::string box;
    };
    const Case cases[] = {
        {"I", 0, 200, false, "The image holds data in sectors 128 to 199, beyond the card's 128 sectors (0 to 127); "
                             "nothing was written to the card."},
        {"0x8C", 100, 256, false, "The image holds data in sectors 68 to 255, beyond the card's 68 sectors (0 to 67); "
                                  "nothing was written to the card."},
        {"0x8C", 100, 80, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.sectors));
        TempDir dir;
        sim::CartridgeConfig cfg = test::RigConfig(c.model);
        if (c.blocks != 0) cfg.blocks = c.blocks;
        ClassicRig r(cfg, 2, ClassicCatalogReaders());
        ASSERT_TRUE(r.detect());
        SessionState& st = r.s.st;
        Bytes image = CardImage(st.card.RootSoftwareName, 4);
        for (uint32_t i = 4; i < c.sectors; ++i) {
            const Bytes d = c.blankTail ? Bytes(kSectorSize, 0xFF) : Bytes(kSectorSize, static_cast<uint8_t>(i % 200));
            image.insert(image.end(), d.begin(), d.end());
        }
        ASSERT_TRUE(LoadImage(r.s, dir, image));
        if (c.box.empty()) {
            EXPECT_TRUE(Button_AutoClick(r.s)) << r.host.status2;
            continue;
        }
        AutoStep reached = AutoStep::Verify;
        EXPECT_FALSE(Button_AutoClick(r.s, &reached));
        EXPECT_EQ(reached, AutoStep::Program);
        EXPECT_TRUE(r.requests().empty()) << "nothing reached the card";
        ASSERT_FALSE(r.host.boxes.empty());
        EXPECT_EQ(r.host.boxes.back().text, c.box);
        EXPECT_EQ(r.host.status1, "Program Fail!");
        EXPECT_FALSE(Function_Verify(r.s));
        EXPECT_TRUE(r.requests().empty());
        EXPECT_EQ(r.host.status1, "Verify Fail!");
    }
}

// The automatic run of generation III says which step failed: here the
// programming succeeds and the verify reads back a changed byte.
TEST(CardOps, AutoRunSaysWhichStepFailed) {
    TempDir dir;
    ClassicRig r("0x84", 2, ClassicCatalogReaders());
    ASSERT_TRUE(r.detect());
    ASSERT_TRUE(LoadImage(r.s, dir, CardImage(r.s.st.card.RootSoftwareName, 4)));
    r.link.onReply = [](Bytes& chunk) {
        if (chunk.size() == 4096) chunk[9] ^= 1;  // only sector reads come in such pieces
        return true;
    };
    AutoStep reached = AutoStep::Program;
    EXPECT_FALSE(Button_AutoClick(r.s, &reached));
    EXPECT_EQ(reached, AutoStep::Verify);
    EXPECT_EQ(r.host.status1, "Verify Fail!");
}

// A whole-card image without a catalogue in sector 1 programmed on
// generation V: every sector it wrote stays mapped when the card is found
// again, so it verifies and reads back as written.
TEST(CardOps, ImageWithoutCatalogueStaysMapped) {
    TempDir dir;
    ClassicRig r("0x8C", 2, ClassicCatalogReaders());
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    Bytes image;
    for (uint32_t i = 0; i < 6; ++i) {
        const Bytes d = Pattern(300 + i);
        image.insert(image.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(LoadImage(r.s, dir, image));
    ASSERT_TRUE(Button_ProgramClick(r.s)) << r.host.status2;
    // As the next command finds the card: table, catalogue (none), image.
    ASSERT_TRUE(r.detect());
    EXPECT_TRUE(st.classic.CardFat.empty());
    for (uint16_t l = 0; l < 6; ++l) {
        const uint16_t p = st.classic.LogicalToPhysical[l];
        ASSERT_NE(p, kUnmapped) << l;
        EXPECT_EQ(st.classic.PhysicalInUse[p], 1) << l;
    }
    ASSERT_TRUE(LoadImage(r.s, dir, image));
    EXPECT_TRUE(Function_Verify(r.s)) << r.host.status2;
    SetReadRange(st, 0, 5);
    ASSERT_TRUE(Function_Read(r.s));
    EXPECT_EQ(st.classic.ReadBackStream, image);
}

// The journal's description of a run: what was added, removed and moved;
// a package a compaction moved is not "added".
TEST(CardOps, DescribeProgramRun) {
    const std::vector<VKM_FatData> card = {Entry(2, "OBDII", 0, 10), Entry(2, "HONDA", 10, 3), Entry(2, "ACURA", 10, 3),
                                           Entry(2, "FORD", 20, 2), Entry(2, "BMW", 22, 1)};
    struct Case {
        std::string what;
        std::function<void(std::vector<VKM_FatData>&)> edit;
        bool compaction;
        std::string operation, detail;
    };
    const Case cases[] = {
        {"compaction and install",
         [](auto& w) {
             for (auto& e : w) e.StartSector = e.StartSector >= 20 ? e.StartSector - 7 : e.StartSector;
             w.push_back(Entry(2, "KIA", 16, 1));
         },
         true, "compaction and install", "KIA added; FORD, BMW moved"},
        {"delete", [](auto& w) { w[3].Kind = 0; }, false, "delete", "FORD removed"},
        {"replace the system", [](auto& w) { w[0].SectorLength = 12; }, false, "install and delete",
         "OBDII added; OBDII removed"},
        {"nothing changed", [](auto&) {}, false, "catalogue write", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionState st;
        st.classic.CardFat = card;
        st.classic.WorkingFat = card;
        c.edit(st.classic.WorkingFat);
        st.CatalogueDirty = true;
        st.classic.CompactionSource = c.compaction;
        EXPECT_EQ(DescribeProgramRun(st, ""), std::make_pair(c.operation, c.detail));
    }
}

// Verify stops at the first differing byte and logs its card address.
TEST(CardOps, VerifyLogsFirstDifference) {
    TempDir dir;
    ClassicRig r("0x84", 2, ClassicCatalogReaders());
    ASSERT_TRUE(r.detect());
    ASSERT_TRUE(LoadImage(r.s, dir, CardImage("OBDII", 4)));
    ASSERT_TRUE(Function_Program(r.s));
    r.s.st.ProgramImage[2 * kSectorSize - 1] ^= 0x01;
    EXPECT_FALSE(Function_Verify(r.s));
    EXPECT_TRUE(r.logged("##0001FFFF"));
    EXPECT_EQ(r.host.status2, "Fault code:0051");
    EXPECT_EQ(r.host.status1, "Verify Fail!");
}

// Two chips: the bar is at half after the first; the result is false when
// either chip fails.
TEST(CardOps, TwoChipErase) {
    ClassicRig r("I", 2, ClassicCatalogReaders());
    ASSERT_TRUE(r.detect());
    ASSERT_TRUE(Function_Erase(r.s));
    bool half = false;
    for (const auto& p : r.host.progress) half |= p.bar == ProgressBar::Program && p.pos == p.max / 2;
    EXPECT_TRUE(half);
    auto chipLine = [&r](const std::string& prefix) {
        return std::any_of(r.host.infoLog.begin(), r.host.infoLog.end(),
                           [&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(chipLine("Chip 0: "));
    EXPECT_TRUE(chipLine("Chip 1: "));

    bool secondChip = false;
    r.link.onWrite = [&secondChip](const uint8_t* d, size_t n) {
        if (n == 4 && d[1] == 0x01 && d[2] == 0x40) secondChip = true;
    };
    r.link.onReply = [&secondChip](Bytes&) { return !secondChip; };
    r.s.st.RetryCount = 1;
    EXPECT_FALSE(Function_Erase(r.s));
    EXPECT_EQ(r.host.status1, "Erase Fail!");
}

// The card's own checksum check (I, II): a sector that differs is fault
// 0070 with both pairs logged; no reply is fault 0071.
TEST(CardOps, CheckFaults) {
    TempDir dir;
    ClassicRig r("0x81", 2, ClassicCatalogReaders());
    ASSERT_TRUE(r.detect());
    ASSERT_TRUE(LoadImage(r.s, dir, CardImage("OBDII", 4)));
    ASSERT_TRUE(Function_Program(r.s));
    ASSERT_TRUE(Function_Check(r.s));
    r.s.st.RetryCount = 2;
    const uint8_t zero = 0x00;
    r.flash().programAnd(2, 0, &zero, 1);
    EXPECT_FALSE(Function_Check(r.s));
    EXPECT_EQ(r.host.status2, "Fault code:0070");
    EXPECT_TRUE(r.logged("Error sector No. : 02"));
    const SectorRecord rec = r.s.st.SectorRecords[2];
    char want[64];
    std::snprintf(want, sizeof want, "CheckSum (File Manager): %02X %02X", rec.sum8, rec.xor8);
    EXPECT_TRUE(r.logged(want));

    bool checking = false;
    r.link.onWrite = [&checking](const uint8_t* d, size_t n) { checking = n == 3 && d[0] == 0x81 && d[1] == 0x30; };
    r.link.onReply = [&checking](Bytes&) { return !checking; };  // the check is never answered
    EXPECT_FALSE(Function_Check(r.s));
    EXPECT_EQ(r.host.status2, "Fault code:0071");
    EXPECT_EQ(r.host.status1, "Check Fail!");
}

// The read-back file: serial number, "_SEC", the range (four hex digits on
// I to III, as typed on IV and later), ".BIN"; saved by the engineering
// editions only, into the read-back folder.
TEST(CardOps, ReadBackFile) {
    struct Case {
        std::string model;
        std::string name;
    } cases[] = {{"0x84", "00015123_SEC0002-0003.BIN"}, {"0x8C", "00015123_SEC2-3.BIN"}};
    for (const Case& c : cases) {
        TempDir dir;
        ClassicRig r(c.model, 1, ClassicCatalogReaders());
        Demo(r);
        r.s.st.ReadBackFolder = dir.path.string();
        SetReadRange(r.s.st, 2, 3);
        EXPECT_EQ(ReadBackFileName(r.s.st), c.name);
        ASSERT_TRUE(Function_Read(r.s));
        std::ifstream in(dir.path / c.name, std::ios::binary);
        const Bytes file{std::istreambuf_iterator<char>(in), {}};
        Bytes want = sim::DemoSectorData(2);
        const Bytes three = sim::DemoSectorData(3);
        want.insert(want.end(), three.begin(), three.end());
        EXPECT_EQ(file, want);
    }
    // A range that is not one reads nothing.
    ClassicRig r("0x8C", 1, ClassicCatalogReaders());
    Demo(r);
    r.s.st.manual.typedReadStart = ParseSectorNumber("7");
    r.s.st.manual.typedReadStop = ParseSectorNumber("x");
    EXPECT_FALSE(Function_Read(r.s));
    EXPECT_EQ(r.host.status1, "Read fail!!");
    EXPECT_TRUE(r.requests().empty());
}

TEST(CardOps, ReadRangeSpinners) {
    SessionState st;
    UpDown_ReadStartAddrClick(st, 9, 255);
    EXPECT_EQ(st.manual.readStart, 9u);
    EXPECT_EQ(st.manual.readStop, 9u) << "the start pushes the stop up";
    UpDown_ReadStartAddrClick(st, 300, 255);
    EXPECT_EQ(st.manual.readStart, 255u);
    UpDown_ReadStopAddrClick(st, 256, 255);
    EXPECT_EQ(st.manual.readStop, 0u) << "past the maximum the stop wraps to its minimum";
    EXPECT_EQ(st.manual.readStart, 0u) << "and pushes the start down";
    UpDown_ReadStopAddrClick(st, -1, 255);
    EXPECT_EQ(st.manual.readStop, 255u);
    EXPECT_EQ(ReadRangeText(0x2A), "002A");
}
