// Generations I and II driven with hand-built frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "card_bench.h"

using namespace vkm::sim;
using namespace vkm::sim::test;

namespace {

// Selects a sector the way each generation does.
void Select(CardBench& b, uint8_t s) {
    if (b.card->model().family == Family::I)
        b.selectI(s);
    else
        b.reg(0x01, s);
}

// The sector erase sequence (register 5 on I, address/data triples on II).
Bytes EraseSector(CardBench& b, uint8_t s) {
    b.reg(0x01, s);
    if (b.card->model().family == Family::I) {
        for (uint8_t v : {0xAA, 0x55, 0x80, 0xAA, 0x55}) b.reg(0x05, v);
        return b.reg(0x05, 0x30);
    }
    const uint8_t seq[5][2] = {{0xAA, 0xAA}, {0x55, 0x55}, {0xAA, 0x80}, {0xAA, 0xAA}, {0x55, 0x55}};
    for (auto& w : seq) {
        b.reg(0x03, w[0]);
        b.reg(0x02, w[0]);
        b.reg(0x04, w[1]);
    }
    return b.reg(0x04, 0x30);
}

Bytes Program(CardBench& b, const Bytes& data) {
    Bytes ack = b.send(Framed({0x10, 0xFF, 0xFF}));
    EXPECT_EQ(ack, Framed({0x50, 0xFF, 0xFF}));
    Bytes reply;
    for (size_t k = 0; k < 16; ++k) {
        Bytes r = b.send(Bytes(data.begin() + static_cast<long>(k * 4096), data.begin() + static_cast<long>((k + 1) * 4096)));
        reply.insert(reply.end(), r.begin(), r.end());
    }
    return reply;
}

class Gen12 : public ::testing::TestWithParam<const char*> {};

TEST_P(Gen12, SectorWrittenAndReadBackWithMatchingChecksums) {
    CardBench b(GetParam());
    const uint8_t s = 0x05;
    const uint8_t eraseReg = b.card->model().family == Family::I ? 0x45 : 0x44;
    EXPECT_EQ(EraseSector(b, s), Framed({eraseReg, 0x30}));
    Select(b, s);
    Bytes data = Pattern(65536, 7);
    auto [sum, x] = SumXor(data);
    EXPECT_EQ(Program(b, data), Framed({0x7F, sum, x}));
    EXPECT_EQ(b.card->completedSectorWrites(), 1u);

    // Read: ack, one 0x00 releases the data, another the checksum.
    Select(b, s);
    EXPECT_EQ(b.send(Framed({0x20, 0xFF, 0xFF})), Framed({0x60, 0xFF, 0xFF}));
    EXPECT_EQ(b.send({0x00}), data);
    EXPECT_EQ(b.send({0x00}), Framed({0x7F, sum, x}));
    EXPECT_TRUE(b.send({0x00}).empty());  // nothing more to release

    // The card's own check of the selected sector.
    EXPECT_EQ(b.send(Framed({0x30})), Framed({0x70, sum, x}));
}

TEST_P(Gen12, WriteWithoutEraseCorruptsLikeNorFlash) {
    CardBench b(GetParam());
    Select(b, 3);
    Bytes first = Pattern(65536, 1), second = Pattern(65536, 2);
    Program(b, first);
    Bytes reply = Program(b, second);
    Bytes anded(65536);
    for (size_t i = 0; i < anded.size(); ++i) anded[i] = first[i] & second[i];
    auto [sum, x] = SumXor(anded);
    auto [want, wantX] = SumXor(second);
    EXPECT_EQ(reply, Framed({0x7F, sum, x}));
    EXPECT_NE(std::make_pair(sum, x), std::make_pair(want, wantX));
    EXPECT_EQ(b.card->flash().sector(3), anded);
}

TEST_P(Gen12, QualityControlAndBlankCheck) {
    CardBench b(GetParam());
    Select(b, 9);
    EXPECT_EQ(b.send(Framed({0xA0, 9})), Framed({0xE0, 0x00, 0x00}));
    EXPECT_EQ(b.send(Framed({0x30})), Framed({0x70, 0x00, 0x00}));  // an erased sector sums to 00 00
    Program(b, Pattern(65536, 3));
    Bytes fail = b.send(Framed({0xA0, 9}));
    ASSERT_EQ(fail.size(), 5u);
    EXPECT_EQ(fail[1], 0xE0);
    EXPECT_NE(fail[2], 0x00);
    // The loop test leaves the sector erased.
    EXPECT_EQ(b.send(Framed({0xB0, 9})), Framed({0xF0, 0x00, 0x00}));
    EXPECT_TRUE(b.card->flash().isErased(9));
}

TEST_P(Gen12, RequestsThatNeedASelectionOrAreUnknownAreRefused) {
    CardBench b(GetParam());
    EXPECT_TRUE(b.send(Framed({0x10, 0xFF, 0xFF})).empty());  // nothing selected yet
    EXPECT_TRUE(b.send(Framed({0x30})).empty());
    Select(b, 1);
    EXPECT_TRUE(b.send(Framed({0x10, 0x0F, 0xFF})).empty());  // only whole sectors
    EXPECT_TRUE(b.send(Framed({0x07, 0x00})).empty());        // no register 7
    EXPECT_TRUE(b.send(Framed({0x01, static_cast<uint8_t>(b.card->model().sectors - 1)})).size() > 0);
    if (b.card->model().sectors < 256) {
        EXPECT_TRUE(b.send(Framed({0x01, 0xF0})).empty());  // beyond the flash
    }
    EXPECT_TRUE(b.send(Framed({0x55}, 0x00)).empty());  // no header bit
}

INSTANTIATE_TEST_SUITE_P(Models, Gen12, ::testing::Values("I", "0x80", "0x81"),
                         [](const auto& i) { return std::string(i.param) == "I" ? std::string("GenI") : "Code" + std::string(i.param).substr(2); });

TEST(GenI, SelectNeedsRegisterTwoCleared) {
    CardBench b("I");
    b.reg(0x01, 4);
    EXPECT_TRUE(b.send(Framed({0x10, 0xFF, 0xFF})).empty());  // 01 alone does not select on generation I
    EXPECT_EQ(b.reg(0x02, 0x00), Framed({0x42, 0x00}));
    EXPECT_EQ(b.send(Framed({0x10, 0xFF, 0xFF})), Framed({0x50, 0xFF, 0xFF}));
}

TEST(GenI, ChipEraseTakesItsTimeAndAnswersBusyMeanwhile) {
    CartridgeConfig cfg = CardBench::Config("I");
    cfg.timing.chipEraseMs = 36000;
    CardBench b(cfg);
    for (uint8_t s : {10, 70}) {
        b.selectI(s);
        Program(b, Pattern(65536, s));
    }
    b.reg(0x01, 0x40);  // chip 1
    for (uint8_t v : {0xAA, 0x55, 0x80, 0xAA, 0x55}) b.reg(0x05, v);
    const uint64_t t0 = b.now;
    b.out.clear();
    b.sendRaw(Framed({0x05, 0x10}));
    ASSERT_EQ(b.out.size(), 1u);
    EXPECT_EQ(b.out[0].bytes, Framed({0x45, 0x10}));
    EXPECT_GE(b.out[0].atMs - t0, 36000u);

    // A re-send during the erase gets a complete frame that matches neither
    // request byte, and does not restart the erase.
    b.now = t0 + 1000;
    b.out.clear();
    b.sendRaw(Framed({0x05, 0x10}));
    ASSERT_EQ(b.out.size(), 1u);
    const Bytes& busy = b.out[0].bytes;
    ASSERT_EQ(busy.size(), 3u);
    EXPECT_EQ(busy[2], static_cast<uint8_t>(busy[0] + busy[1]));
    EXPECT_NE(busy[1], 0x45);
    EXPECT_NE(busy[1], 0x50);
    EXPECT_LT(b.out[0].atMs, t0 + 2000);
    // Once done, the re-sent request is a plain register write again.
    b.now = t0 + 36500;
    EXPECT_EQ(b.send(Framed({0x05, 0x10})), Framed({0x45, 0x10}));
    EXPECT_LT(b.now, t0 + 36600);
    // Only chip 1 (sectors 64..127) was erased.
    EXPECT_FALSE(b.card->flash().isErased(10));
    EXPECT_TRUE(b.card->flash().isErased(70));
}

TEST(GenI, BrokenUnlockSequenceErasesNothing) {
    CardBench b("I");
    b.selectI(2);
    Program(b, Pattern(65536, 2));
    b.reg(0x01, 2);
    for (uint8_t v : {0xAA, 0x55, 0xAA, 0x55}) b.reg(0x05, v);  // 80 missing
    EXPECT_EQ(b.reg(0x05, 0x30), Framed({0x45, 0x30}));
    EXPECT_FALSE(b.card->flash().isErased(2));
}

TEST(GenII, BoundarySectorsEraseIn8KBlocks) {
    CardBench b("0x81");
    for (uint8_t s : {0x80, 0x81}) {
        b.reg(0x01, s);
        Program(b, Pattern(65536, s));
    }
    // A plain sector erase of a boundary sector clears only the 8 KB block
    // that holds its address (0x5555 after the unlock sequence: block 2).
    EraseSector(b, 0x80);
    Bytes after = b.card->flash().sector(0x80);
    for (size_t blk = 0; blk < 8; ++blk) {
        bool erased = std::all_of(after.begin() + static_cast<long>(blk * 8192),
                                  after.begin() + static_cast<long>((blk + 1) * 8192), [](uint8_t v) { return v == 0xFF; });
        EXPECT_EQ(erased, blk == 2) << "block " << blk;
    }
    // The 8-block sequence erases all of it.
    for (uint8_t i = 0; i < 8; ++i) {
        b.reg(0x01, 0x80);
        const uint8_t seq[5][2] = {{0xAA, 0xAA}, {0x55, 0x55}, {0xAA, 0x80}, {0xAA, 0xAA}, {0x55, 0x55}};
        for (auto& w : seq) {
            b.reg(0x03, w[0]);
            b.reg(0x02, w[0]);
            b.reg(0x04, w[1]);
        }
        b.reg(0x02, static_cast<uint8_t>(i * 32));
        EXPECT_EQ(b.reg(0x04, 0x30), Framed({0x44, 0x30}));
    }
    EXPECT_TRUE(b.card->flash().isErased(0x80));
    // An ordinary sector goes in one erase.
    EraseSector(b, 0x81);
    EXPECT_TRUE(b.card->flash().isErased(0x81));
}

TEST(GenII, ChipEraseNeedsTheRightAddresses) {
    CardBench b("0x80");
    b.reg(0x01, 0);
    Program(b, Pattern(65536, 0));
    auto unlock = [&](uint8_t lastAddr) {
        const uint8_t seq[5][2] = {{0xAA, 0xAA}, {0x55, 0x55}, {0xAA, 0x80}, {0xAA, 0xAA}, {0x55, 0x55}};
        for (auto& w : seq) {
            b.reg(0x03, w[0]);
            b.reg(0x02, w[0]);
            b.reg(0x04, w[1]);
        }
        b.reg(0x03, lastAddr);
        b.reg(0x02, lastAddr);
    };
    unlock(0x55);  // 10 must go to AAAA
    b.reg(0x04, 0x10);
    EXPECT_FALSE(b.card->flash().isErased(0));
    unlock(0xAA);
    uint64_t t0 = b.now;
    EXPECT_EQ(b.reg(0x04, 0x10), Framed({0x44, 0x10}));
    EXPECT_GE(b.now - t0, 5000u);
    EXPECT_TRUE(b.card->flash().isErased(0));
}

}  // namespace
