// The vkm package commands on the generated sample packages. They run the
// built command line; where it is not built the tests are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "package/bn_format.h"
#include "package/file_map.h"

using namespace vkm;

namespace {

const std::string kVkm = std::string(VKM_BINARY_DIR) + "/cli/vkm";
const std::string kSamples = std::string(VKM_BINARY_DIR) + "/samples/";

struct Run {
    int status;
    std::string out;
};

Run Vkm(const std::string& args) {
    Run r{-1, {}};
    FILE* p = popen((kVkm + " " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    pkg::FileMap m(path);
    return {m.bytes().begin(), m.bytes().end()};
}

class PackageCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kVkm)) GTEST_SKIP() << "vkm is not built";
        ASSERT_TRUE(std::filesystem::exists(kSamples + "FORD.BN"));
    }
    test::TempDir dir;
};

}  // namespace

TEST_F(PackageCli, ShowJsonListsFilesInOrder) {
    auto r = Vkm("package show --json " + kSamples + "FORD.BN " + kSamples + "TOYOTA.BN");
    ASSERT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["entries"].size(), 3u);
    EXPECT_EQ(j["entries"][0]["title"][0], "FORD");
    EXPECT_EQ(j["entries"][1]["description"], "Caf\xC3\xA9 edition: Ford Europe");
    EXPECT_EQ(j["entries"][2]["title"][0], "TOYOTA");
    EXPECT_EQ(j["entries"][2]["start"], 6) << "after FORD's last entry, which ends at sector 4";
    EXPECT_EQ(j["entries"][2]["length"], 3);
    EXPECT_EQ(j["entries"][2]["kind"], 2);
    EXPECT_EQ(j["identity"], "0000000010000210");
    EXPECT_TRUE(j["fault"].is_null());
    EXPECT_EQ(j["checksum"].get<std::string>().size(), 4u);

    auto b = Vkm("package show --json " + kSamples + "NESTED.BN2");
    ASSERT_EQ(b.status, 0);
    auto k = nlohmann::json::parse(b.out);
    EXPECT_EQ(k["entries"][1]["file_name"], "TOYOTA.DAT");
    EXPECT_EQ(k["entries"][1]["dir_path"], "VEHICLES\\ASIA\\TOYOTA");
    EXPECT_EQ(k["entries"][1]["kind"], 4);
    EXPECT_EQ(k["entries"][1]["length"], 2);
    EXPECT_EQ(k["entries"][2]["title"][1], "Engine and gearbox");
    EXPECT_GT(k["entries"][1]["data_offset"].get<int64_t>(), 0);
}

TEST_F(PackageCli, DamagedFileGivesItsFaultCode) {
    auto bytes = ReadFile(kSamples + "TOYOTA.BN");
    bytes[1000] ^= 0x40;  // inside the first data record
    auto bad = dir.write("bad.bn", bytes);
    auto r = Vkm("package show " + bad);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fault code:0015"), std::string::npos) << r.out;
    auto j = Vkm("package show --json " + kSamples + "FORD.BN " + bad);
    EXPECT_NE(j.status, 0);
    auto o = nlohmann::json::parse(j.out);
    EXPECT_EQ(o["fault"], "0015");
    EXPECT_EQ(o["entries"].size(), 2u) << "the good file still loads";
}

TEST_F(PackageCli, ImageAndPackRoundTrip) {
    const std::string img = dir.file("ford.img");
    ASSERT_EQ(Vkm("package image " + kSamples + "FORD.BN -o " + img).status, 0);
    auto decoded = pkg::DecodeBn(ReadFile(kSamples + "FORD.BN"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(ReadFile(img), decoded.image);

    // Packing the image (with its catalogue put back as sector 1) reads back the same.
    auto full = decoded.image;
    std::copy(decoded.catalogue.begin(), decoded.catalogue.end(), full.begin() + test::kSec);
    const std::string in = dir.write("full.img", full), bn = dir.file("again.bn");
    ASSERT_EQ(Vkm("package pack " + in + " -o " + bn + " --identity 0102030405060708 --seed 3").status, 0);
    auto again = pkg::DecodeBn(ReadFile(bn));
    ASSERT_TRUE(again.ok()) << again.fault;
    EXPECT_EQ(again.image, decoded.image);
    EXPECT_EQ(again.entries, decoded.entries);
    EXPECT_EQ(again.identity, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

    auto hx = Vkm("package show --json " + kSamples + "DEMO.HX");
    ASSERT_EQ(hx.status, 0);
    EXPECT_EQ(nlohmann::json::parse(hx.out)["program_sectors"], 3);
}

TEST_F(PackageCli, PackBn2FromAFolderTree) {
    std::filesystem::create_directories(dir.path() / "tree" / "A" / "B");
    dir.write("tree/A/B/x.dat", std::vector<uint8_t>(70000, 1));
    dir.write("tree/top.txt", std::string("hi"));
    const std::string out = dir.file("t.bn2");
    ASSERT_EQ(Vkm("package pack-bn2 " + dir.file("tree") + " -o " + out + " --identity 0A0B0C0D").status, 0);
    auto j = nlohmann::json::parse(Vkm("package show --json " + out).out);
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_EQ(j["entries"][0]["dir_path"], "A\\B");
    EXPECT_EQ(j["entries"][0]["length"], 2);
    EXPECT_EQ(j["entries"][1]["file_name"], "top.txt");
    EXPECT_EQ(j["identity"], "000000000A0B0C0D");
}

TEST_F(PackageCli, RefusedBn2ShowsItsBoxBeforeTheFault) {
    // A .bn2 header with no entries: the parser's box must reach the user,
    // whether the file is read as .bn2 only or falls back to the .bn reader.
    std::vector<uint8_t> empty = {'Q', 'u', 'e', 'n', 'B', 'N', '2', 4, 0, 0, 1, 2, 3, 4};
    const std::string f = dir.write("empty.bn2", empty);
    auto as = Vkm("package show --as bn2 " + f);
    EXPECT_NE(as.status, 0);
    EXPECT_NE(as.out.find(f + ": BN2 file error!!! Fault code:0010"), std::string::npos) << as.out;
    auto any = Vkm("package show " + f);
    EXPECT_NE(any.status, 0);
    EXPECT_NE(any.out.find(f + ": BN2 file error!!! Fault code:0011"), std::string::npos) << any.out;
}
