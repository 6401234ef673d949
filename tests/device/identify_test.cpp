// Identification of every model code from its reply, the generation VI
// geometry and the S/N texts.
#include <gtest/gtest.h>

#include "device/identify.h"

using namespace vkm;

namespace {

using Reply = std::array<uint8_t, kReplyBufferSize>;

// An identification reply: n payload bytes, C0 first, identity bytes 2..9,
// extra bytes from 10 on, the model code last (reply[n]).
Reply MakeReply(uint8_t n, uint8_t model, std::vector<std::pair<size_t, uint8_t>> extra = {}) {
    // Zero-initialised, so every byte after n stays 0 unless extra sets it.
    Reply r{};
    // The first byte carries the payload length in its low seven bits with the top bit set; the
    // test reads the model back as reply[reply[0] & 0x7F].
    r[0] = static_cast<uint8_t>(0x80 | n);
    r[1] = 0xC0;
    // Filler identity bytes 0x12 to 0x19 at indices 2 to 9.
    for (size_t i = 2; i < 10; ++i) r[i] = static_cast<uint8_t>(0x10 + i);
    for (auto [at, v] : extra) r[at] = v;
    // Written after the extras, so the model code wins if an extra byte lands on index n.
    r[n] = model;
    return r;
}

Reply BlocksReply(uint8_t model, uint16_t blocks) {
    // The block count goes big-endian into bytes 13 and 14 and the model into byte 15; 0x0400
    // gives r[13] = 0x04 and r[14] = 0x00.
    return MakeReply(15, model, {{13, static_cast<uint8_t>(blocks >> 8)}, {14, static_cast<uint8_t>(blocks)}});
}

Reply CountReply(uint32_t count) {
    // Model 0x8D with a 32-bit big-endian count in bytes 11 to 14; 30000 = 0x00007530 gives 0x00,
    // 0x00, 0x75, 0x30.
    return MakeReply(15, 0x8D,
                     {{11, static_cast<uint8_t>(count >> 24)},
                      {12, static_cast<uint8_t>(count >> 16)},
                      {13, static_cast<uint8_t>(count >> 8)},
                      {14, static_cast<uint8_t>(count)}});
}

// The line settings identification must select: the first generation at 115200 baud, the second at
// 230400 with mark parity, and III onward at 230400 without parity, all with two stop bits.
const LineSettings kI{115200, Parity::None, StopBits::Two};
const LineSettings kII{230400, Parity::Mark, StopBits::Two};
const LineSettings kLater{230400, Parity::None, StopBits::Two};
using Lines = std::vector<std::string>;
using Sys = std::array<uint16_t, 6>;

}  // namespace

