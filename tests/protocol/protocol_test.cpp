// Senders, parsers and the command table against a scripted link on the
// virtual clock, so every time-out rule is checked to the millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "app/plain_event_pump.h"
#include "protocol/fake_link.h"
#include "protocol/protocol.h"
#include "support/recording_host.h"

using namespace vkm;
using vkm::test::FakeLink;
using vkm::test::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

using Buf = std::array<uint8_t, kReplyBufferSize>;
// A framed request as the operations build it: header and payload bytes.
Buf Command(std::initializer_list<uint8_t> bytes) {
    // The buffer is zero-filled, so every byte after the listed ones is 0. The log test shows the
    // written frame as header, payload and an added checksum: 81 70 is sent as 81 70 F1.
    Buf b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

// Members are built in declaration order (clock, pump, host, link, session), so each exists before
// the initialiser list hands it to the next. The tests rely on appMode 2 giving RetryCount 10 and
// appMode 0 giving 5.
struct Rig {
    // Protocol is a short-lived object over the session. State such as the expected bulk size
    // survives from one temporary to the next, so it lives in the session. The port is opened last
    // because FakeLink::WriteData refuses writes while closed.
    explicit Rig(uint8_t appMode = 2) : pump(clock), link(pump, clock), s(Edition{appMode, 0}, host, pump, clock, link) {
        Protocol(s).attach();
        link.OpenPort();
    }
    // Counts only exact "Fault code:0000" lines, so a test can prove the fault was shown once and
    // not once per try.
    int faultCount() const {
        return static_cast<int>(std::count(host.infoLog.begin(), host.infoLog.end(), "Fault code:0000"));
    }
    // Each write is stamped with the virtual clock when it is accepted, so retry spacing can be
    // compared to the millisecond.
    std::vector<uint64_t> writeTimes() const {
        std::vector<uint64_t> t;
        for (auto& w : link.writes) t.push_back(w.atMs);
        return t;
    }
    VirtualClock clock{10000};
    PlainEventPump pump;
    test::RecordingHost host;
    FakeLink link;
    Session s;
};

// Passes bytes straight to the receive path, skipping the link and the pump. Parser tests
// therefore take no time on the clock.
void feed(Rig& r, const Bytes& b) { Protocol(r.s).Comm1ReceiveData(b.data(), b.size()); }

}  // namespace

// ---------------------------------------------------------------------------
// Command table

TEST(CommandSet, RequestsAreBuiltFromTheTable) {
    using proto::Cmd;
    // Each case is a command, its parameters and the exact bytes the table must build for them.
    struct Case {
        Cmd cmd;
        std::initializer_list<uint8_t> params;
        Bytes bytes;
    } cases[] = {
        {Cmd::Identify, {}, {0x80}},
        {Cmd::Ping, {}, {0x81, 0x70}},
        {Cmd::Release, {}, {0x81, 0x90}},
        {Cmd::WriteRegister, {0x05, 0xAA}, {0x82, 0x05, 0xAA}},
        {Cmd::CheckSector12, {}, {0x81, 0x30, 0xB1}},  // raw frame carries its checksum
        {Cmd::StartProgram45Sys, {0x12, 0x34, 0x00, 0x01}, {0xA7, 0x12, 0x34, 0, 0, 0, 0x10, 0x00, 0x01}},
        {Cmd::StartRead6Logical, {0, 0, 1, 2}, {0x0D, 0xA8, 0, 0, 1, 2, 0, 0, 0, 0x10, 0, 0, 0, 1}},
        {Cmd::WriteBackT6, {0xA0, 0x01, 0x02}, {0x0A, 0xA0, 0, 0, 0x01, 0x02, 0, 0, 0, 0x10}},
        {Cmd::Release6, {}, {0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}},
    };
    // r.bytes is a fixed array, so only its first r.count bytes are compared. For example,
    // CheckSector12 yields three bytes, and its B1 is 0x81 + 0x30.
    for (auto& c : cases) {
        proto::Request r = proto::MakeRequest(c.cmd, c.params);
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + r.count), c.bytes) << proto::Command(c.cmd).name;
    }
    // A wrong parameter count throws instead of building a short or padded frame: WriteRegister
    // takes two parameters and Ping takes none.
    EXPECT_THROW(proto::MakeRequest(Cmd::WriteRegister, {1}), std::invalid_argument);
    EXPECT_THROW(proto::MakeRequest(Cmd::Ping, {1}), std::invalid_argument);
    // EraseChip is the only case here that checks the very long reply wait together with the long
    // total.
    auto erase = proto::MakeRequest(Cmd::EraseChip);
    EXPECT_EQ(erase.replyWait, proto::ReplyWaitVeryLong);
    EXPECT_EQ(erase.total, proto::TotalLong);
}

