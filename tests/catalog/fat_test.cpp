// The catalogue sector of generations I to V: its layout, the reader's
// rules (magics, the old-version warning, the mapping clean-up), the
// refresh's squeeze and pack, and the 151-entry bound.
#include <gtest/gtest.h>

#include <cstring>

#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "catalog/mapping_table.h"
#include "device/sector_ops.h"
#include "sim/preload_classic.h"
#include "support/classic_rig.h"

using namespace vkm;
using test::ClassicRig;
using Bytes = std::vector<uint8_t>;

namespace {

VKM_FatData Entry(uint8_t kind, const std::string& name, uint32_t start, uint32_t length,
                  const std::string& line2 = "", const std::string& path = "") {
    VKM_FatData e;
    e.Kind = kind;
    std::memcpy(e.Title[0].data(), name.data(), std::min<size_t>(name.size(), 26));
    std::memcpy(e.Title[1].data(), line2.data(), std::min<size_t>(line2.size(), 26));
    e.StartSector = start;
    e.SectorLength = length;
    std::memcpy(e.Description.data() + 1, path.data(), std::min<size_t>(path.size(), 95));
    return e;
}

Bytes Sector(uint16_t magic, const std::vector<VKM_FatData>& entries) {
    return EncodeFatSector(magic, 0x0200, 128, {}, entries);
}

}  // namespace

TEST(FatFormat, LayoutIsByteExact) {
    std::array<uint8_t, 100> header{};
    header[0] = 0x42;
    header[99] = 0x24;
    VKM_FatData e = Entry(3, "TOYOTA", 0x1234, 0x0056, "91 TOYOTA V2.10", "ASIA\\JAPAN");
    e.Attr = 7;
    e.Description[127] = 0x99;
    const std::vector<VKM_FatData> entries = {Entry(2, "OBDII", 0, 4), e};
    const Bytes s = EncodeFatSector(0xA11E, 0x0200, 992, header, entries);
    ASSERT_EQ(s.size(), 65536u);
    EXPECT_EQ((Bytes{s[0], s[1], s[2], s[3], s[4], s[5]}), (Bytes{0xA1, 0x1E, 0x02, 0x00, 0x03, 0xE0}));
    EXPECT_EQ(s[6], 0x42);
    EXPECT_EQ(s[105], 0x24);
    EXPECT_EQ(s[106], 0x00);
    EXPECT_EQ(s[107], 0x02);
    const size_t at = 108 + 212;
    EXPECT_EQ(s[at], 3);
    EXPECT_EQ(s[at + 1], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[at + 2])), "TOYOTA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[at + 28])), "91 TOYOTA V2.10");
    EXPECT_EQ((Bytes{s[at + 80], s[at + 81], s[at + 82], s[at + 83]}), (Bytes{0x12, 0x34, 0x00, 0x56}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[at + 85])), "ASIA\\JAPAN");
    EXPECT_EQ(s[at + 84 + 127], 0x99);
    EXPECT_TRUE(std::all_of(s.begin() + 108 + 2 * 212, s.end(), [](uint8_t b) { return b == 0; }));

    const FatSector back = DecodeFatSector(s);
    EXPECT_TRUE(back.known);
    EXPECT_EQ(back.headerBlock, header);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1], e);
}

// Entries 1 to 151 are read from offset 108, entry 152 and later from
// 0x8000; a count that points past the sector reads what lies inside it.
TEST(FatFormat, ReadLayoutBeyondEntry151) {
    Bytes s(65536, 0);
    s[0] = 0xA1;
    s[1] = 0x1E;
    s[106] = 0x01;
    s[107] = 0xFF;  // 511 entries claimed
    const VKM_FatData e152 = Entry(2, "HIGH", 300, 2);
    EncodeFatEntry(e152, std::span<uint8_t>(s).subspan(0x8000, 212));
    const FatSector f = DecodeFatSector(s);
    EXPECT_EQ(f.count, 511);
    ASSERT_EQ(f.entries.size(), 151u + (65536u - 0x8000u) / 212u);
    EXPECT_EQ(f.entries[151], e152);
    EXPECT_EQ(FatEntryOffset(151), 108u + 150u * 212u);
    EXPECT_EQ(FatEntryOffset(152), 0x8000u);

    std::string why;
    EXPECT_TRUE(CatalogueFits(151));
    EXPECT_FALSE(CatalogueFits(152, &why));
    EXPECT_NE(why.find("151"), std::string::npos);
}

