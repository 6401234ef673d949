// SimLink: the cards behind the Link port, on the virtual clock.
#include <gtest/gtest.h>

#include "app/plain_event_pump.h"
#include "card_bench.h"
#include "sim/sim_link.h"

using namespace vkm;
using namespace vkm::sim;
using namespace vkm::sim::test;

namespace {

// Members initialize in declaration order, so clock exists before pump and link take it. Received
// bytes are kept both per delivery in chunks and joined in rx, together with the virtual time of
// the last delivery.
struct Rig {
    explicit Rig(CartridgeConfig cfg) : pump(clock), link(pump, clock, cfg) {
        link.setOnReceiveData([this](const uint8_t* d, size_t n) {
            chunks.emplace_back(d, d + n);
            rx.insert(rx.end(), d, d + n);
            lastRxMs = clock.nowMs();
        });
    }
    // Writes and pumps until `want` bytes arrived or waitMs passed.
    Bytes exchange(const Bytes& req, size_t want, uint32_t waitMs = 1000) {
        // Clears earlier traffic so the result holds only the bytes of this exchange.
        rx.clear();
        chunks.clear();
        EXPECT_TRUE(link.WriteData(req.data(), req.size()));
        // Runs events until the predicate holds or the virtual deadline passes; on a silent port
        // the clock moves through the full waitMs.
        pump.pumpUntil(clock.nowMs() + waitMs, [&] { return rx.size() >= want; });
        return rx;
    }
    VirtualClock clock{1000};
    PlainEventPump pump;
    SimLink link;
    Bytes rx;
    std::vector<Bytes> chunks;
    uint64_t lastRxMs = 0;
};

TEST(SimLink, PortNamesAnswerStayQuietOrFailToOpen) {
    Rig r(CardBench::Config("0x84"));
    // ttyACM3 answers, and ttyACM1 opens but never replies; any other name fails to open.
    r.link.setAnsweringPorts({"/dev/ttyACM3"});
    r.link.setSilentPorts({"/dev/ttyACM1"});
    r.link.setCommName("/dev/ttyACM0");
    try {
        r.link.OpenPort();
        FAIL() << "opened a port that does not exist";
    } catch (const ECommsError& e) {
        EXPECT_STREQ(e.what(), "Error opening serial port");
    }
    EXPECT_FALSE(r.link.isOpen());

    r.link.setCommName("/dev/ttyACM1");
    r.link.OpenPort();
    uint64_t t0 = r.clock.nowMs();
    EXPECT_TRUE(r.exchange({0x80}, 17).empty());
    // With no reply, exchange ran the virtual clock through all 1000 ms.
    EXPECT_EQ(r.clock.nowMs() - t0, 1000u);
    r.link.ClosePort();

    r.link.setCommName("/dev/ttyACM3");
    r.link.OpenPort();
    // Opening an already open port throws.
    EXPECT_THROW(r.link.OpenPort(), ECommsError);
    t0 = r.clock.nowMs();
    Bytes id = r.exchange({0x80}, 17);
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id[15], 0x84);
    EXPECT_EQ(r.lastRxMs - t0, 1u);  // the reply latency, instantly in virtual time
    r.link.ClosePort();
    EXPECT_FALSE(r.link.WriteData(id.data(), 1));
    // The failed open of ttyACM0 is not counted; only the silent and answering opens are.
    EXPECT_EQ(r.link.openCount(), 2u);
}

TEST(SimLink, ClosingThePortLosesRepliesStillOnTheirWay) {
    Rig r(CardBench::Config("0x84"));
    r.link.OpenPort();
    Bytes erase{0xA3};
    r.link.WriteData(erase.data(), erase.size());
    // At 100 ms the erase has not yet been acknowledged, and closing now must drop that pending
    // reply.
    r.pump.pumpUntil(r.clock.nowMs() + 100, [] { return false; });
    r.link.ClosePort();
    r.link.OpenPort();
    r.rx.clear();
    r.pump.pumpUntil(r.clock.nowMs() + 10000, [] { return false; });
    EXPECT_TRUE(r.rx.empty()) << "the erase acknowledgement belonged to the closed port";
    // The card itself finished the erase and answers again.
    EXPECT_EQ(r.exchange({0x81, 0x70, 0xF1}, 3).size(), 3u);
}

TEST(SimLink, ChunksAndPauseDecisionsFollowTheVirtualClock) {
    CartridgeConfig cfg = CardBench::Config("0x89");
    // Every reply is delivered one byte per callback, so the 17-byte identification arrives as 17
    // chunks.
    cfg.faults.oneByteChunks = true;
    Rig r(cfg);
    r.link.OpenPort();
    r.exchange({0x80}, 17);
    EXPECT_EQ(r.chunks.size(), 17u);
    // A 7-byte A8 on generation IV waits for the pause before the "Z".
    uint64_t t0 = r.clock.nowMs();
    Bytes z = r.exchange({0xA8, 0x00, 0x05, 0, 0, 0, 0x10}, 1);
    EXPECT_EQ(z, Bytes{0x5A});
    // 20 ms of pause before the 0x5A, plus the 1 ms reply latency.
    EXPECT_EQ(r.lastRxMs - t0, 20u + 1u);
}

