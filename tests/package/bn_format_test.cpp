#include <gtest/gtest.h>

#include <random>

#include "fixture.h"
#include "package/ansi.h"
#include "package/bn_format.h"

using namespace vkm;
using namespace vkm::pkg;
using vkm::test::BnBuilder;
using vkm::test::kSec;

namespace {

std::vector<VKM_FatData> TwoEntries() {
    return {MakeFatEntry(1, 0x10, "OBDII", "91 V4.00", "", 0, 3, "System software"),
            MakeFatEntry(2, 0x20, "TOYOTA", "V1.2", "Asia", 3, 2, "Toyota vehicles")};
}

// The checksum the slow way, straight from its definition.
uint16_t NaiveChecksum(const std::vector<uint8_t>& img, size_t n, bool sector1Blank) {
    uint8_t sum = 0, x = 0;
    for (size_t k = 0; k < n; ++k) {
        uint8_t b = (sector1Blank && k / kSec == 1) || k >= img.size() ? 0xFF : img[k];
        uint8_t i = static_cast<uint8_t>(k + 1);
        sum = static_cast<uint8_t>(sum + b + i);
        x = static_cast<uint8_t>((x ^ b) + i);
    }
    return static_cast<uint16_t>(sum << 8 | x);
}

}  // namespace

TEST(BnKeyCoding, WorkedExamplesAndInverse) {
    struct Case {
        uint8_t plain, rotate, offset, stored;
    } cases[] = {
        {0x12, 0, 0, 0x12},  // key 0 stores plain
        {0x81, 1, 0, 0xC0},  // rotate right by 1
        {0x81, 1, 2, 0xC2},
        {0x01, 4, 14, 0x1E},
        {0xFF, 6, 14, 0x0D},  // wraps modulo 256
        {0x81, 9, 0, 0xC0},   // rotate counts above 7 act modulo 8
    };
    for (const auto& c : cases) {
        BnKey k{c.rotate, c.offset};
        EXPECT_EQ(EncodeByte(c.plain, k), c.stored) << int(c.plain) << " R" << int(c.rotate);
        EXPECT_EQ(DecodeByte(c.stored, k), c.plain);
    }
    for (int r = 0; r < 16; ++r)
        for (int a = 0; a < 16; ++a)
            for (int p = 0; p < 256; ++p) {
                BnKey k{uint8_t(r), uint8_t(a)};
                ASSERT_EQ(DecodeByte(EncodeByte(uint8_t(p), k), k), p);
            }
}

TEST(ImageChecksum, WorkedExampleAndFastPathsAgreeWithDefinition) {
    std::vector<uint8_t> two = {0x01, 0x02};
    EXPECT_EQ(PlainImageChecksum(two, 2), 0x0602);
    EXPECT_EQ(Hex4(0x0602), "0602");
    EXPECT_EQ(Hex4(0xABCD), "ABCD");

    std::mt19937 rng(3);
    std::vector<uint8_t> img(4 * kSec + 1000);
    for (auto& b : img) b = rng() % 5 == 0 ? 0xFF : uint8_t(rng());
    // A blank run inside, to exercise the blank-sector tables.
    std::fill(img.begin() + 2 * kSec + 17, img.begin() + 3 * kSec + 300, 0xFF);
    for (size_t n : {size_t{0}, size_t{1}, size_t{255}, kSec - 1, kSec + 5, 3 * kSec + 77, img.size(), img.size() + 3 * kSec})
        EXPECT_EQ(PackageImageChecksum(img, n), NaiveChecksum(img, n, true)) << n;
    EXPECT_EQ(PlainImageChecksum(img, img.size()), NaiveChecksum(img, img.size(), false));

    ImageChecksum c;
    c.update(img.data(), 100);
    c.updateBlank(3 * kSec + 1);
    std::vector<uint8_t> ref(img.begin(), img.begin() + 100);
    ref.resize(100 + 3 * kSec + 1, 0xFF);
    EXPECT_EQ(c.value(), NaiveChecksum(ref, ref.size(), false));
}

