// The card commands of generations I to V and the test unit in real time:
// vkm over a pty against a vkm-sim process, one card of each generation:
// program an image, verify it, read it back byte for byte, erase; and the
// listing of the simulator's demo card.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "catalog/fat.h"
#include "sim/preload_classic.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace vkm;
using test::Child;
using test::kCliBinary;
using test::SimServer;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Pattern(uint32_t seed) {
    Bytes d(65536);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : d) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return d;
}

// A catalogued card image of n sectors (the system entry covers them all,
// the last but one is blank).
Bytes CardImage(const std::string& root, uint32_t n) {
    Bytes image;
    for (uint32_t i = 0; i < n; ++i) {
        Bytes sector = i == n - 2 ? Bytes(65536, 0xFF) : Pattern(i + 1);
        if (i == 1) {
            VKM_FatData e;
            e.Kind = 2;
            std::memcpy(e.Title[0].data(), root.data(), root.size());
            e.SectorLength = n;
            const std::vector<VKM_FatData> entries = {e};
            sector = EncodeFatSector(0xA11E, 0x0200, static_cast<uint16_t>(n), {}, entries);
        }
        image.insert(image.end(), sector.begin(), sector.end());
    }
    return image;
}

struct Card {
    std::string name;
    std::vector<std::string> simArgs;
    std::string root;
    bool checks;         // I and II check themselves
    int eraseStatus;     // exit status of the erase
    std::string eraseOut;
};

std::string CardName(const testing::TestParamInfo<Card>& i) { return i.param.name; }
void PrintTo(const Card& c, std::ostream* os) { *os << c.name; }

class ClassicCliRealTime : public testing::TestWithParam<Card> {};

}  // namespace

TEST_P(ClassicCliRealTime, ProgramVerifyReadErase) {
    const Card& c = GetParam();
    TempDir dir;
    std::vector<std::string> simArgs = c.simArgs;
    simArgs.insert(simArgs.end(), {"--sector-erase-ms", "20", "--preload", "demo"});
    SimServer sim(simArgs);
    ASSERT_FALSE(sim.pty.empty());

    const Bytes image = CardImage(c.root, 6);
    const std::string file = (dir.path() / "card.bin").string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));

    auto [status, out] = test::RunVkm(sim.pty, {"program", file});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Program OK!\n");
    std::tie(status, out) = test::RunVkm(sim.pty, {"verify", file});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Verify OK!\n");
    if (c.checks) {
        std::tie(status, out) = test::RunVkm(sim.pty, {"check", file});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "Check OK!\n");
    }
    const std::filesystem::path back = dir.path() / "back.bin";
    std::tie(status, out) = test::RunVkm(sim.pty, {"read", "0", "0x5", "-o", back.string()});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Read sectors 0..5 (6 sectors) into " + back.string() + "\n");
    EXPECT_EQ(test::ReadFileBytes(back), image);

    std::tie(status, out) = test::RunVkm(sim.pty, {"erase", "--yes"});
    EXPECT_EQ(status, c.eraseStatus);
    EXPECT_EQ(out, c.eraseOut);
    if (c.eraseStatus != 0) return;
    std::tie(status, out) = test::RunVkm(sim.pty, {"ls", "--json"});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(nlohmann::json::parse(out)["catalogue"].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Generations, ClassicCliRealTime,
    testing::Values(
        // Generation I: a chip erase quicker than the standard 33,600 ms is refused.
        Card{"I", {"--model", "I", "--chip-erase-ms", "500"}, "OBDII", true, 1, "Erase Fail! (Fault code:0090)\n"},
        Card{"II", {"--model", "0x80", "--chip-erase-ms", "25300"}, "OBDII", true, 0, "Erase OK!\n"},
        Card{"III", {"--model", "0x84", "--chip-erase-ms", "300"}, "OBDII", false, 0, "Erase OK!\n"},
        Card{"IV", {"--model", "0x89", "--chip-erase-ms", "300"}, "OBDII", false, 0, "Erase OK!\n"},
        Card{"V", {"--model", "0x8C", "--blocks", "512", "--chip-erase-ms", "300"}, "SYSTEM", false, 0,
             "Erase OK!\n"},
        Card{"TestUnit", {"--model", "0x7F", "--blocks", "512", "--chip-erase-ms", "300"}, "SYSTEM", false, 0,
             "Erase OK!\n"}),
    CardName);

// The demo card lists as the simulator wrote it, with its non-identity
// mapping on generation V.
TEST(ClassicCliRealTimeListing, DemoCardJson) {
    SimServer sim({"--model", "0x8C", "--blocks", "512", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    auto [status, out] = test::RunVkm(sim.pty, {"ls", "--json"});
    ASSERT_EQ(status, 0);
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["generation"], 4);
    EXPECT_EQ(j["sector_count"], 480);
    const auto want = sim::DemoCatalogue(sim::Family::V);
    ASSERT_EQ(j["catalogue"].size(), want.size() - 1) << "the removed entry is not listed";
    size_t k = 0;
    for (const auto& e : want) {
        if (e.kind == 0) continue;
        const auto& got = j["catalogue"][k++];
        EXPECT_EQ(got["kind"], e.kind);
        EXPECT_EQ(got["title"][0], e.title[0]);
        EXPECT_EQ(got["title"][1], e.title[1]);
        EXPECT_EQ(got["start"], e.start);
        EXPECT_EQ(got["length"], e.length);
        EXPECT_EQ(got["path"], e.path);
    }
    // The card-side rows: the two entries sharing their sectors are one row.
    ASSERT_EQ(j["rows"].size(), 6u);
    EXPECT_EQ(j["rows"][2]["name"], "HONDA / ACURA");
    EXPECT_EQ(j["rows"][2]["entries"], (std::vector<int>{3, 4}));
    EXPECT_EQ(j["rows"][2]["path"], (std::vector<std::string>{"ASIA", "JAPAN"}));
    EXPECT_EQ(j["rows"][0]["path"], std::vector<std::string>{});
    EXPECT_EQ(j["used_units"], 13);
    EXPECT_EQ(j["free_units"], 480 - 13);
    EXPECT_EQ(j["mapping"]["slot"], (std::vector<int>{506, 507}));
    EXPECT_EQ(j["mapping"]["mapped"].size(), 13u);
    EXPECT_EQ(j["mapping"]["mapped"]["4"], sim::DemoPhysical(4));
}
