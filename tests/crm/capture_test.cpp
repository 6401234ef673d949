// Screen captures to JPEG: the pixel layouts, the format from the name, the
// refusal of a wrong size, and the files left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include <jpeglib.h>

#include "crm/capture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vkm::crm {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Decoded {
    int width = 0, height = 0, components = 0;
    Bytes pixels;
    uint8_t at(int x, int y, int c = 0) const {
        return pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                          static_cast<size_t>(components) +
                      static_cast<size_t>(c)];
    }
};

Decoded DecodeJpegFile(const std::string& path) {
    Decoded d;
    const Bytes bytes = [&] {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }();
    if (bytes.empty()) return d;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    d.components = cinfo.output_components;
    d.pixels.resize(static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * static_cast<size_t>(d.components));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = d.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(d.width) *
                                             static_cast<size_t>(d.components);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return d;
}

// A raw15 capture of one colour word.
Bytes Raw15Of(uint16_t word) {
    Bytes b(kRaw15Bytes);
    for (size_t i = 0; i < b.size(); i += 2) {
        b[i] = static_cast<uint8_t>(word);
        b[i + 1] = static_cast<uint8_t>(word >> 8);
    }
    return b;
}

// Red in bits 10-14, green 5-9, blue 0-4 of a little-endian word, each
// scaled as v * 255 / 31.
TEST(Capture, Raw15PixelLayout) {
    struct Case {
        uint8_t lo, hi;
        uint8_t r, g, b;
    } cases[] = {
        {0x00, 0x7C, 255, 0, 0},       // 0x7C00
        {0xE0, 0x03, 0, 255, 0},       // 0x03E0
        {0x1F, 0x00, 0, 0, 255},       // 0x001F
        {0xFF, 0x7F, 255, 255, 255},   // 0x7FFF
        {0x10, 0x42, 131, 131, 131},   // 16 each: 16 * 255 / 31
        {0xFF, 0x80, 0, 7 * 255 / 31, 31 * 255 / 31},  // bit 15 is no colour; green 00111
    };
    for (const Case& c : cases) {
        const Bytes rgb = Raw15ToRgb(Bytes{c.lo, c.hi});
        ASSERT_EQ(rgb.size(), 3u);
        EXPECT_EQ(rgb, (Bytes{c.r, c.g, c.b})) << std::hex << int(c.hi) << int(c.lo);
    }
}

TEST(Capture, FormatFromTheName) {
    struct Case {
        const char* name;
        CaptureFormat want;
    } cases[] = {
        {"screen.raw15", CaptureFormat::Raw15}, {"SCREEN_RAW15_01", CaptureFormat::Raw15},
        {"Shot.Raw4", CaptureFormat::Raw4},     {"raw4_and_raw15", CaptureFormat::Raw15},
        {"screen.bmp", CaptureFormat::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureFormatOf(c.name), c.want) << c.name;
}

// A name with RAW15 in capitals converts as 16-bit colour: the JPEG is
// 800 x 480 RGB of the capture's colour, written beside it, and the
// capture is deleted (kept when asked).
TEST(Capture, Raw15CapitalNameConvertsAsColour) {
    test::TempDir dir;
    const std::string path = dir.write("SCREEN.RAW15", Raw15Of(0x7C00));  // pure red
    const ConvertResult r = ConvertCapture(path);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.jpegPath, path + ".jpg");
    EXPECT_FALSE(fs::exists(path)) << "the workflow deletes the capture";
    const Decoded d = DecodeJpegFile(r.jpegPath);
    ASSERT_EQ(d.width, 800);
    ASSERT_EQ(d.height, 480);
    ASSERT_EQ(d.components, 3);
    EXPECT_GT(d.at(400, 240, 0), 240);
    EXPECT_LT(d.at(400, 240, 1), 16);
    EXPECT_LT(d.at(400, 240, 2), 16);

    const std::string kept = dir.write("b.raw15", Raw15Of(0x001F));
    ConvertOptions opt;
    opt.keepCapture = true;
    opt.jpegPath = dir.file("out.jpg");
    ASSERT_TRUE(ConvertRaw15(kept, opt));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_GT(DecodeJpegFile(opt.jpegPath).at(0, 0, 2), 240);
}