// ---------------------------------------------------------------------------
// Send_Package

TEST(SendPackage, PingAndReleaseAreFramedByteForByte) {
    // sent[1] is the command byte after the header. The ping (0x70) is answered after 5 ms; the
    // release gets no reply.
    Rig r;
    r.link.script = [](const Bytes& sent, size_t) -> std::vector<FakeLink::Chunk> {
        if (sent[1] == 0x70) return {{5, Frame(0x81, {0xB0})}};
        return {};  // the release needs no reply
    };
    EXPECT_TRUE(Protocol(r.s).Send(proto::MakeRequest(proto::Cmd::Ping)));
    uint64_t t0 = r.clock.nowMs();
    // The release succeeds with no reply at all, after exactly its 300 ms reply wait.
    EXPECT_TRUE(Protocol(r.s).Send(proto::MakeRequest(proto::Cmd::Release)));
    EXPECT_EQ(r.clock.nowMs() - t0, 300u);  // mode 1 waits no longer than its reply wait
    ASSERT_EQ(r.link.writes.size(), 2u);
    // Both checksums are additive mod 256: 0x81 + 0x70 = 0xF1, and 0x81 + 0x90 = 0x111, which
    // keeps 0x11.
    EXPECT_EQ(r.link.writes[0].bytes, (Bytes{0x81, 0x70, 0xF1}));
    EXPECT_EQ(r.link.writes[1].bytes, (Bytes{0x81, 0x90, 0x11}));
    EXPECT_EQ(r.faultCount(), 0);
}

// With no script nothing ever answers. The standard wait re-sends after 1000 ms, and the standard
// total ends the call at 2000 ms after two sends. The fault line appears once and also becomes the
// second status text.
TEST(SendPackage, UnansweredRequestIsSentTwiceThenFaultShownOnce) {
    Rig r;
    uint64_t t0 = r.clock.nowMs();
    const Buf command = Command({0x82, 0x01, 0x05});
    EXPECT_FALSE(Protocol(r.s).Send_Package(command, 0, proto::ReplyWaitStandard, proto::TotalStandard));
    EXPECT_EQ(r.writeTimes(), (std::vector<uint64_t>{t0, t0 + 1000}));
    EXPECT_EQ(r.clock.nowMs() - t0, 2000u);
    EXPECT_EQ(r.faultCount(), 1);
    EXPECT_EQ(r.host.status2, "Fault code:0000");
}

// Ping's reply wait is 300 ms, so the two unanswered sends are 300 ms apart.
TEST(SendPackage, PingOfAVanishedCardIsTwoSendsWithin500ms) {
    Rig r;
    uint64_t t0 = r.clock.nowMs();
    EXPECT_FALSE(Protocol(r.s).Send(proto::MakeRequest(proto::Cmd::Ping)));
    EXPECT_EQ(r.writeTimes(), (std::vector<uint64_t>{t0, t0 + 300}));
}

// Under the long total, unanswered tries are counted instead of timed. With RetryCount 10 that is
// 11 sends and 11,000 ms; with RetryCount 5 it is 6 sends and 6,000 ms.
TEST(SendPackage, LongTimeoutGivesUpAfterRetryCountPlusOneUnansweredTries) {
    for (uint8_t appMode : {uint8_t{2}, uint8_t{0}}) {
        Rig r(appMode);
        uint64_t t0 = r.clock.nowMs();
        const Buf command = Command({0x82, 0x05, 0x10});
        EXPECT_FALSE(Protocol(r.s).Send_Package(command, 0, proto::ReplyWaitStandard, proto::TotalLong));
        size_t tries = static_cast<size_t>(r.s.st.RetryCount) + 1;
        EXPECT_EQ(r.link.writes.size(), tries) << "AppMode " << int(appMode);
        EXPECT_EQ(r.clock.nowMs() - t0, tries * 1000) << "long before the 200,000 ms total";
        EXPECT_EQ(r.faultCount(), 1);
    }
}

