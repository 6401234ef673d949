// Reading files back from a generation VI card: the names they are saved
// under, the special endings, broken chains, and names from a card that try
// to leave the target folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
namespace fs = std::filesystem;

namespace {

struct ReadRig : ViRig {
    // The constructor formats the simulated flash, installs ten files (some in folders, some with
    // hostile names), flushes them to the card and then detects it, so each test starts from the
    // same card. The fourth install argument is the seed that sim::ViDemoByte is later checked
    // against.
    ReadRig() : ViRig(2000, "") {
        sim::ViCardBuilder b(cart().flash(), nmax());
        b.format();
        b.install("", "A\nB", 2, 1);
        b.install("F", "A\nB", 2, 2);
        b.install("P", "SHOT.raw15", 12, 3);
        b.install("", "..", 1, 4);
        b.install("", "../../evil", 1, 5);
        b.install("D", "/abs\\x\x01y", 1, 6);
        b.install("E", "\r\n", 1, 7);
        b.install("D", "..", 1, 8);
        b.install("X", "same.dat", 1, 9);
        b.install("Y", "same.dat", 2, 10);
        b.flush();
        EXPECT_TRUE(detect());
    }
    // Finds the item whose folder description and name both match exactly. On a miss it records a
    // non-fatal failure and returns 0, so the test goes on with item 0.
    uint32_t node(const std::string& path, const std::string& name) {
        for (const VKM_FatData& r : fs().catalogue())
            if (DescriptionText(r) == path && fs().nodes()[r.NodeId].nameText() == name) return r.NodeId;
        ADD_FAILURE() << path << "|" << name;
        return 0;
    }
    // The names are sorted so that comparisons do not depend on directory order. A missing folder
    // makes the std::filesystem iterator throw.
    std::vector<std::string> files(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file that cannot be opened gives an empty vector, so a missing file shows up as a size
// mismatch.
std::vector<uint8_t> Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Vkm6Read, SavedNamesAndSizes) {
    ReadRig rig;
    TempDir out;
    ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node("", "A\nB"), out.path, 0, ""));
    ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node("F", "A\nB"), out.path + "/sub", 0, ""));
    ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node("P", "SHOT.raw15"), out.path, 0, ""));
    // The newline in "A\nB" is dropped from the saved name, and the root copy gets ".bin" while
    // the copy from folder F has no extension.
    EXPECT_EQ(Slurp(out.path + "/AB.bin").size(), 131072u);
    EXPECT_EQ(Slurp(out.path + "/sub/AB").size(), 131072u);  // missing folders are made
    const std::vector<uint8_t> shot = Slurp(out.path + "/SHOT.raw15");
    ASSERT_EQ(shot.size(), 768000u);
    // Checks every 4099th byte, indices 0 to 767,748 (188 samples), against the seed-3 generator
    // used at install.
    for (size_t i = 0; i < shot.size(); i += 4099) ASSERT_EQ(shot[i], sim::ViDemoByte(3, i)) << i;
    // Only the two files and the made folder exist, so no partial or extra file was left behind.
    EXPECT_EQ(rig.files(out.path), (std::vector<std::string>{"AB.bin", "SHOT.raw15", "sub"}));
    // The read trace records the item's stated unit count of 12.
    EXPECT_NE(rig.card.readTrace().find(",size=12,"), std::string::npos);

    // Printing takes only raw pictures, and stamps the name.
    TempDir print;
    rig.card.setSavedPaths(nullptr);
    std::vector<std::string> saved;
    rig.card.setSavedPaths(&saved);
    // Mode 2 prints. Only the raw picture is saved; the other item is refused with a message box.
    EXPECT_TRUE(rig.card.Read_File_function({rig.node("P", "SHOT.raw15"), rig.node("F", "A\nB")}, print.path, "", 2));
    rig.card.setSavedPaths(nullptr);
    ASSERT_EQ(saved.size(), 1u);
    // rfind with position 0 returns 0 only when the saved name begins with "SHOT.raw15", so the
    // stamp follows the name.
    EXPECT_EQ(fs::path(saved[0]).filename().string().rfind("SHOT.raw15", 0), 0u);
    EXPECT_TRUE(rig.boxShown("This file can not be printed!!!"));
}

TEST(Vkm6Read, BrokenChainSavesNothing) {
    ReadRig rig;
    TempDir out;
    const uint32_t id = rig.node("", "A\nB");
    // The chain ends after the first of two units.
    rig.fs().VKM6_Set_UnitAllocTable(rig.fs().nodes()[id].first_unit, 0);
    EXPECT_FALSE(rig.card.VKM6_Read_File_from_CardMemory(id, out.path, 0, ""));
    EXPECT_TRUE(rig.files(out.path).empty());
    // The parent is a folder, and reading a folder id is refused.
    EXPECT_FALSE(rig.card.VKM6_Read_File_from_CardMemory(rig.fs().nodes()[id].parent, out.path, 0, ""));
    EXPECT_TRUE(rig.boxShown("It isnt file type"));
}