// Every byte of a raw4 row is a pixel: the 800th column carries its value
// (a bright line at the right edge of a black picture).
TEST(Capture, Raw4LastColumnIsSet) {
    test::TempDir dir;
    Bytes grey(kRaw4Bytes, 0);
    for (int y = 0; y < kCaptureHeight; ++y) grey[static_cast<size_t>(y) * kCaptureWidth + 799] = 255;
    const std::string path = dir.write("shot.raw4", grey);
    const ConvertResult r = ConvertRaw4(path);
    ASSERT_TRUE(r) << r.error;
    const Decoded d = DecodeJpegFile(r.jpegPath);
    ASSERT_EQ(d.components, 1);
    ASSERT_EQ(d.width, 800);
    for (int y : {0, 240, 479}) {
        EXPECT_GT(d.at(799, y), 180) << y;
        EXPECT_LT(d.at(790, y), 30) << y;
    }
}

// A raw4 picture as the card stores it, two pixels a byte with the left one
// in the high nibble, expands to a byte a pixel (level * 17) and converts as
// the full-size capture would; a size between the two is refused.
TEST(Capture, PackedRaw4ExpandsHighNibbleFirst) {
    const Bytes grey = ExpandRaw4(Bytes{0xF0, 0x1E});
    ASSERT_EQ(grey.size(), kRaw4Bytes);
    EXPECT_EQ((Bytes{grey[0], grey[1], grey[2], grey[3], grey[4]}), (Bytes{255, 0, 17, 238, 0}));

    // The right half of every row white, packed: converts like the expanded one.
    test::TempDir dir;
    Bytes packed(kRaw4PackedBytes, 0);
    for (int y = 0; y < kCaptureHeight; ++y)
        for (int x = 400; x < 800; x += 2) packed[(static_cast<size_t>(y) * kCaptureWidth + x) / 2] = 0xFF;
    const ConvertResult r = ConvertRaw4(dir.write("card.raw4", packed));
    ASSERT_TRUE(r) << r.error;
    const Decoded d = DecodeJpegFile(r.jpegPath);
    ASSERT_EQ(d.width, 800);
    EXPECT_LT(d.at(100, 240), 30);
    EXPECT_GT(d.at(700, 240), 220);

    const std::string odd = dir.write("odd.raw4", Bytes(kRaw4PackedBytes + 1, 0));
    EXPECT_EQ(ConvertRaw4(odd).error, odd + ": a raw4 capture is 384000 bytes (800 x 480 pixels) or 192000 bytes "
                                            "packed, this file has 192001 bytes");
}

// A capture of the wrong size, a name of no known format and a folder are
// refused with the reason; nothing is written and nothing deleted.
TEST(Capture, RefusedFilesAreLeftAlone) {
    test::TempDir dir;
    const std::string shortOne = dir.write("a.raw15", Bytes(kRaw4Bytes, 1));
    ConvertResult r = ConvertCapture(shortOne);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, shortOne + ": a raw15 capture is 768000 bytes (800 x 480 pixels), this file has 384000 bytes");
    EXPECT_TRUE(fs::exists(shortOne));
    EXPECT_FALSE(fs::exists(shortOne + ".jpg"));

    const std::string odd = dir.write("a.bmp", Bytes(kRaw4Bytes, 1));
    r = ConvertCapture(odd);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("neither raw15 nor raw4"), std::string::npos) << r.error;

    fs::create_directory(dir.file("x.raw4"));
    r = ConvertCapture(dir.file("x.raw4"));
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("not a plain file"), std::string::npos) << r.error;

    r = ConvertCapture(dir.file("missing.raw4"));
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dir.file("missing.raw4.jpg")));
}

// vkm crm convert: images printed on stdout, written into -o DIR, captures
// kept; a refused file is named on stderr, the others still converted, exit 1.
TEST(CrmCliRealTime, ConvertKeepsCapturesAndReportsRefusals) {
    test::TempDir dir;
    const std::string good = dir.write("s.RAW15", Raw15Of(0x03E0));
    const std::string bad = dir.write("t.raw4", Bytes(10, 0));
    fs::create_directory(dir.file("out"));
    const std::string vkm = std::string(VKM_BINARY_DIR) + "/cli/vkm";
    test::ProgramRun run = test::RunProgram({vkm, "crm", "convert", bad, good, "-o", dir.file("out")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, dir.file("out") + "/s.RAW15.jpg\n");
    EXPECT_NE(run.err.find(bad + ": a raw4 capture is 384000 bytes"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(good));
    EXPECT_GT(DecodeJpegFile(dir.file("out/s.RAW15.jpg")).at(10, 10, 1), 240);

    run = test::RunProgram({vkm, "crm", "convert", good});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, good + ".jpg\n");
    EXPECT_TRUE(fs::exists(good));
}

}  // namespace
}  // namespace vkm::crm
