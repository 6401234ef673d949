// The mapping table of generations IV, V and the test unit: the byte layout,
// validity, the slot passes of the reader and the writer's descent.
#include <gtest/gtest.h>

#include "catalog/card_ops.h"
#include "catalog/mapping_table.h"
#include "device/sector_ops.h"
#include "sim/preload_classic.h"
#include "cut_rig.h"

using namespace vkm;
using test::ClassicRig;
using test::CutPoint;
using Bytes = std::vector<uint8_t>;

namespace {

std::vector<uint16_t> TableWith(std::initializer_list<std::pair<uint16_t, uint16_t>> pairs) {
    std::vector<uint16_t> t(kMappingEntries);
    MakeEmptyMappingTable(t);
    for (auto [l, p] : pairs) t[l] = p;
    t[kChecksumEntry] = MappingChecksum(t);
    return t;
}

// Puts a table image into physical sectors a and a + 1 of the card.
void StoreTable(ClassicRig& r, uint32_t a, const Bytes& image) {
    r.flash().overwrite(a, 0, image.data(), kSectorSize);
    r.flash().overwrite(a + 1, 0, image.data() + kSectorSize, kSectorSize);
}

// The physical sectors the host asked to read, in order.
std::vector<uint32_t> ReadAddresses(ClassicRig& r) {
    std::vector<uint32_t> out;
    for (const auto& q : r.requests())
        if (q.size() == 7 && (q[0] == 0xA1 || q[0] == 0xA8)) out.push_back(static_cast<uint32_t>(q[1] << 8 | q[2]));
        else if (q.size() >= 10 && (q[1] == 0xA1 || q[1] == 0xA8)) out.push_back(static_cast<uint32_t>(q[4] << 8 | q[5]));
    return out;
}

}  // namespace

TEST(MappingFormat, ImageLayoutIsByteExact) {
    std::vector<uint16_t> t = TableWith({{0, 0x1234}, {1, 0x0005}, {0x8000, 0x0102}});
    const Bytes image = EncodeMappingTable(t);
    ASSERT_EQ(image.size(), 131072u);
    EXPECT_EQ(image[0], 0x12);
    EXPECT_EQ(image[1], 0x34);
    EXPECT_EQ(image[2], 0x00);
    EXPECT_EQ(image[3], 0x05);
    EXPECT_EQ(image[4], 0xEA);
    EXPECT_EQ(image[5], 0x74);
    EXPECT_EQ(image[65536], 0x01) << "entry 0x8000 opens sector B";
    EXPECT_EQ(image[65537], 0x02);
    EXPECT_EQ(std::string(image.begin() + 65536 + 0xFFE0, image.begin() + 65536 + 0xFFE8), "QUENTARO");
    uint32_t sum = 0;
    for (size_t i = 0; i < 0xFFFF; ++i) sum += static_cast<uint32_t>(image[2 * i] << 8 | image[2 * i + 1]);
    EXPECT_EQ(image[131070], static_cast<uint8_t>(sum >> 8));
    EXPECT_EQ(image[131071], static_cast<uint8_t>(sum));

    std::vector<uint16_t> back(kMappingEntries);
    DecodeMappingTable(image, back);
    EXPECT_EQ(back, t);
    EXPECT_TRUE(MappingTableValid(back));
}

TEST(MappingFormat, Validity) {
    std::vector<uint16_t> t = TableWith({{0, 7}});
    EXPECT_TRUE(MappingTableValid(t));
    std::vector<uint16_t> offByOne = t;
    offByOne[kChecksumEntry] = static_cast<uint16_t>(offByOne[kChecksumEntry] + 1);
    EXPECT_FALSE(MappingTableValid(offByOne));
    std::vector<uint16_t> empty(kMappingEntries);
    MakeEmptyMappingTable(empty);
    EXPECT_FALSE(MappingTableValid(empty)) << "logical sector 0 must be mapped";
    std::vector<uint16_t> badSig = t;
    badSig[kSignatureEntry + 3] = 0x4F4F;
    badSig[kChecksumEntry] = MappingChecksum(badSig);
    EXPECT_FALSE(MappingTableValid(badSig));
}

