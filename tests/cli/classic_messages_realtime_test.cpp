// What vkm says on generations IV and V in real time (vkm over a pty against
// a vkm-sim process): a package that fits the free space but none of its
// gaps is installed after the gaps are closed when --yes asks for it, and
// the command says how otherwise; the listing's space lines; a failure is
// said once on stderr.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <sstream>

#include "package/bn_format.h"
#include "package/file_map.h"
#include "support/bn_package.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace vkm;
using test::Child;
using test::SimServer;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kSec = 65536;

struct VkmRun {
    int status;
    std::string out, err;
};

// vkm on the port: exit status, stdout and stderr.
VkmRun Vkm(const std::string& port, const std::filesystem::path& errFile, const std::vector<std::string>& args) {
    std::string cmd = "exec '" + test::kCliBinary + "' --port '" + port + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>'" + errFile.string() + "'";
    Child child({"/bin/sh", "-c", cmd});
    VkmRun r;
    r.status = child.finish(r.out);
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ClassicMessagesRealTime, ReorganiseInstallListAndSayOnce) {
    TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    // 68 sectors; the demo packages end at sector 16 with gaps between them.
    SimServer sim({"--model", "0x8C", "--blocks", "100", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    const std::filesystem::path err = dir.path() / "stderr.txt";

    VkmRun r = Vkm(sim.pty, err, {"ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "Used space: N Units", "Free space: N Units" at the end; a
    // one-sector row says "1 Unit".
    unsigned used = 0, freeUnits = 0;
    const size_t tail = r.out.rfind("Used space: ");
    ASSERT_NE(tail, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + tail, "Used space: %u Units\nFree space: %u Units\n", &used, &freeUnits), 2)
        << r.out;
    EXPECT_EQ(r.out.substr(tail), "Used space: " + std::to_string(used) + " Units\nFree space: " +
                                      std::to_string(freeUnits) + " Units\n");
    EXPECT_NE(r.out.find("\t1 Unit\t"), std::string::npos) << r.out;
    ASSERT_GT(freeUnits, 52u) << "more free space than behind the last package";

    const auto [big, bigData] = test::BnPackage(dir.path(), "BIG", freeUnits - 1, freeUnits - 1);
    r = Vkm(sim.pty, err, {"install", big});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not installed BIG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing was written"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("'vkm install --yes " + big + "' reorganises the free space and then installs"),
              std::string::npos)
        << r.err;

    r = Vkm(sim.pty, err, {"install", "--yes", big});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reorganised the card's free space\n"), std::string::npos) << r.out;
    const size_t at = r.out.find("installed BIG  sectors ");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned from = 0, to = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "installed BIG  sectors %u..%u ", &from, &to), 2) << r.out;
    const std::string first = std::to_string(from), last = std::to_string(to);
    EXPECT_EQ(r.out.substr(r.out.size() - 12), "Program OK!\n");

    const std::filesystem::path back = dir.path() / "big.back";
    r = Vkm(sim.pty, err, {"read", first, last, "-o", back.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(back), bigData);

    // An image two sectors larger than the card: refused before writing,
    // the reason and the failure said once each.
    const std::filesystem::path image = dir.path() / "image.bin";
    {
        std::ofstream out(image, std::ios::binary);
        const Bytes sector(kSec, 0x5A);
        for (int i = 0; i < 70; ++i) out.write(reinterpret_cast<const char*>(sector.data()), kSec);
    }
    r = Vkm(sim.pty, err, {"program", image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Program Fail!\n");
    EXPECT_EQ(Count(r.err, "The image holds data in sectors 68 to 69, beyond the card's 68 sectors (0 to 67); "
                           "nothing was written to the card.\n"),
              1u)
        << r.err;
    EXPECT_EQ(Count(r.err, "Program Fail!"), 1u) << r.err;
    r = Vkm(sim.pty, err, {"read", first, last, "-o", back.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(back), bigData) << "the card is as it was";
}

// More packages than the catalogue takes: those that fit are installed, the
// one that does not is named with the reason, the rest are said not tried.
TEST(ClassicMessagesRealTime, AFullCatalogueNamesThePackageThatDidNotFit) {
    TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    SimServer sim({"--model", "0x8C", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    const std::filesystem::path err = dir.path() / "stderr.txt";
    VkmRun r = Vkm(sim.pty, err, {"ls", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t entries = 0;  // catalogue entries on the card: one "kind" each
    for (size_t at = r.out.find("\"kind\""); at != std::string::npos; at = r.out.find("\"kind\"", at + 1)) ++entries;
    ASSERT_GT(entries, 0u);
    ASSERT_LT(entries, 151u);
    const size_t fit = 151 - entries;
    std::vector<std::string> args{"install"};
    for (size_t i = 0; i < fit + 2; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "P%03zu", i);
        // At most 50 files a folder.
        args.push_back(test::BnPackage(dir.path(), name, 1, i, "F" + std::to_string(i / 40)).first);
    }
    r = Vkm(sim.pty, err, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count(r.out, "\ninstalled P") + (r.out.rfind("installed P", 0) == 0 ? 1 : 0), fit) << r.out;
    EXPECT_EQ(Count(r.out, ": the catalogue would then hold 152 entries, and a card keeps at most 151.\n"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, " was refused\n"), 1u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 12), "Program OK!\n");
    EXPECT_EQ(r.err.find("nothing was written"), std::string::npos) << r.err;
}