TEST(BnRoundTrip, SmallImageKeepsImageAndCatalogue) {
    auto img = test::PackageImage(5, TwoEntries(), {0, 2, 3});
    std::array<uint8_t, 8> id = {0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78};
    auto file = test::Encode(img, 11, id);
    ASSERT_FALSE(file.empty());
    auto r = DecodeBn(file);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, test::WithBlankSector1(img));
    EXPECT_EQ(r.catalogue, std::vector<uint8_t>(img.begin() + kSec, img.begin() + 2 * kSec));
    EXPECT_EQ(r.identity, id);
    EXPECT_EQ(r.checksum, NaiveChecksum(img, img.size(), true));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries, TwoEntries());
}

TEST(BnRoundTrip, LargeImagesUseLongFormAboveSector255) {
    // Sparse images keep these fast: blank sectors are not written.
    for (size_t sectors : {size_t{300}, size_t{2048}}) {
        std::vector<size_t> filled = {0, 2, 255, 256, 257, sectors / 2, sectors - 1};
        auto img = test::PackageImage(sectors, TwoEntries(), filled);
        auto file = test::Encode(img, static_cast<uint32_t>(sectors));
        auto r = DecodeBn(file);
        ASSERT_TRUE(r.ok()) << r.fault << " at " << sectors;
        ASSERT_EQ(r.image.size(), img.size());
        EXPECT_TRUE(r.image == test::WithBlankSector1(img)) << sectors;
        EXPECT_EQ(r.entries, TwoEntries());
        // A listing checks the same without building the image.
        BnDecodeOptions listing;
        listing.keepImage = false;
        auto l = DecodeBn(file, listing);
        ASSERT_TRUE(l.ok()) << l.fault;
        EXPECT_TRUE(l.image.empty());
        EXPECT_EQ(l.checksum, r.checksum);
        EXPECT_EQ(l.entries, r.entries);
    }
}

TEST(BnWriter, RecordsKeysAndForms) {
    // Four sectors with data only in sector 0: header, data 0 and 3 (the last), end.
    auto img = test::PackageImage(4, {}, {0});
    auto file = test::Encode(img, 5);
    struct Rec {
        uint8_t type, check, address, key;
        uint32_t len;
    };
    std::vector<Rec> recs;
    for (size_t p = 0; p < file.size();) {
        Rec r{file[p], file[p + 1], file[p + 2], file[p + 3], (uint32_t(file[p + 4]) << 8 | file[p + 5]) + 1};
        recs.push_back(r);
        p += 6 + r.len + 2;
    }
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, 0xD0);
    EXPECT_EQ(recs[0].len, 142u);
    EXPECT_EQ(recs[1].type, 0xD1);
    EXPECT_EQ(recs[1].address, 0);
    EXPECT_EQ(recs[2].type, 0xD1);
    EXPECT_EQ(recs[2].address, 3);
    EXPECT_EQ(recs[3].type, 0xD9);
    EXPECT_EQ(recs[3].address, 0);
    for (size_t k = 0; k < recs.size(); ++k) {
        EXPECT_EQ(recs[k].check, uint8_t(~recs[k].type));
        BnKey key = BnKey::fromByte(recs[k].key);
        EXPECT_GE(key.rotate, 1);
        EXPECT_LE(key.rotate, 6);
        EXPECT_GE(key.offset, 1);
        EXPECT_LE(key.offset, 14);
        if (k > 0) {
            BnKey prev = BnKey::fromByte(recs[k - 1].key);
            EXPECT_NE(key.rotate, prev.rotate);
            EXPECT_NE(key.offset, prev.offset);
        }
    }
    EXPECT_EQ(test::Encode(img, 5), file) << "the same seed gives the same file";

    // Sector 300 of a 301-sector image goes out in the long form.
    auto big = test::PackageImage(301, {}, {0});
    auto bf = test::Encode(big, 1);
    size_t p = 6 + 142 + 2 + 6 + kSec + 2;  // past header and sector 0
    EXPECT_EQ(bf[p], 0xD1);
    EXPECT_EQ(bf[p + 1], uint8_t(~0xD1 + 1));
    EXPECT_EQ(bf[p + 2], 0x01);
    EXPECT_EQ(bf[p + 3], 0x2C);

    // Images that are not whole sectors, or shorter than a card image, are refused.
    EXPECT_TRUE(test::Encode(std::vector<uint8_t>(2 * kSec, 0xFF)).empty());
    EXPECT_TRUE(test::Encode(std::vector<uint8_t>(3 * kSec + 1, 0xFF)).empty());
}