// A wrong reply costs 10 ms plus a 500 ms pause before the re-send, and it does not use up a try.
// The three wrong answers take 3 × 510 = 1530 ms. The full 10 + 1 unanswered tries follow at 1000
// ms each, for 12,530 ms in all.
TEST(SendPackage, WrongReplyCausesResendAndResetsTheLongBudget) {
    Rig r;  // RetryCount 10
    // Three busy frames (checksum right, byte 1 wrong), then silence.
    r.link.script = [](const Bytes&, size_t i) -> std::vector<FakeLink::Chunk> {
        if (i < 3) return {{10, Frame(0x81, {0x3F})}};
        return {};
    };
    const Buf command = Command({0x82, 0x05, 0x10});
    uint64_t t0 = r.clock.nowMs();
    EXPECT_FALSE(Protocol(r.s).Send_Package(command, 0, proto::ReplyWaitStandard, proto::TotalLong));
    ASSERT_EQ(r.link.writes.size(), 14u);  // 3 answered wrongly + 11 unanswered
    EXPECT_EQ(r.link.writes[1].atMs - r.link.writes[0].atMs, 510u);  // reply after 10 ms, 500 ms pause
    EXPECT_EQ(r.clock.nowMs() - t0, 3 * 510u + 11 * 1000u);
    EXPECT_EQ(r.faultCount(), 1);
}

