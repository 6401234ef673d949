/*
 * Checks two loaders: BN2 packages built in memory by MakeBn2 and parsed by ParseBn2 into
 * catalogue entries, and S-record text parsed by ParseSrec into a byte image. The BN2 tests cover
 * entry fields and data offsets, title lines, sector lengths, path splitting and the statuses of
 * refused files. The S-record tests cover address widths, damaged and blank lines, every kind of
 * line end, fault 0019 and a round trip through WriteSrec. The last test checks SumSector's blank
 * flag and its 8-bit sum and xor.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "package/bn2_format.h"
#include "package/srec.h"

using namespace vkm;
using namespace vkm::pkg;
using vkm::test::kSec;

namespace {

// The four bytes go to AppendBn2EntryHeader in the order a, b, c, d; the first test reads b back
// as Description[127], c as Bn2Flag and d as Attr.
struct Item {
    std::string path;
    size_t size;
    uint8_t a = 0, b = 0, c = 0, d = 0;
};

// Each entry header is followed by its data, where byte k holds k truncated to 8 bits, so a test
// can check what sits at a computed offset.
std::vector<uint8_t> MakeBn2(const std::vector<Item>& items, std::array<uint8_t, 4> id = {0xA1, 0xB2, 0xC3, 0xD4}) {
    std::vector<uint8_t> out;
    AppendBn2Header(out, static_cast<uint16_t>(items.size()), id);
    for (const auto& it : items) {
        AppendBn2EntryHeader(out, {it.path, static_cast<uint32_t>(it.size), it.a, it.b, it.c, it.d});
        for (size_t k = 0; k < it.size; ++k) out.push_back(static_cast<uint8_t>(k));
    }
    return out;
}

// A literal passed here becomes a std::string first, so nothing at or after its first NUL byte
// reaches the vector.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Bn2Parser, EntriesPathsAndAttributes) {
    auto file = MakeBn2({{"CARS\\ASIA\\TOYOTA.BIN", 70000, 9, 0x42, 0x07, 0x31}, {"ROOT.TXT", 5}});
    auto r = ParseBn2(file, "/tmp/x.bn2");
    ASSERT_TRUE(r.ok()) << r.problem;
    EXPECT_EQ(r.identity, (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
    ASSERT_EQ(r.entries.size(), 2u);
    const auto& e = r.entries[0];
    EXPECT_EQ(e.Kind, 4);
    EXPECT_EQ(e.Attr, 0x31);         // D
    EXPECT_EQ(e.Description[127], 0x42);  // B
    EXPECT_EQ(e.Bn2Flag, 0x07);      // C
    EXPECT_EQ(CText(e.FileName), "TOYOTA.BIN");
    EXPECT_EQ(CText(e.DirPath), "CARS\\ASIA");
    EXPECT_EQ(DescriptionText(e), "CARS\\ASIA");
    EXPECT_EQ(TitleText(e, 0), "TOYOTA.BIN");
    EXPECT_EQ(e.SourceFile, "/tmp/x.bn2");
    // The first entry starts at sector 0, and 70000 bytes round up to two 65536-byte sectors.
    EXPECT_EQ(e.StartSector, 0u);
    EXPECT_EQ(e.SectorLength, 2u);
    // The data offset points at the file's data, which stay in the file.
    const size_t first = kBn2HeaderSize + kBn2EntryFixed + 2 * (std::string("CARS\\ASIA\\TOYOTA.BIN").size() + 1);
    // Each entry takes the fixed part plus twice the path length with its NUL: the 20-byte path
    // gives 42 bytes. The second entry's offset adds 70000 data bytes and 2 × 9 for "ROOT.TXT".
    EXPECT_EQ(e.DataOffset, static_cast<int64_t>(first));
    // The data byte at index 1 holds 1, which shows the offset is exact.
    EXPECT_EQ(file[first + 1], 1);
    const auto& root = r.entries[1];
    EXPECT_EQ(CText(root.DirPath), "");
    EXPECT_EQ(DescriptionText(root), "");
    EXPECT_EQ(root.DataOffset, static_cast<int64_t>(first + 70000 + kBn2EntryFixed + 2 * 9));
}

TEST(Bn2Parser, TitleLinesAndSectorLengths) {
    struct TitleCase {
        std::string name;
        std::array<std::string, 3> lines;
    } titles[] = {
        {"ABC\nDEF", {"ABC", "DEF", ""}},
        {std::string(30, 'x'), {std::string(26, 'x'), "xxxx", ""}},
        {std::string(26, 'a') + "\nb", {std::string(26, 'a'), "", "b"}},
        {std::string(90, 'z'), {std::string(26, 'z'), std::string(26, 'z'), std::string(26, 'z')}},
        {"A\n\nB\nC", {"A", "", "B"}},
        {"", {"", "", ""}},
    };
    // A title has three lines of at most 26 characters. A newline ends a line, a longer run wraps,
    // and the text after the third line is dropped.
    for (const auto& t : titles) {
        auto lines = Bn2TitleLines(t.name);
        for (int l = 0; l < 3; ++l) {
            VKM_FatData e;
            e.Title = lines;
            EXPECT_EQ(TitleText(e, l), t.lines[static_cast<size_t>(l)]) << t.name << " line " << l;
        }
    }
    struct LenCase {
        size_t bytes;
        uint32_t sectors;
    } lens[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}, {3 * 65536, 3}};
    // The sector count is the byte count rounded up to whole 65536-byte sectors: 65537 bytes give
    // 2, and 0 bytes give 0.
    for (const auto& c : lens) {
        auto r = ParseBn2(MakeBn2({{"F", c.bytes}}), "f");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.entries[0].SectorLength, c.sectors) << c.bytes;
    }
}

TEST(Bn2Parser, PathSplitting) {
    struct Case {
        std::string path, dir, name;
    } cases[] = {
        {"A\\B\\C\\f.bin", "A\\B\\C", "f.bin"},
        // One "\" between components, none leading or trailing.
        {"\\A\\f", "A", "f"},
        {"A\\\\f", "A", "f"},
        {"a\\\\b\\\\c", "a\\b", "c"},
        {"a\\b\\\\", "a\\b", ""},
        {"\\\\x\\\\\\y\\f", "x\\y", "f"},
        {"dir\\", "dir", ""},
    };
    // The last component becomes the name and the rest the directory. Runs of backslashes count as
    // one, leading ones are dropped, and a trailing one leaves an empty name.
    for (const auto& c : cases) {
        auto r = ParseBn2(MakeBn2({{c.path, 1}}), "f");
        ASSERT_TRUE(r.ok()) << c.path;
        EXPECT_EQ(CText(r.entries[0].DirPath), c.dir) << c.path;
        EXPECT_EQ(CText(r.entries[0].FileName), c.name) << c.path;
    }
}

TEST(Bn2Parser, RefusedFiles) {
    auto good = MakeBn2({{"D\\F", 10}});
    auto version3 = good;
    // Changing byte 7 of the header alone is enough for the file to be refused as NotBn2.
    version3[7] = 3;
    auto truncated = good;
    truncated.resize(truncated.size() - 1);
    auto noNul = MakeBn2({{"D\\F", 0}});
    // The file is cut to end on the three path bytes "D\F", before its NUL.
    noNul.resize(kBn2HeaderSize + kBn2EntryFixed + 3);  // path 1 without its NUL

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        Bn2ParseResult::Status status;
    } cases[] = {
        {"a .bn file", test::Encode(test::PackageImage(3, {}, {0})), Bn2ParseResult::Status::NotBn2},
        {"empty", {}, Bn2ParseResult::Status::NotBn2},
        {"version 3", version3, Bn2ParseResult::Status::NotBn2},
        {"header cut", Bytes("QuenBN2\x04\x00"), Bn2ParseResult::Status::Malformed},
        {"zero entries", MakeBn2({}), Bn2ParseResult::Status::NoEntries},
        {"data cut short", truncated, Bn2ParseResult::Status::Malformed},
        {"path without NUL", noNul, Bn2ParseResult::Status::Malformed},
        {"more entries than present", [&] { auto f = good; f[9] = 2; return f; }(), Bn2ParseResult::Status::Malformed},
        {"file name of 224 bytes", MakeBn2({{std::string(224, 'n'), 1}}), Bn2ParseResult::Status::Malformed},
        {"directory path of 128 bytes", MakeBn2({{std::string(60, 'd') + "\\" + std::string(67, 'd') + "\\f", 1}}),
         Bn2ParseResult::Status::Malformed},
    };
    // No refused file yields any entries, whatever its status.
    for (const auto& c : cases) {
        auto r = ParseBn2(c.file, "f");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }
    // The longest names that fit are taken.
    auto r = ParseBn2(MakeBn2({{std::string(127, 'd') + "\\" + std::string(223, 'n'), 1}}), "f");
    ASSERT_TRUE(r.ok()) << r.problem;
    EXPECT_EQ(CText(r.entries[0].FileName).size(), 223u);
    EXPECT_EQ(CText(r.entries[0].DirPath).size(), 127u);
    // Names of 223 bytes and directories of 127 bytes are accepted, one more byte in either is
    // refused, and the description keeps only 96 bytes of the directory.
    EXPECT_EQ(DescriptionText(r.entries[0]).size(), 96u);
}

TEST(Srec, EdgeCases) {
    SrecOptions opt;
    opt.prefillSectors = 4;
    // S1 with byte count 0x13: 16 data bytes at 0x0010, either hex case,
    // wrong record checksum loaded anyway, CR LF line ends.
    auto r = ParseSrec(Bytes("S00600004844521B\r\nS1130010000102030405060708090a0B0c0D0E0Fff\r\nS9030000FC\r\n"), opt);
    ASSERT_TRUE(r.ok());
    // The end address is one past the last data byte: 0x10 + 16 = 0x20.
    EXPECT_EQ(r.endAddress, 0x20u);
    EXPECT_EQ(r.programSectors, 1u);
    ASSERT_EQ(r.image.size(), kSec);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(r.image[0x10 + k], k);
    // Bytes that no record writes stay 0xFF on both sides of the data.
    EXPECT_EQ(r.image[0x0F], 0xFF);
    EXPECT_EQ(r.image[0x20], 0xFF);
    // The checksum covers only the bytes up to the end address.
    EXPECT_EQ(r.checksum, PlainImageChecksum(r.image, 0x20));

    // S2 at 65536 writes into sector 1, S3 at 131072 into sector 2; lower-case digits.
    r = ParseSrec(Bytes("S2050100007a00\nS3060002000055ab\n"), opt);
    // S2 carries a three-byte address (0x010000) and S3 a four-byte one (0x00020000), and both
    // parse.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.image[kSec], 0x7A);
    EXPECT_EQ(r.image[2 * kSec], 0x55);
    // Data in sector 2 makes three program sectors.
    EXPECT_EQ(r.programSectors, 3u);

    // Data ending at 0x10001 gives two sectors, even with fewer pre-filled.
    opt.prefillSectors = 1;
    r = ParseSrec(Bytes("S2050100007700\n"), opt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.programSectors, 2u);
    EXPECT_EQ(r.image.size(), 2 * kSec);

    // A line cut short keeps its whole pairs; bad lines are skipped.
    r = ParseSrec(Bytes("S1130000AABBC\nS1zz0000AA\nhello\nS5030001FB\n"), opt);
    // "AABBC" gives two whole pairs and the odd digit is dropped. The lines with "zz", the plain
    // text and the S5 record add no data.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.endAddress, 2u);
    EXPECT_EQ(r.image[0], 0xAA);
    EXPECT_EQ(r.image[1], 0xBB);
    EXPECT_EQ(r.image[2], 0xFF);

    // No data record, or data beyond the longest image: fault 0019.
    for (auto text : {"", "S0030000FC\nS9030000FC\n", "nothing here", "S30900000000\n"}) {
        r = ParseSrec(Bytes(text), opt);
        EXPECT_EQ(r.fault, "0019") << text;
        EXPECT_TRUE(r.image.empty());
    }
    // The address 0xFFFFFF00 lies past the largest image accepted, so this is refused with the
    // same fault.
    r = ParseSrec(Bytes("S308FFFFFF0011223344\n"), opt);
    EXPECT_EQ(r.fault, "0019");
    EXPECT_TRUE(r.image.empty());
}

// Each record ends at CR or LF, and empty lines between records are ignored.
TEST(Srec, LinesEndAtCrLfOrCrLf) {
    // The same three records with every kind of line end, blank lines
    // between, and none after the last.
    const std::string recs[] = {"S1050000AABB", "S1050002CCDD", "S1050010EEFF"};
    for (const std::string eol : {"\r", "\n", "\r\n", "\n\r", "\r\r\n\n"}) {
        const std::string text = recs[0] + eol + recs[1] + eol + recs[2];
        auto r = ParseSrec(Bytes(text));
        ASSERT_TRUE(r.ok());
        // The third record writes two bytes at 0x10, so the end is 0x12.
        EXPECT_EQ(r.endAddress, 0x12u);
        const uint8_t want[] = {0xAA, 0xBB, 0xCC, 0xDD};
        EXPECT_TRUE(std::equal(want, want + 4, r.image.begin()));
        EXPECT_EQ(r.image[0x10], 0xEE);
        EXPECT_EQ(r.image[0x11], 0xFF);
        // The gap between 0x04 and 0x0F is never written and stays 0xFF.
        EXPECT_EQ(r.image[0x04], 0xFF);
    }
}

TEST(Srec, WriterReadsBack) {
    std::vector<uint8_t> img(3 * kSec, 0xFF);
    // A stride of 37 modulo the image size scatters 5000 bytes over all three sectors.
    for (size_t k = 0; k < 5000; ++k) img[k * 37 % img.size()] = static_cast<uint8_t>(k);
    // Setting the final byte makes the data reach the end of sector 2, so the read-back image has
    // the same length.
    img[img.size() - 1] = 0x12;
    auto r = ParseSrec(Bytes(WriteSrec(img)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.image, img);
    EXPECT_EQ(r.programSectors, 3u);
}

TEST(SectorSums, MarksAndSums) {
    auto blank = test::Sector(0xFF);
    auto s = SumSector(blank);
    EXPECT_FALSE(s.nonBlank);
    // 65536 × 0xFF is 0 modulo 256, and an even number of 0xFF bytes xors to 0.
    EXPECT_EQ(s.sum8, 0x00);  // 65536 × 0xFF
    EXPECT_EQ(s.xor8, 0x00);
    blank[5] = 0xFE;
    s = SumSector(blank);
    EXPECT_TRUE(s.nonBlank);
    // One byte less gives a sum of 0xFF. The xor is 0xFF from the 65535 other bytes, and 0xFF ^
    // 0xFE is 0x01.
    EXPECT_EQ(s.sum8, 0xFF);
    EXPECT_EQ(s.xor8, 0x01);
}