TEST(BnReader, RecordStartEdgeCases) {
    auto img = test::PackageImage(3, TwoEntries(), {0});
    auto good = test::Encode(img);
    auto with = [&](std::vector<uint8_t> prefix) {
        prefix.insert(prefix.end(), good.begin(), good.end());
        return DecodeBn(prefix);
    };
    // Three invalid pairs at the start are passed over; a fourth is not.
    EXPECT_TRUE(with({0x00, 0x00, 0x12, 0x34, 0xAA, 0xAA}).ok());
    EXPECT_EQ(with({0x00, 0x00, 0x12, 0x34, 0xAA, 0xAA, 0x01, 0x01}).fault, "0011");
    // A valid pair of an unknown type is consumed alone, anywhere.
    EXPECT_TRUE(with({0xD5, 0x2A}).ok());
    EXPECT_TRUE(with({0xD5, 0x2A, 0x00, 0xFF, 0xD5, 0x2A, 0xD5, 0x2A, 0x11, 0xEE}).ok());
    // After a record, any invalid pair fails.
    BnBuilder b;
    b.raw(std::vector<uint8_t>(good.begin(), good.begin() + 150)).raw({0x01, 0x02});
    b.raw(std::vector<uint8_t>(good.begin() + 150, good.end()));
    EXPECT_EQ(DecodeBn(b.out).fault, "0011");
}

TEST(BnReader, HandMadeFilesFollowTheAlgorithm) {
    auto fat = BuildFatSector(TwoEntries());
    auto s0 = test::Sector(0x11), s2 = test::Sector(0x22), s5 = test::Sector(0x55);
    std::vector<uint8_t> img(3 * kSec, 0xFF);
    std::copy(s0.begin(), s0.end(), img.begin());
    std::copy(s2.begin(), s2.end(), img.begin() + 2 * kSec);
    uint16_t sum3 = PackageImageChecksum(img, 3 * kSec);

    // Key 0 (plain payloads), long-form headers for every record type, and
    // sectors out of order.
    BnBuilder plain;
    plain.header(3 * kSec, sum3, {}, {0, 0}).data(2, s2, true, {0, 0}).data(0, s0, false, {0, 0});
    // The last data record in file order decides the length: sector 0 ends at 65536.
    EXPECT_EQ(DecodeBn(plain.end(fat).out).fault, "0013");

    BnBuilder ordered;
    ordered.header(3 * kSec, sum3).data(0, s0, true).data(2, s2).end(fat);
    auto r = DecodeBn(ordered.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img);

    // A data record beyond the announced size extends the image; the final
    // size is (last data sector in file order + 1) sectors.
    std::vector<uint8_t> img6(6 * kSec, 0xFF);
    std::copy(s5.begin(), s5.end(), img6.begin() + 5 * kSec);
    std::copy(s0.begin(), s0.end(), img6.begin());
    BnBuilder ext;
    ext.header(6 * kSec, PackageImageChecksum(img6, 6 * kSec)).data(0, s0).data(5, s5, true).end(fat);
    r = DecodeBn(ext.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img6);

    // Sectors out of order and written twice: the later record wins, and the
    // checksum is over the finished image.
    auto s2b = test::Sector(0x2B);
    std::vector<uint8_t> img3(3 * kSec, 0xFF);
    std::copy(s0.begin(), s0.end(), img3.begin());
    std::copy(s2b.begin(), s2b.end(), img3.begin() + 2 * kSec);
    BnBuilder twice;
    twice.header(3 * kSec, PackageImageChecksum(img3, 3 * kSec)).data(2, s2).data(0, s0).data(2, s2b).end(fat);
    r = DecodeBn(twice.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img3);
    // A data record for sector 1 lands in the image but counts as blank.
    std::vector<uint8_t> img1 = img;
    std::fill(img1.begin() + kSec, img1.begin() + 2 * kSec, 0x01);
    BnBuilder one;
    one.header(3 * kSec, sum3).data(0, s0).data(1, test::Sector(0x01)).data(2, s2).end(fat);
    r = DecodeBn(one.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img1);

    // A second header announcing less than the first: a record kept against
    // the first size but beyond the final one is not part of the image.
    BnBuilder shrunk;
    shrunk.header(6 * kSec, 0).data(5, s5).header(3 * kSec, sum3).data(0, s0).data(2, s2).end(fat);
    r = DecodeBn(shrunk.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img);

    // A short last record: the image is still whole sectors.
    std::vector<uint8_t> part(100, 0x42);
    std::vector<uint8_t> imgp(kSec, 0xFF);
    std::fill(imgp.begin(), imgp.begin() + 100, 0x42);
    BnBuilder shortRec;
    shortRec.header(100, PackageImageChecksum(imgp, 100)).data(0, part).end(fat);
    r = DecodeBn(shortRec.out);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, imgp);
}