// The request is 82 01 05. 0x41 is byte 1 (0x01) plus 0x40, and 0x45 is byte 2 (0x05) plus 0x40.
// 0xC2 is the header plus 0x40, and 0x01 has no 0x40 added; both are refused. Each refused try
// takes 100 ms, so twenty sends fill the 2000 ms total.
TEST(SendPackage, AcceptsEchoOfEitherRequestByte) {
    // Byte 1 of the reply is request byte 1 or byte 2 plus 0x40; anything else
    // is re-sent within the ordinary total, never taken as success.
    struct Case {
        uint8_t replyByte1;
        bool ok;
        size_t sends;
    } cases[] = {{0x41, true, 1}, {0x45, true, 1}, {0xC2, false, 20}, {0x01, false, 20}};
    for (auto& c : cases) {
        Rig r;
        r.link.script = [&](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> {
            return {{100, Frame(0x81, {c.replyByte1})}};  // every try answered after 100 ms
        };
        const Buf command = Command({0x82, 0x01, 0x05});
        EXPECT_EQ(Protocol(r.s).Send_Package(command, 0, 1000, 2000), c.ok) << int(c.replyByte1);
        EXPECT_EQ(r.link.writes.size(), c.sends) << int(c.replyByte1);
    }
}

// Mode 2 is not handled by Send_Package: it writes nothing, returns false and shows the fault
// once.
TEST(SendPackage, OtherModesSendNothingAndFail) {
    Rig r;
    const Buf command = Command({0x81, 0x70});
    EXPECT_FALSE(Protocol(r.s).Send_Package(command, 2, 300, 500));
    EXPECT_TRUE(r.link.writes.empty());
    EXPECT_EQ(r.faultCount(), 1);
}

// DebugFilter is cleared so the request log reaches the host. 300 ms tries in a 1500 ms total give
// five sends. The animation grows from two to five '>' and then wraps back to one.
TEST(SendPackage, StatusAnimationAndRequestLog) {
    Rig r;
    r.s.st.DebugFilter = false;
    const Buf command = Command({0x81, 0x70});
    uint32_t tick = r.clock.GetTickCount();
    Protocol(r.s).Send_Package(command, 0, 300, 1500);  // 5 unanswered tries
    std::vector<std::string> anim(r.host.status2History.begin(), r.host.status2History.begin() + 5);
    EXPECT_EQ(anim, (std::vector<std::string>{"Please wait>>", "Please wait>>>", "Please wait>>>>",
                                              "Please wait>>>>>", "Please wait>"}));
    // The log starts with an empty line, then the tick count and the request in hex with its
    // checksum, between "<" and ">".
    ASSERT_GE(r.host.debugLog.size(), 2u);
    EXPECT_EQ(r.host.debugLog[0], "");
    EXPECT_EQ(r.host.debugLog[1], "< " + std::to_string(tick) + " 81 70 F1 >");
}

// ---------------------------------------------------------------------------
// Send_Package_VKM3

TEST(SendPackageVKM3, AcknowledgementRules) {
    // Acknowledgements as the cases show them: AA wants 5A; A2 takes 5B, or a reply led by 5C; 41
    // is refused. A lone 5A accepts any reply, but 5A followed by a further byte does not take 00.
    // Refused replies are re-sent at 100 ms each until the 2000 ms total.
    struct Case {
        Bytes request;
        Bytes reply;
        bool ok;
    } cases[] = {
        {{0xAA}, {0x5A}, true},
        {{0xA2, 0, 2}, {0x5B}, true},
        {{0xA2, 0, 2}, {0x5C, 1, 2}, true},
        {{0xA2, 0, 2}, {0x41}, false},
        {{0x5A}, {0x00, 0x11}, true},  // a lone continue takes any reply
        {{0x5A, 0x00}, {0x00}, false},
    };
    for (auto& c : cases) {
        Rig r;
        // The generation is set to III so that the VKM3 acknowledgement rules apply to every case.
        WriteIdentity(r.s.st).Generation = gen::III;
        r.link.script = [&](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> { return {{100, c.reply}}; };
        EXPECT_EQ(Protocol(r.s).Send_Package_VKM3(c.request.data(), c.request.size(), 0, 1000, 2000), c.ok)
            << HexBytes(c.request.data(), c.request.size()) << "/" << HexBytes(c.reply.data(), c.reply.size());
        EXPECT_EQ(r.link.writes.size(), c.ok ? 1u : 20u);  // wrong replies: re-sent until the total
    }
}

// The long total counts unanswered tries here too. RetryCount 5 gives 6 sends at 1000 ms each.
TEST(SendPackageVKM3, LongTimeoutCountsUnansweredTries) {
    Rig r(0);  // RetryCount 5
    WriteIdentity(r.s.st).Generation = gen::IV;
    Bytes erase{0xA2, 0x00, 0x04};
    uint64_t t0 = r.clock.nowMs();
    EXPECT_FALSE(Protocol(r.s).Send_Package_VKM3(erase.data(), erase.size(), 0, 1000, proto::TotalLong));
    EXPECT_EQ(r.link.writes.size(), 6u);
    EXPECT_EQ(r.clock.nowMs() - t0, 6u * 1000u);
    EXPECT_EQ(r.faultCount(), 1);
}

// On generation III, Send routes EraseChip through the VKM3 sender. Its very long wait accepts a
// reply that comes after 1,000,000 ms with a single write. The animation count is 1 + 5000 − 1 =
// 5000.
TEST(SendPackageVKM3, VeryLongWaitIsOneTryThatAnimatesEvery200ms) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::III;
    r.link.script = [](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> { return {{1'000'000, {0x5A}}}; };
    EXPECT_TRUE(Protocol(r.s).Send(proto::MakeRequest(proto::Cmd::EraseChip)));
    EXPECT_EQ(r.link.writes.size(), 1u);
    // One animation step per send plus one per 200 ms of waiting.
    EXPECT_EQ(r.host.status2History.size(), 1u + 1'000'000 / 200 - 1);
}

// The two chunks are 1000 + 3096 = 4096 bytes, exactly the expected bulk. bulkSize stays 4096 and
// the reply buffer stays empty, which shows bulk data bypasses the reply buffer.
TEST(SendPackageVKM3, BulkModeKeepsTheExpectedCount) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::III;
    Protocol(r.s).expectBulk(4096);
    r.link.script = [](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> {
        return {{1, Bytes(1000, 0x11)}, {2, Bytes(3096, 0x22)}};
    };
    Bytes cont{0x5A};
    EXPECT_TRUE(Protocol(r.s).Send_Package_VKM3(cont.data(), 1, 0, 1000, 2000));
    EXPECT_EQ(Protocol(r.s).bulkSize(), 4096u);
    EXPECT_EQ(Protocol(r.s).replyCount(), 0);
}

// A closed port fails before any waiting: the clock does not move, and the fault is still shown
// once.
TEST(SendPackageVKM3, ClosedPortFailsAtOnce) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::III;
    r.link.ClosePort();
    uint64_t t0 = r.clock.nowMs();
    Bytes aa{0xAA};
    EXPECT_FALSE(Protocol(r.s).Send_Package_VKM3(aa.data(), 1, 0, 1000, 2000));
    EXPECT_EQ(r.clock.nowMs(), t0);
    EXPECT_EQ(r.faultCount(), 1);
}

// Mode 1 shows the box text as it stands, yet still sends once and returns true without any reply.
TEST(SendPackageVKM3, SingleModeWarnsThenSucceeds) {
    Rig r;
    Bytes aa{0xAA};
    EXPECT_TRUE(Protocol(r.s).Send_Package_VKM3(aa.data(), 1, 1, 300, 300));
    ASSERT_EQ(r.host.boxes.size(), 1u);
    EXPECT_EQ(r.host.boxes[0].text, "Feautre not supportSend_Package_VKM3--Single");
    EXPECT_EQ(r.link.writes.size(), 1u);
}

// Uses the real clock and a real pump. An unanswered 1500 ms wait must take at least 1.45 s of
// wall time but under 5% of it in CPU time, so the wait blocks instead of polling.
TEST(SendPackageVKM3, RealTimeVeryLongWaitCostsNoCpu) {
    RealClock clock;
    PlainEventPump pump(clock);
    test::RecordingHost host;
    FakeLink link(pump, clock);
    Session s(Edition{2, 0}, host, pump, clock, link);
    Protocol(s).attach();
    link.OpenPort();
    WriteIdentity(s.st).Generation = gen::III;
    Bytes a3{0xA3};
    std::clock_t c0 = std::clock();
    uint64_t t0 = clock.nowMs();
    EXPECT_FALSE(Protocol(s).Send_Package_VKM3(a3.data(), 1, 0, 1500, 1500));
    double wall = static_cast<double>(clock.nowMs() - t0) / 1000.0;
    double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    EXPECT_GE(wall, 1.45);
    EXPECT_LT(cpu / wall, 0.05);
}

// ---------------------------------------------------------------------------
// Parsers

TEST(Parser, SplitFrameCompletesOnlyOnLastByteWithRightChecksum) {
    // Header 0x84 means n = 4, so the frame is 4 + 2 = 6 bytes. It arrives in three pieces, and
    // all six bytes are counted even when the checksum is wrong; only the completion flag depends
    // on the sum. Flipping the low bit of the last byte breaks the sum.
    for (bool goodSum : {true, false}) {
        Rig r;
        WriteIdentity(r.s.st).Generation = gen::I;
        Bytes f = Frame(0x84, {0xB0, 1, 2, 3});
        if (!goodSum) f.back() ^= 0x01;
        feed(r, {f[0]});
        EXPECT_FALSE(Protocol(r.s).replyComplete());
        feed(r, {f[1], f[2]});
        EXPECT_FALSE(Protocol(r.s).replyComplete());
        feed(r, Bytes(f.begin() + 3, f.end()));
        EXPECT_EQ(Protocol(r.s).replyComplete(), goodSum);
        EXPECT_EQ(Protocol(r.s).replyCount(), 6);
    }
}

// The last byte is the sum of the first seven bytes, header included.
TEST(Parser, FrameOfNPlus6IsAcceptedLikeNPlus2) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::II;
    // n = 2, 8 bytes: header, 6 bytes, checksum of the first 7 in the last.
    Bytes f{0x82, 0xB0, 0x01, 0x02, 0x03, 0x04, 0x05};
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(sum);
    feed(r, f);
    EXPECT_TRUE(Protocol(r.s).replyComplete());
    EXPECT_EQ(Protocol(r.s).replyCount(), 8);
}

