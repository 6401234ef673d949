// Generations III to VI and the test unit driven with hand-built requests.
#include <gtest/gtest.h>

#include "card_bench.h"

using namespace vkm::sim;
using namespace vkm::sim::test;

namespace {

const Bytes Z{0x5A};

Bytes Cmd7(uint8_t cmd, uint16_t s) { return {cmd, uint8_t(s >> 8), uint8_t(s), 0, 0, 0, 0x10}; }
Bytes Cmd9(uint8_t cmd, uint16_t p, uint16_t logical) {
    Bytes b = Cmd7(cmd, p);
    b.push_back(uint8_t(logical >> 8));
    b.push_back(uint8_t(logical));
    return b;
}
Bytes Vi10(uint8_t len, uint8_t cmd, uint32_t a) {
    return {len, cmd, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), 0, 0, 0, 0x10};
}
Bytes Vi14(uint8_t cmd, uint32_t a, uint16_t logical) {
    Bytes b = Vi10(0x0D, cmd, a);
    for (uint8_t v : {uint8_t(0), uint8_t(0), uint8_t(logical >> 8), uint8_t(logical)}) b.push_back(v);
    return b;
}

// Reads 16 packets with the given continue request.
Bytes ReadPackets(CardBench& b, const Bytes& cont) {
    Bytes all;
    for (int k = 0; k < 16; ++k) {
        Bytes r = b.send(cont);
        EXPECT_EQ(r.size(), 4096u) << "packet " << k;  // data only, no extra acknowledgement
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

// How each family writes and reads a sector.
struct Family36 {
    const char* model;
    bool nor;  // a second write ANDs (III) or replaces (IV-VI)
};

class WriteRead : public ::testing::TestWithParam<Family36> {
protected:
    bool vi() const { return std::string(GetParam().model) == "0x8D" || std::string(GetParam().model) == "0x7F"; }
    Bytes writeCmd(uint32_t s) const { return vi() ? Vi10(0x09, 0xA0, s) : Cmd7(0xA0, uint16_t(s)); }
    Bytes readCmd(uint32_t s) const { return vi() ? Vi10(0x09, 0xA1, s) : Cmd7(0xA1, uint16_t(s)); }
    Bytes cont() const { return vi() ? Bytes{0x02, 0x5A, 0x00} : Bytes{0x5A}; }
};

TEST_P(WriteRead, SectorRoundTripAndSecondWrite) {
    CardBench b(GetParam().model);
    if (vi()) {
        ASSERT_EQ(b.send({0xAA}), Z);
    }
    const uint32_t s = 0x21;
    Bytes first = Pattern(65536, 11), second = Pattern(65536, 12);
    ASSERT_EQ(b.send(writeCmd(s)), Z);
    EXPECT_EQ(b.packets(first), Bytes(16, 0x5A));
    EXPECT_EQ(b.card->completedSectorWrites(), 1u);
    ASSERT_EQ(b.send(readCmd(s)), Z);
    EXPECT_EQ(ReadPackets(b, cont()), first);
    EXPECT_TRUE(b.send(cont()).empty()) << "a 17th continue has nothing to send";

    ASSERT_EQ(b.send(writeCmd(s)), Z);
    b.packets(second);
    Bytes expect = second;
    if (GetParam().nor)
        for (size_t i = 0; i < expect.size(); ++i) expect[i] = first[i] & second[i];
    EXPECT_EQ(b.card->flash().sector(s), expect);
    // Neighbours are untouched.
    EXPECT_TRUE(b.card->flash().isErased(s - 1));
    EXPECT_TRUE(b.card->flash().isErased(s + 1));
}

TEST_P(WriteRead, OutOfRangeAndMalformedRequestsAreRefused) {
    CardBench b(GetParam().model);
    if (vi()) b.send({0xAA});
    uint32_t cap = b.card->model().sectors;
    EXPECT_TRUE(b.send(writeCmd(cap)).empty());
    EXPECT_TRUE(b.send(readCmd(cap)).empty());
    Bytes odd = readCmd(1);
    odd[odd.size() - 1] = 0x08;  // not a whole sector
    EXPECT_TRUE(b.send(odd).empty());
    EXPECT_TRUE(b.send(cont()).empty()) << "continue without a read";
    EXPECT_TRUE(b.send({0x42}).empty());
}

INSTANTIATE_TEST_SUITE_P(Models, WriteRead,
                         ::testing::Values(Family36{"0x84", true}, Family36{"0x89", false}, Family36{"0x8C", false},
                                           Family36{"0x8D", false}, Family36{"0x7F", false}),
                         [](const auto& i) { return "Code" + std::string(i.param.model).substr(2); });

TEST(GenIII, PairEraseClearsBothSectorsOfTheBlockOnly) {
    CardBench b("0x84");
    for (uint16_t s : {4, 5, 6}) {
        b.send(Cmd7(0xA0, s));
        b.packets(Pattern(65536, s));
    }
    uint64_t t0 = b.now;
    EXPECT_EQ(b.send({0xA2, 0x00, 0x05}), Z);  // odd sector: its pair 4/5
    EXPECT_GE(b.now - t0, 100u);              // the configured sector erase time
    EXPECT_TRUE(b.card->flash().isErased(4));
    EXPECT_TRUE(b.card->flash().isErased(5));
    EXPECT_FALSE(b.card->flash().isErased(6));
    // The catalogue sector goes with A7 and reads with A8 (7 bytes on III).
    EXPECT_EQ(b.send(Cmd7(0xA7, 1)), Z);
    b.packets(Pattern(65536, 99));
    EXPECT_EQ(b.send(Cmd7(0xA8, 1)), Z);
    EXPECT_EQ(ReadPackets(b, {0x5A}), Pattern(65536, 99));
    // Whole chip erase.
    t0 = b.now;
    EXPECT_EQ(b.send({0xA3}), Z);
    EXPECT_GE(b.now - t0, 5000u);
    EXPECT_EQ(b.card->flash().storedSectors(), 0u);
}

TEST(GenIII, RequestsDuringAnEraseAreIgnored) {
    CardBench b("0x84");
    b.out.clear();
    b.sendRaw({0xA3});
    ASSERT_EQ(b.out.size(), 1u);
    b.now += 100;
    b.out.clear();
    b.sendRaw({0x81, 0x70, 0xF1});
    EXPECT_TRUE(b.out.empty());
    b.now += 5000;
    EXPECT_EQ(b.send({0x81, 0x70, 0xF1}).size(), 3u);
}

TEST(GenIV, SevenOrNineByteSystemRequests) {
    CardBench b("0x89");
    // Nine bytes in one transfer: the physical sector is written, at once.
    uint64_t t0 = b.now;
    b.out.clear();
    b.sendRaw(Cmd9(0xA7, 0x0123, 1));
    ASSERT_EQ(b.out.size(), 1u);
    EXPECT_LE(b.out[0].atMs - t0, 2u);
    b.now = b.out[0].atMs;
    b.packets(Pattern(65536, 5));
    EXPECT_EQ(b.card->flash().sector(0x0123), Pattern(65536, 5));
    // Seven bytes: the card answers after the short pause.
    t0 = b.now;
    b.out.clear();
    b.sendRaw(Cmd7(0xA8, 0x0123));
    EXPECT_TRUE(b.out.empty());
    b.settle();
    ASSERT_EQ(b.out.size(), 1u);
    EXPECT_EQ(b.out[0].bytes, Z);
    EXPECT_GE(b.out[0].atMs - t0, 20u);
    b.now = b.out[0].atMs;
    EXPECT_EQ(ReadPackets(b, {0x5A}), Pattern(65536, 5));
    // Seven bytes, then the two logical bytes in a second transfer within the pause.
    Bytes nine = Cmd9(0xA8, 0x0123, 1);
    b.out.clear();
    b.sendRaw(Bytes(nine.begin(), nine.begin() + 7));
    b.now += 5;
    b.sendRaw(Bytes(nine.begin() + 7, nine.end()));
    b.settle();
    ASSERT_EQ(b.out.size(), 1u);
    EXPECT_EQ(b.card->log().back().bytes, Z);
    bool sawNine = false;
    for (auto& e : b.card->log()) sawNine |= e.fromHost && e.bytes == nine;
    EXPECT_TRUE(sawNine);
}

TEST(SelfTest, ProgressTicksThenSequenceEcho) {
    struct Case {
        const char* model;
        uint8_t cmd;
        uint8_t tick;
        uint32_t ticks;
    };
    for (const Case& c : {Case{"0x84", 0xA5, 0x5B, 3 * 256}, Case{"0x84", 0xA6, 0x5C, 2 * 256},
                          Case{"0x8C", 0xA5, 0x5B, 384}, Case{"0x89", 0xA6, 0x5C, 256}, Case{"0x7F", 0xA6, 0x5C, 256}}) {
        CardBench b(c.model);
        const bool tu = std::string(c.model) == "0x7F";
        if (tu) b.send({0xAA});
        b.send(tu ? Vi10(0x09, 0xA0, 2) : Cmd7(0xA0, 2));
        b.packets(Pattern(65536, 1));
        b.out.clear();
        const uint64_t t0 = b.now;
        b.sendRaw({c.cmd, 0x37});
        ASSERT_EQ(b.out.size(), c.ticks + 2) << c.model;
        EXPECT_EQ(b.out.front().bytes, Z);
        EXPECT_GE(b.out.front().atMs - t0, 5000u);  // the erase comes first
        for (size_t k = 1; k <= c.ticks; ++k) {
            ASSERT_EQ(b.out[k].bytes, Bytes{c.tick});
            ASSERT_GT(b.out[k].atMs, b.out[k - 1].atMs);  // each tick arrives on its own
        }
        EXPECT_EQ(b.out.back().bytes, (Bytes{0x5A, 0x37}));
        EXPECT_EQ(b.card->flash().storedSectors(), 0u);
    }
    CartridgeConfig cfg = CardBench::Config("0x84");
    cfg.faults.selfTestFails = true;
    CardBench f(cfg);
    f.out.clear();
    f.sendRaw({0xA6, 0x02});
    EXPECT_EQ(f.out.back().bytes, (Bytes{0xD0, 0x02}));
}

TEST(GenVI, CommandModeSystemAreaAndRelease) {
    CartridgeConfig cfg = CardBench::Config("0x8D");
    cfg.nmax = 30000;
    CardBench b(cfg);
    // Before AA only identification and AA are answered.
    EXPECT_TRUE(b.send(Vi10(0x09, 0xA1, 0)).empty());
    EXPECT_EQ(b.send({0x80})[1], 0xC0);
    EXPECT_EQ(b.send({0xAA}), Z);
    // Sectors up to count + 255 exist.
    EXPECT_TRUE(b.send(Vi10(0x09, 0xA0, 0x12345)).empty());
    EXPECT_EQ(b.send(Vi10(0x09, 0xA0, 30000 + 255)), Z);
    b.packets(Pattern(65536, 3));
    EXPECT_EQ(b.send(Vi14(0xA8, 30000 + 255, 1)), Z);
    EXPECT_EQ(ReadPackets(b, {0x02, 0x5A, 0x00}), Pattern(65536, 3));
    EXPECT_TRUE(b.send(Vi14(0xA8, 5, 2)).empty()) << "the second read form names logical sector 1";
    // System area 0 with 32 packets.
    EXPECT_EQ(b.send({0x04, 0xAB, 0x00, 0x00, 0x20}), Z);
    Bytes logo = Pattern(32 * 4096, 8);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(b.send(Bytes(logo.begin() + k * 4096, logo.begin() + (k + 1) * 4096)), Z);
    EXPECT_EQ(b.card->systemArea(), logo);
    EXPECT_TRUE(b.send({0x04, 0xAB, 0x01, 0x00, 0x01}).empty()) << "only area 0";
    EXPECT_TRUE(b.send({0x04, 0xAB, 0x00, 0x00, 0x00}).empty()) << "no packets";
    // Test-unit forms are not generation VI requests.
    EXPECT_TRUE(b.send(Vi10(0x0A, 0xA7, 1)).empty());
    // Release: "Z", then the card is out of command mode.
    EXPECT_EQ(b.send({0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}), Z);
    EXPECT_TRUE(b.send(Vi10(0x09, 0xA1, 0)).empty());
}

TEST(TestUnit, SixteenBitLayouts) {
    CardBench b("0x7F");
    b.send({0xAA});
    // 14-byte system write of logical sector 1 into physical 0x0200.
    EXPECT_EQ(b.send(Vi14(0xA7, 0x0200, 1)), Z);
    b.packets(Pattern(65536, 4));
    EXPECT_EQ(b.card->flash().sector(0x0200), Pattern(65536, 4));
    // Write-back form: the length byte says 10 but 10 bytes come.
    EXPECT_EQ(b.send(Vi10(0x0A, 0xA0, 0x0201)), Z);
    b.packets(Pattern(65536, 6));
    EXPECT_EQ(b.send(Vi14(0xA8, 0x0201, 7)), Z);
    EXPECT_EQ(ReadPackets(b, {0x02, 0x5A, 0x00}), Pattern(65536, 6));
    // 32-bit addresses and the system area are not for the test unit.
    EXPECT_TRUE(b.send(Vi10(0x09, 0xA1, 0x00010000)).empty());
    EXPECT_TRUE(b.send({0x04, 0xAB, 0x00, 0x00, 0x01}).empty());
}

// The pair erase of the test unit saves the partner with the generation III
// read (7-byte A1/A8, single-byte 5A), erases the pair and writes the partner
// back with the 0A A0 / 0A A7 form.
TEST(TestUnit, PairEraseKeepsThePartnerThroughTheGenerationIIIRead) {
    CardBench b("0x7F");
    b.send({0xAA});
    for (uint16_t s : {uint16_t(1), uint16_t(0x0041)}) {
        ASSERT_EQ(b.send(Vi10(0x09, 0xA0, s)), Z);
        b.packets(Pattern(65536, s));
    }
    EXPECT_EQ(b.send(Cmd7(0xA1, 0x0041)), Z);
    Bytes partner = ReadPackets(b, {0x5A});
    EXPECT_EQ(partner, Pattern(65536, 0x41));
    EXPECT_TRUE(b.send({0x5A}).empty()) << "a 17th continue has nothing to send";
    EXPECT_EQ(b.send(Cmd7(0xA8, 1)), Z);
    EXPECT_EQ(ReadPackets(b, {0x5A}), Pattern(65536, 1));

    EXPECT_EQ(b.send({0xA2, 0x00, 0x40}), Z);
    EXPECT_TRUE(b.card->flash().isErased(0x0041));
    EXPECT_EQ(b.send(Vi10(0x0A, 0xA0, 0x0041)), Z);
    b.packets(partner);
    EXPECT_EQ(b.card->flash().sector(0x0041), partner);

    // Still 16-bit sectors of this flash only, and no read without a request.
    EXPECT_TRUE(b.send(Cmd7(0xA1, 1024)).empty());
    EXPECT_TRUE(b.send({0xA1, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20}).empty());
    EXPECT_TRUE(b.send({0x5A}).empty());
}

TEST(GenVI, GenerationIIIReadLayoutIsNotTaken) {
    CardBench b("0x8D");
    b.send({0xAA});
    EXPECT_TRUE(b.send(Cmd7(0xA1, 0)).empty());
    EXPECT_TRUE(b.send({0x5A}).empty());
}

}  // namespace