TEST(BnReader, CatalogueLayout) {
    // 160 entries: 152 onward come from offset 32768; signature 0x55 0xAA too.
    std::vector<VKM_FatData> many;
    for (int k = 0; k < 160; ++k)
        many.push_back(MakeFatEntry(2, uint8_t(k), "CAR" + std::to_string(k), "", "", uint32_t(k), 1, "d"));
    for (uint8_t sig0 : {uint8_t{0xA1}, uint8_t{0x55}}) {
        auto img = test::PackageImage(3, many, {0});
        img[kSec] = sig0;
        img[kSec + 1] = sig0 == 0x55 ? 0xAA : 0x1E;
        auto r = DecodeBn(test::Encode(img));
        ASSERT_TRUE(r.ok()) << r.fault;
        ASSERT_EQ(r.entries.size(), 160u);
        EXPECT_EQ(TitleText(r.entries[151], 0), "CAR151");
        EXPECT_EQ(r.entries[159].StartSector, 159u);
        EXPECT_EQ(r.entries[159].Attr, 159);
    }
    // The second block really is read from offset 32768.
    auto img = test::PackageImage(3, many, {0});
    img[kSec + 32768 + 2] = 'X';
    auto r = DecodeBn(test::Encode(img));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(TitleText(r.entries[151], 0), "XAR151");
}

