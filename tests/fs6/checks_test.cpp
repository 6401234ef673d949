// The mount's checks, the catalogue list, the full check and the repair, on
// in-memory images damaged the ways a cut-off write or a bad card leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "fs_fixture.h"

using namespace vkm;

namespace {

struct Fs : test::FormattedFs {
    explicit Fs(uint8_t appMode = 1, uint32_t nmax = 2000) : FormattedFs(nmax, appMode) {}
    uint16_t create(const std::string& dir, const std::string& name, uint16_t units, bool system = false) {
        const uint16_t id = FormattedFs::create(dir, name, units, 0, 0, system);
        EXPECT_NE(id, 0) << name;
        return id;
    }
    std::vector<VKM6Problem::Kind> kinds() const {
        std::vector<VKM6Problem::Kind> out;
        for (const VKM6Problem& p : fs.VKM6_Verify()) out.push_back(p.kind);
        return out;
    }
    bool has(VKM6Problem::Kind k) const {
        const auto v = kinds();
        return std::find(v.begin(), v.end(), k) != v.end();
    }
    size_t count(const std::string& box) const { return static_cast<size_t>(std::count(boxes.begin(), boxes.end(), box)); }
};

const std::string kFatBad = "FAT bad, press \"Re-Initialize\" button for recovery!!!";

}  // namespace

TEST(Vkm6Checks, FreeSpaceCount) {
    Fs f;
    EXPECT_EQ(f.fs.VKM6_Match_check_free_space(), f.fs.root().free_unit_count);
    // A free chain of exactly one unit.
    const uint32_t all = f.fs.root().free_unit_count;
    f.create("", "BIG", static_cast<uint16_t>(all - 1));
    EXPECT_EQ(f.fs.root().free_unit_count, 1u);
    EXPECT_EQ(f.fs.VKM6_Match_check_free_space(), 1u);
    // A full card has no free chain at all; its head reads 0.
    f.create("", "LAST", 1);
    EXPECT_EQ(f.fs.root().free_unit_head, 0u);
    EXPECT_EQ(f.fs.VKM6_Match_check_free_space(), 0u);
    EXPECT_TRUE(f.boxes.empty());
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());

    // The root counting one unit more than the chain holds; a chain that loops.
    Fs g;
    g.fs.root().free_unit_count += 1;
    g.fs.VKM6_Match_check_free_space();
    EXPECT_EQ(g.boxes, std::vector<std::string>{kFatBad});
    Fs h;
    h.fs.VKM6_Set_UnitAllocTable(h.fs.root().free_unit_head + 5, h.fs.root().free_unit_head);
    h.fs.VKM6_Match_check_free_space();
    EXPECT_EQ(h.boxes, (std::vector<std::string>{"Free sapce count overflow!!!", kFatBad}));
}

TEST(Vkm6Checks, CatalogueRecords) {
    Fs f;
    const std::string longDir(60, 'd');
    const uint16_t a = f.create("A\\" + longDir + "\\" + longDir, "L1\nL2\n" + std::string(30, 'z'), 2);
    f.fs.nodes()[a].card_status = 0x33;
    f.fs.VKM6_Build_FAT_OUT_UI();
    ASSERT_EQ(f.fs.catalogue().size(), 2u);
    const VKM_FatData& r = f.fs.catalogue()[1];
    EXPECT_EQ(r.Kind, 2);
    EXPECT_EQ(r.Attr, 0x33);
    EXPECT_EQ(TitleText(r, 0), "L1");
    EXPECT_EQ(TitleText(r, 1), "L2");
    EXPECT_EQ(TitleText(r, 2), std::string(26, 'z'));
    EXPECT_EQ(r.StartSector, f.fs.nodes()[a].first_unit);
    EXPECT_EQ(r.SectorLength, 2u);
    EXPECT_EQ(r.Description[0], 0);
    EXPECT_EQ(DescriptionText(r), ("A\\" + longDir + "\\" + longDir).substr(0, 95));
    EXPECT_EQ(r.NodeId, a);
    EXPECT_TRUE(f.fs.isNewlyInstalled(2));
    f.fs.clearNodeMarks();
    EXPECT_FALSE(f.fs.isNewlyInstalled(2));
}

TEST(Vkm6Checks, CustomerEditionHidesSystemFilesNotNamedS) {
    for (uint8_t mode : {uint8_t(1), uint8_t(2)}) {
        Fs f(mode);
        f.create("", "HIDDEN", 1, true);
        f.create("", "SYS2", 1, true);
        f.create("", "PLAIN", 1);
        f.fs.VKM6_Build_FAT_OUT_UI();
        std::vector<std::string> names;
        for (const auto& r : f.fs.catalogue()) names.push_back(TitleText(r, 0));
        EXPECT_EQ(names, mode == 2 ? (std::vector<std::string>{"SYSTEM", "SYS2", "PLAIN"})
                                   : (std::vector<std::string>{"SYSTEM", "HIDDEN", "SYS2", "PLAIN"}));
    }
}

