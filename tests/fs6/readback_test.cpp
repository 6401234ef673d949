// Reading files back from a generation VI card: the names they are saved
// under, the special endings, broken chains, and names from a card that try
// to leave the target folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
namespace fs = std::filesystem;

namespace {

struct ReadRig : ViRig {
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
        b.flush();
        EXPECT_TRUE(detect());
    }
    uint32_t node(const std::string& path, const std::string& name) {
        for (const VKM_FatData& r : fs().catalogue())
            if (DescriptionText(r) == path && fs().nodes()[r.NodeId].nameText() == name) return r.NodeId;
        ADD_FAILURE() << path << "|" << name;
        return 0;
    }
    std::vector<std::string> files(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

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
    EXPECT_EQ(Slurp(out.path + "/AB.bin").size(), 131072u);
    EXPECT_EQ(Slurp(out.path + "/sub/AB").size(), 131072u);  // missing folders are made
    const std::vector<uint8_t> shot = Slurp(out.path + "/SHOT.raw15");
    ASSERT_EQ(shot.size(), 768000u);
    for (size_t i = 0; i < shot.size(); i += 4099) ASSERT_EQ(shot[i], sim::ViDemoByte(3, i)) << i;
    EXPECT_EQ(rig.files(out.path), (std::vector<std::string>{"AB.bin", "SHOT.raw15", "sub"}));
    EXPECT_NE(rig.card.readTrace().find(",size=12,"), std::string::npos);

    // Printing takes only raw pictures, and stamps the name.
    TempDir print;
    rig.card.setSavedPaths(nullptr);
    std::vector<std::string> saved;
    rig.card.setSavedPaths(&saved);
    EXPECT_TRUE(rig.card.Read_File_function({rig.node("P", "SHOT.raw15"), rig.node("F", "A\nB")}, print.path, "", 2));
    rig.card.setSavedPaths(nullptr);
    ASSERT_EQ(saved.size(), 1u);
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
    EXPECT_FALSE(rig.card.VKM6_Read_File_from_CardMemory(rig.fs().nodes()[id].parent, out.path, 0, ""));
    EXPECT_TRUE(rig.boxShown("It isnt file type"));
}

TEST(Vkm6Read, HostileNamesStayInTheTargetFolder) {
    ReadRig rig;
    TempDir top;
    const std::string out = top.path + "/out";
    for (auto [path, name] : {std::pair<std::string, std::string>{"", ".."}, {"", "../../evil"},
                              {"D", "/abs\\x\x01y"}, {"E", "\r\n"}, {"D", ".."}})
        ASSERT_TRUE(rig.card.VKM6_Read_File_from_CardMemory(rig.node(path, name), out, 0, "")) << name;
    EXPECT_EQ(rig.files(top.path), std::vector<std::string>{"out"});
    EXPECT_EQ(rig.files(out), (std::vector<std::string>{"...bin", ".._.._evil.bin", "__", "_abs_x_y", "unnamed"}));
    // The user is told under which name each was saved.
    size_t told = 0;
    for (const std::string& l : rig.host.infoLog)
        if (l.find("not a safe file name") != std::string::npos) ++told;
    EXPECT_EQ(told, 4u);
}
