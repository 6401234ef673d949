// Mounting a generation VI card through detection: the card filled by the
// simulator's own tools is listed exactly as the card lists it, its files
// read back byte for byte, and the mount copes with what real cards carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;

TEST(Vkm6Mount, DemoCardListsAsTheCardDoes) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    EXPECT_EQ(rig.s.st.card.Generation, gen::VI);
    EXPECT_EQ(CatalogueText(rig.fs()), SimListingText(rig.cart()));
    EXPECT_EQ(CatalogueText(rig.fs()),
              (std::vector<std::string>{"|SYSTEM|3", "EUROPE\\BMW|E90|3", "ASIA\\TOYOTA\\2010|COROLLA|2",
                                        "ASIA\\TOYOTA\\2010|CAMRY|5", "USA|FORD|1", "USA|OBD\nGENERIC\nV2|2",
                                        "|README|1"}));
    EXPECT_TRUE(rig.fs().VKM6_Verify().empty());
    // No check complained on the way.
    EXPECT_TRUE(rig.host.boxes.empty());
    // Node ids travel with the records.
    for (const VKM_FatData& r : rig.fs().catalogue()) {
        EXPECT_EQ(r.Kind, 2);
        EXPECT_TRUE(rig.fs().nodes()[r.NodeId].isFile());
        EXPECT_EQ(r.StartSector, rig.fs().nodes()[r.NodeId].first_unit);
    }
}

TEST(Vkm6Mount, FilesReadBackAsTheCardHoldsThem) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    TempDir dir;
    for (const VKM_FatData& r : rig.fs().catalogue())
        ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(r.NodeId, dir.path, 0, ""));
    for (const sim::ViDemoEntry& e : sim::ViDemoContent()) {
        std::string base;
        for (char c : e.name)
            if (c != '\n') base.push_back(c);
        const std::string file = dir.path + "/" + base + (e.path.empty() ? ".bin" : "");
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got.size(), e.units * kSectorSize) << file;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != sim::ViDemoByte(e.seed, i)) FAIL() << file << " differs at " << i;
    }
}

TEST(Vkm6Mount, WrongChecksumEntryStillMounts) {
    ViRig rig;
    const uint32_t last = rig.nmax() - 1;
    std::vector<uint8_t> sec = rig.cart().flash().sector(last);
    sec[65535] ^= 0x5A;  // the checksum entry is the last word of the last table sector
    rig.cart().flash().overwrite(last, 0, sec.data(), sec.size());
    ASSERT_TRUE(rig.detect());
    EXPECT_EQ(rig.fs().catalogue().size(), 7u);
}

TEST(Vkm6Mount, CardWithoutFileSystemIsOfferedTheUpdate) {
    {
        ViRig rig(2000, "");
        EXPECT_FALSE(rig.detect(false));
        EXPECT_TRUE(rig.boxShown(Msg(rig.s, msg::FsTooOld)));
    }
    ViRig rig(2000, "");
    ASSERT_TRUE(rig.detect(true));
    // A fresh file system: SYSTEM only, and what the card's tools think of it.
    EXPECT_EQ(CatalogueText(rig.fs()), (std::vector<std::string>{"|SYSTEM|0"}));
    EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), rig.nmax()).empty());
    EXPECT_EQ(SimListingText(rig.cart()), CatalogueText(rig.fs()));
}

TEST(Vkm6Mount, DirectoryWithoutRootFailsTheMount) {
    ViRig rig;
    std::vector<uint8_t> sec = rig.cart().flash().sector(0);
    sec[0] = 3;  // a root kind without the system flag is no "VKM6" root
    rig.cart().flash().overwrite(0, 0, sec.data(), sec.size());
    EXPECT_FALSE(rig.detect(false));
    const auto& log = rig.host.infoLog;
    EXPECT_NE(std::find(log.begin(), log.end(), Msg(rig.s, msg::GettingFatFail)), log.end());
}