TEST(Vkm6Checks, HalfWrittenTreeStopsTheList) {
    // One link to a free item adds one to the depth counter: the list goes on.
    Fs f;
    const uint16_t dir = f.fs.VKM6_Create_Directory("D", 0);
    f.fs.nodes()[dir].first_child = 500;  // a free item; its list link ends at 0 ... once cut
    f.fs.nodes()[500].next = 0;
    f.fs.VKM6_Build_FAT_OUT_UI();
    EXPECT_EQ(f.fs.catalogue().size(), 1u);
    EXPECT_EQ(f.count(kFatBad), 0u);
    // A second such link (the free item's own list link) stops the walk.
    f.fs.nodes()[500].next = 501;
    f.fs.VKM6_Build_FAT_OUT_UI();
    EXPECT_TRUE(f.fs.catalogue().empty());
    EXPECT_EQ(f.count(kFatBad), 1u);
    EXPECT_TRUE(f.has(VKM6Problem::Kind::BadLink));

    // A tree that links in a circle ends the walk instead of running forever.
    Fs g;
    const uint16_t x = g.create("", "X", 1);
    g.fs.nodes()[x].next = 1;
    g.fs.VKM6_Build_FAT_OUT_UI();
    EXPECT_EQ(g.count(kFatBad), 1u);
}

TEST(Vkm6Checks, FileChains) {
    Fs f;
    const uint16_t a = f.create("", "A", 3);
    const uint16_t b = f.create("", "B", 2);
    // B's first unit now also ends A's chain: a shared unit and a chain
    // running past A's count.
    const auto ua = f.fs.fileUnits(a), ub = f.fs.fileUnits(b);
    f.fs.VKM6_Set_UnitAllocTable(ua[1], ub[0]);
    f.fs.VKM6_Build_FAT_OUT_UI();
    EXPECT_EQ(f.fs.catalogue().size(), 3u);  // still shown
    EXPECT_EQ(f.count("Data sector duplicate!!!"), 1u);
    EXPECT_EQ(f.count("Data length check error!!!"), 1u);
    EXPECT_TRUE(f.has(VKM6Problem::Kind::Duplicate));

    // A chain ending early at unit 0.
    Fs g;
    const uint16_t c = g.create("", "C", 3);
    g.fs.VKM6_Set_UnitAllocTable(g.fs.fileUnits(c)[0], 0);
    g.fs.VKM6_Build_FAT_OUT_UI();
    EXPECT_EQ(g.count("Data length check error!!!"), 1u);
    EXPECT_TRUE(g.has(VKM6Problem::Kind::LengthError));
}

