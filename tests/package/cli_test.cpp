// The vkm package commands on the generated sample packages and on hostile
// input, as a user meets them: results on stdout, messages on stderr, exit
// statuses, files replaced whole or not at all. They run the built command
// line; where it is not built the tests are skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "package/bn2_format.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "support/run_program.h"

using namespace vkm;

namespace {

const std::string kVkm = std::string(VKM_BINARY_DIR) + "/cli/vkm";
const std::string kSamples = std::string(VKM_BINARY_DIR) + "/samples/";

test::ProgramRun Vkm(std::vector<std::string> args, const test::RunOptions& o = {}) {
    args.insert(args.begin(), kVkm);
    return test::RunProgram(args, o);
}

// The same under a shell limit (ulimit -f counts 512-byte blocks).
test::ProgramRun VkmWithFileLimit(int blocks, const std::vector<std::string>& args) {
    std::string cmd = "ulimit -f " + std::to_string(blocks) + "; exec \"$0\"";
    for (size_t k = 0; k < args.size(); ++k) cmd += " \"$" + std::to_string(k + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", cmd, kVkm};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv);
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
    auto r = Vkm({"package", "show", "--json", kSamples + "FORD.BN", kSamples + "TOYOTA.BN"});
    ASSERT_EQ(r.status, 0) << r.err;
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

    auto b = Vkm({"package", "show", "--json", kSamples + "NESTED.BN2"});
    ASSERT_EQ(b.status, 0);
    auto k = nlohmann::json::parse(b.out);
    EXPECT_EQ(k["entries"][1]["file_name"], "TOYOTA.DAT");
    EXPECT_EQ(k["entries"][1]["dir_path"], "VEHICLES\\ASIA\\TOYOTA");
    EXPECT_EQ(k["entries"][1]["kind"], 4);
    EXPECT_EQ(k["entries"][1]["length"], 2);
    EXPECT_EQ(k["entries"][2]["title"][1], "Engine and gearbox");
    EXPECT_GT(k["entries"][1]["data_offset"].get<int64_t>(), 0);
    // The sample's doubled separator makes one.
    auto t = nlohmann::json::parse(Vkm({"package", "show", "--json", kSamples + "TINY.BN2"}).out);
    EXPECT_EQ(t["entries"][0]["dir_path"], "A\\B");
}

TEST_F(PackageCli, FaultsGoToStderrWithTheirReason) {
    auto bytes = ReadFile(kSamples + "TOYOTA.BN");
    bytes[1000] ^= 0x40;  // inside the first data record
    auto bad = dir.write("bad.bn", bytes);
    auto r = Vkm({"package", "show", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "checksum: 0000\nprogram sectors: 0\n");
    EXPECT_NE(r.err.find(bad + ": Fault code:0015 (record at byte"), std::string::npos) << r.err;
    auto j = Vkm({"package", "show", "--json", kSamples + "FORD.BN", bad});
    EXPECT_EQ(j.status, 1);
    auto o = nlohmann::json::parse(j.out);
    EXPECT_EQ(o["fault"], "0015");
    EXPECT_EQ(o["entries"].size(), 2u) << "the good file still loads";

    // A .bn2 header with no entries: the parser's box reaches the user,
    // whether the file is read as .bn2 only or falls back to the .bn reader.
    std::vector<uint8_t> empty = {'Q', 'u', 'e', 'n', 'B', 'N', '2', 4, 0, 0, 1, 2, 3, 4};
    const std::string f = dir.write("empty.bn2", empty);
    auto as = Vkm({"package", "show", "--as", "bn2", f});
    EXPECT_EQ(as.status, 1);
    EXPECT_NE(as.err.find(f + ": BN2 file error!!! Fault code:0010"), std::string::npos) << as.err;
    auto any = Vkm({"package", "show", f});
    EXPECT_EQ(any.status, 1);
    EXPECT_NE(any.err.find(f + ": BN2 file error!!! Fault code:0011"), std::string::npos) << any.err;
}

TEST_F(PackageCli, NonRegularFilesAreRefusedAtOnce) {
    const std::string fifo = dir.file("pipe.bn");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"package", "show", fifo}, "not a regular file (a FIFO)"},
        {{"package", "show", "--as", "bn2", fifo}, "not a regular file (a FIFO)"},
        {{"package", "image", fifo, "-o", dir.file("x")}, "not a regular file (a FIFO)"},
        {{"package", "pack", fifo, "-o", dir.file("x")}, "not a regular file (a FIFO)"},
        {{"package", "show", dir.file("folder")}, "not a regular file (a folder)"},
        {{"package", "show", "/dev/zero"}, "not a regular file (a device)"},
        {{"package", "show", dir.file("missing.bn")}, "No such file or directory"},
        {{"package", "pack-bn2", fifo, "-o", dir.file("x")}, "not a folder"},
    };
    for (const auto& c : cases) {
        test::RunOptions o;
        o.timeoutMs = 10000;
        auto r = Vkm(c.args, o);
        EXPECT_FALSE(r.timedOut) << c.args[1];
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }
}