// Generation V: the lowest slot's valid table is taken in pass 0 without
// reading the other slots; a table in the second slot takes one signature
// check of the lowest B first.
TEST(MappingRead, SlotPasses) {
    ClassicRig r("0x8C");
    ASSERT_TRUE(r.detect());
    const uint32_t n = 1024;
    StoreTable(r, n - 8, EncodeMappingTable(TableWith({{0, 40}, {1, 41}})));
    StoreTable(r, n - 6, EncodeMappingTable(TableWith({{0, 50}})));
    EXPECT_TRUE(Function_Read_MAPPING_TABLE(r.s));
    EXPECT_EQ(ReadAddresses(r), (std::vector<uint32_t>{n - 7, n - 8, n - 7}));
    EXPECT_EQ(r.s.st.classic.LogicalToPhysical[1], 41);
    EXPECT_EQ(r.s.st.classic.TableSectors[0], n - 8);
    EXPECT_TRUE(r.logged("READ MAPPING TABLE!03F8,03F9"));
    EXPECT_TRUE(r.logged("MAPPING TABLE EXIST"));
    EXPECT_EQ(r.s.st.classic.PhysicalInUse[40], 1);
    EXPECT_EQ(r.s.st.classic.PhysicalInUse[41], 1);
    EXPECT_TRUE(r.s.st.classic.CatalogueRead);

    ClassicRig demo("0x8C");
    std::string why;
    ASSERT_TRUE(sim::PreloadClassic(demo.sim.cartridge(), "demo", &why)) << why;
    ASSERT_TRUE(demo.detect());
    EXPECT_TRUE(Function_Read_MAPPING_TABLE(demo.s));
    EXPECT_EQ(ReadAddresses(demo), (std::vector<uint32_t>{n - 7, n - 5, n - 6, n - 5}));
    EXPECT_EQ(demo.s.st.classic.TableSectors[0], n - 6);
    EXPECT_EQ(demo.s.st.classic.LogicalToPhysical[4], sim::DemoPhysical(4));
}

// A table whose checksum is off by one, or whose entry 0 is unmapped, is
// absent: the empty table is built and "MAPPING TABLE not exist" logged.
TEST(MappingRead, InvalidTablesAreAbsent) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        ClassicRig r(variant == 2 ? "0x89" : "0x7F");
        ASSERT_TRUE(r.detect());
        std::vector<uint16_t> t = TableWith({{0, 9}, {3, 10}});
        if (variant == 1) t[0] = kUnmapped;
        Bytes image = EncodeMappingTable(t);
        if (variant != 1) image[131071] = static_cast<uint8_t>(image[131071] + 1);  // checksum off by one
        const uint32_t a = r.s.st.card.Generation == gen::IV ? r.s.st.classic.TableSectors[0] : r.s.st.card.SystemSectors[2];
        StoreTable(r, a, image);
        EXPECT_TRUE(Function_Read_MAPPING_TABLE(r.s)) << "an absent table is no read error";
        EXPECT_TRUE(r.logged("MAPPING TABLE not exist"));
        EXPECT_EQ(r.host.status2, "Velkora file allocation table not EXIST!!");
        EXPECT_EQ(r.s.st.classic.LogicalToPhysical[3], kUnmapped);
        EXPECT_EQ(r.s.st.classic.PhysicalInUse[10], 0);
        std::vector<uint16_t> empty(kMappingEntries);
        MakeEmptyMappingTable(empty);
        EXPECT_EQ(r.s.st.classic.LogicalToPhysical, empty);
    }
}

// A card whose table sectors cannot be read: the reader says so.
TEST(MappingRead, UnreadableTableFails) {
    ClassicRig r("0x89");
    ASSERT_TRUE(r.detect());
    r.s.st.RetryCount = 1;
    r.link.silent = true;
    EXPECT_FALSE(Function_Read_MAPPING_TABLE(r.s));
    EXPECT_TRUE(r.logged("READ MAPPING TABLE!--read err3A98"));
}

// Generation V, a card without a valid table: a write whose verification
// fails at the slot in use (the highest) tries the three lower slots,
// ending at the lowest.
TEST(MappingWrite, VerifyFailureDescendsToLowestSlot) {
    ClassicRig r("0x8C");
    ASSERT_TRUE(r.detect());
    const uint32_t n = 1024;
    SessionState& st = r.s.st;
    EnsureMappingTables(st);
    st.classic.LogicalToPhysical = TableWith({{0, 3}, {1, 4}});
    ASSERT_EQ(st.classic.TableSectors[0], n - 2);
    // Reads of every slot but the lowest come back with one byte changed.
    uint32_t reading = 0;
    r.link.onWrite = [&reading](const uint8_t* d, size_t len) {
        if (len == 7 && d[0] == 0xA1) reading = static_cast<uint32_t>(d[1] << 8 | d[2]);
    };
    r.link.onReply = [&reading, n](Bytes& chunk) {
        if (chunk.size() == 4096 && reading >= n - 6) chunk[100] ^= 1;
        return true;
    };
    EXPECT_TRUE(Function_Write_Mapping_Table(r.s));
    std::vector<uint32_t> written;
    for (const auto& q : r.requests())
        if (q[0] == 0xA0) written.push_back(static_cast<uint32_t>(q[1] << 8 | q[2]));
    EXPECT_EQ(written, (std::vector<uint32_t>{n - 2, n - 1, n - 4, n - 3, n - 6, n - 5, n - 8, n - 7}));
    EXPECT_EQ(st.classic.TableSectors[0], n - 8);
    EXPECT_EQ(r.flash().sector(n - 8), Bytes(st.classic.MappingTableImage.begin(), st.classic.MappingTableImage.begin() + 65536));

    // When the lowest fails too, the writer gives up there.
    r.link.onReply = [](Bytes& chunk) {
        if (chunk.size() == 4096) chunk[7] ^= 1;
        return true;
    };
    st.classic.TableSectors[0] = static_cast<uint16_t>(n - 4);
    st.classic.TableSectors[1] = static_cast<uint16_t>(n - 3);
    EXPECT_FALSE(Function_Write_Mapping_Table(r.s));
    EXPECT_EQ(st.classic.TableSectors[1], st.card.SystemSectors[3]);
}