TEST(FatFormat, SystemVersionRule) {
    struct Case {
        const char* line2;
        bool old;
    } cases[] = {{"91 OBDII V3.4", true},  {"91 OBDII V3.5", false}, {"91 OBDII V4.0", false},
                 {"51 SYS v2.9", true},    {"92 OBDII V1.0", false}, {"91 OBDII V3", false},
                 {"91 OBDII V34", false},  {"", false}};
    for (const Case& c : cases) EXPECT_EQ(SystemVersionTooOld(c.line2), c.old) << c.line2;
}

// Squeezing drops kind-0 entries and their marks, renumbers the rest, turns
// kind 1 into kind 2 (description byte 29 moves to 127), and converts a
// description that is not UTF-8 (28 bytes for former kind-1 entries).
TEST(FatRefresh, Squeeze) {
    VKM_FatData k1 = Entry(1, "KIA", 5, 1, "", "ASIA\\KOREA");
    k1.Description[29] = 0x5A;
    VKM_FatData ansi = Entry(2, "CAFE", 6, 1, "", "CAF\xC9");
    VKM_FatData longAnsi = Entry(1, "LONG", 7, 1, "", std::string(26, 'A') + "\xE9");
    std::vector<VKM_FatData> fat = {Entry(2, "OBDII", 0, 4), Entry(0, "GONE", 4, 1), k1, ansi, longAnsi};
    std::vector<uint8_t> marks = {0, 1, 1, 0, 1};
    auto latin1 = [](std::string_view t) {
        std::string out;
        for (unsigned char c : t) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    };
    SqueezeFat(fat, marks, latin1);
    ASSERT_EQ(fat.size(), 4u);
    EXPECT_EQ(marks, (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(TitleText(fat[1], 0), "KIA");
    EXPECT_EQ(fat[1].Kind, 2);
    EXPECT_EQ(fat[1].Description[127], 0x5A);
    EXPECT_EQ(fat[1].Description[29], 0);
    EXPECT_EQ(DescriptionText(fat[1]), "ASIA\\KOREA");
    EXPECT_EQ(DescriptionText(fat[2]), "CAF\xC3\x89");
    // 26 letters and a two-byte character do not fit in 27 bytes: cut before it.
    EXPECT_EQ(DescriptionText(fat[3]), std::string(26, 'A'));
}

// Packing on a 128-sector card with entries at 2-9 (entry 1), 20-29 and
// 40-44 moves 40-44 to 123-127 and 20-29 to 113-122; the mapping entries
// move with them, entry 1 stays.
TEST(FatRefresh, PackMovesEntriesToTheEnd) {
    std::vector<VKM_FatData> fat = {Entry(2, "SYS", 2, 8), Entry(2, "A", 20, 10), Entry(2, "A2", 20, 10),
                                    Entry(2, "B", 40, 5)};
    std::vector<uint16_t> l2p(kMappingEntries, kUnmapped);
    for (uint16_t l : {2, 3, 20, 29, 40, 44}) l2p[l] = static_cast<uint16_t>(1000 + l);
    PackMapping(fat, l2p, 128);
    EXPECT_EQ(fat[0].StartSector, 2u);
    EXPECT_EQ(fat[1].StartSector, 113u);
    EXPECT_EQ(fat[2].StartSector, 113u) << "entries sharing a start move together";
    EXPECT_EQ(fat[3].StartSector, 123u);
    EXPECT_EQ(l2p[123], 1040);
    EXPECT_EQ(l2p[127], 1044);
    EXPECT_EQ(l2p[113], 1020);
    EXPECT_EQ(l2p[122], 1029);
    EXPECT_EQ(l2p[2], 1002);
    for (uint16_t l : {20, 29, 40, 44}) EXPECT_EQ(l2p[l], kUnmapped) << l;
}

// A damaged catalogue entry that lies past the card's end is left alone and
// nothing is packed against it: the software below still moves to the end
// of the card, never off it, and the table's signature entries (0xFFF0 on)
// keep their values.
TEST(FatRefresh, PackIgnoresEntriesPastTheCardsEnd) {
    struct Case {
        uint32_t sectorCount;
        uint32_t strayStart;
    } cases[] = {{128, 200}, {65503, 0xFFF5}};
    for (const Case& c : cases) {
        std::vector<VKM_FatData> fat = {Entry(2, "SYS", 2, 8), Entry(2, "A", 20, 10), Entry(2, "STRAY", c.strayStart, 2)};
        std::vector<uint16_t> l2p(kMappingEntries, kUnmapped);
        SetMappingSignature(l2p);
        for (uint16_t l = 20; l < 30; ++l) l2p[l] = static_cast<uint16_t>(1000 + l);
        const std::vector<uint16_t> before = l2p;
        PackMapping(fat, l2p, c.sectorCount);
        const uint32_t aStart = c.sectorCount - 10;
        EXPECT_EQ(fat[1].StartSector, aStart) << c.sectorCount;
        EXPECT_EQ(fat[2].StartSector, c.strayStart) << c.sectorCount;
        EXPECT_EQ(l2p[aStart], 1020) << c.sectorCount;
        EXPECT_EQ(l2p[aStart + 9], 1029) << c.sectorCount;
        for (size_t i = c.sectorCount; i < l2p.size(); ++i) ASSERT_EQ(l2p[i], before[i]) << c.sectorCount << " " << i;
    }
}

// Reading: a sector starting 55 AA lists normally and is written back as
// A1 1E; A2 2E is kept; an unknown magic is an empty catalogue; the old
// system version shows fault 0021; unreadable keeps the working catalogue.
TEST(FatRead, MagicsVersionsAndFailures) {
    ClassicRig r("0x84");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    const Bytes old = Sector(0x55AA, {Entry(2, "OBDII", 0, 4, "91 OBDII V3.4"), Entry(2, "FORD", 4, 2)});
    r.flash().overwrite(1, 0, old.data(), old.size());
    ASSERT_TRUE(Function_ReadFAT(r.s));
    EXPECT_EQ(st.classic.FatMagic, 0xA11E);
    ASSERT_EQ(st.classic.CardFat.size(), 2u);
    EXPECT_TRUE(st.classic.OldSystemVersion);
    ASSERT_EQ(r.host.boxes.size(), 1u);
    EXPECT_EQ(r.host.boxes[0].text,
              "OBDII Version is too old, please update OBDII version to Z91(v4.00) or TorvikII(v1.00) Fault code:0021");
    EXPECT_TRUE(r.logged("這主機內的軟體為正常燒錄"));
    EXPECT_TRUE(r.logged("L:04   s:02   N:06"));
    EXPECT_EQ(r.host.status2, "Getting Velkora file allocation table OK!!");
    std::vector<uint8_t> image;
    Function_FATRefresh(r.s, image, false);
    EXPECT_EQ(image[65536], 0xA1);
    EXPECT_EQ(image[65537], 0x1E);

    const Bytes pre = Sector(0xA22E, {Entry(2, "OBDII", 0, 4, "91 OBDII V4.00")});
    r.flash().erase(1);
    r.flash().overwrite(1, 0, pre.data(), pre.size());
    ASSERT_TRUE(Function_ReadFAT(r.s));
    EXPECT_EQ(st.classic.FatMagic, 0xA22E);
    EXPECT_FALSE(st.classic.OldSystemVersion);
    EXPECT_TRUE(r.logged("這主機內的軟體為預燒錄"));

    r.flash().erase(1);
    ASSERT_TRUE(Function_ReadFAT(r.s));
    EXPECT_TRUE(st.classic.CardFat.empty());
    EXPECT_TRUE(st.classic.WorkingFat.empty());
    EXPECT_EQ(st.classic.FatMagic, 0xA11E);
    EXPECT_TRUE(r.logged("Velkora file allocation table not EXIST!!"));

    st.classic.WorkingFat = {Entry(2, "KEEP", 0, 1)};
    r.link.silent = true;
    st.RetryCount = 1;
    EXPECT_FALSE(Function_ReadFAT(r.s));
    EXPECT_EQ(r.host.status2, "Getting Velkora file allocation table fail!!");
    EXPECT_EQ(st.classic.WorkingFat.size(), 1u);
}

// Detection reads the demo card: the catalogue as stored, and on IV, V and
// the test unit only the mappings some entry uses.
TEST(FatRead, DemoCardThroughDetection) {
    for (const std::string model : {"I", "0x81", "0x84", "0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model, 2, ClassicCatalogReaders());
        std::string why;
        ASSERT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo", &why)) << why;
        ASSERT_TRUE(r.detect());
        const SessionState& st = r.s.st;
        const auto want = sim::DemoCatalogue(r.sim.cartridge().model().family);
        ASSERT_EQ(st.classic.CardFat.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(st.classic.CardFat[i].Kind, want[i].kind);
            EXPECT_EQ(TitleText(st.classic.CardFat[i], 0), want[i].title[0]);
            EXPECT_EQ(st.classic.CardFat[i].StartSector, want[i].start);
            EXPECT_EQ(DescriptionText(st.classic.CardFat[i]).substr(0, want[i].path.size()), want[i].path);
        }
        EXPECT_EQ(st.classic.WorkingFat, st.classic.CardFat);
        if (!IsMappedGeneration(st.card.Generation)) continue;
        for (uint16_t l = 0; l < 20; ++l) {
            const bool used = l < 9 || (l >= 12 && l < 16);
            EXPECT_EQ(st.classic.LogicalToPhysical[l], used ? sim::DemoPhysical(l) : kUnmapped) << l;
        }
    }
}

// On IV, V and the test unit the reader keeps every mapping of the card's
// table, used by an entry or not (a whole-card image need not list its
// sectors in a catalogue); only a mapping beyond the card is dropped.
TEST(FatRead, MappingsOutsideEntriesStay) {
    ClassicRig r("0x8C");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    EnsureMappingTables(st);
    st.classic.LogicalToPhysical[0] = 10;
    st.classic.LogicalToPhysical[1] = 11;
    st.classic.LogicalToPhysical[50] = 12;   // no entry covers 50
    st.classic.LogicalToPhysical[51] = 2000;  // beyond the card
    st.classic.PhysicalInUse[12] = 1;
    const Bytes cat = Sector(0xA11E, {Entry(2, "SYSTEM", 0, 2), Entry(2, "X", 51, 1)});
    r.flash().overwrite(11, 0, cat.data(), cat.size());
    ASSERT_TRUE(Function_ReadFAT(r.s));
    EXPECT_EQ(st.classic.LogicalToPhysical[1], 11);
    EXPECT_EQ(st.classic.LogicalToPhysical[50], 12);
    EXPECT_EQ(st.classic.LogicalToPhysical[51], kUnmapped);
    EXPECT_EQ(st.classic.PhysicalInUse[12], 1);
    EXPECT_EQ(st.classic.PhysicalInUse[10], 1);
}