// The oversize frame is split as 100 + 29 bytes, so the overflow happens on a later chunk.
TEST(Parser, OversizeFramesNeverWritePastTheBufferNorComplete) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::I;
    Bytes f(129, 0x00);
    f[0] = 0xFF;  // n = 127: a frame of 129 bytes cannot fit 128
    uint8_t sum = 0;
    for (size_t i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f[128] = sum;
    feed(r, Bytes(f.begin(), f.begin() + 100));
    feed(r, Bytes(f.begin() + 100, f.end()));
    EXPECT_FALSE(Protocol(r.s).replyComplete());
    // A huge chunk is cut at the buffer too.
    Protocol(r.s).expectReply();
    feed(r, Bytes(40000, 0x11));
    EXPECT_FALSE(Protocol(r.s).replyComplete());
}

TEST(Parser, BulkCompletesOnExactCountOnly) {
    for (CardGeneration g : {gen::I, gen::III}) {
        for (size_t extra : {size_t{0}, size_t{1}}) {
            Rig r;
            WriteIdentity(r.s.st).Generation = g;
            Protocol(r.s).expectBulk(65536);
            for (int i = 0; i < 15; ++i) feed(r, Bytes(4096, static_cast<uint8_t>(i)));
            EXPECT_FALSE(Protocol(r.s).replyComplete());
            feed(r, Bytes(4096 + extra, 0xEE));  // the last chunk, or one byte more
            EXPECT_EQ(Protocol(r.s).replyComplete(), extra == 0) << int(g);
            EXPECT_EQ(Protocol(r.s).bulkSize(), 65536u) << "what is beyond the count is not kept";
            EXPECT_EQ(Protocol(r.s).bulk()[4096], 1);
        }
    }
}