TEST(Vkm6Mount, DisagreeingTablesAreOfferedTheRepair) {
    ViRig rig;
    // The root counts one free unit more than its chain holds.
    std::vector<uint8_t> sec = rig.cart().flash().sector(0);
    sec[31] = static_cast<uint8_t>(sec[31] + 1);
    rig.cart().flash().overwrite(0, 0, sec.data(), sec.size());
    rig.host.answers = {Answer::Yes};
    ASSERT_TRUE(rig.detect());
    EXPECT_TRUE(rig.boxShown(rig.fs().fatBadText()));
    EXPECT_TRUE(rig.fs().VKM6_Verify().empty());
    EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), rig.nmax()).empty());
    EXPECT_EQ(CatalogueText(rig.fs()), SimListingText(rig.cart()));
    EXPECT_EQ(rig.fs().catalogue().size(), 7u);

    // Re-initialize on such a card asks for the repair before the format.
    ViRig again;
    again.cart().flash().overwrite(0, 0, sec.data(), sec.size());
    ASSERT_TRUE(again.detect());  // the mount's offer is declined
    again.host.boxes.clear();
    again.host.answers = {Answer::Yes};
    ASSERT_TRUE(again.card.Button_FormatClick());
    EXPECT_EQ(again.fs().catalogue().size(), 7u);  // repaired, not formatted
    EXPECT_EQ(again.host.boxes.size(), 1u);
    EXPECT_TRUE(again.card.Button_FormatClick(true, false) == false);  // the question is answered No
    again.host.answers = {Answer::Yes};
    ASSERT_TRUE(again.card.Button_FormatClick());
    EXPECT_EQ(CatalogueText(again.fs()), (std::vector<std::string>{"|SYSTEM|0"}));
}

TEST(Vkm6Mount, UpdateKeepsTheSystemSoftwareOfAGenerationVLayout) {
    ViRig rig(2000, "");
    // The mapping table in the two sectors identification names, "QUENTARO"
    // in the second; logical 1 (the catalogue) and 2, 3 (SYSTEM) mapped.
    const uint32_t a = 2000 + 256 - 2, b = a + 1;
    std::vector<uint8_t> ta(kSectorSize, 0xEA), tb(kSectorSize, 0xEA);
    auto map = [&ta](uint32_t logical, uint16_t physical) {
        ta[2 * logical] = static_cast<uint8_t>(physical >> 8);
        ta[2 * logical + 1] = static_cast<uint8_t>(physical);
    };
    map(1, 1500);
    map(2, 1700);
    map(3, 1600);
    std::memcpy(tb.data() + 65504, "QUENTARO", 8);
    rig.cart().flash().overwrite(a, 0, ta.data(), ta.size());
    rig.cart().flash().overwrite(b, 0, tb.data(), tb.size());
    std::vector<uint8_t> fat(kSectorSize, 0);
    fat[0] = 0x55;
    fat[1] = 0xAA;
    fat[106] = 0;
    fat[107] = 1;
    std::memcpy(fat.data() + 108 + 2, "SYSTEM", 6);
    std::memcpy(fat.data() + 108 + 28, "V5", 2);
    fat[108 + 81] = 2;  // start
    fat[108 + 83] = 2;  // count
    rig.cart().flash().overwrite(1500, 0, fat.data(), fat.size());
    const std::vector<uint8_t> s2(kSectorSize, 0x22), s3(kSectorSize, 0x33);
    rig.cart().flash().overwrite(1700, 0, s2.data(), s2.size());
    rig.cart().flash().overwrite(1600, 0, s3.data(), s3.size());

    ASSERT_TRUE(rig.detect(true));
    ASSERT_EQ(CatalogueText(rig.fs()), (std::vector<std::string>{"|SYSTEM\nV5|2"}));
    const auto units = rig.fs().fileUnits(1);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(rig.cart().flash().sector(units[0]), s2);
    EXPECT_EQ(rig.cart().flash().sector(units[1]), s3);
    EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), rig.nmax()).empty());
}

namespace {

// A generation V layout on a generation VI card of 2,000 sectors: the
// mapping table in the two sectors identification names, a catalogue whose
// first entry is SYSTEM with the given start and count, and SYSTEM's
// logical sectors mapped as `map` says.
void PutGenerationVLayout(sim::Cartridge& c, uint32_t start, uint32_t count,
                          const std::vector<std::pair<uint32_t, uint16_t>>& map) {
    const uint32_t a = 2000 + 256 - 2, b = a + 1;
    std::vector<uint8_t> ta(kSectorSize, 0xEA), tb(kSectorSize, 0xEA);
    auto put = [&](uint32_t logical, uint16_t physical) {
        std::vector<uint8_t>& t = logical < 32768 ? ta : tb;
        const size_t at = 2 * (logical % 32768);
        t[at] = static_cast<uint8_t>(physical >> 8);
        t[at + 1] = static_cast<uint8_t>(physical);
    };
    put(1, 1500);
    for (const auto& [l, p] : map) put(l, p);
    std::memcpy(tb.data() + 65504, "QUENTARO", 8);
    c.flash().overwrite(a, 0, ta.data(), ta.size());
    c.flash().overwrite(b, 0, tb.data(), tb.size());
    std::vector<uint8_t> fat(kSectorSize, 0);
    fat[0] = 0x55;
    fat[1] = 0xAA;
    std::memcpy(fat.data() + 108 + 2, "SYSTEM", 6);
    fat[108 + 80] = static_cast<uint8_t>(start >> 8);
    fat[108 + 81] = static_cast<uint8_t>(start);
    fat[108 + 82] = static_cast<uint8_t>(count >> 8);
    fat[108 + 83] = static_cast<uint8_t>(count);
    c.flash().overwrite(1500, 0, fat.data(), fat.size());
}

}  // namespace