// Writing after a whole-card image records where programming placed the
// sectors (with the signature); generation IV writes its one pair, A then B.
TEST(MappingWrite, RawImageTableRecordsPlacement) {
    ClassicRig r("0x89");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    EnsureMappingTables(st);
    st.classic.LogicalToPhysical.assign(kMappingEntries, kUnmapped);
    st.classic.LogicalToPhysical[0] = 500;
    st.classic.LogicalToPhysical[5] = 501;
    st.RawImageLoaded = true;
    ASSERT_TRUE(Function_Write_Mapping_Table(r.s));
    std::vector<uint16_t> onCard(kMappingEntries);
    Bytes image = r.flash().sector(15000);
    const Bytes b = r.flash().sector(15001);
    image.insert(image.end(), b.begin(), b.end());
    DecodeMappingTable(image, onCard);
    EXPECT_TRUE(MappingTableValid(onCard));
    EXPECT_EQ(onCard[0], 500);
    EXPECT_EQ(onCard[5], 501);
    EXPECT_EQ(onCard[1], kUnmapped);
    auto req = r.requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0], (Bytes{0xA0, 0x3A, 0x98, 0, 0, 0, 0x10}));
    EXPECT_EQ(req[1], (Bytes{0xA0, 0x3A, 0x99, 0, 0, 0, 0x10}));
}

// Generation V and the test unit: wherever the table in use lies (each of
// the four slots, or none), a cut after any sector write of a new table, or
// in the middle of one, leaves a card that reads the old table or the new
// one. Older tables above the one in use and a signed but broken table
// below it never come back.
TEST(MappingWrite, CutAnywhereReadsOldOrNewTable) {
    const std::vector<uint16_t> older = TableWith({{0, 7}, {1, 8}});
    const std::vector<uint16_t> old = TableWith({{0, 10}, {1, 11}});
    const std::vector<uint16_t> fresh = TableWith({{0, 20}, {1, 21}, {5, 22}});
    Bytes broken = EncodeMappingTable(TableWith({{0, 30}}));  // signed, checksum off by one
    broken.back() ^= 1;
    std::vector<uint16_t> none(kMappingEntries);
    MakeEmptyMappingTable(none);
    auto read = [](ClassicRig& r) {
        Function_Read_MAPPING_TABLE(r.s);
        return r.s.st.classic.LogicalToPhysical;
    };
    for (const std::string model : {"0x8C", "0x7F"}) {
        for (int start = -1; start < 4; ++start) {
            SCOPED_TRACE(model + ", table in use in slot " + std::to_string(start));
            // The card: the table in use at `start`, older ones above it,
            // a broken one in every slot below (none valid when start < 0).
            auto prepare = [&](ClassicRig& r) {
                const auto& ss = r.s.st.card.SystemSectors;
                for (int i = 0; i < 4; ++i) {
                    const uint32_t a = ss[2] + 2u * static_cast<uint32_t>(i);
                    if (i == start) StoreTable(r, a, EncodeMappingTable(old));
                    else if (start >= 0 && i > start) StoreTable(r, a, EncodeMappingTable(older));
                    else if (i < start || (start < 0 && i % 2 == 0)) StoreTable(r, a, broken);
                }
            };
            const std::vector<uint16_t>& before = start < 0 ? none : old;
            int total = 0;
            {
                ClassicRig r(model);
                ASSERT_TRUE(r.detect());
                prepare(r);
                ASSERT_TRUE(read(r) == before);
                r.s.st.classic.LogicalToPhysical = fresh;
                ASSERT_TRUE(Function_Write_Mapping_Table(r.s));
                total = static_cast<int>(r.sim.cartridge().completedSectorWrites());
                ClassicRig again(model);
                ASSERT_TRUE(again.detect());
                test::CopyFlash(r.flash(), again.flash());
                ASSERT_TRUE(read(again) == fresh);
            }
            int olds = 0, news = 0;
            for (const CutPoint& c : test::CutPoints(total)) {
                ClassicRig r(test::CutConfig(model, c));
                ASSERT_TRUE(r.detect());
                prepare(r);
                read(r);
                r.s.st.classic.LogicalToPhysical = fresh;
                test::ArmCut(r, c);
                Function_Write_Mapping_Table(r.s);
                ClassicRig again(model);
                ASSERT_TRUE(again.detect());
                test::CopyFlash(r.flash(), again.flash());
                const std::vector<uint16_t> got = read(again);
                EXPECT_TRUE(got == before || got == fresh) << c.name() << " of " << total;
                ++(got == fresh ? news : olds);
            }
            EXPECT_GT(olds, 0);
            std::cout << "[ cuts     ] " << model << " table in slot " << start << ": " << total << " writes, "
                      << 2 * total << " cuts: old " << olds << ", new " << news << '\n';
        }
    }
}
