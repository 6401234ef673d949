// Sector programming, reading and erasing of generations I to V and the test
// unit against the simulated cards (in process, virtual clock).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/sector_ops.h"
#include "package/srec.h"
#include "support/classic_rig.h"

using namespace vkm;
using test::ClassicRig;
using test::Pattern;
using Bytes = std::vector<uint8_t>;

namespace {

// Plans `sector` with `data` taken from LoadedImage.
void Plan(Session& s, uint16_t sector, const Bytes& data, bool program = true, bool eraseFirst = true) {
    SessionState& st = s.st;
    const uint32_t slot = static_cast<uint32_t>(st.LoadedImage.size() / kSectorSize);
    st.LoadedImage.insert(st.LoadedImage.end(), data.begin(), data.end());
    if (st.SectorRecords.size() <= sector) st.SectorRecords.resize(sector + 1u);
    const pkg::SectorSums sums = pkg::SumSector(data);
    st.SectorRecords[sector] = {program, eraseFirst, sums.sum8, sums.xor8, slot};
}

// A card's mapping state: logical -> physical pairs, every other physical free.
void Map(SessionState& st, std::initializer_list<std::pair<uint16_t, uint16_t>> pairs) {
    EnsureMappingTables(st);
    for (auto [l, p] : pairs) {
        st.classic.LogicalToPhysical[l] = p;
        st.classic.PhysicalInUse[p] = 1;
    }
}

bool StartsWith(const Bytes& b, std::initializer_list<uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

}  // namespace

// Records with nothing to write send nothing; erase-only records erase (I to
// III) or only release their physical sector (IV, V, test unit).
TEST(SectorProgram, RecordsWithNothingToWrite) {
    for (const std::string model : {"I", "0x80", "0x84", "0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        const bool mapped = IsMappedGeneration(r.s.st.card.Generation);
        if (mapped) Map(r.s.st, {{6, 9}});
        r.s.st.SectorRecords.assign(16, SectorRecord{});
        EXPECT_TRUE(Function_ProgramSector(r.s, 6, 0, 0));
        EXPECT_TRUE(r.requests().empty());

        r.flash().overwrite(6, 0, Pattern(1).data(), 65536);
        r.s.st.SectorRecords[6].eraseFirst = true;
        r.s.st.SectorRecords[7].eraseFirst = true;  // the partner goes too (III): no copy
        EXPECT_TRUE(Function_ProgramSector(r.s, 6, 0, 0));
        EXPECT_EQ(r.dataPackets(), 0u);
        if (mapped) {
            EXPECT_TRUE(r.requests().empty());
            EXPECT_EQ(r.s.st.classic.LogicalToPhysical[6], kUnmapped);
            EXPECT_EQ(r.s.st.classic.PhysicalInUse[9], 0);
        } else {
            EXPECT_FALSE(r.requests().empty());
            EXPECT_TRUE(r.flash().isErased(6));
        }
    }
}

// Writing logical sector 7 twice with EraseFirst moves it to the lowest free
// physical sector each time; the sector it had becomes free.
TEST(SectorProgram, MappedWriteTakesLowestFreePhysical) {
    for (const std::string model : {"0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        SessionState& st = r.s.st;
        Map(st, {{0, 0}, {1, 1}, {7, 3}});
        const Bytes data = Pattern(7);
        Plan(r.s, 7, data);
        ASSERT_TRUE(Function_ProgramSector(r.s, 7, 0, 0));
        EXPECT_EQ(st.classic.LogicalToPhysical[7], 2);
        EXPECT_EQ(st.classic.PhysicalInUse[3], 0);
        EXPECT_EQ(st.classic.PhysicalInUse[2], 1);
        EXPECT_EQ(r.flash().sector(2), data);

        st.classic.PhysicalInUse[0] = 0;  // physical 0 was freed meanwhile
        ASSERT_TRUE(Function_ProgramSector(r.s, 7, 0, 0));
        EXPECT_EQ(st.classic.LogicalToPhysical[7], 0);
        EXPECT_EQ(st.classic.PhysicalInUse[2], 0);
        EXPECT_EQ(r.flash().sector(0), data);
    }
}

// The request layouts: IV/V (A0 7 bytes, A7 9 bytes with the logical
// sector), the test unit (09 A0 ..., 0D A7 ... 00 00 s1 s0), reads through
// the mapping (A8 for the catalogue sector).
TEST(SectorProgram, MappedRequestLayouts) {
    struct Case {
        std::string model;
        Bytes write, systemWrite, read, catalogueRead;
    } cases[] = {
        {"0x8C", {0xA0, 0x00, 0x02, 0, 0, 0, 0x10}, {0xA7, 0x00, 0x03, 0, 0, 0, 0x10, 0x00, 0x01},
         {0xA1, 0x00, 0x02, 0, 0, 0, 0x10}, {0xA8, 0x00, 0x03, 0, 0, 0, 0x10, 0x00, 0x01}},
        {"0x7F", {0x09, 0xA0, 0, 0, 0x00, 0x02, 0, 0, 0, 0x10},
         {0x0D, 0xA7, 0, 0, 0x00, 0x03, 0, 0, 0, 0x10, 0, 0, 0x00, 0x01}, {0x09, 0xA1, 0, 0, 0x00, 0x02, 0, 0, 0, 0x10},
         {0x0D, 0xA8, 0, 0, 0x00, 0x03, 0, 0, 0, 0x10, 0, 0, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ClassicRig r(c.model);
        ASSERT_TRUE(r.detect());
        SessionState& st = r.s.st;
        Map(st, {{0, 0}, {5, 1}});
        Plan(r.s, 9, Pattern(9));
        st.ProgramImage.assign(2 * kSectorSize, 0x11);
        st.SectorRecords[1] = {true, true, 0, 0, 0};
        ASSERT_TRUE(Function_ProgramSector(r.s, 9, 0, 0));
        ASSERT_TRUE(Function_ProgramSector(r.s, 1, 0, 1));
        EXPECT_EQ(Function_ReadSector(r.s, 9, 0).bytes, Pattern(9));
        EXPECT_EQ(Function_ReadSector(r.s, 1, 0).bytes, Bytes(kSectorSize, 0x11));
        auto req = r.requests();
        ASSERT_EQ(req.size(), 4u + 32u);
        EXPECT_EQ(req[0], c.write);
        EXPECT_EQ(req[1], c.systemWrite);
        EXPECT_EQ(req[2], c.read);
        EXPECT_EQ(req[19], c.catalogueRead);
    }
}

// Generation IV: a packet that is not acknowledged costs one attempt and
// 7,000 ms ("send_write_pkg_no_response,pkg: 20480" for packet 5); after the
// last attempt fault 0032. The dispatcher tries once more after 7,000 ms.
TEST(SectorProgram, FailedPacketCostsAttemptAndWait) {
    sim::CartridgeConfig cfg = test::RigConfig("0x89");
    cfg.faults.noAckPacket = 5;
    ClassicRig r(cfg, 1);
    ASSERT_TRUE(r.detect());
    r.s.st.RetryCount = 3;
    Map(r.s.st, {{0, 0}});
    Plan(r.s, 4, Pattern(4));
    const uint64_t t0 = r.clock.nowMs();
    const OpResult first = VKM4_Function_ProgramSector(r.s, 4, 0, 0);
    EXPECT_FALSE(first);
    EXPECT_EQ(first.fault.code, "0032") << "the routine returns the fault it shows";
    const uint64_t took = r.clock.nowMs() - t0;
    EXPECT_GE(took, 3u * 7000u);
    EXPECT_LT(took, 3u * (7000u + 1000u + 200u));
    EXPECT_EQ(std::count(r.host.infoLog.begin(), r.host.infoLog.end(), "send_write_pkg_no_response,pkg: 20480"), 3);
    EXPECT_EQ(r.host.status2, "Fault code:0032");
    EXPECT_FALSE(r.s.st.Flag_test_busy);

    r.sim.cartridge().clearLog();
    r.host.boxes.clear();
    EXPECT_EQ(Function_ProgramSector(r.s, 4, 0, 0).fault.code, "0032") << "the second try's fault";
    size_t commands = 0;
    for (const auto& q : r.requests()) commands += q[0] == 0xA0;
    EXPECT_EQ(commands, 6u) << "three attempts, then three more after the dispatcher's wait";
    ASSERT_EQ(r.host.boxes.size(), 2u) << "the engineering editions see both alerts";
    EXPECT_EQ(r.host.boxes[0].text, "四代卡匣紅色警戒，寫入磁區失敗，再寫一次");
    EXPECT_EQ(r.host.boxes[1].text, "四代卡匣紅色警戒，寫入磁區失敗，第二次失敗");
}

// A command that is not acknowledged fails the routine at once (no further
// attempt, no 7,000 ms wait).
TEST(SectorProgram, FailedCommandFailsAtOnce) {
    ClassicRig r("0x8C");
    ASSERT_TRUE(r.detect());
    Map(r.s.st, {{0, 0}});
    Plan(r.s, 4, Pattern(4));
    r.link.silent = true;
    const uint64_t t0 = r.clock.nowMs();
    EXPECT_EQ(VKM4_Function_ProgramSector(r.s, 4, 0, 0).fault.code, "0032");
    EXPECT_LE(r.clock.nowMs() - t0, 10000u + 250u);
    EXPECT_EQ(r.dataPackets(), 0u);
    EXPECT_EQ(r.host.status2, "Fault code:0032");
}

// No free physical sector: a programming failure with fault 0032, nothing sent.
TEST(SectorProgram, NoFreePhysicalSectorIsFault0032) {
    ClassicRig r("0x8C");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    EnsureMappingTables(st);
    std::fill(st.classic.PhysicalInUse.begin(), st.classic.PhysicalInUse.begin() + st.card.SectorCount + 1, 1);
    Plan(r.s, 4, Pattern(4), true, false);
    EXPECT_FALSE(VKM4_Function_ProgramSector(r.s, 4, 0, 0));
    EXPECT_TRUE(r.requests().empty());
    EXPECT_EQ(r.host.status2, "Fault code:0032");
    EXPECT_EQ(st.classic.LogicalToPhysical[4], kUnmapped);
}

// Generation I/II: a card checksum that never matches ends with fault 0031
// and "Error sector No. : 0C" for sector 12, after RetryCount attempts.
TEST(SectorProgram, ChecksumNeverMatchesIsFault0031) {
    for (const std::string model : {"I", "0x81"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        r.s.st.RetryCount = 2;
        const Bytes zeros(kSectorSize, 0x00);
        r.flash().overwrite(12, 0, zeros.data(), zeros.size());  // NOR: ones cannot come back without an erase
        Plan(r.s, 12, Pattern(12), true, false);
        const OpResult written = Function_ProgramSector(r.s, 12, 0, 0);
        EXPECT_FALSE(written);
        EXPECT_EQ(written.fault.code, "0031");
        EXPECT_EQ(r.host.status2, "Fault code:0031");
        EXPECT_TRUE(r.logged("Error sector No. : 0C"));
        size_t programs = 0;
        for (const auto& q : r.requests()) programs += q.size() > 2 && q[1] == 0x10;
        EXPECT_EQ(programs, 2u);
    }
}

// Generation I/II read: a sector whose data and card checksum disagree logs
// the computed pair and the card's pair, and fault 0055.
TEST(SectorRead, ChecksumMismatchLogsBothPairs) {
    ClassicRig r("0x80");
    ASSERT_TRUE(r.detect());
    r.s.st.RetryCount = 1;
    Bytes data(kSectorSize, 0x00);
    data[0] = 0x10;
    r.flash().overwrite(3, 0, data.data(), data.size());
    r.link.onReply = [](Bytes& chunk) {
        if (chunk.size() == kSectorSize) chunk[1] = 0x01;  // one bit flipped on the line
        return true;
    };
    const SectorRead got = Function_ReadSector(r.s, 3, 0);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.fault.code, "0055");
    EXPECT_EQ(r.host.status2, "Fault code:0055");
    EXPECT_TRUE(r.logged("Error sector No. : 03"));
    EXPECT_TRUE(r.logged("CheckSum (File Manager): 11 11"));
    EXPECT_TRUE(r.logged("CheckSum (Cartridge)   : 10 10"));
}

// An unmapped logical sector has no physical sector: it reads as erased and
// the card is not asked.
TEST(SectorRead, UnmappedSectorReadsErased) {
    for (const std::string model : {"0x89", "0x7F"}) {
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        EnsureMappingTables(r.s.st);
        EXPECT_EQ(Function_ReadSector(r.s, 1, 0).bytes, Bytes(kSectorSize, 0xFF));
        EXPECT_TRUE(r.requests().empty());
    }
}

// A card that stops sending in the middle of a sector: the piece requests
// are bounded, the read fails with 0056 and an empty stream.
TEST(SectorRead, CardStoppingMidSectorIsBounded) {
    for (const std::string model : {"0x84", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        r.s.st.RetryCount = 2;
        size_t bulk = 0;
        r.link.onReply = [&bulk](Bytes& chunk) {
            if (chunk.size() == 4096) bulk += chunk.size();
            return bulk <= 5 * 4096;  // the sixth piece never arrives
        };
        Map(r.s.st, {{2, 2}});
        const uint64_t t0 = r.clock.nowMs();
        const SectorRead got = Function_ReadSector(r.s, 2, 0);
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_EQ(got.fault.code, "0056");
        EXPECT_EQ(r.host.infoLog.back(), "Fault code:0056");
        EXPECT_LT(r.clock.nowMs() - t0, 2u * 16u * 10000u);
    }
}

// The pair erase of generations III to V: erasing sector 5 with sector 4 not
// planned reads 4, erases the pair and writes 4 back; erasing 4 with 5
// planned sends one A2 for 4; erasing 5 then sends nothing.
TEST(SectorErase, PairErase) {
    for (const std::string model : {"0x84", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig r(model);
        ASSERT_TRUE(r.detect());
        SessionState& st = r.s.st;
        st.SectorRecords.assign(16, SectorRecord{});
        const Bytes four = Pattern(4), five = Pattern(5);
        r.flash().overwrite(4, 0, four.data(), four.size());
        r.flash().overwrite(5, 0, five.data(), five.size());
        st.SectorRecords[5].eraseFirst = true;
        ASSERT_TRUE(Erase_Flash(r.s, 1, 5));
        EXPECT_EQ(r.flash().sector(4), four);
        EXPECT_TRUE(r.flash().isErased(5));
        EXPECT_EQ(st.classic.PartnerSectorCopy, four);
        auto req = r.requests();
        ASSERT_GE(req.size(), 3u);
        EXPECT_TRUE(StartsWith(req[0], {0xA1, 0x00, 0x04, 0, 0, 0, 0x10})) << "the generation III read of 4";
        EXPECT_EQ(std::count(req.begin(), req.end(), Bytes{0xA2, 0x00, 0x05}), 1);
        EXPECT_EQ(r.dataPackets(), 16u) << "sector 4 written back";

        r.sim.cartridge().clearLog();
        st.SectorRecords[4].eraseFirst = true;
        ASSERT_TRUE(Erase_Flash(r.s, 1, 4));
        EXPECT_EQ(r.requests(), (std::vector<Bytes>{{0xA2, 0x00, 0x04}}));
        r.sim.cartridge().clearLog();
        ASSERT_TRUE(Erase_Flash(r.s, 1, 5));
        EXPECT_TRUE(r.requests().empty());
    }
}

// A partner that cannot be written back is never lost: the write-back is
// tried again, then the copy goes to a file in the read-back folder (the
// current directory when none is set, never the program's folder), fault
// 0030, and no later erase may replace the copy.
TEST(SectorErase, PartnerWriteBackFailureKeepsCopy) {
  for (const bool folderSet : {true, false}) {
    SCOPED_TRACE(folderSet ? "read-back folder set" : "no read-back folder");
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vkm_partner_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path cwd = std::filesystem::current_path();
    if (!folderSet) std::filesystem::current_path(dir);
    ClassicRig r("0x84");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    st.RetryCount = 3;
    st.ReadBackFolder = folderSet ? dir.string() : std::string();
    st.SectorRecords.assign(16, SectorRecord{false, true, 0, 0, 0});
    st.SectorRecords[2].eraseFirst = false;
    const Bytes two = Pattern(2);
    r.flash().overwrite(2, 0, two.data(), two.size());
    bool erased = false;
    size_t writeBacks = 0;
    r.link.onWrite = [&erased, &writeBacks](const uint8_t* d, size_t n) {
        if (n == 3 && d[0] == 0xA2) erased = true;
        if (n == 7 && d[0] == 0xA0) ++writeBacks;
    };
    r.link.onReply = [&erased](Bytes&) { return !erased; };  // the card goes silent after the erase
    EXPECT_FALSE(Function_ProgramSector(r.s, 3, 0, 0));
    EXPECT_TRUE(st.classic.PartnerSectorLost);
    const std::string name = st.card.SerialNumberKey + "_SEC0002_PARTNER.BIN";
    const std::filesystem::path file = dir / name;
    EXPECT_EQ(st.classic.PartnerSectorFile, folderSet ? file.string() : "./" + name);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), two);
    EXPECT_EQ(r.host.status2, "Fault code:0030");
    size_t erases = 0;
    for (const auto& q : r.requests()) erases += q[0] == 0xA2;
    EXPECT_EQ(erases, 1u) << "the erase is not tried again once the partner is lost";
    EXPECT_EQ(writeBacks, 3u * 2u) << "three write-backs, each header sent twice";
    EXPECT_FALSE(Erase_Flash(r.s, 1, 3));
    EXPECT_EQ(st.classic.PartnerSectorCopy, two);
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
  }
}

// A card that goes quiet during a generation III erase: the time-outs stay
// (three tries of 200 s), but once a wait has lasted a few seconds what is
// awaited and for how long is shown, and the fault says the card did not
// answer. An erase the card finishes at once shows nothing of the kind.
TEST(SectorErase, ASilentCardIsShownAndReportedAsSilent) {
    ClassicRig r("0x84");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    st.RetryCount = 3;
    for (uint16_t sector : {2, 3, 4, 5}) Plan(r.s, sector, Pattern(sector));
    ASSERT_TRUE(Function_ProgramSector(r.s, 2, 0, 0));
    for (const std::string& l : r.host.infoLog) EXPECT_EQ(l.find("Waiting"), std::string::npos) << l;

    r.link.silent = true;
    const uint64_t t0 = r.clock.nowMs();
    EXPECT_FALSE(Function_ProgramSector(r.s, 4, 0, 0));
    EXPECT_GE(r.clock.nowMs() - t0, 3u * 200000u) << "the erase's time-outs are kept";
    for (int t = 1; t <= 3; ++t)
        EXPECT_TRUE(r.logged("Waiting for the card to finish erasing sector 4 and its pair (try " + std::to_string(t) +
                             " of 3, up to 200 s)"))
            << t;
    EXPECT_EQ(r.host.status2, "Fault code:0030 (the card did not answer)");
    EXPECT_EQ(r.host.infoLog.back(), "Fault code:0030 (the card did not answer)");
    EXPECT_EQ(r.host.status1, "Programming.....") << "the run's own text is back after the wait";
}

// Generations I and II: the card answers the erase's set-up and then goes
// quiet: reported as silent, not as an erase that failed.
TEST(SectorErase, GenerationIIEraseUnansweredIsSilent) {
    ClassicRig r("0x81");
    ASSERT_TRUE(r.detect());
    r.s.st.RetryCount = 3;
    Plan(r.s, 5, Pattern(5));
    r.link.onWrite = [&r](const uint8_t* d, size_t n) {
        if (n == 4 && d[1] == 0x04 && d[2] == 0x30) r.link.silent = true;
    };
    EXPECT_FALSE(Function_ProgramSector(r.s, 5, 0, 0));
    EXPECT_EQ(r.host.infoLog.back(), "Fault code:0030 (the card did not answer)");
}