TEST(Vkm6Checks, RepairKeepsNamedFilesAndRebuildsTheRest) {
    Fs f;
    f.create("A", "KEEP1", 2);
    f.create("", "KEEP2", 3);
    const uint16_t shared = f.create("B", "SHARED", 2);
    const uint16_t orphan = f.create("", "ORPHAN", 1);
    const std::vector<uint32_t> keep1 = f.fs.fileUnits(f.fs.VKM6_find_FileDirectory(
        f.fs.VKM6_find_FileDirectory(0, "A", vkm6kind::Dir), "KEEP1", vkm6kind::File));
    // Damage: SHARED claims KEEP1's last unit, ORPHAN is unlinked from the
    // root's list, the free chain lost its count, and KEEP2's chain runs on.
    f.fs.nodes()[shared].first_unit = keep1[1];
    f.fs.nodes()[shared].unit_count = 1;
    f.fs.nodes()[f.fs.nodes()[orphan].prev].next = 0;
    f.fs.root().free_unit_count -= 7;
    const uint16_t k2 = f.fs.VKM6_find_FileDirectory(0, "KEEP2", vkm6kind::File);
    f.fs.VKM6_Set_UnitAllocTable(f.fs.fileUnits(k2)[2], f.fs.root().free_unit_head);
    ASSERT_FALSE(f.fs.VKM6_Verify().empty());

    const VKM6RepairReport rep = f.fs.VKM6_Repair();
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
    // ORPHAN's item and chain are intact: it goes back under its parent.
    EXPECT_EQ(rep.kept, (std::vector<std::string>{"SYSTEM", "A\\KEEP1", "KEEP2", "ORPHAN"}));
    EXPECT_EQ(rep.relinked, std::vector<std::string>{"ORPHAN"});
    ASSERT_EQ(rep.dropped.size(), 1u);
    EXPECT_NE(rep.dropped[0].find("SHARED"), std::string::npos);
    EXPECT_EQ(rep.orphansFreed, 0u);
    EXPECT_EQ(f.fs.fileUnits(f.fs.VKM6_find_FileDirectory(f.fs.VKM6_find_FileDirectory(0, "A", vkm6kind::Dir),
                                                          "KEEP1", vkm6kind::File)),
              keep1);
    const uint32_t data = VKM6_EndDataUnit(f.fs.geometry()) - VKM6_FirstDataUnit(f.fs.geometry());
    EXPECT_EQ(f.fs.root().free_unit_count, data - 6);
    // The emptied folder B stays; a repaired table takes new files as usual.
    EXPECT_NE(f.fs.VKM6_find_FileDirectory(0, "B", vkm6kind::Dir), 0);
    f.create("", "NEW", 4);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

TEST(Vkm6Checks, RepairKeepsFilesTheBrokenLinksNoLongerReach) {
    // Each case cuts the directory links somewhere; every file whose item
    // and chain are intact must come back with its data, SYSTEM included.
    struct Case {
        const char* what;
        std::function<void(Fs&, std::map<std::string, uint16_t>&)> damage;
        std::vector<std::string> kept;  // as the report lists them
        size_t relinked;
    };
    const std::vector<Case> cases = {
        {"root's first child beyond the table",
         [](Fs& f, auto&) { f.fs.root().first_child = static_cast<uint16_t>(f.fs.nodes().size() + 7); },
         {"SYSTEM", "F1", "F4", "F5", "D\\F2", "D\\E\\F3", "D\\E\\F6"}, 9},
        {"a folder whose first child is itself",
         [](Fs& f, auto& id) { f.fs.nodes()[id["E"]].first_child = id["E"]; },
         {"SYSTEM", "D\\F2", "D\\E\\F3", "D\\E\\F6", "F1", "F4", "F5"}, 2},
        {"folders naming each other as parent",
         [](Fs& f, auto& id) {
             f.fs.nodes()[id["D"]].first_child = 0;  // D's list lost: E and F2 hang below nothing reachable
             f.fs.nodes()[id["D"]].parent = id["E"];
             f.fs.nodes()[id["F1"]].next = 0;  // and the root's list ends before D
         },
         {"SYSTEM", "F1", "F4", "F5", "RECOVERED\\D\\F2", "RECOVERED\\D\\E\\F3", "RECOVERED\\D\\E\\F6"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fs f;
        std::map<std::string, uint16_t> id;
        id["F1"] = f.create("", "F1", 2);
        id["F2"] = f.create("D", "F2", 1);
        id["F3"] = f.create("D\\E", "F3", 3);
        id["F4"] = f.create("", "F4", 1);
        id["F5"] = f.create("", "F5", 0);
        id["F6"] = f.create("D\\E", "F6", 1);
        id["D"] = f.fs.VKM6_find_FileDirectory(0, "D", vkm6kind::Dir);
        id["E"] = f.fs.VKM6_find_FileDirectory(id["D"], "E", vkm6kind::Dir);
        std::map<uint16_t, std::vector<uint32_t>> units;
        for (const auto& [name, n] : id)
            if (f.fs.nodes()[n].isFile()) units[n] = f.fs.fileUnits(n);
        const uint32_t freeBefore = f.fs.root().free_unit_count;
        c.damage(f, id);
        ASSERT_FALSE(f.fs.VKM6_Verify().empty());

        const VKM6RepairReport rep = f.fs.VKM6_Repair();
        EXPECT_TRUE(f.fs.VKM6_Verify().empty()) << f.fs.VKM6_Verify().front().text;
        std::vector<std::string> kept = rep.kept;
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> want = c.kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept, want);
        EXPECT_TRUE(rep.dropped.empty()) << testing::PrintToString(rep.dropped);
        EXPECT_EQ(rep.relinked.size(), c.relinked) << testing::PrintToString(rep.relinked);
        EXPECT_EQ(rep.orphansFreed, 0u);
        // Same items, same chains, no unit freed or lost.
        for (const auto& [n, u] : units) {
            EXPECT_TRUE(f.fs.nodes()[n].isFile()) << n;
            EXPECT_EQ(f.fs.fileUnits(n), u) << n;
        }
        EXPECT_EQ(f.fs.root().free_unit_count, freeBefore);
        EXPECT_EQ(f.fs.nodes()[1].nameText(), "SYSTEM");
        EXPECT_EQ(f.fs.catalogue().size(), 7u);
    }
}

TEST(Vkm6Checks, RepairNeverFreesTheSystemItem) {
    Fs f;
    VKM6_FILE_OP op;
    op.target_id = 1;
    op.name = "SYSTEM";
    op.unit_count = 3;
    ASSERT_TRUE(f.fs.VKM6_Replace_file_byID(op));
    const uint16_t other = f.create("", "OTHER", 2);
    // SYSTEM's chain leaves the card after its first unit, and the root's
    // list skips it.
    f.fs.VKM6_Set_UnitAllocTable(f.fs.nodes()[1].first_unit, VKM6_EndDataUnit(f.fs.geometry()) + 3);
    f.fs.root().first_child = other;
    f.fs.nodes()[other].prev = 0;

    const VKM6RepairReport rep = f.fs.VKM6_Repair();
    EXPECT_TRUE(f.fs.VKM6_Verify().empty()) << f.fs.VKM6_Verify().front().text;
    ASSERT_TRUE(f.fs.nodes()[1].isFile());
    EXPECT_EQ(f.fs.nodes()[1].parent, 0);
    EXPECT_EQ(f.fs.nodes()[1].unit_count, 0);
    ASSERT_EQ(rep.dropped.size(), 1u);
    EXPECT_NE(rep.dropped[0].find("SYSTEM: its chain breaks after 1 of 3 units"), std::string::npos) << rep.dropped[0];
    EXPECT_NE(std::find(rep.kept.begin(), rep.kept.end(), "OTHER"), rep.kept.end());
    // An install of the system software can replace it again.
    op.unit_count = 1;
    EXPECT_TRUE(f.fs.VKM6_Replace_file_byID(op));
}

TEST(Vkm6Checks, RepairOfASoundTableChangesNothing) {
    Fs f;
    f.create("A\\B", "F", 2);
    f.create("", "G", 1);
    f.fs.clearNodeMarks();
    for (uint32_t i = 0; i < f.fs.geometry().VKM6_N_AllocationTable; ++i) f.fs.clearAllocDirty(i);
    // The format's ascending free chain was consumed from its head, so it
    // still ascends: nothing to rewrite.
    f.fs.VKM6_Repair();
    EXPECT_TRUE(f.fs.changedDirSectors().empty());
    EXPECT_FALSE(f.fs.allocSectorDirty(0));
}

TEST(Vkm6Checks, RandomDamageIsFoundAndRepaired) {
    // Tables with random bytes changed never crash or hang the checks, and
    // the repair always leaves tables the full check finds sound.
    Fs base(1, 2000);
    for (int i = 0; i < 12; ++i)
        base.create(i % 3 ? "D" + std::to_string(i % 4) + "\\S" : "", "F" + std::to_string(i), static_cast<uint16_t>(i % 5));
    base.fs.VKM6_Delete_Node_By_Name("D1\\S", "F1");
    base.create("D2\\S", "G", 7);
    const VKM6Geometry& g = base.fs.geometry();
    std::vector<uint8_t> dir(static_cast<size_t>(g.VKM6_N_dirTable) * kSectorSize), table(kSectorSize);
    for (uint32_t s = 0; s < g.VKM6_N_dirTable; ++s)
        base.fs.encodeDirSector(s, std::span<uint8_t>(dir.data() + s * kSectorSize, kSectorSize));
    VKM6_EncodeAllocSector(base.fs.allocTable(), 0, table);

    uint32_t x = 12345;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int mounted = 0, damaged = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> d = dir, t = table;
        const int flips = 1 + static_cast<int>(rnd() % 6);
        for (int k = 0; k < flips; ++k) {
            // Mostly the used part of the tables: the first items and entries.
            if (rnd() % 2) d[rnd() % (40 * kVKM6ItemSize)] = static_cast<uint8_t>(rnd());
            else t[rnd() % (64 * 4)] = static_cast<uint8_t>(rnd());
        }
        Fs f(1, 2000);
        f.fs.clearNodes();
        f.fs.loadAllocSector(0, t);
        bool ok = true;
        for (uint32_t s = 0; s < g.VKM6_N_dirTable && ok; ++s)
            ok = f.fs.loadDirSector(s, std::span<const uint8_t>(d.data() + s * kSectorSize, kSectorSize));
        if (!ok) continue;  // no root: the mount offers the update instead
        ++mounted;
        f.fs.VKM6_Match_check_free_space();
        f.fs.VKM6_Build_FAT_OUT_UI();
        if (!f.fs.VKM6_Verify().empty()) ++damaged;
        f.fs.VKM6_Repair();
        ASSERT_TRUE(f.fs.VKM6_Verify().empty()) << "round " << round << ": "
                                                << f.fs.VKM6_Verify().front().text;
        // A second repair finds nothing to change.
        f.fs.clearNodeMarks();
        f.fs.clearAllocDirty(0);
        f.fs.VKM6_Repair();
        EXPECT_TRUE(f.fs.changedDirSectors().empty()) << "round " << round;
        EXPECT_FALSE(f.fs.allocSectorDirty(0)) << "round " << round;
    }
    EXPECT_GT(mounted, 200);
    EXPECT_GT(damaged, 100);
}
