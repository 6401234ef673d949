// Mounting a generation VI card through detection: the card filled by the
// simulator's own tools is listed exactly as the card lists it, its files
// read back byte for byte, and the mount copes with what real cards carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;

TEST(Vkm6Mount, DemoCardListsAsTheCardDoes) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    EXPECT_EQ(rig.s.st.Generation, gen::VI);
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
