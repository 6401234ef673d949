// The fault matrix of the sector operations: for every generation I to V
// and the test unit, programming and reading four sectors while the card
// does not answer, loses one acknowledgement, answers with a bad checksum or
// a refusal, or vanishes after one sector. Every run ends (virtual clock),
// shows the right fault when it fails, leaves every sector it wrote right
// and changes no sector outside the failing one.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "device/sector_ops.h"
#include "package/srec.h"
#include "support/classic_rig.h"
#include "protocol/protocol.h"

using namespace vkm;
using test::ClassicRig;
using test::Pattern;
using Bytes = std::vector<uint8_t>;

namespace {

enum class Op { Program, Read };
enum class Injected { NoReply, DroppedAck, BadChecksum, Refusal, Vanish };

const char* Name(Injected f) {
    switch (f) {
        case Injected::NoReply: return "no reply";
        case Injected::DroppedAck: return "dropped acknowledgement";
        case Injected::BadChecksum: return "bad checksum";
        case Injected::Refusal: return "refused packet";
        case Injected::Vanish: return "card vanishes after one sector";
    }
    return "?";
}

constexpr uint16_t kFirst = 2, kLast = 5;  // the sectors each run covers

struct Case {
    std::string model;
    Op op;
    Injected fault;
    bool ok;            // the run completes
    std::string code;   // the last fault shown when it does not
};

bool Classic12(const std::string& m) { return m == "I" || m == "0x80" || m == "0x81"; }

// Installs the fault on the rig's link (after detection); the flag turns
// true once a one-off fault has hit.
std::shared_ptr<bool> Inject(ClassicRig& r, const Case& c) {
    auto hit = std::make_shared<bool>(false);
    const bool framed = Classic12(c.model);
    auto count = std::make_shared<int>(0);
    auto bulk = std::make_shared<size_t>(0);
    switch (c.fault) {
        case Injected::NoReply:
            r.link.silent = true;
            return hit;
        case Injected::Vanish:
            if (c.op == Op::Program) return hit;  // the card's own fault (stopAfterSectorWrites)
            // Reads: nothing after the first sector (and, on I/II, its checksum reply).
            r.link.onReply = [bulk, framed, count](Bytes& chunk) {
                if (*bulk >= kSectorSize && (!framed || ++*count > 1)) return false;
                if (chunk.size() >= 4096) *bulk += chunk.size();
                return true;
            };
            return hit;
        case Injected::DroppedAck:
        case Injected::Refusal:
        case Injected::BadChecksum:
            break;
    }
    // One reply of the second sector is lost or changed: on I/II the select
    // reply (programming) or the sector data (reading); on III and later the
    // acknowledgement of data packet 3 (programming) or read piece 3.
    const int target = framed ? 0 : 3;
    auto sectorsSeen = std::make_shared<int>(0);
    r.link.onWrite = [sectorsSeen, framed](const uint8_t* d, size_t n) {
        const bool request = n == 7 || n == 9 || n == 10 || n == 14;  // not a data packet
        const bool start = framed ? (n == 4 && d[1] == 0x01)            // select
                                  : request && ((d[0] & 0xF0) == 0xA0 || (d[1] & 0xF0) == 0xA0) && d[0] != 0xA2;
        if (start) ++*sectorsSeen;
    };
    r.link.onReply = [sectorsSeen, count, target, framed, c, hit](Bytes& chunk) {
        if (*sectorsSeen != 2) return true;
        const bool counted = framed ? (c.op == Op::Read ? chunk.size() == kSectorSize : chunk.size() >= 4)
                                    : (c.op == Op::Read ? chunk.size() == 4096 : chunk.size() == 1);
        if (!counted) return true;
        // III and later: the command's acknowledgement is reply 0 of a write.
        const int index = (*count)++ - (!framed && c.op == Op::Program ? 1 : 0);
        if (index != target) return true;
        *hit = true;
        switch (c.fault) {
            case Injected::DroppedAck: return false;
            case Injected::Refusal:
                if (framed) {
                    chunk[1] = static_cast<uint8_t>(chunk[1] + 1);  // echoes nothing the request had
                    chunk.back() = static_cast<uint8_t>(chunk.back() + 1);
                } else {
                    chunk.assign(1, 0x15);
                }
                return true;
            default:
                chunk.back() = static_cast<uint8_t>(chunk.back() + 1);
                return true;
        }
    };
    return hit;
}

std::vector<Case> Cases() {
    std::vector<Case> out;
    for (const std::string model : {"I", "0x81", "0x84", "0x89", "0x8C", "0x7F"}) {
        const bool framed = Classic12(model);
        // Programming.
        // I to III erase first; IV and later send the write at once.
        // A card that never answers the erase is said to be silent.
        out.push_back({model, Op::Program, Injected::NoReply, false,
                       framed || model == "0x84" ? "0030 (the card did not answer)" : "0032"});
        out.push_back({model, Op::Program, Injected::DroppedAck, true, ""});
        out.push_back({model, Op::Program, Injected::Refusal, true, ""});
        if (framed) out.push_back({model, Op::Program, Injected::BadChecksum, true, ""});
        out.push_back({model, Op::Program, Injected::Vanish, false, framed ? "0030 (the card did not answer)" : "0032"});
        // Reading.
        out.push_back({model, Op::Read, Injected::NoReply, false, ""});
        out.push_back({model, Op::Read, Injected::DroppedAck, true, ""});
        if (framed) out.push_back({model, Op::Read, Injected::BadChecksum, true, ""});
        out.push_back({model, Op::Read, Injected::Vanish, false, ""});
    }
    return out;
}

}  // namespace

