// Sector transfer of a generation VI card: request layouts, packets,
// attempts, fault codes and the bounds of every wait.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/fake_link.h"
#include "protocol/protocol.h"
#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
using Bytes = std::vector<uint8_t>;

namespace {

// Requests and data packets the card received after the mark, in order.
std::vector<sim::LogEntry> HostEntriesFrom(sim::Cartridge& c, size_t mark) {
    std::vector<sim::LogEntry> out;
    const auto& log = c.log();
    for (size_t i = mark; i < log.size(); ++i)
        if (log[i].fromHost && !log[i].note) out.push_back(log[i]);
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
    return b;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A generation VI session on a scripted line.
struct FakeRig {
    FakeRig() : pump(clock), link(pump, clock), s(Edition{1, 0}, host, pump, clock, link), card(s) {
        Protocol(s).attach();
        WriteIdentity(s.st).Generation = gen::VI;
        link.OpenPort();
    }
    VirtualClock clock{20000};
    PlainEventPump pump;
    RecordingHost host;
    FakeLink link;
    Session s;
    VKM6Card card;
};

}  // namespace

TEST(Vkm6Transfer, SectorWriteRequestAndPackets) {
    ViRig rig(80000);
    ASSERT_TRUE(rig.detect());
    rig.s.st.LoadedImage = Pattern(3 * kSectorSize, 9);
    const size_t mark = rig.cart().log().size();
    ASSERT_TRUE(rig.card.VKM6_program_sector(0x12345, 0, 2));
    const auto sent = HostEntriesFrom(rig.cart(), mark);
    ASSERT_EQ(sent.size(), 17u);
    EXPECT_EQ(sent[0].bytes, (Bytes{0x09, 0xA0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x10}));
    for (size_t k = 1; k < 17; ++k) EXPECT_TRUE(sent[k].data);
    // Block 2 of the loaded image landed in the sector.
    const Bytes want(rig.s.st.LoadedImage.begin() + 2 * kSectorSize, rig.s.st.LoadedImage.end());
    EXPECT_EQ(rig.cart().flash().sector(0x12345), want);
    EXPECT_FALSE(rig.s.st.Flag_test_busy);

    // Busy guard: nothing is sent.
    rig.s.st.Flag_test_busy = true;
    EXPECT_FALSE(rig.card.VKM6_program_sector(0x12346, 0, 0));
    EXPECT_TRUE(rig.boxShown("VKM6_program_sector-- (Flag_test_busy  = TRUE)"));
}

TEST(Vkm6Transfer, AllocationSectorsComeFromTheOneSectorImage) {
    ViRig rig(40000);  // three table sectors
    ASSERT_TRUE(rig.detect());
    const VKM6Geometry& g = rig.fs().geometry();
    ASSERT_EQ(g.VKM6_N_AllocationTable, 3u);
    // Change one entry of table sector 1 only.
    const uint32_t unit = kVKM6EntriesPerSector + 5;
    const uint32_t old = rig.fs().VKM6_Get_UnitAllocTable(unit);
    rig.fs().VKM6_Set_UnitAllocTable(unit, old);
    const size_t mark = rig.cart().log().size();
    ASSERT_TRUE(rig.card.VKM6_update_alloc_table());
    std::vector<uint32_t> written;
    for (const auto& e : HostEntriesFrom(rig.cart(), mark))
        if (!e.data) written.push_back(static_cast<uint32_t>(e.bytes[4] << 8 | e.bytes[5]));
    EXPECT_EQ(written, std::vector<uint32_t>{VKM6_AllocSectorOnCard(g, 1)});
    Bytes image(kSectorSize);
    VKM6_EncodeAllocSector(rig.fs().allocTable(), 1, image);
    EXPECT_EQ(rig.cart().flash().sector(VKM6_AllocSectorOnCard(g, 1)), image);
    // Whatever block index is passed, a table sector gets that image.
    ASSERT_TRUE(rig.card.VKM6_program_sector(g.VKM6_N_max - 1, 0, 12345));
    EXPECT_EQ(rig.cart().flash().sector(g.VKM6_N_max - 1), image);
}

TEST(Vkm6Transfer, UnacknowledgedPacketUsesEveryAttempt) {
    sim::CartridgeConfig cfg = ViConfig();
    cfg.faults.noAckPacket = 5;
    ViRig rig(cfg);
    ASSERT_TRUE(rig.detect());
    rig.s.st.RetryCount = 3;
    rig.host.debugLog.clear();
    const uint64_t t0 = rig.clock.nowMs();
    EXPECT_FALSE(rig.card.VKM6_program_sector(100, 0, 0));
    EXPECT_EQ(Count(rig.host.debugLog, "send_write_pkg_no_response,pkg: 20480"), 3u);
    EXPECT_EQ(rig.host.status2, "Fault code:0032");
    EXPECT_EQ(rig.host.infoLog.back(), "Fault code:0032");
    size_t requests = 0;
    for (const auto& e : rig.cart().log())
        if (e.fromHost && !e.data && e.bytes.size() == 10 && e.bytes[1] == 0xA0) ++requests;
    EXPECT_EQ(requests, 3u);
    // Each attempt: the packet's 1,000 ms, then the 700 ms pause.
    EXPECT_GE(rig.clock.nowMs() - t0, 3u * 1700);
    EXPECT_LT(rig.clock.nowMs() - t0, 3u * 1700 + 500);
}

TEST(Vkm6Transfer, UnansweredReadIsNotTriedAgain) {
    FakeRig rig;  // the line never answers
    const uint64_t t0 = rig.clock.nowMs();
    EXPECT_TRUE(rig.card.VKM6_Function_ReadSector(0x0102, 0).empty());
    // The sender's own re-send inside its 10,000 ms, and no second attempt.
    ASSERT_EQ(rig.link.writes.size(), 2u);
    EXPECT_EQ(rig.link.writes[0].bytes, (Bytes{0x09, 0xA1, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(rig.clock.nowMs() - t0, 10000u);
    EXPECT_EQ(rig.host.status2, "Fault code:");

    FakeRig second;
    second.card.VKM6_Function_ReadSector(0x0102, 1);
    EXPECT_EQ(second.link.writes[0].bytes,
              (Bytes{0x0D, 0xA8, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Vkm6Transfer, ReadThatStopsSendingIsBoundedByItsTotalTime) {
    FakeRig rig;
    rig.s.st.RetryCount = 2;
    // The card acknowledges every read and sends three packets, then nothing.
    int packets = 0;
    rig.link.script = [&packets](const Bytes& sent, size_t) -> std::vector<FakeLink::Chunk> {
        if (sent.size() == 10 && sent[1] == 0xA1) {
            packets = 0;
            return {{1, {0x5A}}};
        }
        if (sent == Bytes{0x02, 0x5A, 0x00} && packets < 3) {
            ++packets;
            return {{1, Bytes(4096, 0x11)}};
        }
        return {};
    };
    const uint64_t t0 = rig.clock.nowMs();
    EXPECT_TRUE(rig.card.VKM6_Function_ReadSector(7, 0).empty());
    EXPECT_EQ(rig.host.status2, "Fault code:0056");
    // Two attempts of at most 10,000 ms each.
    EXPECT_LE(rig.clock.nowMs() - t0, 2u * 10000 + 100);
    EXPECT_FALSE(Protocol(rig.s).receivingBulk());

    // A whole sector in 16 packets reads.
    FakeRig ok;
    ok.link.script = [](const Bytes& sent, size_t) -> std::vector<FakeLink::Chunk> {
        if (sent.size() == 10 && sent[1] == 0xA1) return {{1, {0x5A}}};
        if (sent == Bytes{0x02, 0x5A, 0x00}) return {{1, Bytes(4096, 0x22)}};
        return {};
    };
    EXPECT_EQ(ok.card.VKM6_Function_ReadSector(7, 0), Bytes(kSectorSize, 0x22));
    EXPECT_EQ(ok.link.writes.size(), 17u);
}

// The cable goes after the third packet of a sector read: the read ends at
// once with one fault for the piece that found the line gone, instead of
// asking for pieces again until its time is up.
TEST(Vkm6Transfer, ReadOnAPulledCableEndsAtOnce) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    int packets = 0;
    rig.fault.onReply = [&](std::vector<uint8_t>& chunk) {
        if (chunk.size() == 4096 && ++packets == 3) rig.link.pullCable();
        return true;
    };
    rig.host.infoLog.clear();
    const uint64_t t0 = rig.clock.nowMs();
    EXPECT_TRUE(rig.card.VKM6_Function_ReadSector(rig.fs().geometry().VKM6_N_dirTable, 0).empty());
    EXPECT_LT(rig.clock.nowMs() - t0, 1000u);
    std::vector<std::string> faults;
    for (const std::string& l : rig.host.infoLog)
        if (l.starts_with("Fault code:")) faults.push_back(l.substr(0, 15));
    EXPECT_EQ(faults, (std::vector<std::string>{"Fault code:0000", "Fault code:0056"}))
        << testing::PrintToString(rig.host.infoLog);
}

TEST(Vkm6Transfer, SystemSpaceOfALogo) {
    ViRig rig;
    ASSERT_TRUE(rig.detect());
    const Bytes logo = Pattern(100000, 3);
    rig.s.st.ProgramImage = logo;
    const uint16_t packets = VKM6_SystemSpacePackets(logo.size());
    EXPECT_EQ(packets, 32);
    const size_t mark = rig.cart().log().size();
    ASSERT_TRUE(rig.card.VKM6_WriteSystemSpace(0, 0, packets));
    const auto sent = HostEntriesFrom(rig.cart(), mark);
    ASSERT_EQ(sent.size(), 33u);
    EXPECT_EQ(sent[0].bytes, (Bytes{0x04, 0xAB, 0x00, 0x00, 0x20}));
    const Bytes& area = rig.cart().systemArea();
    ASSERT_EQ(area.size(), 32u * 4096);
    EXPECT_TRUE(std::equal(logo.begin(), logo.end(), area.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + 100000, area.end(), [](uint8_t b) { return b == 0xFF; }));
    // The card has no area 1: every attempt goes unanswered.
    rig.s.st.RetryCount = 2;
    EXPECT_FALSE(rig.card.VKM6_WriteSystemSpace(1, 0, 16));
    EXPECT_EQ(rig.host.status2, "Fault code:0032");
}