TEST(Vkm6Read, HostileNamesStayInTheTargetFolder) {
    ReadRig rig;
    TempDir top;
    const std::string out = top.path + "/out";
    // Each of the five names is still read successfully; only the saved name changes.
    for (auto [path, name] : {std::pair<std::string, std::string>{"", ".."}, {"", "../../evil"},
                              {"D", "/abs\\x\x01y"}, {"E", "\r\n"}, {"D", ".."}})
        ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node(path, name), out, 0, "")) << name;
    EXPECT_EQ(rig.files(top.path), std::vector<std::string>{"out"});
    // As expected here, ".." at the root becomes "...bin", "../../evil" becomes ".._.._evil.bin",
    // "/abs\\x\x01y" becomes "_abs_x_y", "\r\n" becomes "__", and ".." in D becomes "unnamed".
    EXPECT_EQ(rig.files(out), (std::vector<std::string>{"...bin", ".._.._evil.bin", "__", "_abs_x_y", "unnamed"}));
    // The user is told under which name each was saved.
    size_t told = 0;
    for (const std::string& l : rig.host.infoLog)
        if (l.find("not a safe file name") != std::string::npos) ++told;
    // Four of the five saves produce this notice.
    EXPECT_EQ(told, 4u);
}

TEST(Vkm6Read, ChainsThatLoopOrLeaveTheCardAreRefusedBeforeReading) {
    struct Case {
        const char* what;
        std::function<void(VKM6&, uint32_t)> damage;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the second unit links back to the first, 65,535 units stated",
         [](VKM6& fs, uint32_t id) {
             const uint32_t first = fs.nodes()[id].first_unit, second = fs.VKM6_Get_UnitAllocTable(first);
             fs.VKM6_Set_UnitAllocTable(second, first);
             // With 65,535 units stated, the count alone would let the loop run on, so the refusal
             // must come from seeing a unit again.
             fs.nodes()[id].unit_count = 65535;
         },
         "comes back to unit"},
        {"the chain leaves the card",
         [](VKM6& fs, uint32_t id) { fs.VKM6_Set_UnitAllocTable(fs.nodes()[id].first_unit, 0x7FFFFFF0u); },
         "leaves the card's data area after 1 of 2 units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadRig rig;
        TempDir out;
        const uint32_t id = rig.node("F", "A\nB");
        c.damage(rig.fs(), id);
        // The cartridge log length before the read, compared afterwards to show that the chain was
        // checked before any sector request.
        const size_t mark = rig.cart().log().size();
        EXPECT_FALSE(rig.card.VKM6_Read_File_from_CardMemory(id, out.path, 0, ""));
        EXPECT_TRUE(rig.files(out.path).empty());
        ASSERT_FALSE(rig.host.boxes.empty());
        EXPECT_NE(rig.host.boxes.back().text.find(c.why), std::string::npos) << rig.host.boxes.back().text;
        EXPECT_EQ(rig.cart().log().size(), mark);  // not one sector was asked for
    }
}

TEST(Vkm6Read, ATransferInProgressLeavesNoFileBehind) {
    // The file being read has no name until it is complete: a program ended
    // mid-way (a signal, a crash) leaves nothing in the target folder.
    ReadRig rig;
    TempDir out;
    size_t seenDuring = 0, reads = 0;
    // Called for each cartridge log entry; for every one from the host it samples how many files
    // the target folder holds.
    rig.cart().setLogObserver([&](const sim::LogEntry& e) {
        if (!e.fromHost) return;
        ++reads;
        seenDuring = std::max<size_t>(seenDuring, rig.files(out.path).size());
    });
    ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node("P", "SHOT.raw15"), out.path, 0, ""));
    rig.cart().setLogObserver(nullptr);
    // More host entries than the file's 12 units, so the folder was sampled many times during the
    // transfer.
    EXPECT_GT(reads, 12u);
    EXPECT_EQ(seenDuring, 0u);
    EXPECT_EQ(rig.files(out.path), std::vector<std::string>{"SHOT.raw15"});
}

TEST(Vkm6Read, FilesOfOneNameFromTwoFoldersAreBothKept) {
    ReadRig rig;
    TempDir out;
    std::vector<std::string> saved;
    rig.card.setSavedPaths(&saved);
    // Mode 0 saves both "same.dat" items into one folder in a single call.
    EXPECT_TRUE(rig.card.Read_File_function({rig.node("X", "same.dat"), rig.node("Y", "same.dat")}, out.path, "", 0));
    rig.card.setSavedPaths(nullptr);
    // The second file of the same name in one call gets " (2)" before its extension.
    EXPECT_EQ(rig.files(out.path), (std::vector<std::string>{"same (2).dat", "same.dat"}));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_NE(saved[0], saved[1]);
    EXPECT_EQ(Slurp(out.path + "/same.dat").size(), kSectorSize);          // X's one unit
    EXPECT_EQ(Slurp(out.path + "/same (2).dat").size(), 2 * kSectorSize);  // Y's two
    // A later run may replace what an earlier one saved, as before.
    EXPECT_TRUE(rig.card.Read_File_function({rig.node("Y", "same.dat")}, out.path, "", 0));
    EXPECT_EQ(Slurp(out.path + "/same.dat").size(), 2 * kSectorSize);
}
