// Node operations on the in-memory images of a freshly formatted card.
#include <gtest/gtest.h>

#include "fs_fixture.h"

using namespace vkm;

namespace {

struct Fs : test::FormattedFs {
    using FormattedFs::FormattedFs;
    std::vector<uint16_t> freeItems(size_t n) {
        std::vector<uint16_t> out;
        for (uint16_t id = fs.root().free_item_head; id != 0 && out.size() < n; id = fs.nodes()[id].next)
            out.push_back(id);
        return out;
    }
};

}  // namespace

TEST(Vkm6Nodes, NewFilesTakeTheNextItemsAndUnits) {
    Fs f;
    const uint32_t d = f.fs.geometry().VKM6_N_dirTable;
    EXPECT_EQ(f.create("", "ONE", 2), 2);
    EXPECT_EQ(f.create("", "TWO", 3), 3);
    EXPECT_EQ(f.fs.fileUnits(2), (std::vector<uint32_t>{d, d + 1}));
    EXPECT_EQ(f.fs.fileUnits(3), (std::vector<uint32_t>{d + 2, d + 3, d + 4}));
    EXPECT_EQ(f.fs.allocTable()[d + 1], 0u);
    EXPECT_EQ(f.fs.root().free_unit_head, d + 5);
    EXPECT_EQ(f.fs.root().used_count, 4);
    EXPECT_EQ(f.fs.root().child_count, 3);
    // Appended at the end of the root's list.
    EXPECT_EQ(f.fs.nodes()[1].next, 2);
    EXPECT_EQ(f.fs.nodes()[2].prev, 1);
    EXPECT_EQ(f.fs.nodes()[3].prev, 2);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

TEST(Vkm6Nodes, DeletingTheLastFileRemovesItsEmptiedFolders) {
    Fs f;
    const uint16_t file = f.create("A\\B", "F", 1);
    const uint16_t a = f.fs.VKM6_find_FileDirectory(0, "A", vkm6kind::Dir);
    const uint16_t b = f.fs.VKM6_find_FileDirectory(a, "B", vkm6kind::Dir);
    ASSERT_TRUE(f.fs.VKM6_Delete_Node_By_ID(file));
    EXPECT_EQ(f.freeItems(3), (std::vector<uint16_t>{a, b, file}));
    EXPECT_EQ(f.fs.root().child_count, 1);
    EXPECT_EQ(f.fs.root().used_count, 2);
    EXPECT_EQ(f.create("", "NEXT", 1), a);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

TEST(Vkm6Nodes, ReplaceKeepsTheOldUnitsUntilTheDirectoryIsWritten) {
    // The new content takes units from the free chain and only then are the
    // old file's units released (in front of the free chain), so a cut
    // before the directory is written leaves the old file whole.
    Fs f;
    const uint32_t d = f.fs.geometry().VKM6_N_dirTable;
    const uint16_t id = f.create("", "F", 3);
    const uint32_t freeBefore = f.fs.root().free_unit_count;
    VKM6_FILE_OP op = f.File("", "F", 2);
    op.target_id = id;
    ASSERT_TRUE(f.fs.VKM6_Replace_file_byID(op));
    EXPECT_EQ(f.fs.fileUnits(id), (std::vector<uint32_t>{d + 3, d + 4}));
    EXPECT_EQ(f.fs.root().free_unit_head, d);  // the old units come first
    EXPECT_EQ(f.fs.allocTable()[d + 2], d + 5);
    EXPECT_EQ(f.fs.root().free_unit_count, freeBefore + 1);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

TEST(Vkm6Nodes, ReplaceNeedsTheUnitsWithoutTheOldOnes) {
    Fs f(2000);
    const uint32_t all = f.fs.root().free_unit_count;
    const uint16_t id = f.create("", "F", 10);
    VKM6_FILE_OP op = f.File("", "F", static_cast<uint16_t>(all - 5));
    op.target_id = id;
    EXPECT_FALSE(f.fs.VKM6_Replace_file_byID(op));
    EXPECT_EQ(f.fs.nodes()[id].unit_count, 10);
    EXPECT_EQ(f.fs.root().free_unit_count, all - 10);
}

TEST(Vkm6Nodes, PathsAndPolicies) {
    Fs f;
    const uint16_t x = f.fs.VKM6_Create_Directory("X", 0);
    const uint16_t used = f.fs.root().used_count;
    const uint16_t file = f.create("X\\Y", "F", 1);
    EXPECT_EQ(f.fs.root().used_count, used + 2);  // only Y and the file are new
    const uint16_t y = f.fs.VKM6_find_FileDirectory(x, "Y", vkm6kind::Dir);
    EXPECT_NE(y, 0);
    EXPECT_EQ(f.fs.nodes()[file].parent, y);
    // A trailing backslash adds no component.
    EXPECT_EQ(f.fs.VKM6_Create_Directory("X\\Y\\", 0), y);

    // exist_policy 3 replaces only a file with a lower tag.
    struct Case {
        uint32_t tag;
        bool replaced;
    } cases[] = {{6, true}, {5, false}, {4, false}};
    for (const Case& c : cases) {
        Fs g;
        const uint16_t id = g.create("", "T", 1, 5);
        const uint32_t unitBefore = g.fs.nodes()[id].first_unit;
        VKM6_FILE_OP op = g.File("", "T", 1, c.tag, 3);
        ASSERT_TRUE(g.fs.VKM6_Create_file(op));
        EXPECT_EQ(g.fs.nodes()[id].tag, c.replaced ? c.tag : 5u) << c.tag;
        EXPECT_EQ(g.fs.nodes()[id].first_unit != unitBefore, c.replaced) << c.tag;
        EXPECT_EQ(g.fs.root().used_count, 3);
    }
    // Policy 0 keeps, 1 adds a second item of the same name.
    Fs h;
    h.create("", "T", 1);
    VKM6_FILE_OP keep = h.File("", "T", 1, 0, 0);
    EXPECT_TRUE(h.fs.VKM6_Create_file(keep));
    EXPECT_EQ(h.fs.root().used_count, 3);
    VKM6_FILE_OP twin = h.File("", "T", 1, 0, 1);
    EXPECT_TRUE(h.fs.VKM6_Create_file(twin));
    EXPECT_EQ(h.fs.root().used_count, 4);
}

TEST(Vkm6Nodes, DeleteByNameAndRefusals) {
    Fs f;
    f.create("A", "F", 1);
    f.create("", "R", 1);
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_Name("", "R"));  // the root is never searched
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_Name("B", "F"));
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_Name("A", "G"));
    EXPECT_TRUE(f.boxes.empty());

    const uint16_t a = f.fs.VKM6_find_FileDirectory(0, "A", vkm6kind::Dir);
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_ID(a));
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_ID(0));
    EXPECT_FALSE(f.fs.VKM6_Delete_Node_By_ID(1000));
    EXPECT_EQ(f.boxes, (std::vector<std::string>{"del error, Dir not empty!!!", "it is ROOT node, cant be deleted!!!",
                                                 "it is free unused node, cant be deleted!!!1000"}));
    EXPECT_TRUE(f.fs.VKM6_Delete_Node_By_Name("A", "F"));
    EXPECT_EQ(f.fs.VKM6_find_FileDirectory(0, "A", vkm6kind::Dir), 0);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

