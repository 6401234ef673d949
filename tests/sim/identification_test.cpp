/*
 * Checks the reply a simulated cartridge gives to the one-byte 0x80 request for each model text,
 * how model texts are parsed, and which requests each family answers. Each case builds a CardBench
 * from a fixed serial, aux, blocks and nmax. It checks the family and sector count the card
 * reports, then decodes the reply byte by byte.
 */
#include <gtest/gtest.h>

#include "card_bench.h"

using namespace vkm::sim;
using namespace vkm::sim::test;

namespace {

// One model per case: the text given to CardBench::Config, the expected payload length and model
// byte, and the family and sector count the card should report.
struct IdCase {
    const char* model;
    size_t n;             // payload length of the reply
    uint8_t modelByte;    // reply[n]
    Family family;
    uint32_t sectors;
};

class Identification : public ::testing::TestWithParam<IdCase> {};

TEST_P(Identification, ReplyLayoutAndCapacity) {
    const IdCase& c = GetParam();
    CartridgeConfig cfg = CardBench::Config(c.model);
    cfg.serial = 0x00015123;
    cfg.aux = 0x12345678;
    cfg.blocks = 1024;
    // For generation VI the case expects 70000 sectors from this nmax of 69744, and the reply's
    // count field is checked against the same sum.
    cfg.nmax = 70000 - 256;
    CardBench b(cfg);
    EXPECT_EQ(b.card->model().family, c.family);
    EXPECT_EQ(b.card->model().sectors, c.sectors);

    Bytes r = b.send({0x80});
    ASSERT_EQ(r.size(), c.n + 2) << "model " << c.model;
    // The header sets bit 7 over the payload length, e.g. 0x80 | 15 = 0x8F.
    EXPECT_EQ(r[0], 0x80 | c.n);
    EXPECT_EQ(r[1], 0xC0);
    // The payload opens with aux and then serial, both big-endian.
    EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 10), (Bytes{0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x51, 0x23}));
    EXPECT_EQ(r[c.n], c.modelByte);
    uint8_t sum = 0;
    // The checksum is the low byte of the sum of every byte before it, header included.
    for (size_t i = 0; i + 1 < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
    EXPECT_EQ(r.back(), sum);
    if (c.family == Family::V || c.family == Family::TestUnit) {
        EXPECT_EQ(r[13], 0x04);
        // Blocks as a big-endian 16-bit value: 0x0400 = 1024.
        EXPECT_EQ(r[14], 0x00);  // 1024 blocks
    }
    if (c.family == Family::VI) {
        // Four big-endian bytes read back 69744, which plus 256 gives 70000.
        uint32_t count = uint32_t(r[11]) << 24 | uint32_t(r[12]) << 16 | uint32_t(r[13]) << 8 | r[14];
        EXPECT_EQ(count + 256, 70000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryModel, Identification,
    ::testing::Values(IdCase{"I", 9, 0x23, Family::I, 128}, IdCase{"0x80", 15, 0x80, Family::II, 128},
                      IdCase{"0x81", 15, 0x81, Family::II, 256}, IdCase{"0x82", 15, 0x82, Family::III, 1024},
                      IdCase{"0x83", 15, 0x83, Family::III, 512}, IdCase{"0x84", 15, 0x84, Family::III, 256},
                      IdCase{"0x85", 15, 0x85, Family::III, 2048}, IdCase{"0x89", 15, 0x89, Family::IV, 16384},
                      IdCase{"0x8A", 15, 0x8A, Family::IV, 65536}, IdCase{"0x8B", 15, 0x8B, Family::IV, 65536},
                      IdCase{"0x8C", 15, 0x8C, Family::V, 1024}, IdCase{"0x7F", 15, 0x7F, Family::TestUnit, 1024},
                      IdCase{"0x8D", 15, 0x8D, Family::VI, 70000}, IdCase{"0x00", 15, 0x00, Family::III, 256},
                      IdCase{"0x42", 15, 0x42, Family::Unknown, 0}),
    [](const auto& info) {
        std::string s = info.param.model;
        // Test names: "I" becomes GenI, and any other text drops its first two characters, so
        // "0x8A" gives Code8A.
        return s == "I" ? std::string("GenI") : "Code" + s.substr(2);
    });

TEST(Identification, GenerationIModelByteIsTheLastSerialByte) {
    CartridgeConfig cfg = CardBench::Config("I");
    cfg.serial = 0xA1B2C3D4;
    CardBench b(cfg);
    Bytes r = b.send({0x80});
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[9], 0xD4);
}

TEST(Identification, BadModelTextsAreRejected) {
    for (const char* m : {"", "II", "0x", "0x123", "zz"}) {
        CartridgeConfig cfg;
        cfg.model = m;
        EXPECT_THROW(Cartridge::Create(cfg), std::invalid_argument) << m;
    }
    CartridgeConfig v;
    v.model = "0x8C";
    v.blocks = 20;
    // A valid model text alone is not enough: 0x8C with 20 blocks is refused as well.
    EXPECT_THROW(Cartridge::Create(v), std::invalid_argument);
}

TEST(Identification, RefusedCodeAnswersNothingButIdentification) {
    CardBench b("0x42");
    // Model 0x42 maps to Family::Unknown; neither the ping nor a longer request gets any bytes
    // back.
    EXPECT_TRUE(b.send({0x81, 0x70, 0xF1}).empty());
    EXPECT_TRUE(b.send({0xA1, 0, 1, 0, 0, 0, 0x10}).empty());
    EXPECT_FALSE(b.send({0x80}).empty());
}

TEST(Identification, PingsPerFamily) {
    // Generations I to V (and the test unit) take the framed ping 81 70 F1.
    for (const char* m : {"I", "0x80", "0x84", "0x89", "0x8C"}) {
        CardBench b(m);
        // The ping uses the same framing: 0x81 + 0x70 = 0xF1. The reply payload 0xB0 gives the
        // checksum 0x81 + 0xB0 = 0x131, whose low byte is 0x31.
        EXPECT_EQ(b.send({0x81, 0x70, 0xF1}), (Bytes{0x81, 0xB0, 0x31})) << m;
    }
    // Generation VI answers 02 81 70 F3 in command mode only.
    CardBench vi("0x8D");
    // Before 0xAA the card is not in command mode, so its own ping goes unanswered; the checksum
    // 0xF3 also counts the leading 0x02.
    EXPECT_TRUE(vi.send({0x02, 0x81, 0x70, 0xF3}).empty());
    EXPECT_EQ(vi.send({0xAA}), Bytes{0x5A});
    Bytes pong = vi.send({0x02, 0x81, 0x70, 0xF3});
    ASSERT_EQ(pong.size(), 4u);
    EXPECT_EQ(pong[1], 0xC1);
    EXPECT_TRUE(vi.send({0x81, 0x70, 0xF1}).empty());  // not a generation VI request
    CardBench tu("0x7F");
    tu.send({0xAA});
    EXPECT_EQ(tu.send({0x81, 0x70, 0xF1}), (Bytes{0x81, 0xB0, 0x31}));
    // A ping with a wrong checksum is refused.
    CardBench two("0x80");
    // 0xF2 is one off the correct 0xF1, so no reply comes.
    EXPECT_TRUE(two.send({0x81, 0x70, 0xF2}).empty());
    // The release of generations I and II needs no reply.
    EXPECT_TRUE(two.send({0x81, 0x90, 0x11}).empty());
}

}  // namespace