TEST(Vkm6Mount, UpdateRefusesASystemFileItCannotReadWhole) {
    struct Case {
        const char* what;
        uint32_t start, count;
        std::vector<std::pair<uint32_t, uint16_t>> map;
        std::string why;
    };
    std::vector<std::pair<uint32_t, uint16_t>> many;
    for (uint32_t l = 2; l < 2 + 3000; ++l) many.push_back({l, static_cast<uint16_t>(100 + l % 1000)});
    const std::vector<Case> cases = {
        {"past the end of the second mapping table", 0xFFF0, 0x20, {}, "cannot hold"},
        {"more sectors than the card has units", 2, 3000, many, "cannot hold"},
        {"a sector mapped beyond the card's data", 2, 2, {{2, 1700}, {3, 0xFFFF}}, "outside the card's data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViRig rig(2000, "");
        PutGenerationVLayout(rig.cart(), c.start, c.count, c.map);
        const uint32_t lastTable = rig.nmax() - 1;
        EXPECT_FALSE(rig.detect(true));
        // Not formatted: the table sector is as blank as before, nothing was
        // written at all, and the user was told why.
        EXPECT_TRUE(rig.cart().flash().isErased(lastTable));
        EXPECT_TRUE(rig.sectorWrites().empty());
        bool told = false;
        for (const auto& b : rig.host.boxes)
            told = told || (b.text.find("the card is unchanged") != std::string::npos &&
                            b.text.find(c.why) != std::string::npos);
        EXPECT_TRUE(told);
        // No sector beyond the two mapping tables was asked for.
        for (const auto& e : rig.cart().log()) {
            if (!e.fromHost || e.data || e.bytes.size() < 6) continue;
            if (!((e.bytes[0] == 0x09 && e.bytes[1] == 0xA1) || (e.bytes[0] == 0x0D && e.bytes[1] == 0xA8))) continue;
            EXPECT_LE(static_cast<uint32_t>(e.bytes[2]) << 24 | static_cast<uint32_t>(e.bytes[3]) << 16 |
                          static_cast<uint32_t>(e.bytes[4]) << 8 | e.bytes[5],
                      2000u + 255u)
                << e.summary;
        }
    }
}

TEST(Vkm6Mount, UpdateCutAfterTheFormatLeavesACardThatMounts) {
    sim::CartridgeConfig cfg = ViConfig(2000);
    cfg.faults.stopAfterSectorWrites = 5;  // the table and the four directory sectors, then silence
    std::shared_ptr<sim::Cartridge> card = sim::Cartridge::Create(cfg);
    PutGenerationVLayout(*card, 2, 2, {{2, 1700}, {3, 1600}});
    {
        ViRig rig(card, 1);
        rig.s.st.RetryCount = 1;
        EXPECT_FALSE(rig.detect(true));
    }
    std::shared_ptr<sim::Cartridge> fresh = sim::Cartridge::Create(ViConfig(2000));
    for (uint32_t s = 0; s < card->flash().sectorCount(); ++s)
        if (!card->flash().isErased(s)) {
            const std::vector<uint8_t> b = card->flash().sector(s);
            fresh->flash().overwrite(s, 0, b.data(), b.size());
        }
    ViRig after(fresh, 1);
    ASSERT_TRUE(after.detect());
    EXPECT_EQ(CatalogueText(after.fs()), (std::vector<std::string>{"|SYSTEM|0"}));
    EXPECT_TRUE(sim::CheckViCard(after.cart().flash(), after.nmax()).empty());
}
