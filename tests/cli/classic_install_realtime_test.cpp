// vkm install, rm and backup on generations I to V in real time: vkm over a
// pty against a vkm-sim process holding the demo card. Three packages go
// in, the middle one is removed, a bigger one goes in; every package, new
// and old, is read back (vkm backup, vkm read) and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <signal.h>

#include "package/bn_format.h"
#include "package/file_map.h"
#include "sim/preload_classic.h"
#include "support/bn_package.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using namespace vkm;
using test::Child;
using test::kCliBinary;
using test::SimServer;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kSec = 65536;

struct Card {
    std::string name;
    std::vector<std::string> simArgs;
};

std::string CardName(const testing::TestParamInfo<Card>& i) { return i.param.name; }
void PrintTo(const Card& c, std::ostream* os) { *os << c.name; }

class ClassicInstallRealTime : public testing::TestWithParam<Card> {};

}  // namespace

TEST_P(ClassicInstallRealTime, InstallRemoveInstallReadBack) {
    TempDir dir;
    // The compaction's backup image goes to the user's data folder.
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::vector<std::string> simArgs = GetParam().simArgs;
    simArgs.insert(simArgs.end(), {"--sector-erase-ms", "20", "--preload", "demo"});
    SimServer sim(simArgs);
    ASSERT_FALSE(sim.pty.empty());

    const auto [alpha, alphaData] = test::BnPackage(dir.path(), "ALPHA", 2, 1);
    const auto [bravo, bravoData] = test::BnPackage(dir.path(), "BRAVO", 3, 2);
    const auto [charlie, charlieData] = test::BnPackage(dir.path(), "CHARLIE", 2, 3);
    const auto [delta, deltaData] = test::BnPackage(dir.path(), "DELTA", 4, 4);

    auto [status, out] = test::RunVkm(sim.pty, {"install", alpha, bravo, charlie});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("installed ALPHA  sectors "), std::string::npos) << out;
    EXPECT_NE(out.find("installed BRAVO  sectors "), std::string::npos) << out;
    EXPECT_NE(out.find("(2 units)  \\TEST\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 12), "Program OK!\n");

    // Already there: without --yes the question is answered No, nothing is written.
    std::tie(status, out) = test::RunVkm(sim.pty, {"install", alpha});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "skipped ALPHA: already on the card (--yes installs it again)\n"
                   "Nothing was written; the card is as it was.\n");

    std::tie(status, out) = test::RunVkm(sim.pty, {"rm", "TEST\\BRAVO", "--yes"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "removed BRAVO\nRemove OK!\n");
    std::tie(status, out) = test::RunVkm(sim.pty, {"rm", "OBDII", "SYSTEM", "--yes"});
    EXPECT_EQ(status, 1) << "the system software stays";
    std::tie(status, out) = test::RunVkm(sim.pty, {"install", delta});
    ASSERT_EQ(status, 0) << out;

    std::tie(status, out) = test::RunVkm(sim.pty, {"ls", "--json"});
    ASSERT_EQ(status, 0);
    const auto j = nlohmann::json::parse(out);
    std::map<std::string, Bytes> want{{"ALPHA", alphaData}, {"CHARLIE", charlieData}, {"DELTA", deltaData}};
    for (const auto& e : sim::DemoCatalogue(static_cast<sim::Family>(0))) {
        if (e.kind == 0 || e.start == 0) continue;  // removed; the system software holds the catalogue
        Bytes d;
        for (uint32_t l = e.start; l < uint32_t{e.start} + e.length; ++l) {
            const Bytes s = sim::DemoSectorData(l);
            d.insert(d.end(), s.begin(), s.end());
        }
        want[e.title[0]] = d;
    }
    std::set<std::string> listed;
    for (const auto& e : j["catalogue"]) {
        const std::string name = e["title"][0];
        listed.insert(name);
        if (name != "DELTA") continue;
        const uint32_t start = e["start"], length = e["length"];
        const std::filesystem::path back = dir.path() / (name + ".back");
        std::tie(status, out) =
            test::RunVkm(sim.pty, {"read", std::to_string(start), std::to_string(start + length - 1), "-o", back.string()});
        ASSERT_EQ(status, 0) << name;
        EXPECT_EQ(test::ReadFileBytes(back), want[name]) << name;
    }
    EXPECT_EQ(listed.count("BRAVO"), 0u);
    for (const auto& [name, data] : want) EXPECT_EQ(listed.count(name), 1u) << name;

    // Every package read back at once: the backup image.
    const std::filesystem::path backup = dir.path() / "backup";
    std::filesystem::create_directories(backup);
    std::tie(status, out) = test::RunVkm(sim.pty, {"backup", "-o", backup.string()});
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, (backup / "00015123_BACKUP.DBG").string() + "\n" + (backup / "00015123_BACKUP.BN").string() + "\n");
    std::ifstream image(backup / "00015123_BACKUP.DBG", std::ios::binary);
    EXPECT_EQ(std::filesystem::file_size(backup / "00015123_BACKUP.DBG"), uint64_t{j["sector_count"]} * kSec);
    for (const auto& e : j["catalogue"]) {
        const std::string name = e["title"][0];
        if (!want.count(name)) continue;
        Bytes got(want[name].size());
        image.seekg(static_cast<std::streamoff>(uint64_t{e["start"]} * kSec));
        image.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
        EXPECT_EQ(got, want[name]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, ClassicInstallRealTime,
                         testing::Values(Card{"I", {"--model", "I"}}, Card{"II", {"--model", "0x80"}},
                                         Card{"III", {"--model", "0x84"}}, Card{"IV", {"--model", "0x89"}},
                                         Card{"V", {"--model", "0x8C", "--blocks", "512"}}),
                         CardName);

namespace {

std::vector<std::string> ListedNames(const std::string& lsJson) {
    std::vector<std::string> names;
    const auto j = nlohmann::json::parse(lsJson);
    for (const auto& e : j["catalogue"]) names.push_back(e["title"][0]);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

// The cable is pulled in the middle of an install (the card's terminal
// closes after N sector writes, as a vanished USB device): vkm ends within
// 15 s with a failure that says the card is gone, and the card, started
// again on the same flash, lists the old packages or the old and the new,
// directly or after 'vkm recover --yes', every one of them intact.
TEST(PulledCableRealTime, InstallEndsAtOnceAndTheCardKeepsAState) {
    struct Cut {
        const char* model;
        sim::Family family;
        std::vector<std::string> extra;
        int after;
    };
    for (const Cut& c : {Cut{"0x84", sim::Family::III, {}, 3}, Cut{"0x8C", sim::Family::V, {"--blocks", "512"}, 2},
                         Cut{"0x8C", sim::Family::V, {"--blocks", "512"}, 6}}) {
        SCOPED_TRACE(std::string(c.model) + " after " + std::to_string(c.after));
        TempDir dir;
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        const std::string image = (dir.path() / "card.img").string();
        std::vector<std::string> args{"--model", c.model, "--sector-erase-ms", "20", "--image", image};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> before;
        {
            std::vector<std::string> first = args;
            first.insert(first.end(), {"--preload", "demo"});
            SimServer sim(first);
            ASSERT_FALSE(sim.pty.empty());
            auto [status, out] = test::RunVkm(sim.pty, {"ls", "--json"});
            ASSERT_EQ(status, 0);
            before = ListedNames(out);
        }
        const auto [pkg, data] = test::BnPackage(dir.path(), "NEWCAR", 8, 9);
        {
            std::vector<std::string> cut = args;
            cut.insert(cut.end(), {"--unplug-after-sector-writes", std::to_string(c.after)});
            SimServer sim(cut);
            ASSERT_FALSE(sim.pty.empty());
            const auto t0 = std::chrono::steady_clock::now();
            const test::ProgramRun r = test::RunProgram({test::kCliBinary, "--port", sim.pty, "install", pkg});
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(took, 15.0);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("the card is gone"), std::string::npos) << r.err;
        }
        SimServer sim(args);
        ASSERT_FALSE(sim.pty.empty());
        auto [status, out] = test::RunVkm(sim.pty, {"ls", "--json"});
        ASSERT_EQ(status, 0);
        if (ListedNames(out) != before) {
            std::vector<std::string> withNew = before;
            withNew.push_back("NEWCAR");
            std::sort(withNew.begin(), withNew.end());
            if (ListedNames(out) != withNew) {
                const test::ProgramRun rec = test::RunProgram({test::kCliBinary, "--port", sim.pty, "recover", "--yes"});
                EXPECT_EQ(rec.status, 0) << rec.err;
                std::tie(status, out) = test::RunVkm(sim.pty, {"ls", "--json"});
                EXPECT_EQ(ListedNames(out), before);
            }
        }
        // Every package the card lists reads back as it was written.
        const auto j = nlohmann::json::parse(out);
        for (const auto& e : j["catalogue"]) {
            const std::string name = e["title"][0];
            const uint32_t start = e["start"], length = e["length"];
            if (start < 2) continue;  // the system software holds the catalogue sector
            const std::filesystem::path back = dir.path() / (name + ".back");
            auto [rs, ro] = test::RunVkm(sim.pty, {"read", std::to_string(start), std::to_string(start + length - 1),
                                                   "-o", back.string()});
            ASSERT_EQ(rs, 0) << name;
            Bytes want;
            if (name == "NEWCAR") {
                want = data;
            } else {
                // The demo package's own sectors, wherever the install moved it.
                for (const sim::PreloadEntry& d : sim::DemoCatalogue(c.family)) {
                    if (d.kind == 0 || d.title[0] != name) continue;
                    for (uint32_t l = d.start; l < uint32_t{d.start} + d.length; ++l) {
                        const Bytes s = sim::DemoSectorData(l);
                        want.insert(want.end(), s.begin(), s.end());
                    }
                    break;
                }
            }
            EXPECT_EQ(test::ReadFileBytes(back), want) << name;
        }
    }
}

// Ctrl-C during a long programming run: vkm stops after the sector being
// written, says the run failed and exits 130, within a second or two.
TEST(InterruptRealTime, CtrlCStopsTheRunAndExits130) {
    TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    // The link model makes a sector cost about 72 ms: 120 sectors take 9 s.
    SimServer sim({"--model", "0x84", "--sector-erase-ms", "20", "--link-model", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    Bytes image(120 * kSec);
    for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<uint8_t>(k * 7 + k / kSec);
    const std::string file = (dir.path() / "big.bin").string();
    ASSERT_TRUE(pkg::WriteWholeFile(file, image));
    test::Child cli({test::kCliBinary, "--port", sim.pty, "program", file, "--as", "bin"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto t0 = std::chrono::steady_clock::now();
    cli.signal(SIGINT);
    const int status = cli.waitExit(20000);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    EXPECT_EQ(status, 130);
    std::string out;
    cli.finish(out);
    EXPECT_EQ(out, "Program Fail! (cancelled)\n");
}
