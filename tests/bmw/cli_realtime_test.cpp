// vkm bmw install and vkm bmw factory against vkm-sim (a generation VI card)
// over a pty, in real time, with the generated sample packages; the card's
// flash image is judged by the simulator's own checker afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <memory>

#include "sim/flash_store.h"
#include "sim/vi_fs.h"
#include "support/child_process.h"
#include "fs6/vi_rig.h"

using namespace vkm;
using namespace vkm::test;

namespace {

constexpr uint32_t kNmax = 2000;
const std::string kPackages = std::string(VKM_BINARY_DIR) + "/data/bmw";

std::unique_ptr<sim::FlashStore> LoadCard(const std::string& image) {
    auto flash = std::make_unique<sim::FlashStore>(kNmax + 256);
    std::string err;
    EXPECT_TRUE(flash->loadImage(image, &err)) << err;
    return flash;
}

struct VkmRun {
    int status = -1;
    std::string out, err;
};

// vkm on the port with the arguments (no blanks in them): its exit status,
// standard output and standard error.
VkmRun Vkm(const std::string& pty, const std::string& errFile, const std::vector<std::string>& args) {
    std::string cmd = kCliBinary + " --port " + pty + " bmw";
    for (const auto& a : args) cmd += " " + a;
    Child cli({"/bin/sh", "-c", cmd + " 2>" + errFile});
    VkmRun r;
    r.status = cli.finish(r.out);
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

}  // namespace

TEST(BmwCliRealTime, InstallThenFactory) {
    TempDir dir;
    const std::string image = dir.path + "/card.img";
    const std::string errFile = dir.path + "/err.txt";
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax), "--preload", "demo", "--image", image});
    ASSERT_FALSE(sim.pty.empty());

    // Two packages, one of them twice: the second time every file stays.
    VkmRun r = Vkm(sim.pty, errFile, {"install", kPackages + "/E60.BN2", kPackages + "/R56.BN2", kPackages + "/E60.BN2",
                                 "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["name"], "E60.BN2");
    EXPECT_EQ(j[0]["result"], "ok");
    EXPECT_EQ(j[0]["installed"], 5);
    EXPECT_EQ(j[1]["installed"], 4);  // the shared file had a lower tag: replaced
    EXPECT_EQ(j[1]["replaced"], 1);
    EXPECT_EQ(j[2]["kept"], 5);  // the same tags, and a higher one on the shared file
    EXPECT_EQ(j[2]["installed"], 0);
    EXPECT_NE(r.err.find("Software update is complete"), std::string::npos) << r.err;
    EXPECT_EQ(sim::CheckViCard(*LoadCard(image), kNmax), std::vector<std::string>{});

    // A file that is not a package: said so, exit 1, the others still run.
    const std::string bogus = dir.path + "/NOT.BN2";
    { std::ofstream(bogus) << "hello"; }
    r = Vkm(sim.pty, errFile, {"install", bogus, kPackages + "/E65.BN2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a .bn2 package"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("NOT.BN2: not-bn2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("E65.BN2: ok"), std::string::npos) << r.out;

    r = Vkm(sim.pty, errFile, {"factory", "--dir", kPackages, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 14u);
    EXPECT_EQ(j[0]["name"], "R56.BN2");
    EXPECT_EQ(j[13]["name"], "BMWCHECK.bn2");
    EXPECT_EQ(j[13]["system_flag"], false);
    for (const auto& p : j) EXPECT_EQ(p["result"], "ok") << p.dump();
    EXPECT_NE(r.err.find("全車系燒錄完成time= "), std::string::npos);

    const std::unique_ptr<sim::FlashStore> card = LoadCard(image);
    const sim::FlashStore& flash = *card;
    EXPECT_EQ(sim::CheckViCard(flash, kNmax), std::vector<std::string>{});
    size_t check = 0;
    for (const auto& f : sim::ListViCard(flash, kNmax).files)
        if (f.path == ".BMWEncodingDatabase\\BMW_CHECK") {
            EXPECT_FALSE(f.system) << f.name;
            ++check;
        }
    EXPECT_EQ(check, 2u);
}