TEST_F(PackageCli, ImageAndPackRoundTripAndPackWantsACatalogue) {
    const std::string img = dir.file("ford.img");
    ASSERT_EQ(Vkm({"package", "image", kSamples + "FORD.BN", "-o", img}).status, 0);
    auto decoded = pkg::DecodeBn(ReadFile(kSamples + "FORD.BN"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(ReadFile(img), decoded.image);

    // The decoded image has sector 1 blank: packed, vkm itself would refuse
    // it (0017), so pack refuses it unless a bare image is asked for.
    const std::string bare = dir.file("bare.bn");
    auto refused = Vkm({"package", "pack", img, "-o", bare});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("sector 1 holds no catalogue"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--bare"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(bare));
    ASSERT_EQ(Vkm({"package", "pack", "--bare", img, "-o", bare}).status, 0);
    EXPECT_EQ(pkg::DecodeBn(ReadFile(bare)).fault, "0017");

    // With its catalogue put back as sector 1 it reads back the same.
    auto full = decoded.image;
    std::copy(decoded.catalogue.begin(), decoded.catalogue.end(), full.begin() + test::kSec);
    const std::string in = dir.write("full.img", full), bn = dir.file("again.bn");
    ASSERT_EQ(Vkm({"package", "pack", in, "-o", bn, "--identity", "0102030405060708", "--seed", "3"}).status, 0);
    auto again = pkg::DecodeBn(ReadFile(bn));
    ASSERT_TRUE(again.ok()) << again.fault;
    EXPECT_EQ(again.image, decoded.image);
    EXPECT_EQ(again.entries, decoded.entries);
    EXPECT_EQ(again.identity, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The same seed gives the same file as the library writer.
    pkg::BnKeySource keys(3);
    EXPECT_EQ(ReadFile(bn), pkg::EncodeBn(full, {1, 2, 3, 4, 5, 6, 7, 8}, keys));

    auto hx = Vkm({"package", "show", "--json", kSamples + "DEMO.HX"});
    ASSERT_EQ(hx.status, 0);
    EXPECT_EQ(nlohmann::json::parse(hx.out)["program_sectors"], 3);
}

TEST_F(PackageCli, AFailedWriteLeavesTheOldFileAndSaysWhy) {
    // Under a file-size limit of 50 KiB: the 5-sector image cannot be
    // written; the file it would replace keeps its content.
    const std::string out = dir.write("old.img", std::string("previous content"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"package", "image", kSamples + "FORD.BN", "-o", out},
          std::vector<std::string>{"package", "pack-bn2", dir.path().string(), "-o", out}}) {
        dir.write("data.bin", std::vector<uint8_t>(200000, 7));
        auto r = VkmWithFileLimit(100, args);
        EXPECT_EQ(r.status, 74) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 'c', 'o', 'n', 't',
                                                       'e', 'n', 't'}));
    }
    // A folder that does not exist.
    auto r = Vkm({"package", "image", kSamples + "FORD.BN", "-o", dir.file("no/such/x.img")});
    EXPECT_EQ(r.status, 74);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    // Nothing is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(PackageCli, PackBn2FromAFolderTreeNeverPacksItsOwnOutput) {
    std::filesystem::create_directories(dir.path() / "tree" / "A" / "B");
    dir.write("tree/A/B/x.dat", std::vector<uint8_t>(70000, 1));
    dir.write("tree/top.txt", std::string("hi"));
    ASSERT_EQ(mkfifo(dir.file("tree/pipe").c_str(), 0600), 0);
    // The output lies in the folder it packs; packed twice, it never
    // becomes an entry of itself.
    const std::string out = dir.file("tree/t.bn2");
    for (int round = 0; round < 2; ++round) {
        auto r = Vkm({"package", "pack-bn2", dir.file("tree"), "-o", out, "--identity", "0A0B0C0D"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("pipe: passed over, not a regular file (a FIFO)"), std::string::npos) << r.err;
        auto j = nlohmann::json::parse(Vkm({"package", "show", "--json", out}).out);
        ASSERT_EQ(j["entries"].size(), 2u);
        EXPECT_EQ(j["entries"][0]["dir_path"], "A\\B");
        EXPECT_EQ(j["entries"][0]["length"], 2);
        EXPECT_EQ(j["entries"][1]["file_name"], "top.txt");
        EXPECT_EQ(j["identity"], "000000000A0B0C0D");
    }
}

TEST_F(PackageCli, MemoryStaysBoundedByTheFile) {
    // A sparse 5 GB image is refused by its size before anything is copied.
    const std::string huge = dir.file("huge.img");
    std::filesystem::resize_file(dir.write("huge.img", std::string()), 5ull << 30);
    auto r = Vkm({"package", "pack", huge, "-o", dir.file("huge.bn")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("larger than 65536 sectors"), std::string::npos) << r.err;
    EXPECT_LT(r.maxRssKb, 100 * 1024);

    // A file of under 200 KB that claims a 4 GiB image (a valid one, its last
    // record ends there) is listed without building the image.
    auto fat = pkg::BuildFatSector(std::vector<VKM_FatData>{pkg::MakeFatEntry(2, 0, "BIG", "", "", 0, 1, "")});
    auto s0 = test::Sector(0x11), far = test::Sector(0x77);
    pkg::ImageChecksum c;
    c.update(s0.data(), test::kSec);
    c.updateBlank((uint64_t{1} << 32) - 2 * test::kSec);
    c.update(far.data(), test::kSec);
    test::BnBuilder big;
    big.header(uint64_t{1} << 32, c.value()).data(0, s0).data(0xFFFF, far, true).end(fat);
    auto show = Vkm({"package", "show", "--json", dir.write("big.bn", big.out)});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(nlohmann::json::parse(show.out)["entries"][0]["title"][0], "BIG");
    EXPECT_LT(show.maxRssKb, 100 * 1024);
}

TEST_F(PackageCli, TextFromFilesIsMadePrintable) {
    // A .bn2 whose file name holds ESC, BEL and a C1 control, and whose
    // folder name holds a tab: text output escapes them, JSON too.
    std::vector<uint8_t> bn2;
    pkg::AppendBn2Header(bn2, 1, {1, 2, 3, 4});
    pkg::AppendBn2EntryHeader(bn2, {"DIR\tX\\A\x1B[2J\aB\xC2\x9B" "C", 0});
    auto r = Vkm({"package", "show", dir.write("ctl.bn2", bn2)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (char c : r.out) EXPECT_FALSE((c >= 0 && c < 0x20 && c != '\n') || c == 0x7F) << int(c);
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
    EXPECT_NE(r.out.find("file name: A\\x1B[2J\\x07B\\u009BC"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("directory: DIR\\tX"), std::string::npos) << r.out;
    auto j = Vkm({"package", "show", "--json", dir.file("ctl.bn2")});
    ASSERT_EQ(j.status, 0);
    for (char c : j.out) EXPECT_FALSE(c >= 0 && c < 0x20 && c != '\n' && c != ' ') << int(c);
    EXPECT_EQ(nlohmann::json::parse(j.out)["entries"][0]["file_name"], "A\x1B[2J\aB\xC2\x9B" "C");
}