TEST(SectorFaultMatrix, EveryOperationEveryFault) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.model + (c.op == Op::Program ? " program, " : " read, ") + Name(c.fault));
        sim::CartridgeConfig cfg = test::RigConfig(c.model);
        if (c.fault == Injected::Vanish && c.op == Op::Program) cfg.faults.stopAfterSectorWrites = 1;
        ClassicRig r(cfg);
        ASSERT_TRUE(r.detect());
        SessionState& st = r.s.st;
        st.RetryCount = 3;
        const bool mapped = IsMappedGeneration(st.card.Generation);

        // Old content in sectors 0 .. 15, logical = physical to start with.
        std::map<uint32_t, Bytes> before;
        if (mapped) EnsureMappingTables(st);
        for (uint32_t i = 0; i < 16; ++i) {
            before[i] = Pattern(500 + i);
            r.flash().overwrite(i, 0, before[i].data(), kSectorSize);
            if (mapped) {
                st.classic.LogicalToPhysical[i] = static_cast<uint16_t>(i);
                st.classic.PhysicalInUse[i] = 1;
            }
        }
        st.SectorRecords.assign(16, SectorRecord{});
        std::map<uint16_t, Bytes> planned;
        for (uint16_t l = kFirst; l <= kLast; ++l) {
            planned[l] = Pattern(900 + l);
            const pkg::SectorSums sums = pkg::SumSector(planned[l]);
            st.SectorRecords[l] = {true, true, sums.sum8, sums.xor8, static_cast<uint32_t>(l - kFirst)};
            st.LoadedImage.insert(st.LoadedImage.end(), planned[l].begin(), planned[l].end());
        }
        const std::shared_ptr<bool> hit = Inject(r, c);

        const uint64_t t0 = r.clock.nowMs();
        bool ok = true;
        uint16_t failedAt = 0;
        std::vector<Bytes> read;
        for (uint16_t l = kFirst; l <= kLast && ok; ++l) {
            if (c.op == Op::Program) {
                ok = Function_ProgramSector(r.s, l, 0, 0).ok;
            } else {
                Bytes got = Function_ReadSector(r.s, l, 0).bytes;
                ok = got.size() == kSectorSize;
                if (ok) read.push_back(std::move(got));
            }
            if (!ok) failedAt = l;
        }
        EXPECT_EQ(ok, c.ok);
        const bool oneOff = c.fault != Injected::NoReply && c.fault != Injected::Vanish;
        EXPECT_TRUE(!oneOff || *hit) << "the fault never hit";
        EXPECT_LT(r.clock.nowMs() - t0, 30u * 60u * 1000u) << "bounded";
        if (!ok) {
            const std::string last = r.host.infoLog.empty() ? "" : r.host.infoLog.back();
            EXPECT_EQ(last, "Fault code:" + c.code);
        }
        EXPECT_FALSE(st.Flag_test_busy);
        EXPECT_FALSE(Protocol(r.s).receivingBulk());

        if (c.op == Op::Read) {
            for (size_t k = 0; k < read.size(); ++k) EXPECT_EQ(read[k], before[kFirst + k]) << "read sector " << kFirst + k;
            for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.flash().sector(i), before[i]) << "reading changed " << i;
            continue;
        }
        // Programming: written sectors hold their data; nothing else changed
        // but the failing sector (and, on III, the partner its pair erase took).
        std::map<uint32_t, Bytes> want = before;
        for (uint16_t l = kFirst; l <= kLast; ++l) {
            if (!ok && l >= failedAt) break;
            const uint32_t p = mapped ? st.classic.LogicalToPhysical[l] : l;
            want[p] = planned[l];
        }
        std::vector<uint32_t> free;
        if (!ok) {
            free.push_back(mapped ? st.classic.LogicalToPhysical[failedAt] : failedAt);
            if (st.card.Generation == gen::III) free.push_back(failedAt ^ 1u);
        }
        for (uint32_t i = 0; i < 16 + 4; ++i) {
            if (std::find(free.begin(), free.end(), i) != free.end()) continue;
            const Bytes expect = want.count(i) ? want[i] : Bytes(kSectorSize, 0xFF);
            EXPECT_EQ(r.flash().sector(i), expect) << "physical sector " << i;
        }
    }
}