// On generation VI every chunk is a whole reply, with no framing or checksum.
TEST(Parser, Vkm3ChunkIsAReplyOfItsOwn) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::VI;
    r.s.st.DebugFilter = false;
    feed(r, {0x5A});
    EXPECT_TRUE(Protocol(r.s).replyComplete());
    EXPECT_EQ(Protocol(r.s).replyCount(), 1);
    EXPECT_EQ(r.host.debugLog.back(), "[Default-- 5A ]--Read_LEN =1");
    // An oversize chunk keeps its first 128 bytes.
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    feed(r, big);
    EXPECT_EQ(Protocol(r.s).replyCount(), 128);
    EXPECT_EQ(Protocol(r.s).reply()[127], 127);
    EXPECT_EQ(r.host.debugLog.back().substr(r.host.debugLog.back().size() - 16), "]--Read_LEN =300");
}

// Scan mode parses frames even on generation VI. Header 0x8A gives n = 10, a 12-byte frame, so
// four bytes alone do not complete it. reply()[10] is the last payload byte, 0x84.
TEST(Parser, ScanReadsIdentificationFramedWhateverTheGeneration) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::VI;
    Protocol(r.s).setScanFramed(true);
    Bytes f = Frame(0x8A, {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0x84});
    feed(r, Bytes(f.begin(), f.begin() + 4));
    EXPECT_FALSE(Protocol(r.s).replyComplete());
    feed(r, Bytes(f.begin() + 4, f.end()));
    EXPECT_TRUE(Protocol(r.s).replyComplete());
    EXPECT_EQ(Protocol(r.s).reply()[10], 0x84);
}

// Generation 9 is parsed like the unframed generations, so the single byte 0x5C is a complete
// reply.
TEST(Parser, UnknownGenerationFallsBack) {
    Rig r;
    WriteIdentity(r.s.st).Generation = static_cast<CardGeneration>(9);  // not a generation: parsed as III to VI
    feed(r, {0x5C});
    EXPECT_TRUE(Protocol(r.s).replyComplete());
}

// ---------------------------------------------------------------------------
// Small helpers