// A directory whose child list starts outside the table (a damaged card)
// gets no new item: nothing is written outside the table, nothing changes.
TEST(Vkm6Nodes, ChildLinkOutsideTheTableRefusesNewItems) {
    Fs f(2000);  // 1,024 items
    f.fs.nodes()[0].first_child = 0xFFFF;
    const VKM6_DirTable root = f.fs.root();
    const std::vector<uint32_t> alloc = f.fs.allocTable();
    VKM6_FILE_OP op = f.File("A\\B", "F", 1);
    EXPECT_FALSE(f.fs.VKM6_Create_file(op));
    VKM6_FILE_OP top = f.File("", "G", 1);
    EXPECT_EQ(f.fs.VKM6_NewAdd_Node(top), 0);
    EXPECT_EQ(f.fs.root().free_item_head, root.free_item_head);
    EXPECT_EQ(f.fs.root().used_count, root.used_count);
    EXPECT_EQ(f.fs.root().free_unit_count, root.free_unit_count);
    EXPECT_EQ(f.fs.allocTable(), alloc);
}

TEST(Vkm6Nodes, ExhaustedFreeItemsFailWithoutHalfMadeFolders) {
    Fs f(2000);  // 1,024 items: root, SYSTEM and 1,022 free
    for (int i = 0; i < 1020; ++i) ASSERT_NE(f.create("", "F" + std::to_string(i), 0), 0) << i;
    ASSERT_EQ(f.freeItems(10).size(), 2u);
    const std::vector<VKM6_DirTable> nodes = f.fs.nodes();
    const std::vector<uint32_t> alloc = f.fs.allocTable();
    // Two folders and a file need three items; two are left.
    VKM6_FILE_OP op = f.File("P\\Q", "F", 1);
    EXPECT_FALSE(f.fs.VKM6_Create_file(op));
    EXPECT_EQ(f.fs.VKM6_find_FileDirectory(0, "P", vkm6kind::Dir), 0);
    EXPECT_EQ(f.fs.root().used_count, nodes[0].used_count);
    EXPECT_EQ(f.fs.allocTable(), alloc);
    // One folder and a file fit exactly; then the list is empty (head 0).
    VKM6_FILE_OP fits = f.File("P", "F", 1);
    EXPECT_TRUE(f.fs.VKM6_Create_file(fits));
    EXPECT_EQ(f.fs.root().free_item_head, 0);
    VKM6_FILE_OP none = f.File("", "G", 0);
    EXPECT_FALSE(f.fs.VKM6_Create_file(none));
    EXPECT_EQ(f.fs.VKM6_NewAdd_Node(none), 0);
    EXPECT_TRUE(f.fs.VKM6_Verify().empty());
}

TEST(Vkm6Nodes, DamagedFreeChainGivesNoUnitsItDoesNotHave) {
    Fs f(2000);
    // The free chain ends after 3 units while the root counts many more.
    const uint32_t head = f.fs.root().free_unit_head;
    f.fs.VKM6_Set_UnitAllocTable(head + 2, 0);
    const std::vector<uint32_t> alloc = f.fs.allocTable();
    VKM6_FILE_OP op = f.File("D", "F", 4);
    EXPECT_FALSE(f.fs.VKM6_Create_file(op));
    EXPECT_EQ(f.fs.allocTable(), alloc);
    EXPECT_EQ(f.fs.VKM6_find_FileDirectory(0, "D", vkm6kind::Dir), 0);
    EXPECT_NE(f.create("D", "F", 3), 0);
}