TEST(SimLink, StrictLineSettings) {
    CartridgeConfig cfg = CardBench::Config("0x81");
    cfg.strictLineSettings = true;
    Rig r(cfg);
    r.link.setLineSettings(ScanLineSettings());
    r.link.OpenPort();
    EXPECT_EQ(r.exchange({0x80}, 17).size(), 17u);
    // At the scan settings the identification still answers, but the ping does not.
    EXPECT_TRUE(r.exchange({0x81, 0x70, 0xF1}, 3, 300).empty()) << "ping at the scan settings";
    r.link.ClosePort();
    r.link.setLineSettings(r.link.cartridge().model().lineSettings);  // 230400, Mark, 2
    r.link.OpenPort();
    EXPECT_EQ(r.exchange({0x81, 0x70, 0xF1}, 3), (Bytes{0x81, 0xB0, 0x31}));
    LineSettings wrong = r.link.cartridge().model().lineSettings;
    wrong.parity = Parity::None;
    r.link.setLineSettings(wrong);
    // Changing only the parity while the port is open is enough to silence the card again.
    EXPECT_TRUE(r.exchange({0x81, 0x70, 0xF1}, 3, 300).empty());
}

// A host-side loop as generations I and II wait for a long request: re-send
// every reply wait; a complete frame that does not match resets the retry
// budget after a 500 ms pause; RetryCount + 1 silent tries give up.
TEST(SimLink, ChipEraseOutlastsTheLongRetryRuleAndTakesTheStandardTime) {
    CartridgeConfig cfg = CardBench::Config("0x80");
    cfg.timing.chipEraseMs = 36000;
    Rig r(cfg);
    r.link.OpenPort();
    // A frame is complete once it holds n + 2 bytes, where n is the low seven bits of the header.
    auto frameDone = [&] {
        if (r.rx.empty()) return false;
        size_t n = r.rx[0] & 0x7F;
        return r.rx.size() >= n + 2;
    };
    // Returns the number of tries on a match, or minus the tries on giving up. A reply matches
    // when its first payload byte equals byte 1 or 2 of the request plus 0x40. Any other complete
    // frame restores the budget of 10 after a 500 ms virtual pause. With no frame at all, 11 tries
    // use up the budget.
    auto request = [&](const Bytes& f, uint32_t replyWait) {
        int budget = 10, tries = 0;
        for (;;) {
            r.rx.clear();
            ++tries;
            r.link.WriteData(f.data(), f.size());
            r.pump.pumpUntil(r.clock.nowMs() + replyWait, frameDone);
            if (frameDone()) {
                uint8_t sum = 0;
                size_t n = r.rx[0] & 0x7F;
                for (size_t i = 0; i <= n; ++i) sum = uint8_t(sum + r.rx[i]);
                EXPECT_EQ(r.rx[n + 1], sum);
                if (r.rx[1] == uint8_t(f[1] + 0x40) || r.rx[1] == uint8_t(f[2] + 0x40)) return tries;
                budget = 10;
                r.clock.Sleep(500);
                continue;
            }
            if (budget-- == 0) return -tries;
        }
    };
    // Each of these setup requests must be answered at the first try.
    ASSERT_EQ(request(Framed({0x01, 0x00}), 1000), 1);
    const uint8_t seq[5][2] = {{0xAA, 0xAA}, {0x55, 0x55}, {0xAA, 0x80}, {0xAA, 0xAA}, {0x55, 0x55}};
    for (auto& w : seq) {
        ASSERT_EQ(request(Framed({0x03, w[0]}), 1000), 1);
        ASSERT_EQ(request(Framed({0x02, w[0]}), 1000), 1);
        ASSERT_EQ(request(Framed({0x04, w[1]}), 1000), 1);
    }
    request(Framed({0x03, 0xAA}), 1000);
    request(Framed({0x02, 0xAA}), 1000);
    uint64_t t0 = r.clock.nowMs();
    int tries = request(Framed({0x04, 0x10}), 1000);
    // More than 11 tries means busy frames kept restoring the budget.
    EXPECT_GT(tries, 11) << "more tries than the silent budget allows, kept alive by busy frames";
    // The elapsed virtual time must fall between these bounds around the configured 36000 ms
    // erase.
    EXPECT_GE(r.clock.nowMs() - t0, 25200u);
    EXPECT_LT(r.clock.nowMs() - t0, 38000u);
}

}  // namespace