TEST(BnReader, DescriptionsBecomeUtf8) {
    struct Case {
        uint8_t kind;
        std::string stored, expected;
    } cases[] = {
        {2, "plain ascii", "plain ascii"},
        {2, "Caf\xC3\xA9 UTF-8 stays", "Caf\xC3\xA9 UTF-8 stays"},
        {2, "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},  // Windows-1252 converted
        // Kind 1 checks 28 bytes and keeps its text within them.
        {1, std::string(27, '\xE9'), ""},
    };
    // The last case's expectation: 27 bytes of UTF-8 at most, cut on a character.
    std::string kind1;
    for (int k = 0; k < 13; ++k) kind1 += "\xC3\xA9";
    cases[3].expected = kind1;
    for (const auto& c : cases) {
        VKM_FatData e = MakeFatEntry(c.kind, 0, "T", "", "", 0, 1, c.stored);
        e.Description[29] = 0x77;
        e.Description[127] = 0x66;
        NormaliseDescription(e, nullptr);
        EXPECT_EQ(DescriptionText(e), c.expected) << c.stored;
        EXPECT_EQ(e.Description[127], 0x66);
        if (c.kind == 1) {
            EXPECT_EQ(e.Description[29], 0x77) << "byte 29 of a kind 1 entry survives";
        }
    }
    // A long Windows-1252 text is cut to 95 bytes on a character boundary.
    VKM_FatData e = MakeFatEntry(2, 0, "T", "", "", 0, 1, std::string(95, '\xE9'));
    NormaliseDescription(e, nullptr);
    EXPECT_EQ(DescriptionText(e).size(), 94u);
    EXPECT_TRUE(Isutf8str(DescriptionText(e)));
}

TEST(BnReader, FaultCodesOnMinimalDamagedFiles) {
    auto fat = BuildFatSector(TwoEntries());
    auto s0 = test::Sector(0x11);
    std::vector<uint8_t> img(kSec, 0xFF);
    std::copy(s0.begin(), s0.end(), img.begin());
    const uint16_t sum = PackageImageChecksum(img, kSec);
    auto good = [&] { return BnBuilder().header(kSec, sum).data(0, s0).end(fat).out; };
    ASSERT_TRUE(DecodeBn(good()).ok());
    const size_t hdrEnd = 6 + 142 + 2, dataEnd = hdrEnd + 6 + kSec + 2;

    auto flip = [&](size_t at) {
        auto f = good();
        f[at] ^= 0x01;
        return f;
    };
    auto cut = [&](size_t n) {
        auto f = good();
        f.resize(n);
        return f;
    };
    auto badFat = fat;
    badFat[0] = 0x00;
    std::vector<uint8_t> tinyFat(fat.begin(), fat.begin() + 100);
    auto tooMany = fat;
    tooMany[106] = 0x01, tooMany[107] = 0x01;  // 257 entries

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* fault;
    } cases[] = {
        {"empty file", {}, "0011"},
        {"no valid pair in the first eight bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "0011"},
        {"header trailer", flip(hdrEnd - 1), "0012"},
        {"header payload", flip(10), "0012"},
        {"data trailer", flip(dataEnd - 2), "0015"},
        {"data payload", flip(hdrEnd + 100), "0015"},
        {"end trailer", flip(good().size() - 1), "0016"},
        {"image length", BnBuilder().header(2 * kSec, sum).data(0, s0).end(fat).out, "0013"},
        {"image checksum", BnBuilder().header(kSec, uint16_t(sum + 1)).data(0, s0).end(fat).out, "0014"},
        {"table signature", BnBuilder().header(kSec, sum).data(0, s0).end(badFat).out, "0017"},
        {"table shorter than its entries", BnBuilder().header(kSec, sum).data(0, s0).end(tinyFat).out, "0017"},
        {"more than 256 entries", BnBuilder().header(kSec, sum).data(0, s0).end(tooMany).out, "0017"},
        // No header record: size and checksum were never given, so the empty
        // image would pass both checks.
        {"end record without a header", BnBuilder().end(fat).out, "0011"},
        {"data and end records without a header", BnBuilder().data(0, s0).end(fat).out, "0011"},
        {"header payload shorter than 14 bytes",
         [&] {
             BnBuilder b;
             std::vector<uint8_t> p(10, 0);
             AppendBnRecord(b.out, kRecHeader, 0, {1, 1}, p, false);
             return b.out;
         }(),
         "0012"},
        // A file that ends before its end record.
        {"cut inside the header", cut(20), "0012"},
        {"cut inside a data record", cut(hdrEnd + 1000), "0015"},
        {"cut between records", cut(dataEnd), "0016"},
        {"cut one byte after a record", cut(dataEnd + 1), "0016"},
        {"cut inside the end record", cut(good().size() - 1), "0016"},
    };
    for (const auto& c : cases) {
        auto r = DecodeBn(c.file);
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_TRUE(r.image.empty()) << c.what;
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }

    // The length fault reports both values.
    auto r = DecodeBn(BnBuilder().header(2 * kSec, sum).data(0, s0).end(fat).out);
    EXPECT_EQ(r.writePosition, kSec);
    EXPECT_EQ(r.expectedLength, 2 * kSec);
    // A sector beyond the largest image accepted is a length fault, without
    // building the image first.
    BnDecodeOptions small;
    small.maxSectors = 4;
    EXPECT_EQ(DecodeBn(BnBuilder().header(kSec, sum).data(9, s0, true).end(fat).out, small).fault, "0013");
}

TEST(BnReader, MemoryStaysBoundedByWhatTheFileHolds) {
    auto fat = BuildFatSector(TwoEntries());
    auto s0 = test::Sector(0x11), s2 = test::Sector(0x22), far = test::Sector(0x77);
    constexpr uint64_t kLimit = 64u << 20;  // far below the 4 GiB these files address

    // A data record for sector 0xFFFF in a three-sector package: checked,
    // never kept, nothing allocated for it, and the package still loads.
    std::vector<uint8_t> img(3 * kSec, 0xFF);
    std::copy(s0.begin(), s0.end(), img.begin());
    std::copy(s2.begin(), s2.end(), img.begin() + 2 * kSec);
    BnBuilder beyond;
    beyond.header(3 * kSec, PackageImageChecksum(img, 3 * kSec)).data(0, s0).data(0xFFFF, far, true).data(2, s2).end(fat);
    BnDecodeResult r;
    EXPECT_LT(test::PeakGrowth([&] { r = DecodeBn(beyond.out); }), kLimit);
    ASSERT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.image, img);

    // A file of under 200 KB that announces a 4 GiB image, its last record
    // ending there: with a wrong checksum it is refused without the image
    // being built; with the right one a listing still needs no image.
    const uint64_t n = uint64_t{1} << 32;
    ImageChecksum c;
    c.update(s0.data(), kSec);
    c.updateBlank(n - 2 * kSec);
    c.update(far.data(), kSec);
    for (uint16_t sum : {uint16_t(c.value() + 1), c.value()}) {
        BnBuilder big;
        big.header(n, sum).data(0, s0).data(0xFFFF, far, true).end(fat);
        ASSERT_LT(big.out.size(), 200000u);
        BnDecodeOptions listing;
        listing.keepImage = sum == c.value() ? false : true;
        EXPECT_LT(test::PeakGrowth([&] { r = DecodeBn(big.out, listing); }), kLimit);
        if (sum == c.value()) {
            ASSERT_TRUE(r.ok()) << r.fault;
            EXPECT_EQ(r.checksum, c.value());
            EXPECT_TRUE(r.image.empty());
            EXPECT_EQ(r.entries.size(), 2u);
        } else {
            EXPECT_EQ(r.fault, "0014");
            EXPECT_FALSE(r.problem.empty());
        }
    }
}

TEST(Isutf8, Table) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"abc", true},
        {std::string("a\0b", 3), true},
        {"\xC3\xA9", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},
        {"\xF0\x9F\x98\x80", true},
        {"\x80", false},          // stray continuation byte
        {"\xF8\x80\x80\x80\x80", false},  // 11111xxx lead
        {"\xC3", false},          // cut by the end
        {"\xE4\xB8", false},
        {"\xC3\x41", false},      // continuation missing
    };
    for (const auto& c : cases)
        EXPECT_EQ(Isutf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.valid) << c.bytes;
    EXPECT_TRUE(Isutf8str("\xE4\xB8\xAD"));
    EXPECT_FALSE(Isutf8str("ab\xE9z"));
    // Only the first 96 bytes count: a sequence cut at byte 96 is invalid,
    // garbage after it is not looked at.
    EXPECT_FALSE(Isutf8str(std::string(95, 'a') + "\xC3\xA9"));
    EXPECT_TRUE(Isutf8str(std::string(96, 'a') + "\xFF"));
}
