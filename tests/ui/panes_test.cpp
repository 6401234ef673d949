// The two panes: tree, list rows, keys, totals, selection and the buttons a
// front end reads after each event.
#include <gtest/gtest.h>

#include "ui/rows_json.h"
#include "ui_fixture.h"

namespace vkm::test {
namespace {

// A card with a system entry in the root, folders two and three deep, and one
// entry added by an install.
std::vector<VKM_FatData> Catalogue() {
    // OBDII has no path, so it sits in the root. The six entries use 10+5+5+5+3+4 = 32 sectors,
    // which every total below derives from.
    return {Entry(2, 0, 10, "OBDII", "", "91 V4.0"),       Entry(2, 10, 5, "TOYOTA", "ASIA\\JAPAN"),
            Entry(2, 15, 5, "LEXUS", "ASIA\\JAPAN"),       Entry(2, 20, 5, "HONDA", "ASIA\\JAPAN"),
            Entry(2, 25, 3, "KIA", "ASIA\\KOREA\\SOUTH"), Entry(2, 30, 4, "FORD", "USA")};
}
// One mark per entry, in entry order. The 1 at index 3 flags HONDA as new, which turns its row and
// every folder row above it red and bold.
const std::vector<uint8_t> kHondaNew = {0, 0, 0, 1, 0, 0};

// One list row as the user sees it; the defaulted == lets whole lists be compared in one
// expectation.
struct Shown {
    std::string brand, info, space, key;
    bool red;
    bool operator==(const Shown&) const = default;
};

// Collects the pane's visible rows in display order.
std::vector<Shown> ListOf(const PaneModel& p) {
    std::vector<Shown> out;
    for (const auto& r : p.list()) out.push_back({p.brandText(r), p.infoText(r), p.spaceText(r), p.key(r), p.redBold(r)});
    return out;
}

TEST(Panes, CardTreeFoldersFilesKeysAndNewRows) {
    ViewRig rig;
    rig.showCard(Catalogue(), kHondaNew);
    const PaneModel& card = rig.views.card();
    ASSERT_TRUE(card.hasTree());
    EXPECT_EQ(card.nodes()[0].text, "ROOT");
    EXPECT_EQ(card.selectedNode(), PaneModel::kRoot);
    // The root lists folders before files. [ASIA] holds four files, three old plus HONDA, which is
    // new, in 5+5+5+3 = 18 sectors. Folder keys are backslash paths; file keys are the entry's
    // zero-based index in four digits.
    EXPECT_EQ(ListOf(card), (std::vector<Shown>{{"[ASIA]", "3 files (+1)", "18Units", "\\ASIA", true},
                                                {"[USA]", "1 files", "4Units", "\\USA", false},
                                                {"OBDII", "91 V4.0 ", "10Units", "0000", false}}));
    ViewRig::Open(rig.views.card(), {"ASIA"});
    EXPECT_EQ(ListOf(card), (std::vector<Shown>{{"[JAPAN]", "2 files (+1)", "15Units", "\\ASIA\\JAPAN", true},
                                                {"[KOREA]", "1 files", "3Units", "\\ASIA\\KOREA", false}}));
    ViewRig::Open(rig.views.card(), {"ASIA", "JAPAN"});
    EXPECT_EQ(ListOf(card), (std::vector<Shown>{{"TOYOTA", " ", "5Units", "0001", false},
                                                {"LEXUS", " ", "5Units", "0002", false},
                                                {"HONDA", " ", "5Units", "0003", true}}));
    EXPECT_EQ(rig.s.st.CardEntryCount, 6u);
    // Row sizes end in "Units" while the totals end in "Unit". Free space is the card's 128
    // sectors minus the 32 used.
    EXPECT_EQ(rig.views.totals().usedSpace, "32Unit");
    EXPECT_EQ(rig.views.totals().freeSpace, "96Unit");
    EXPECT_TRUE(rig.views.buttons().selectAllOut);
}

// A folder's children keep the order in which each name first appears. ASIA\EU is a node apart
// from the root EU, and a node's files are zero-based entry indices.
TEST(Panes, TreeNodesAreUniquePerParentInOrderOfFirstAppearance) {
    ViewRig rig;
    rig.load({Entry(2, 0, 1, "A", "EU\\DE"), Entry(2, 1, 1, "B", "ASIA"), Entry(2, 2, 1, "C", "EU\\FR"),
              Entry(2, 3, 1, "D", "EU\\DE"), Entry(2, 4, 1, "E", "ASIA\\EU")});
    const PaneModel& pc = rig.views.pc();
    auto texts = [&pc](uint32_t node) {
        std::vector<std::string> t;
        for (uint32_t c : pc.nodes()[node].children) t.push_back(pc.nodes()[c].text);
        return t;
    };
    EXPECT_EQ(texts(PaneModel::kRoot), (std::vector<std::string>{"EU", "ASIA"}));
    EXPECT_EQ(texts(*pc.findPath({"EU"})), (std::vector<std::string>{"DE", "FR"}));
    EXPECT_EQ(texts(*pc.findPath({"ASIA"})), (std::vector<std::string>{"EU"}));
    EXPECT_EQ(pc.nodes()[*pc.findPath({"EU", "DE"})].files, (std::vector<uint32_t>{0, 3}));
}

// TOYOTA and LEXUS share kind, start and path, so they form one row. Used space counts that row's
// six sectors once (10+6 = 16, not 22), while the entry count stays 3.
TEST(Panes, MergedRowCountsItsSpaceOnce) {
    ViewRig rig;
    rig.showCard({Entry(1, 0, 10, "OBDII"), Entry(1, 10, 6, "TOYOTA", "ASIA"), Entry(1, 10, 6, "LEXUS", "ASIA")});
    EXPECT_EQ(rig.views.card().items().size(), 2u);
    EXPECT_EQ(rig.views.Function_TotalUseSpace(), 16u);
    EXPECT_EQ(rig.s.st.CardEntryCount, 3u);
    ViewRig::Open(rig.views.card(), {"ASIA"});
    EXPECT_EQ(rig.views.card().brandText(rig.views.card().list()[0]), "TOYOTA / LEXUS");
}

TEST(Panes, SelectedTotalCountsEveryRowUnderAFolder) {
    ViewRig rig;
    rig.load(Catalogue());
    auto& v = rig.views;
    EXPECT_EQ(v.totals().selected, "0Unit");
    v.SelectIn(ViewRig::RowOf(v.pc(), "[ASIA]"), true);
    v.SelectIn(ViewRig::RowOf(v.pc(), "OBDII"), true);
    // [ASIA] gives 18 and OBDII gives 10, so 18 + 10 = 28.
    EXPECT_EQ(v.Function_TotalSelectSpace(), 28u);
    EXPECT_EQ(v.totals().selected, "28Unit");
    // A key naming two components also counts the deeper folder's row.
    ViewRig::Open(v.pc(), {"ASIA"});
    v.SelectIn(ViewRig::RowOf(v.pc(), "[KOREA]"), true);
    // Opening ASIA dropped the earlier selection, so only KOREA's 3 sectors count. selectedRows
    // gives item-table indices, and KIA is item 4.
    EXPECT_EQ(v.Function_TotalSelectSpace(), 3u);
    EXPECT_EQ(v.pc().selectedRows(), (std::vector<uint32_t>{4}));
    v.Button_SelectAll_INClick();
    // JAPAN's 15 plus KOREA's 3 gives 18, covering items 1 to 4.
    EXPECT_EQ(v.Function_TotalSelectSpace(), 18u);
    EXPECT_EQ(v.pc().selectedRows(), (std::vector<uint32_t>{1, 2, 3, 4}));
    v.Button_ClearAll_INClick();
    EXPECT_EQ(v.totals().selected, "0Unit");
    // Keys lead back to their rows.
    auto row = v.pc().rowFromKey("\\ASIA\\KOREA");
    ASSERT_TRUE(row && row->folder);
    EXPECT_EQ(v.pc().sectors(*row), 3u);
    row = v.pc().rowFromKey("0005");
    ASSERT_TRUE(row && !row->folder);
    EXPECT_EQ(v.pc().items()[row->index].ShowName, "FORD");
    // The items run from 0 to 5, so "0006" names no row, just as an unknown folder path does.
    EXPECT_FALSE(v.pc().rowFromKey("0006"));
    EXPECT_FALSE(v.pc().rowFromKey("\\ASIA\\CHINA"));
}

// A rebuild looks the selected path up again by name from the root. It stops at the first missing
// component and keeps the deepest folder it reached.
TEST(Panes, RebuildReturnsToTheSelectedFolderOrItsDeepestAncestor) {
    ViewRig rig;
    auto& v = rig.views;
    rig.load(Catalogue());
    ViewRig::Open(v.pc(), {"ASIA", "KOREA", "SOUTH"});
    rig.s.st.LoadedPackages.push_back(Entry(2, 40, 1, "BMW", "EU"));
    // Appending to LoadedPackages shows nothing until ItemFAT_IN rebuilds the PC pane.
    rig.s.views.ItemFAT_IN();  // as a load rebuilds it
    EXPECT_EQ(v.pc().nodePath(*v.pc().selectedNode()), (std::vector<std::string>{"ASIA", "KOREA", "SOUTH"}));
    ASSERT_EQ(v.pc().list().size(), 1u);
    EXPECT_EQ(v.pc().brandText(v.pc().list()[0]), "KIA");

    rig.s.st.LoadedPackages[4] = Entry(2, 25, 3, "KIA", "ASIA\\KOREA");  // SOUTH is gone
    v.ItemFAT_IN();
    EXPECT_EQ(v.pc().nodePath(*v.pc().selectedNode()), (std::vector<std::string>{"ASIA", "KOREA"}));
    // KOREA gone: the walk stops there even though ASIA now has a SOUTH of
    // its own.
    rig.s.st.LoadedPackages[4] = Entry(2, 25, 3, "KIA", "ASIA\\KOREA\\SOUTH");
    v.ItemFAT_IN();
    ViewRig::Open(v.pc(), {"ASIA", "KOREA", "SOUTH"});
    rig.s.st.LoadedPackages[4] = Entry(2, 25, 3, "KIA", "ASIA\\SOUTH");
    v.ItemFAT_IN();
    EXPECT_EQ(v.pc().nodePath(*v.pc().selectedNode()), (std::vector<std::string>{"ASIA"}));
}

TEST(Panes, EmptyTables) {
    ViewRig rig;
    // A kind 0 entry is a removed one, so the table has no rows and no tree.
    rig.load({Entry(0, 0, 1, "REMOVED")});
    EXPECT_FALSE(rig.views.pc().hasTree());
    EXPECT_TRUE(rig.views.pc().list().empty());
    EXPECT_FALSE(rig.views.buttons().selectAllIn);
    EXPECT_EQ(rig.views.Function_TotalSelectSpace(), 0u);

    rig.showCard(Catalogue());
    // Showing an empty card after a full one clears the tree, the entry count and the total texts.
    // Function_FreeSpace still reports the whole 128 sectors.
    rig.showCard({});
    EXPECT_FALSE(rig.views.card().hasTree());
    EXPECT_TRUE(rig.views.totals().freeSpace.empty());
    EXPECT_TRUE(rig.views.totals().usedSpace.empty());
    EXPECT_EQ(rig.s.st.CardEntryCount, 0u);
    EXPECT_EQ(rig.views.Function_FreeSpace(), 128u);
    EXPECT_FALSE(rig.views.buttons().selectAllOut);
}

TEST(Panes, SpaceByGeneration) {
    ViewRig rig;
    // Generations I to V count the rows, without wrapping at 16 bits and
    // never below zero.
    rig.card.sectorCount = 70000;
    // 65536 + 10 = 65546 would wrap if it were held in 16 bits, and 70000 - 65546 = 4454 sectors
    // are free.
    rig.showCard({Entry(2, 0, 65536, "OBDII"), Entry(2, 65536, 10, "A")});
    EXPECT_EQ(rig.views.Function_TotalUseSpace(), 65546u);
    EXPECT_EQ(rig.views.Function_FreeSpace(), 4454u);
    rig.card.sectorCount = 65000;
    // ItemFAT_OUT recomputes the totals after the card's size changes. With 65546 used out of
    // 65000, free space clamps to 0.
    rig.views.ItemFAT_OUT();
    EXPECT_EQ(rig.views.Function_FreeSpace(), 0u);
    // Generation VI takes the file system's figures.
    rig.card.generation = gen::VI;
    rig.card.viUsed = 300;
    rig.card.viFree = 700;
    rig.views.ItemFAT_OUT();
    EXPECT_EQ(rig.views.Function_TotalUseSpace(), 300u);
    EXPECT_EQ(rig.views.Function_FreeSpace(), 700u);
    EXPECT_EQ(rig.views.totals().freeSpace, "700Unit");
}

TEST(Panes, UnitWordFollowsTheLanguage) {
    ViewRig rig(2, 1);
    rig.showCard(Catalogue());
    const PaneModel& card = rig.views.card();
    EXPECT_EQ(card.spaceText(card.list()[0]), "18單位");
    EXPECT_EQ(rig.views.totals().usedSpace, "32單位");
    // The folder rows' file count reads in the language too.
    EXPECT_EQ(card.infoText(card.list()[0]), "4 個檔案");
    ViewRig japanese(2, 3);
    japanese.showCard(Catalogue());
    EXPECT_EQ(japanese.views.card().infoText(japanese.views.card().list()[1]), "1 ファイル");
}

// After a programming run the PC-side list loses its selection and its
// selected total, yet keeps showing the folder its tree has selected (an
// empty list under a tree of folders reads as if the packages were gone).
TEST(Panes, ClearedPcListStillShowsTheSelectedFolder) {
    ViewRig rig;
    rig.load(Catalogue());
    FileManagerViews& v = rig.views;
    ViewRig::Open(v.pc(), {"ASIA"});
    v.pc().selectAll();
    // ListView_FAT_INSelectItem refreshes the selected total after the pane's own selectAll.
    v.ListView_FAT_INSelectItem();
    ASSERT_FALSE(v.totals().selected.empty());
    const size_t rows = v.pc().list().size();
    ASSERT_EQ(rows, 2u);
    // ClearPcList keeps the rows and the selected tree folder, and it empties the selection and
    // its total text.
    rig.s.views.ClearPcList();
    EXPECT_EQ(v.pc().list().size(), rows);
    EXPECT_EQ(v.pc().selectedCount(), 0u);
    EXPECT_EQ(v.pc().nodePath(*v.pc().selectedNode()), (std::vector<std::string>{"ASIA"}));
    EXPECT_TRUE(v.totals().selected.empty());
}

TEST(Panes, ButtonsFollowSelectionAndFocus) {
    ViewRig rig;
    auto& v = rig.views;
    rig.load(Catalogue());
    EXPECT_TRUE(v.buttons().selectAllIn);
    EXPECT_FALSE(v.buttons().install);
    // Install, Clear All and Delete From List are enabled while any PC row is selected, and the
    // display's install flag follows them.
    v.SelectIn(0, true);
    EXPECT_TRUE(v.buttons().install && v.buttons().clearAllIn && v.buttons().deleteFromList);
    EXPECT_TRUE(rig.s.display.InstallButtonsEnabled);
    v.SelectIn(0, false);
    EXPECT_FALSE(v.buttons().install || v.buttons().clearAllIn || v.buttons().deleteFromList);
    v.SelectIn(1, true);
    v.pc().setCurrentRow(1);
    // Entering the tree drops the row selection and the current row, yet Install and Delete From
    // List stay enabled.
    v.TreeView_FAT_INEnter();
    EXPECT_EQ(v.pc().selectedCount(), 0u);
    EXPECT_FALSE(v.pc().currentRow());
    EXPECT_TRUE(v.buttons().install && v.buttons().deleteFromList);

    rig.showCard(Catalogue());
    EXPECT_FALSE(v.buttons().deleteOut);
    v.SelectOut(2, true);
    EXPECT_TRUE(v.buttons().deleteOut && v.buttons().clearAllOut);
    v.Button_ClearAll_OUTClick();
    EXPECT_FALSE(v.buttons().deleteOut || v.buttons().clearAllOut);
    // setSelected reports false for a row index past the list.
    EXPECT_FALSE(v.card().setSelected(99, true));
}

TEST(Panes, DoubleClickOpensFolderRowsOnly) {
    ViewRig rig;
    auto& v = rig.views;
    rig.showCard(Catalogue());
    // Double-clicking a file row leaves the tree where it was; a folder row opens that folder.
    v.ListView_FAT_OUTDblClick(ViewRig::RowOf(v.card(), "OBDII"));
    EXPECT_EQ(v.card().selectedNode(), PaneModel::kRoot);
    v.ListView_FAT_OUTDblClick(ViewRig::RowOf(v.card(), "[ASIA]"));
    EXPECT_EQ(v.card().nodePath(*v.card().selectedNode()), (std::vector<std::string>{"ASIA"}));
    EXPECT_EQ(v.card().list().size(), 2u);
    v.CardTreeToRoot();
    EXPECT_EQ(v.card().selectedNode(), PaneModel::kRoot);
    v.ListView_FAT_OUTKeyPress('x');
    // Of the two keys, only 'x' beeps; the space is taken without a beep.
    v.ListView_FAT_OUTKeyPress(' ');
    EXPECT_EQ(rig.host.beeps, 1);
}

TEST(Panes, FrontEndLearnsWhichPaneChanged) {
    ViewRig rig;
    std::vector<bool> cardSide;
    rig.views.setOnChange([&cardSide](const PaneModel& p) { cardSide.push_back(p.cardSide()); });
    rig.s.st.LoadedPackages = Catalogue();
    rig.s.views.ItemFAT_IN();
    rig.showCard(Catalogue());
    rig.views.ListView_FAT_OUTDblClick(0);
    rig.views.Button_SelectAll_INClick();
    rig.s.views.CardTreeToRoot();
    // The callback receives each pane that changed, in this order: the PC rebuild, showing the
    // card, the card double-click, selecting all on the PC side, then the card tree going back to
    // its root.
    EXPECT_EQ(cardSide, (std::vector<bool>{false, true, true, false, true}));
    // An emptied table takes its install marks along.
    rig.s.st.InstalledMark = {1, 1, 1, 1, 1, 1};
    rig.s.st.LoadedPackages.clear();
    rig.s.views.ItemFAT_IN();
    EXPECT_TRUE(rig.s.st.InstalledMark.empty());
}

TEST(Panes, RowsAsJson) {
    ViewRig rig;
    rig.showCard({Entry(1, 0, 10, "OBDII"), Entry(1, 10, 6, "TOYOTA", "ASIA\\JAPAN", "91", "V1"),
                  Entry(1, 10, 6, "LEXUS", "ASIA\\JAPAN")});
    // RowsJson gives one object per item row. "entries" are one-based entry numbers, unlike the
    // zero-based keys, so TOYOTA and LEXUS are 2 and 3.
    nlohmann::json rows = RowsJson(rig.views.card());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"name":"TOYOTA / LEXUS","info":"91 V1","sectors":6,
                                                "path":["ASIA","JAPAN"],"entries":[2,3]})"));
    // A root row has an empty path array.
    EXPECT_EQ(rows[0]["path"], nlohmann::json::array());
}

}  // namespace
}  // namespace vkm::test
