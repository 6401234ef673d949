// The journal through vkm over a pty against a vkm-sim process that keeps
// its flash in an image file: a card cut in the middle of an install is
// listed with the finding, its journal listed, and restored with
// 'vkm recover'; the sectors read back equal to the demo card's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "catalog/card_ops.h"
#include "catalog/card_plans.h"
#include "catalog/fat.h"
#include "support/child_process.h"
#include "support/run_program.h"

using namespace vkm;
using namespace vkm::test;
using Json = nlohmann::json;

namespace {

ProgramRun Vkm(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {kCliBinary, "--port", port});
    return RunProgram(args);
}

std::vector<std::string> Names(const std::string& lsJson) {
    std::vector<std::string> names;
    const Json j = Json::parse(lsJson);
    for (const auto& e : j["catalogue"]) names.push_back(e["title"][0]);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> NamesOf(const Contents& c) {
    std::vector<std::string> names;
    for (const auto& [name, sectors] : c) names.push_back(name);
    return names;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(JournalCliRealTime, RecoverAfterACutInstall) {
    TempDir dir;
    const std::string image = dir.file("card.img");
    {
        // Cut after the fourth write: the system software's first sector
        // is back, the catalogue sector erased with it is not written yet.
        sim::CartridgeConfig cfg = RigConfig("0x84");
        cfg.imagePath = image;
        cfg.faults.stopAfterSectorWrites = 4;
        ClassicRig r(cfg, 2, ClassicCatalogReaders());
        ASSERT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo"));
        ASSERT_TRUE(r.detect());
        PlanInstall(r.s.st, "NEWCAR", 9, PackageData(500, 3));
        EXPECT_FALSE(Button_ProgramClick(r.s));
    }
    SimServer sim({"--model", "0x84", "--image", image, "--sector-erase-ms", "20"});
    ASSERT_FALSE(sim.pty.empty());

    ProgramRun r = Vkm(sim.pty, {"ls", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Names(r.out).empty()) << r.out;
    EXPECT_TRUE(Has(r.err, "did not finish")) << r.err;
    EXPECT_TRUE(Has(r.err, "'vkm recover --yes' restores the card")) << r.err;

    r = Vkm(sim.pty, {"journal", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json listing = Json::parse(r.out);
    ASSERT_EQ(listing["entries"].size(), 1u);
    const Json& entry = listing["entries"][0];
    EXPECT_EQ(entry["state"], "open");
    EXPECT_EQ(entry["operation"], "install");
    EXPECT_EQ(entry["files"], (std::vector<std::string>{"catalogue.bin", "manifest.json", "new-catalogue.bin",
                                                        "sector-0000.bin", "sector-0008.bin"}));

    r = Vkm(sim.pty, {"recover"});
    EXPECT_EQ(r.status, 64);
    EXPECT_TRUE(Has(r.err, "pass --yes")) << r.err;

    r = Vkm(sim.pty, {"recover", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "The card was restored as it was before the install")) << r.out;
    EXPECT_TRUE(Has(r.out, entry["folder"].get<std::string>())) << r.out;

    r = Vkm(sim.pty, {"ls", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Names(r.out), NamesOf(DemoContents(sim::Family::III)));
    EXPECT_FALSE(Has(r.err, "vkm recover")) << r.err;
    // Every sector the catalogue names reads back as the demo card's.
    const std::string back = dir.file("back.bin");
    r = Vkm(sim.pty, {"read", "0", "15", "-o", back});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(back, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), 16 * kSectorSize);
    for (const sim::PreloadEntry& e : sim::DemoCatalogue(sim::Family::III)) {
        if (e.kind == 0) continue;
        for (uint32_t l = e.start; l < uint32_t{e.start} + e.length; ++l) {
            if (l == kCatalogueSector) continue;
            EXPECT_TRUE(std::equal(got.begin() + l * kSectorSize, got.begin() + (l + 1) * kSectorSize,
                                   sim::DemoSectorData(l).begin()))
                << "sector " << l;
        }
    }

    r = Vkm(sim.pty, {"recover", "--yes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, "Nothing to recover")) << r.out;
    r = Vkm(sim.pty, {"journal", "--all", "--json"});
    EXPECT_EQ(Json::parse(r.out)["entries"][0]["state"], "recovered");
}
