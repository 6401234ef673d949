// The 50-files-per-folder check before an install.
#include <gtest/gtest.h>

#include "ui/file_number_check.h"
#include "ui_fixture.h"

namespace vkm::test {
namespace {

// Makes n one-sector entries of kind 2 under `path`, named prefix plus index, at consecutive start
// sectors from `start`. For example, Files("C", 3, "X") gives C0, C1 and C2 at sectors 100, 101
// and 102. Since no two share a start, each becomes a row of its own.
std::vector<VKM_FatData> Files(const std::string& prefix, int n, const std::string& path, uint32_t start = 100) {
    std::vector<VKM_FatData> v;
    for (int i = 0; i < n; ++i) v.push_back(Entry(2, start + static_cast<uint32_t>(i), 1, prefix + std::to_string(i), path));
    return v;
}

// Takes `a` by value and appends `b` to that copy, so the caller's vector is left as it was.
std::vector<VKM_FatData> Join(std::vector<VKM_FatData> a, const std::vector<VKM_FatData>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case adds the files the card already has in ASIA\JAPAN to the files selected on the PC side
// for the same folder. 45+6 and 50+1 give 51 and are over; 45+5 and 0+50 give exactly 50 and pass.
TEST(FileNumberCheck, CardFolderPlusSelectedFiles) {
    struct Case {
        int onCard, selected;
        bool over;
    };
    for (const Case c : {Case{45, 6, true}, Case{45, 5, false}, Case{0, 50, false}, Case{50, 1, true}}) {
        ViewRig rig;
        rig.card.sectorCount = 4096;
        // The root OBDII entry takes sectors 0-9, so the card files from sector 100 and the PC
        // files from 1000 never share a start.
        rig.showCard(Join({Entry(2, 0, 10, "OBDII")}, Files("C", c.onCard, "ASIA\\JAPAN")));
        rig.load(Files("P", c.selected, "ASIA\\JAPAN", 1000));
        ViewRig::Open(rig.views.pc(), {"ASIA", "JAPAN"});
        // With ASIA\JAPAN open, selecting all picks exactly the c.selected files of that folder.
        rig.views.Button_SelectAll_INClick();
        // The streamed counts name the failing case in the output.
        EXPECT_EQ(file_number_limited_check(rig.s, rig.views), c.over) << c.onCard << " + " << c.selected;
        if (c.over) {
            ASSERT_EQ(rig.host.boxes.size(), 1u);
            // The box text is the localised message, then the folder in brackets with its
            // components joined by backslashes.
            EXPECT_EQ(rig.host.boxes[0].text, rig.msg(msg::OutOfFileNumbersDirectory) + " [ASIA\\JAPAN]");
            EXPECT_EQ(rig.host.boxes[0].kind, MsgKind::Information);
        } else {
            EXPECT_TRUE(rig.host.boxes.empty());
        }
    }
}

TEST(FileNumberCheck, WholeFolderSelectedFromAbove) {
    ViewRig rig;
    rig.showCard({Entry(2, 0, 10, "OBDII"), Entry(2, 10, 1, "FORD", "USA")});
    // 51 files in EU\DE, 3 in EU: selecting [EU] in the root selects both
    // folders whole; only EU\DE is over the limit.
    rig.load(Join(Files("D", 51, "EU\\DE"), Files("E", 3, "EU", 500)));
    // One folder row in the root stands for every folder beneath it, each judged on its own count.
    rig.views.SelectIn(ViewRig::RowOf(rig.views.pc(), "[EU]"), true);
    EXPECT_TRUE(file_number_limited_check(rig.s, rig.views));
    ASSERT_EQ(rig.host.boxes.size(), 1u);
    EXPECT_EQ(rig.host.boxes[0].text, rig.msg(msg::OutOfFileNumbersDirectory) + " [EU\\DE]");
    // Rows in the root are one folder too.
    ViewRig root;
    // An empty path puts the files in the root: 49 on the card plus 2 selected is 51.
    root.showCard(Join({Entry(2, 0, 10, "OBDII")}, Files("C", 49, "")));
    root.load(Files("P", 2, "", 900));
    root.views.Button_SelectAll_INClick();
    EXPECT_TRUE(file_number_limited_check(root.s, root.views));
    // The root folder is reported as a lone backslash in brackets.
    EXPECT_EQ(root.host.boxes.at(0).text, root.msg(msg::OutOfFileNumbersDirectory) + " [\\]");
}

// With nothing on the card, even 60 selected files pass the check, and the button handler shows no
// box.
TEST(FileNumberCheck, EmptyCardSideChecksNothing) {
    ViewRig rig;
    rig.showCard({});
    rig.load(Files("D", 60, "EU"));
    rig.views.Button_SelectAll_INClick();
    EXPECT_FALSE(file_number_limited_check(rig.s, rig.views));
    Button_file_number_limited_checkClick(rig.s, rig.views);
    EXPECT_TRUE(rig.host.boxes.empty());
}

}  // namespace
}  // namespace vkm::test
