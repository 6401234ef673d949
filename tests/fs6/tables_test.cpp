// Geometry, the fresh tables of a format, and the item and allocation
// layouts, on the in-memory images.
#include <gtest/gtest.h>

#include <numeric>

#include "fs_fixture.h"

using namespace vkm;


TEST(Vkm6Tables, ThirtyThousandSectors) {
    // 30,000 sectors: tables in 29,998 and 29,999, 29,990 free units from 8.
    test::FormattedFs f(30000);
    VKM6& fs = f.fs;
    EXPECT_EQ(VKM6_AllocSectorOnCard(fs.geometry(), 0), 29998u);
    EXPECT_EQ(VKM6_AllocSectorOnCard(fs.geometry(), 1), 29999u);
    EXPECT_EQ(fs.root().free_unit_count, 29990u);
    EXPECT_EQ(fs.root().free_unit_head, 8u);
}

TEST(Vkm6Tables, FormattedAllocationTable) {
    test::FormattedFs f(30000);
    VKM6& fs = f.fs;
    const auto& a = fs.allocTable();
    const VKM6Geometry& g = fs.geometry();
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[g.VKM6_N_dirTable - 1], 0u);                   // directory chain ends
    EXPECT_EQ(a[g.VKM6_N_dirTable], g.VKM6_N_dirTable + 1);     // free chain ascends
    EXPECT_EQ(a[VKM6_EndDataUnit(g) - 1], 0u);                  // last data unit
    EXPECT_EQ(a[VKM6_EndDataUnit(g)], VKM6_EndDataUnit(g) + 1);  // table chain
    EXPECT_EQ(a[g.VKM6_N_max - 1], 0u);
    for (uint32_t e = g.VKM6_N_max; e + 2 < a.size(); ++e) ASSERT_EQ(a[e], 0xFFFFFFFFu) << e;
    EXPECT_EQ(a[a.size() - 2], 0x564B4D36u);
    EXPECT_EQ(std::accumulate(a.begin(), a.end(), uint32_t{0}), 0u);
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i) EXPECT_TRUE(fs.allocSectorDirty(i));

    // The signature sits in the entry before last of the last table sector.
    std::vector<uint8_t> sec(kSectorSize);
    VKM6_EncodeAllocSector(a, g.VKM6_N_AllocationTable - 1, sec);
    EXPECT_TRUE(VKM6_AllocSignatureOk(sec));
    EXPECT_EQ(std::string(sec.begin() + 65528, sec.begin() + 65532), "VKM6");
}

TEST(Vkm6Tables, FormattedDirectory) {
    test::FormattedFs f(30000);
    VKM6& fs = f.fs;
    const auto& n = fs.nodes();
    EXPECT_EQ(fs.root().used_count, 2);
    EXPECT_EQ(fs.root().first_child, 1);
    EXPECT_EQ(fs.root().child_count, 1);
    EXPECT_EQ(n[1].nameText(), "SYSTEM");
    EXPECT_EQ(n[1].type, 5);
    // The free-item list runs 2, 3, ... up to the last id and ends there.
    uint32_t id = fs.root().free_item_head, count = 0, expect = 2;
    while (id != 0) {
        ASSERT_EQ(id, expect++);
        ++count;
        id = n[id].next;
    }
    EXPECT_EQ(count, 2046u);
    // Every directory sector is written after a format.
    EXPECT_EQ(fs.changedDirSectors().size(), 8u);

    // Sector 0 as it goes to the card: the root layout, then SYSTEM.
    std::vector<uint8_t> sec(kSectorSize);
    fs.encodeDirSector(0, sec);
    const std::vector<uint8_t> root(sec.begin(), sec.begin() + 32);
    EXPECT_EQ(root, (std::vector<uint8_t>{7, 0, 0xFF, 0xFF, 'V', 'K', 'M', '6', 0, 0, 0, 0, 0, 0, 0, 1,
                                          0, 1, 0, 8, 0, 2, 0, 2, 0, 0, 0, 8, 0, 0, 0x75, 0x26}));
    EXPECT_EQ(sec[256], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sec[256 + 18])), "SYSTEM");
    // A free item carries its list links at bytes 4-7.
    EXPECT_EQ(sec[512], 0);
    EXPECT_EQ(sec[512 + 5], 1);
    EXPECT_EQ(sec[512 + 7], 3);
}

TEST(Vkm6Tables, ItemsRoundTripThroughTheirLayouts) {
    VKM6_DirTable file;
    file.type = 5;
    file.attribute = 0x42;
    file.parent = 7;
    file.prev = 3;
    file.next = 9;
    file.tag = 0x01020304;
    file.first_unit = 0x00012345;
    file.unit_count = 17;
    file.setName("ONE\nTWO");
    file.card_status = 0xA5;
    file.aux_value = 0xDEADBEEF;
    std::array<uint8_t, 256> bytes{};
    VKM6_EncodeItem(file, bytes);
    EXPECT_EQ(bytes[12], 0x00);
    EXPECT_EQ(bytes[14], 0x23);
    EXPECT_EQ(bytes[242], 0xDE);  // written, never read back
    EXPECT_EQ(bytes[255], 0xA5);
    VKM6_DirTable back;
    VKM6_DecodeItem(bytes, back);
    EXPECT_EQ(back.type, 5);
    EXPECT_EQ(back.attribute, 0x42);
    EXPECT_EQ(back.parent, 7);
    EXPECT_EQ(back.prev, 3);
    EXPECT_EQ(back.next, 9);
    EXPECT_EQ(back.tag, 0x01020304u);
    EXPECT_EQ(back.first_unit, 0x12345u);
    EXPECT_EQ(back.unit_count, 17);
    EXPECT_EQ(back.nameText(), "ONE\nTWO");
    EXPECT_EQ(back.card_status, 0xA5);
    EXPECT_EQ(back.aux_value, 0u);

    // A 128-byte name fills its field without a terminator and reads back whole.
    VKM6_DirTable dir;
    dir.type = 2;
    dir.setName(std::string(200, 'x'));
    VKM6_EncodeItem(dir, bytes);
    VKM6_DirTable d2;
    VKM6_DecodeItem(bytes, d2);
    EXPECT_EQ(d2.nameText(), std::string(128, 'x'));
    EXPECT_EQ(bytes[146], 0);  // info_text follows untouched
}