TEST(Identify, EveryModelCode) {
    // Each row gives a reply and everything IdentifyReply must derive from it: generation, line,
    // sector count, chip layout, the six system sectors, root software name and log lines.
    struct Case {
        const char* what;
        Reply reply;
        CardGeneration generation;
        LineSettings line;
        uint32_t sectors;
        bool twoChip;
        uint8_t cs1;
        Sys sys;
        std::string root;
        Lines log;
    } cases[] = {
        {"I by length 9, any last byte", MakeReply(9, 0x8D), gen::I, kI, 128, true, 0x40, {}, "OBDII",
         {"Hardware: Velkora I", "Total space: 8MB", "TWO CHIP FLASH INSIDE", ""}},
        {"0x80", MakeReply(10, 0x80), gen::II, kII, 128, false, 0, {}, "OBDII",
         {"Hardware: Velkora II", "Total space: 8MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x81", MakeReply(10, 0x81), gen::II, kII, 256, true, 0x80, {}, "OBDII",
         {"Hardware: Velkora II", "Total space: 16MB", "TWO CHIP FLASH INSIDE", ""}},
        {"0x82", MakeReply(10, 0x82), gen::III, kLater, 1024, false, 0, {}, "OBDII",
         {"Hardware: Velkora III", "Total space:64MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x83", MakeReply(10, 0x83), gen::III, kLater, 512, false, 0, {}, "OBDII",
         {"Hardware: Velkora III", "Total space:32MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x84", MakeReply(10, 0x84), gen::III, kLater, 256, false, 0, {}, "OBDII",
         {"Hardware: Velkora III", "Total space:16MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x85", MakeReply(10, 0x85), gen::III, kLater, 2048, false, 0, {}, "OBDII",
         {"Hardware: Velkora III", "Total space:128MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x89", MakeReply(10, 0x89), gen::IV, kLater, 14999, false, 0, {15000, 15001, 0, 0, 0, 0}, "OBDII",
         {"Hardware: Velkora IV", "Total space:937MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x8A", MakeReply(10, 0x8A), gen::IV, kLater, 59999, false, 0, {60000, 60001, 0, 0, 0, 0}, "OBDII",
         {"Hardware: Velkora IV", "Total space:3749MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x8B", MakeReply(10, 0x8B), gen::IV, kLater, 59999, false, 0, {60000, 60001, 0, 0, 0, 0}, "OBDII",
         {"Hardware: Velkora IV", "Total space:3749MB", "ONE CHIP FLASH INSIDE", ""}},
        {"0x8C, blocks 0x0400", BlocksReply(0x8C, 0x0400), gen::V, kLater, 992, false, 0,
         {1022, 1023, 1016, 1017, 1022, 1023}, "SYSTEM", {"Hardware: Velkora V", "ONE CHIP FLASH INSIDE", ""}},
        {"0x7F test unit", BlocksReply(0x7F, 0x2000), gen::VI_Test, kLater, 8160, false, 0,
         {8190, 8191, 8184, 8185, 8190, 8191}, "SYSTEM", {"Hardware: Velkora VI_test", "ONE CHIP FLASH INSIDE", ""}},
        {"0x8D, count + 256 = 70000", CountReply(70000 - 256), gen::VI_Test, kLater, 81920, false, 0,
         {59998, 59999, 0, 0, 59998, 59999}, "SYSTEM",
         {"Step1, USB detect on device the VKM_ID = VKM_V600", "VKM_HW := ZADI600", "Hardware: Velkora VI", ""}},
        {"0x8D, 30000", CountReply(30000), gen::VI_Test, kLater, 32768, false, 0, {30254, 30255, 0, 0, 30254, 30255},
         "SYSTEM",
         {"Step1, USB detect on device the VKM_ID = VKM_V600", "VKM_HW := ZADI600", "Hardware: Velkora VI", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row uses app mode 2; other modes appear only in the refusal and debug-edition
        // tests.
        Identification id = IdentifyReply(c.reply, 2);
        ASSERT_TRUE(id.accepted);
        EXPECT_TRUE(id.fault.empty());
        EXPECT_EQ(id.generation, c.generation);
        EXPECT_EQ(id.line, c.line);
        EXPECT_EQ(id.sectorCount, c.sectors);
        EXPECT_EQ(id.twoChip, c.twoChip);
        EXPECT_EQ(id.chipSelect0, 0);
        EXPECT_EQ(id.chipSelect1, c.cs1);
        EXPECT_EQ(id.systemSectors, c.sys);
        EXPECT_EQ(id.rootSoftwareName, c.root);
        EXPECT_EQ(id.logLines, c.log);
        // The model code must match the byte at the reply's length index, which MakeReply filled
        // with the case's code.
        EXPECT_EQ(id.modelCode, c.reply[c.reply[0] & 0x7F]);
    }
    // Of these two block replies, only the test unit's code 0x7F asks for command mode.
    EXPECT_TRUE(IdentifyReply(BlocksReply(0x7F, 0x2000), 2).enterCommandMode);
    EXPECT_FALSE(IdentifyReply(BlocksReply(0x8C, 0x2000), 2).enterCommandMode);
    // 992 is 1024 blocks less 32; the test unit's 8192 blocks likewise give 8160, and the system
    // sectors sit among the top blocks (1022, 1023, 1016, 1017).
    EXPECT_EQ(IdentifyReply(BlocksReply(0x8C, 0x0400), 2).sectorCount, 992u);
}

TEST(Identify, Refusals) {
    // Each refusal gives a fault code and whether the generation is still set despite the refusal.
    struct Case {
        const char* what;
        Reply reply;
        uint8_t appMode;
        std::string fault;
        bool setsGeneration;
    } cases[] = {
        {"0x00", MakeReply(10, 0x00), 2, "0003", true},
        {"0x00, R&D edition", MakeReply(10, 0x00), 1, "0003", true},
        {"unknown 0x86", MakeReply(10, 0x86), 2, "0001", false},
        {"unknown 0x01", MakeReply(10, 0x01), 0, "0001", false},
        {"unknown 0xFF", MakeReply(12, 0xFF), 2, "0001", false},
        // Capacities that describe no card are refused like unknown models.
        {"V with 32 blocks", BlocksReply(0x8C, 32), 2, "0001", false},
        {"test unit with no blocks", BlocksReply(0x7F, 0), 2, "0001", false},
        {"VI reporting 0 sectors", CountReply(0), 2, "0001", false},
        {"VI beyond its 16-bit node ids", CountReply(kVKM6MaxSectors + 1), 2, "0001", false},
        {"VI near 2^32", CountReply(0xFFFFFFF0u), 2, "0001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The app mode varies per row: model 0x00 is refused in modes 2 and 1, while mode 0
        // accepts it in the debug-edition test.
        Identification id = IdentifyReply(c.reply, c.appMode);
        EXPECT_FALSE(id.accepted);
        EXPECT_EQ(id.fault, c.fault);
        EXPECT_EQ(id.setsGeneration, c.setsGeneration);
        // Only the model-0x00 rows set a generation, and it is III.
        if (c.setsGeneration) {
            EXPECT_EQ(id.generation, gen::III);
        }
        // A refused reply adds no log lines.
        EXPECT_TRUE(id.logLines.empty());
    }
    // The largest generation VI card the format covers is accepted.
    EXPECT_TRUE(IdentifyReply(CountReply(kVKM6MaxSectors), 2).accepted);
}

TEST(Identify, DebugEditionReadsModelZeroAs0x84) {
    // App mode 0 accepts model 0x00 with the geometry of 0x84: generation III, 256 sectors.
    Identification id = IdentifyReply(MakeReply(10, 0x00), 0);
    ASSERT_TRUE(id.accepted);
    EXPECT_EQ(id.generation, gen::III);
    EXPECT_EQ(id.sectorCount, 256u);
    EXPECT_EQ(id.modelCode, 0x00);  // the reply's own code is kept
}

TEST(Identify, GenerationVIGeometry) {
    struct Case {
        // Columns: the sector limit, its aligned size, then the allocation-table, directory-table
        // and maximum file-directory counts.
        uint32_t nmax, aligned, alloc, dir, items;
    } cases[] = {
        {30000, 32768, 2, 8, 2048},
        {32766, 32768, 2, 8, 2048},
        {32767, 49152, 3, 12, 3072},
        {16382, 16384, 1, 4, 1024},
        {kVKM6MaxSectors, 1048576, 64, 256, 65536},
    };
    for (const Case& c : cases) {
        // The rows fit aligned = smallest multiple of 16384 at least nmax + 2, alloc = aligned /
        // 16384, dir = 4 × alloc and items = 1024 × alloc. For example 32766 + 2 fits in 32768,
        // but 32767 + 2 needs 49152, so alloc goes from 2 to 3.
        VKM6Geometry g = VKM6_ComputeGeometry(c.nmax);
        EXPECT_EQ(g.VKM6_N_max, c.nmax);
        EXPECT_EQ(g.VKM6_N_max_alligned64KB, c.aligned) << c.nmax;
        EXPECT_EQ(g.VKM6_N_AllocationTable, c.alloc) << c.nmax;
        EXPECT_EQ(g.VKM6_N_dirTable, c.dir) << c.nmax;
        EXPECT_EQ(g.VKM6_N_MaxFileDirItems, c.items) << c.nmax;
    }
}

TEST(Identify, SerialNumberTexts) {
    // Two ranges are rewritten for generation III. Bytes 00 01 51..5F become RR 00 followed by the
    // four decimal digits of q. Bytes 00 00 2C..2F gain RR, with the second byte shown as 01.
    // Everything else prints as plain hex.
    struct Case {
        CardGeneration generation;
        std::array<uint8_t, 4> serial;
        std::string shown;
    } cases[] = {
        {gen::III, {0x00, 0x01, 0x51, 0x23}, "RR 00 01 35"},    // q = 0x23 + 100 = 135
        {gen::III, {0x00, 0x01, 0x51, 0x00}, "RR 00 01 00"},    // q = 100
        {gen::III, {0x00, 0x01, 0x53, 0x05}, "RR 00 06 17"},    // q = 2*256 + 5 + 100 = 617
        {gen::III, {0x00, 0x01, 0x55, 0x00}, "RR 00 11 24"},    // q = 1124: no leading zero
        {gen::III, {0x00, 0x01, 0x51, 0x06}, "RR 00 01 06"},    // q mod 100 below 10
        {gen::III, {0x00, 0x01, 0x5F, 0xFF}, "RR 00 39 39"},
        {gen::III, {0x00, 0x01, 0x60, 0x00}, "00 01 60 00"},    // above the first range
        {gen::III, {0x00, 0x01, 0x50, 0xFF}, "00 01 50 FF"},    // below it
        {gen::III, {0x00, 0x00, 0x2C, 0x05}, "RR 01 2C 05"},
        {gen::III, {0x00, 0x00, 0x2F, 0xFF}, "RR 01 2F FF"},
        {gen::III, {0x00, 0x00, 0x30, 0x00}, "00 00 30 00"},
        {gen::IV, {0x00, 0x01, 0x51, 0x23}, "00 01 51 23"},     // other generations as they are
        {gen::I, {0x00, 0x00, 0x2C, 0x05}, "00 00 2C 05"},
    };
    for (const Case& c : cases) {
        // The serial fills bytes 4 to 7 of the identity; the four filler bytes before it never
        // appear in the text.
        std::array<uint8_t, 8> di{0xAB, 0xCD, 0xEF, 0x01, c.serial[0], c.serial[1], c.serial[2], c.serial[3]};
        // Failures are tagged with the serial in hex.
        EXPECT_EQ(SerialNumberShown(c.generation, di), c.shown) << HexQuad(c.serial.data());
    }
    const uint8_t aux[4] = {0xAB, 0x0C, 0xEF, 0x01};
    // HexQuad writes each byte as two upper-case hex digits, keeping the leading zero of 0x0C,
    // separated by single spaces.
    EXPECT_EQ(HexQuad(aux), "AB 0C EF 01");
}