TEST(Protocol, CommandSerialNumberWrapsAfter255) {
    // The first call gives 1. After 255 calls the next gives 0 and the one after gives 1 again, so
    // the counter wraps mod 256.
    Rig r;
    Protocol p(r.s);
    EXPECT_EQ(p.Get_Command_Serial_Number(), 1);
    for (int i = 2; i <= 255; ++i) p.Get_Command_Serial_Number();
    EXPECT_EQ(p.Get_Command_Serial_Number(), 0);
    EXPECT_EQ(p.Get_Command_Serial_Number(), 1);
}

// The generation picks the header. The sector number is sent high byte first, 0x1234 as 12 34. For
// VI_Test the command byte is A7 for sector 1 and A0 for sector 7.
TEST(Protocol, WriteBackSectorHeadersAndPackets) {
    struct Case {
        CardGeneration generation;
        uint32_t sector;
        Bytes header;
    } cases[] = {
        {gen::III, 1, {0xA7, 0x00, 0x01, 0, 0, 0, 0x10}},
        {gen::V, 0x1234, {0xA0, 0x12, 0x34, 0, 0, 0, 0x10}},
        {gen::VI_Test, 1, {0x0A, 0xA7, 0, 0, 0x00, 0x01, 0, 0, 0, 0x10}},
        {gen::VI_Test, 7, {0x0A, 0xA0, 0, 0, 0x00, 0x07, 0, 0, 0, 0x10}},
    };
    // Byte i holds i / 4096, so each of the 16 packets of 4096 bytes carries its own index, and
    // the packet order can be checked.
    Bytes sector(kSectorSize);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i / 4096);
    for (auto& c : cases) {
        Rig r;
        WriteIdentity(r.s.st).Generation = c.generation;
        r.link.script = [](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> { return {{1, {0x5A}}}; };
        EXPECT_TRUE(Protocol(r.s).WriteBack_Sector(c.sector, sector));
        ASSERT_EQ(r.link.writes.size(), 17u);
        EXPECT_EQ(r.link.writes[0].bytes, c.header);
        for (size_t k = 1; k <= 16; ++k) EXPECT_EQ(r.link.writes[k].bytes, Bytes(4096, static_cast<uint8_t>(k - 1)));
    }
    // Packet 5 unacknowledged: false, nothing after it.
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::IV;
    // Writes 0 to 5 (the header and packets 0 to 4) are acknowledged. Write 6, packet 5, and its
    // single re-send go unanswered, giving eight writes in all.
    r.link.script = [](const Bytes&, size_t i) -> std::vector<FakeLink::Chunk> {
        if (i >= 6) return {};
        return {{1, {0x5A}}};
    };
    EXPECT_FALSE(Protocol(r.s).WriteBack_Sector(3, sector));
    EXPECT_EQ(r.link.writes.size(), 8u);  // header, packets 0-5, one re-send of packet 5
    // Other generations and short data send nothing.
    for (CardGeneration g : {gen::I, gen::II, gen::VI}) {
        Rig q;
        WriteIdentity(q.s.st).Generation = g;
        EXPECT_FALSE(Protocol(q.s).WriteBack_Sector(3, sector));
        EXPECT_TRUE(q.link.writes.empty());
    }
    // A 1000-byte span is shorter than a sector, so it is refused with nothing written.
    Rig q;
    WriteIdentity(q.s.st).Generation = gen::III;
    EXPECT_FALSE(Protocol(q.s).WriteBack_Sector(3, std::span<const uint8_t>(sector.data(), 1000)));
    EXPECT_TRUE(q.link.writes.empty());
}

// The only write is the single byte AA, acknowledged by 5A, and the host's debug log records it.
TEST(Protocol, EnterCommandModeSendsAA) {
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::VI;
    r.link.script = [](const Bytes&, size_t) -> std::vector<FakeLink::Chunk> { return {{1, {0x5A}}}; };
    EXPECT_TRUE(Protocol(r.s).VKM6_enter_VKM6_CMD_mode());
    ASSERT_EQ(r.link.writes.size(), 1u);
    EXPECT_EQ(r.link.writes[0].bytes, Bytes{0xAA});
    EXPECT_NE(std::find(r.host.debugLog.begin(), r.host.debugLog.end(),
                        "Enter VKM6 CMD mode, send $AA to VKM6 device"),
              r.host.debugLog.end());
}
