// Fault injection, resynchronisation, timing and the request log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "card_bench.h"

using namespace vkm::sim;
using namespace vkm::sim::test;

namespace {

const Bytes Z{0x5A};
const Bytes Ping3{0x81, 0x70, 0xF1};

Bytes A0(uint16_t s) { return {0xA0, uint8_t(s >> 8), uint8_t(s), 0, 0, 0, 0x10}; }

CartridgeConfig WithFaults(const char* model, Faults f) {
    CartridgeConfig c = CardBench::Config(model);
    c.faults = f;
    return c;
}

TEST(Faults, NeverAnswerAndDropFirstReplies) {
    Faults never;
    never.neverAnswer = true;
    CardBench silent(WithFaults("0x84", never));
    EXPECT_TRUE(silent.send({0x80}).empty());
    EXPECT_TRUE(silent.send(Ping3).empty());

    Faults drop;
    drop.dropFirstReplies = 2;
    CardBench b(WithFaults("0x84", drop));
    EXPECT_TRUE(b.send(A0(3)).empty());  // lost: the card does not enter the write
    EXPECT_TRUE(b.send({0x80}).empty());
    EXPECT_EQ(b.send({0x80}).size(), 17u);
    EXPECT_TRUE(b.send(Pattern(4096, 1)).empty()) << "no write was started by the lost request";
}

TEST(Faults, PacketNeverAcknowledged) {
    for (const char* model : {"0x84", "0x8C"}) {
        Faults f;
        f.noAckPacket = 5;
        CardBench b(WithFaults(model, f));
        Bytes data = Pattern(65536, 9);
        ASSERT_EQ(b.send(A0(8)), Z);
        Bytes acks;
        for (int k = 0; k < 6; ++k) {
            Bytes r = b.send(Bytes(data.begin() + k * 4096, data.begin() + (k + 1) * 4096));
            acks.insert(acks.end(), r.begin(), r.end());
        }
        EXPECT_EQ(acks, Bytes(5, 0x5A)) << model;
        // A host re-sending the packet is not mistaken for requests...
        EXPECT_TRUE(b.send(Bytes(data.begin() + 5 * 4096, data.begin() + 6 * 4096)).empty());
        // ...and its next attempt starts cleanly, failing at packet 5 again.
        ASSERT_EQ(b.send(A0(8)), Z);
        EXPECT_EQ(b.card->completedSectorWrites(), 0u);
    }
}

TEST(Faults, BadChecksumOneByteChunksAndGarbage) {
    Faults bad;
    bad.badChecksum = true;
    CardBench b(WithFaults("0x80", bad));
    Bytes id = b.send({0x80});
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < id.size(); ++i) sum = uint8_t(sum + id[i]);
    EXPECT_NE(id.back(), sum);
    EXPECT_EQ(b.send(Ping3), (Bytes{0x81, 0xB0, 0x32}));

    Faults one;
    one.oneByteChunks = true;
    CardBench c(WithFaults("0x84", one));
    c.send({0x80});
    ASSERT_EQ(c.out.size(), 17u);
    for (auto& ch : c.out) EXPECT_EQ(ch.bytes.size(), 1u);

    Faults garbage;
    garbage.garbageBeforeReply = 3;
    CardBench g(WithFaults("0x84", garbage));
    EXPECT_EQ(g.send(Ping3), (Bytes{0x00, 0x00, 0x00, 0x81, 0xB0, 0x31}));
    EXPECT_EQ(g.send(A0(1)), (Bytes{0x00, 0x00, 0x00, 0x5A}));
}

TEST(Faults, PowerCutKeepsExactlyWhatWasWritten) {
    char path[] = "/tmp/vkm-sim-cutXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        CartridgeConfig cfg = CardBench::Config("0x84");
        cfg.faults.stopAfterSectorWrites = 2;
        cfg.imagePath = path;
        CardBench b(cfg);
        for (uint16_t s : {3, 7}) {
            ASSERT_EQ(b.send(A0(s)), Z);
            EXPECT_EQ(b.packets(Pattern(65536, s)), Bytes(16, 0x5A));
        }
        EXPECT_TRUE(b.card->poweredOff());
        EXPECT_TRUE(b.send(A0(9)).empty());
        EXPECT_TRUE(b.send(Pattern(4096, 1)).empty());
        EXPECT_TRUE(b.send({0x80}).empty());
    }
    // A fresh card on the same image sees the two sectors and nothing else.
    CartridgeConfig again = CardBench::Config("0x84");
    again.imagePath = path;
    CardBench b(again);
    EXPECT_EQ(b.card->flash().storedSectors(), 2u);
    EXPECT_EQ(b.card->flash().sector(3), Pattern(65536, 3));
    EXPECT_EQ(b.card->flash().sector(7), Pattern(65536, 7));
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 8u * 65536);
    EXPECT_TRUE(std::all_of(file.begin(), file.begin() + 3 * 65536, [](uint8_t v) { return v == 0xFF; }))
        << "the gap before the first written sector reads as erased";
    std::remove(path);
}

TEST(Resync, GarbageTrailingBytesAndUnfinishedRequests) {
    CardBench b("0x84");
    // A transfer that starts with no known request is dropped whole, even
    // when known command bytes follow inside it.
    EXPECT_TRUE(b.send({0x33, 0x80, 0xA3}).empty());
    // Bytes behind a complete request in the same transfer: refused.
    EXPECT_TRUE(b.send({0x80, 0x00}).empty());
    EXPECT_EQ(b.card->flash().storedSectors(), 0u);
    // An unfinished request is dropped after the inter-byte silence...
    b.out.clear();
    b.sendRaw({0xA1, 0x00});
    ASSERT_TRUE(b.card->wakeAtMs().has_value());
    b.settle();
    EXPECT_TRUE(b.out.empty());
    // ...so the next request is understood on its own.
    EXPECT_EQ(b.send(Ping3), (Bytes{0x81, 0xB0, 0x31}));
    // A request split over transfers is put together.
    b.out.clear();
    b.sendRaw({0x81});
    b.sendRaw({0x70, 0xF1});
    ASSERT_EQ(b.out.size(), 1u);
    // Closing the port forgets a half-sent request and an open sector write.
    b.sendRaw({0xA1, 0x00});
    b.card->portClosed(b.now);
    EXPECT_EQ(b.send(Ping3).size(), 3u);
    ASSERT_EQ(b.send(A0(2)), Z);
    b.send(Pattern(1000, 1));
    b.card->portClosed(b.now);
    EXPECT_EQ(b.send(Ping3).size(), 3u);
}

TEST(Timing, LinkModelChargesTransferAndAcknowledgement) {
    CartridgeConfig cfg = CardBench::Config("0x8C");
    cfg.timing.linkModel = true;
    cfg.timing.bytesPerSecond = 1.2e6;
    cfg.timing.ackMs = 1;
    cfg.timing.replyLatencyMs = 0;
    CardBench b(cfg);
    b.send(A0(1));
    uint64_t t0 = b.now;
    b.packets(Pattern(65536, 1));
    // 16 x (4096 bytes at 1.2 MB/s = 3.4 ms, plus 1 ms for the acknowledgement).
    EXPECT_GE(b.now - t0, 16u * 4);
    EXPECT_LE(b.now - t0, 16u * 6);
    // Without the model only the latency counts.
    CardBench fast("0x8C");
    fast.send(A0(1));
    t0 = fast.now;
    fast.packets(Pattern(65536, 1));
    EXPECT_EQ(fast.now - t0, 16u);
}

TEST(Log, RecordsExactRequestsAndSummarisesData) {
    CardBench b("0x84");
    b.send(A0(0x12));
    b.packets(Pattern(65536, 2));
    const auto& log = b.card->log();
    std::vector<const LogEntry*> host;
    for (auto& e : log)
        if (e.fromHost) host.push_back(&e);
    ASSERT_EQ(host.size(), 17u);
    EXPECT_EQ(host[0]->bytes, A0(0x12));
    EXPECT_NE(host[0]->summary.find("write sector 0x0012"), std::string::npos);
    for (int k = 1; k <= 16; ++k) {
        EXPECT_TRUE(host[k]->data);
        EXPECT_EQ(host[k]->bytes.size(), 16u);
        EXPECT_NE(host[k]->summary.find("data packet " + std::to_string(k - 1)), std::string::npos);
    }
    size_t replies = 0;
    for (auto& e : log) replies += !e.fromHost && !e.note;
    EXPECT_EQ(replies, 17u);
    b.card->clearLog();
    EXPECT_TRUE(b.card->log().empty());
}

TEST(FlashStore, ImageAttachPreloadAndSave) {
    char path[] = "/tmp/vkm-sim-imgXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        FlashStore f(16);
        Bytes d = Pattern(65536, 1);
        f.overwrite(2, 0, d.data(), d.size());
        ASSERT_TRUE(f.saveImage(path));
    }
    FlashStore pre(16);
    ASSERT_TRUE(pre.loadImage(path));
    EXPECT_EQ(pre.sector(2), Pattern(65536, 1));
    EXPECT_TRUE(pre.isErased(0));
    // Writing zeros over an attached image and erasing again.
    FlashStore att(16);
    ASSERT_TRUE(att.attachImage(path));
    Bytes zero(65536, 0);
    att.programAnd(2, 0, zero.data(), zero.size());
    att.erase(2, 0, 4096);
    FlashStore check(16);
    ASSERT_TRUE(check.loadImage(path));
    Bytes want(65536, 0);
    std::fill(want.begin(), want.begin() + 4096, 0xFF);
    EXPECT_EQ(check.sector(2), want);
    EXPECT_FALSE(FlashStore(4).loadImage("/nonexistent/dir/x.bin"));
    std::remove(path);
}

}  // namespace
