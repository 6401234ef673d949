#include "device/sector_ops.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>

#include "app/hex.h"
#include "app/logs.h"
#include "app/atomic_file.h"
#include "device/file_save.h"
#include "package/srec.h"
#include "protocol/protocol.h"

namespace vkm {

namespace {

using proto::Cmd;

// Texts of the original's engineering boxes (kept as the cards' makers
// wrote them).
constexpr const char* kRedAlertRetry = "四代卡匣紅色警戒，寫入磁區失敗，再寫一次";
constexpr const char* kRedAlertSecond = "四代卡匣紅色警戒，寫入磁區失敗，第二次失敗";
constexpr const char* kBusyBox = "vkm4_program_sector-- (Flag_test_busy  = TRUE)";

constexpr uint32_t kChipStandardMsI = 33600;
constexpr uint32_t kChipStandardMsII = 25200;
constexpr int kEraseTries = 3;

uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }
void Trace(Session& s, const char* name) {
    Debug_function_trace(s, name);
    Memo2_Lines_Add(s, "", name);
}

bool Send(Session& s, const proto::Request& r) { return Protocol(s).Send(r); }


// Sends a sector as 16 acknowledged packets of `packet`'s time-outs.
// Returns the index of the first packet that was not acknowledged, or -1.
int SendPackets(Session& s, std::span<const uint8_t> data, Cmd packet) {
    const proto::CommandSpec& spec = proto::Command(packet);
    Protocol p(s);
    for (size_t k = 0; k < proto::kPacketsPerSector; ++k) {
        if (!p.Send_Package_VKM3(data.data() + k * proto::kPacketSize, proto::kPacketSize, spec.mode, spec.replyWait,
                                 spec.total))
            return static_cast<int>(k);
    }
    return -1;
}

// Erases take the card up to 200 s, during which a card that has gone quiet
// looks exactly like one at work. Once a wait has lasted kWaitNoticeMs, what
// is awaited and for how long goes to status line 1 and the information log;
// the run's own text comes back to status line 1 when the wait ends.
constexpr uint32_t kWaitNoticeMs = 3000;

class LongWaitNotice {
public:
    // what: "erasing sector 5"; tryText: "" or "try 1 of 3, ".
    LongWaitNotice(Session& s, const std::string& what, const std::string& tryText, uint32_t upToMs, int restoreMsg)
        : s_(s), restore_(restoreMsg) {
        const std::string text = "Waiting for the card to finish " + what + " (" + tryText + "up to " +
                                 std::to_string((upToMs + 999) / 1000) + " s)";
        timer_ = s_.pump.postAt(s_.clock.nowMs() + kWaitNoticeMs, [this, text] {
            timer_ = 0;
            shown_ = true;
            s_.host.setStatus1(text);
            s_.host.infoLogAppend(text);
        });
    }
    ~LongWaitNotice() {
        if (timer_ != 0) s_.pump.cancelTimer(timer_);
        if (shown_) s_.host.setStatus1(Msg(s_, restore_));
    }
    LongWaitNotice(const LongWaitNotice&) = delete;
    LongWaitNotice& operator=(const LongWaitNotice&) = delete;

private:
    Session& s_;
    int restore_;
    EventPump::TimerId timer_ = 0;
    bool shown_ = false;
};

// What the try of an erase is, for the wait notice.
std::string TryText(int attempt, int tries) {
    return "try " + std::to_string(attempt) + " of " + std::to_string(tries) + ", ";
}

// After a request failed: true when nothing at all came back for its last
// send (a reply that did not match still counts as an answer).
bool Unanswered(Session& s) { return !Protocol(s).replyComplete(); }

// The fault of a request the card never answered: the code and why.
// The fault of a card that stayed silent: the code, and that the card did
// not answer (or, more precisely, that it is gone or the user cancelled).
Fault SilentFault(Session& s, const std::string& code) {
    Fault f = FaultOf(s, code);
    if (f.reason.empty()) f.reason = "the card did not answer";
    return f;
}

// *unanswered (when given) tells afterwards whether a failed erase went
// unanswered.
bool ErasePair(Session& s, uint32_t sector, bool keepPlannedPartner, const std::string& tryText = {},
               bool* unanswered = nullptr);

// Erases a sector before programming it (I to III): up to three tries;
// fault 0030 when all fail. A pair erase that lost its partner stops at
// once: another try would read the erased partner and save that instead.
// A second attempt at a generation III sector must find it erased again,
// although its even partner, planned too, is written already: that
// partner is kept like an unplanned one.
bool SectorErase12(Session& s, uint32_t sector, const std::string& tryText);

OpResult EraseBeforeProgram(Session& s, uint16_t sector, bool again) {
    Debug_function_trace(s, "Erase_Flash");
    const FaultWatch faults(s);  // a lost partner's fault
    const bool classic12 = s.st.card.Generation == gen::I || s.st.card.Generation == gen::II;
    bool silent = false;
    for (int t = 0; Attempt(s, kEraseTries - t, kEraseTries); ++t) {
        const std::string tryText = TryText(t + 1, kEraseTries);
        bool pairSilent = false;
        const bool ok = classic12 ? SectorErase12(s, sector, tryText)
                                  : ErasePair(s, sector, again && s.st.card.Generation == gen::III, tryText, &pairSilent);
        if (ok) return OpResult::Done();
        if (s.st.classic.PartnerSectorLost) return faults.result(false);
        silent = classic12 ? Unanswered(s) : pairSilent;
    }
    return OpResult::Failed(ShowFault(s, silent ? SilentFault(s, "0030") : FaultOf(s, "0030")));
}

// ---------------------------------------------------------------------------
// Generations I and II: control registers and flash command sequences.

proto::Request Reg(uint8_t reg, uint8_t value) { return proto::MakeRequest(Cmd::WriteRegister, {reg, value}); }

// Waits up to ms for a framed reply the card still owes and drops it, so it
// cannot pass for the reply to the next request (generations I and II judge
// a reply by one echoed byte, and a stale frame desynchronises every
// request after it).
void DropOwedReply(Session& s, uint32_t ms) {
    Protocol p(s);
    p.expectReply();
    p.awaitReply(ms);
    p.expectReply();
}

// The last step of an erase, with the long time-out. While the flash is busy
// the card answers every copy of the request the sender sends again with a
// busy frame, and the answer to the last copy is still on its way when the
// erase's own reply has been taken: it is dropped.
bool SendEraseStep(Session& s, uint8_t reg, uint8_t value, const std::string& what, const std::string& tryText,
                   int restoreMsg, uint64_t* tookMs = nullptr) {
    const proto::Request r = proto::MakeRequest(Cmd::WriteRegisterLong, {reg, value});
    const uint64_t t0 = s.clock.nowMs();
    bool ok = false;
    {
        LongWaitNotice notice(s, what, tryText, r.total, restoreMsg);
        ok = Send(s, r);
    }
    const uint64_t took = s.clock.nowMs() - t0;
    if (tookMs) *tookMs = took;
    if (!ok) return false;
    if (took >= r.replyWait) DropOwedReply(s, proto::ReplyWaitShort);
    return true;
}

// Generation II: writes data byte `data` to flash address (hi, lo).
bool FlashWrite2(Session& s, uint8_t hi, uint8_t lo, uint8_t data) {
    return Send(s, Reg(0x03, lo)) && Send(s, Reg(0x02, hi)) && Send(s, Reg(0x04, data));
}

// The unlock-and-command writes AA, 55, 80, AA, 55 of a flash erase.
bool Unlock(Session& s, bool genI) {
    static constexpr uint8_t kData[5] = {0xAA, 0x55, 0x80, 0xAA, 0x55};
    for (uint8_t d : kData) {
        if (genI) {
            if (!Send(s, Reg(0x05, d))) return false;
        } else {
            const uint8_t a = d == 0x55 ? 0x55 : 0xAA;
            if (!FlashWrite2(s, a, a, d)) return false;
        }
    }
    return true;
}

bool ChipErase12(Session& s, uint8_t target) {
    const bool genI = s.st.card.Generation == gen::I;
    if (!Send(s, Reg(0x01, target)) || !Unlock(s, genI)) return false;
    if (!genI && !(Send(s, Reg(0x03, 0xAA)) && Send(s, Reg(0x02, 0xAA)))) return false;
    uint64_t took = 0;
    bool ok = SendEraseStep(s, genI ? 0x05 : 0x04, 0x10, "erasing the chip at " + Hex(target, 2), {}, msg::Erasing, &took);
    if (!ok && Unanswered(s)) ShowFault(s, SilentFault(s, "0000"));
    const uint8_t second = genI ? 0x40 : 0x80;
    if (target == 0x00) Log(s, "Chip 0: " + std::to_string(took) + " ms");
    if (target == second) Log(s, "Chip 1: " + std::to_string(took) + " ms");
    const uint32_t standard = genI ? kChipStandardMsI : kChipStandardMsII;
    if (ok && took < standard) {
        Log(s, "Standard time is " + std::to_string(standard) + " ms");
        ShowFault(s, "0090");
        ok = false;
    }
    return ok;
}

bool SectorErase12(Session& s, uint32_t sector, const std::string& tryText) {
    if (sector > 0xFF) return false;
    const uint8_t sec = static_cast<uint8_t>(sector);
    const std::string what = "erasing sector " + std::to_string(sector);
    const int restore = sector == kCatalogueSector ? msg::WritingFat : msg::Programming;
    if (s.st.card.Generation == gen::I) {
        return Send(s, Reg(0x01, sec)) && Unlock(s, true) && SendEraseStep(s, 0x05, 0x30, what, tryText, restore);
    }
    const uint8_t low7 = sec & 0x7F;
    if (low7 != 0 && low7 != 0x7F) {
        return Send(s, Reg(0x01, sec)) && Unlock(s, false) && SendEraseStep(s, 0x04, 0x30, what, tryText, restore);
    }
    // Boundary sectors are erased as eight 8 KB blocks.
    for (uint8_t block = 0; block < 8; ++block) {
        if (!Send(s, Reg(0x01, sec)) || !Unlock(s, false) || !Send(s, Reg(0x02, static_cast<uint8_t>(block * 32))) ||
            !SendEraseStep(s, 0x04, 0x30, what, tryText, restore))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Generations III to V and the test unit: the sector pair erase.

// Keeps a partner sector that could not be written back: in a file in the
// read-back folder, and says where. Nothing erases again afterwards.
void PartnerLost(Session& s, uint32_t partner) {
    SessionState& st = s.st;
    st.classic.PartnerSectorLost = true;
    const std::string name = (st.card.SerialNumberKey.empty() ? std::string("CARD") : st.card.SerialNumberKey) + "_SEC" +
                             Hex(partner, 4) + "_PARTNER.BIN";
    const std::string path = ReadBackFolderOf(st) + name;
    std::string text;
    const FileWriteResult saved = WriteFileAtomic(path, st.classic.PartnerSectorCopy);
    if (saved) {
        st.classic.PartnerSectorFile = path;
        text = "Sector " + Hex(partner, 4) + " could not be written back after the erase of its pair; its content is "
               "saved in " + path;
    } else {
        st.classic.PartnerSectorFile.clear();
        text = "Sector " + Hex(partner, 4) + " could not be written back after the erase of its pair, and saving its "
               "content failed (" + saved.error + "); keep the program open and do not erase again";
    }
    ShowFault(s, "0030");
    Log(s, text);
    s.host.messageBox(text + " " + FaultText(s, "0030"), MsgKind::Error);
}

// The erase request of a pair, with the wait made visible.
bool SendPairErase(Session& s, uint32_t sector, const std::string& tryText) {
    const proto::Request erase = proto::MakeRequest(Cmd::EraseBlock, {Hi(sector), Lo(sector)});
    const std::string what = "erasing sector " + std::to_string(sector) + " and its pair";
    LongWaitNotice notice(s, what, tryText, erase.total, sector == kCatalogueSector ? msg::WritingFat : msg::Programming);
    return Send(s, erase);
}

bool ErasePair(Session& s, uint32_t sector, bool keepPlannedPartner, const std::string& tryText,
               bool* unanswered) {
    SessionState& st = s.st;
    const auto ended = [&s, unanswered](bool ok) {
        if (unanswered) *unanswered = !ok && Unanswered(s);
        return ok;
    };
    if (st.classic.PartnerSectorLost) return false;  // a lost partner's copy must not be replaced
    const uint32_t partner = sector ^ 1u;
    // An odd sector's planned partner lies below it and is written already
    // when the sector is tried again.
    const bool partnerWritten = keepPlannedPartner && (sector & 1u);
    if (SectorRecordOf(st, partner).eraseFirst && !partnerWritten) {
        // The even sector's erase covers both.
        if (sector & 1u) return true;
        return ended(SendPairErase(s, sector, tryText));
    }
    // The partner keeps its content: read it first; nothing is erased when
    // it cannot be read.
    st.classic.PartnerSectorCopy = VKM3_Function_ReadSector(s, static_cast<uint16_t>(partner)).bytes;
    if (st.classic.PartnerSectorCopy.size() != kSectorSize) return ended(false);
    // An interrupted run can only bring the partner back from the journal.
    if (st.classic.Journal && !st.classic.Journal->keepSector(partner, IsMappedGeneration(st.card.Generation), st.classic.PartnerSectorCopy)) {
        Log(s, "Sector " + Hex(partner, 4) + " could not be kept in the journal; its pair is not erased");
        return false;
    }
    const bool erased = SendPairErase(s, sector, tryText);
    const bool silent = !erased && Unanswered(s);
    // Written back even after an unacknowledged erase: the card may have
    // erased the pair anyway, and the same content over it changes nothing.
    // A failed write-back is tried again within the attempt budget.
    Protocol p(s);
    const int tries = std::max(1, st.RetryCount);
    for (int t = 0; Attempt(s, tries - t, tries); ++t) {
        if (p.WriteBack_Sector(partner, st.classic.PartnerSectorCopy)) {
            // What EraseBeforeProgram reports: whether the erase went unanswered.
            if (unanswered) *unanswered = silent;
            return erased;
        }
    }
    PartnerLost(s, partner);
    return false;
}

// ---------------------------------------------------------------------------
// Generations IV, V and the test unit: programming through the mapping.

struct MappedLayout {
    bool testUnit;
    bool realAddress;  // "Write_to_here": the physical sector is typed, nothing is allocated
};

// Clears Flag_test_busy on every way out.
class BusyGuard {
public:
    explicit BusyGuard(SessionState& st) : st_(st) { st_.Flag_test_busy = true; }
    ~BusyGuard() { st_.Flag_test_busy = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    SessionState& st_;
};

// The mapping-table image half that a raw write of `sector` sends.
std::span<const uint8_t> RawSource(const SessionState& st, uint16_t sector) {
    size_t offset = 0;
    if (sector == st.classic.TableSectors[0] || sector == st.classic.TableSectors[1])
        offset = static_cast<size_t>(sector - st.classic.TableSectors[0]) * kSectorSize;
    if (st.classic.MappingTableImage.size() < offset + kSectorSize) return {};
    return std::span<const uint8_t>(st.classic.MappingTableImage).subspan(offset, kSectorSize);
}

bool OnCard(const SessionState& st, size_t physical) {
    return physical < st.classic.PhysicalOnCard.size() && st.classic.PhysicalOnCard[physical] != 0;
}

// Before a physical sector that a table on the card may name is written,
// its content goes into the open run's journal. False when it could not be
// read or kept.
bool KeepPhysical(Session& s, uint16_t physical) {
    SessionState& st = s.st;
    if (!st.classic.Journal || !OnCard(st, physical)) return true;
    const std::vector<uint8_t> content = Function_ReadSector(s, physical, 1).bytes;
    if (content.size() != kSectorSize || !st.classic.Journal->keepSector(physical, true, content)) {
        Log(s, "Physical sector " + Hex(physical, 4) + " could not be kept in the journal; it is not written");
        return false;
    }
    return true;
}

// The physical sector for a new write (0 .. SectorCount): the lowest that
// is neither in use nor named by a table the card may show, so that table
// keeps naming what it named until the new one replaces it; only when no
// such sector is left, the lowest free one, its content kept first.
std::optional<uint16_t> AllocatePhysical(Session& s) {
    const SessionState& st = s.st;
    const size_t last = std::min<size_t>(st.card.SectorCount, st.classic.PhysicalInUse.size() - 1);
    for (size_t i = 0; i <= last; ++i)
        if (st.classic.PhysicalInUse[i] == 0 && !OnCard(st, i)) return static_cast<uint16_t>(i);
    for (size_t i = 0; i <= last; ++i) {
        if (st.classic.PhysicalInUse[i] != 0) continue;
        if (!KeepPhysical(s, static_cast<uint16_t>(i))) return std::nullopt;
        return static_cast<uint16_t>(i);
    }
    Log(s, "No free physical sector");
    return std::nullopt;
}

proto::Request MappedWriteRequest(const MappedLayout& l, uint16_t physical, uint16_t sector, bool system) {
    if (l.testUnit) {
        return system ? proto::MakeRequest(Cmd::ProgramT6Sys, {Hi(physical), Lo(physical), Hi(sector), Lo(sector)})
                      : proto::MakeRequest(Cmd::ProgramT6, {Hi(physical), Lo(physical)});
    }
    return system ? proto::MakeRequest(Cmd::StartProgram45Sys, {Hi(physical), Lo(physical), Hi(sector), Lo(sector)})
                  : proto::MakeRequest(Cmd::StartProgram45, {Hi(physical), Lo(physical)});
}

// rawData: what a raw write sends instead of the mapping-table image.
OpResult ProgramMapped(Session& s, const MappedLayout& l, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite,
                       std::span<const uint8_t> rawData = {}) {
    SessionState& st = s.st;
    if (st.Flag_test_busy) {
        s.host.messageBox(kBusyBox, MsgKind::Information);
        return OpResult::Failed();
    }
    BusyGuard busy(st);
    EnsureMappingTables(st);
    const SectorRecord rec = SectorRecordOf(st, sector);
    const bool raw = rawAddress != 0;
    const bool system = !raw && systemWrite != 0;
    bool ok = false;
    for (int attempts = st.RetryCount; Attempt(s, attempts, st.RetryCount); --attempts) {
        // Release the old placement.
        if (!raw && rec.eraseFirst) {
            const uint16_t old = st.classic.LogicalToPhysical[sector];
            if (old <= st.card.SectorCount && old < st.classic.PhysicalInUse.size()) st.classic.PhysicalInUse[old] = 0;
            st.classic.LogicalToPhysical[sector] = kUnmapped;
        }
        if (!raw && !rec.program) {
            ok = true;
            break;
        }
        const std::span<const uint8_t> src =
            raw ? (rawData.empty() ? RawSource(st, sector) : rawData)
                : SectorSource(st, sector, system ? SourceFor::SystemWrite : SourceFor::Program);
        if (src.empty()) {
            Log(s, "Sector " + Hex(sector, 4) + ": no source data to write");
            break;
        }
        uint32_t physical = sector;
        if (!raw && l.realAddress) {
            const std::optional<uint32_t> base = st.manual.writeToHereSector;
            if (!base) {
                Log(s, "Write_to_here: what was typed is not a sector number");
                break;
            }
            if (*base + sector > 0xFFFF) {
                Log(s, "Write_to_here: sector " + std::to_string(*base + sector) + " is beyond the card's sectors");
                break;
            }
            physical = *base + sector;
            if (!KeepPhysical(s, static_cast<uint16_t>(physical))) break;
        } else if (!raw) {
            const std::optional<uint16_t> free = AllocatePhysical(s);
            if (!free) {
                // Nothing can be written without losing data.
                Log(s, "No physical sector for sector " + Hex(sector, 4));
                break;
            }
            physical = *free;
            st.classic.LogicalToPhysical[sector] = *free;
            st.classic.PhysicalInUse[*free] = 1;
        }
        if (!Send(s, MappedWriteRequest(l, static_cast<uint16_t>(physical), sector, system))) {
            if (system) Log(s, "send_write_command_no_response");
            break;
        }
        const int failed = SendPackets(s, src, Cmd::DataPacketShort);
        if (failed < 0) {
            ok = true;
            break;
        }
        Log(s, "send_write_pkg_no_response,pkg: " + std::to_string(static_cast<size_t>(failed) * proto::kPacketSize));
        s.pause(kSecondTryWaitMs);
    }
    if (!ok) return OpResult::Failed(ShowFault(s, "0032"));
    return OpResult::Done();
}

// ---------------------------------------------------------------------------
// Reading, generations III to V and the test unit: the start request, then
// sixteen 4,096-byte pieces in bulk mode.

SectorRead ReadAcked(Session& s, const proto::Request& start, const proto::Request& piece) {
    Protocol p(s);
    std::vector<uint8_t> data;
    std::string fault;
    bool ok = false;
    for (int attempts = s.st.RetryCount; Attempt(s, attempts, s.st.RetryCount) && !ok; --attempts) {
        p.expectReply();
        if (!Send(s, start)) break;
        p.expectBulk(kSectorSize);
        // One request per piece, each bounded by its own total time-out;
        // the first piece that does not arrive ends the attempt.
        for (size_t k = 0; k < proto::kPacketsPerSector && p.bulkSize() < kSectorSize; ++k) {
            p.expectBulk(proto::kPacketSize, false);
            if (!Send(s, piece)) break;
        }
        const bool complete = p.replyComplete();
        data = p.takeBulk();
        ok = complete && data.size() == kSectorSize;
        if (!ok) fault = "0056";
    }
    if (!ok) return {{}, ShowFault(s, fault)};
    return {std::move(data), {}};
}

// An unmapped logical sector has no physical sector behind it: it reads as
// erased without asking the card.
bool ReadUnmapped(Session& s, uint16_t sector, uint8_t rawAddress) {
    SessionState& st = s.st;
    if (rawAddress != 0) return false;
    EnsureMappingTables(st);
    if (st.classic.LogicalToPhysical[sector] != kUnmapped) return false;
    Memo2_Lines_Add(s, "", "sector " + Hex(sector, 4) + " is not mapped: read as erased");
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void EnsureMappingTables(SessionState& st) {
    if (st.classic.LogicalToPhysical.size() != kMappingEntries) st.classic.LogicalToPhysical.assign(kMappingEntries, kUnmapped);
    if (st.classic.PhysicalInUse.size() != kMappingEntries) st.classic.PhysicalInUse.assign(kMappingEntries, 0);
}

std::span<const uint8_t> SectorSource(const SessionState& st, uint16_t sector, SourceFor use) {
    const bool catalogue = sector == kCatalogueSector && (use == SourceFor::Verify || !IsMappedGeneration(st.card.Generation));
    const bool fromProgram = st.RawImageLoaded || st.classic.CompactionSource || use == SourceFor::SystemWrite || catalogue;
    const std::vector<uint8_t>& stream = fromProgram ? st.ProgramImage : st.LoadedImage;
    const uint64_t index = fromProgram ? sector : SectorRecordOf(st, sector).source;
    const uint64_t offset = index * kSectorSize;
    if (stream.size() < offset + kSectorSize) return {};
    return std::span<const uint8_t>(stream).subspan(offset, kSectorSize);
}

SectorRecord SectorRecordOf(const SessionState& st, uint32_t sector) {
    return sector < st.SectorRecords.size() ? st.SectorRecords[sector] : SectorRecord{};
}

bool Attempt(const Session& s, int left, int budget) { return left > 0 && (left == budget || !s.link.lost()); }

std::string ErrorSectorLine(uint32_t sector) { return "Error sector No. : " + Hex(sector, 2); }

void LogSumMismatch(Session& s, uint32_t sector, uint8_t sum, uint8_t x, uint8_t cardSum, uint8_t cardXor) {
    Log(s, ErrorSectorLine(sector));
    Log(s, "CheckSum (File Manager): " + Hex(sum, 2) + " " + Hex(x, 2));
    Log(s, "CheckSum (Cartridge)   : " + Hex(cardSum, 2) + " " + Hex(cardXor, 2));
}

bool SelectSector12(Session& s, uint16_t sector) {
    if (sector > 0xFF) return false;
    if (!Send(s, Reg(0x01, static_cast<uint8_t>(sector)))) return false;
    return s.st.card.Generation != gen::I || Send(s, Reg(0x02, 0x00));
}

// ---------------------------------------------------------------------------
// Programming.

OpResult VKM1_2_Function_ProgramSector(Session& s, uint16_t sector) {
    Trace(s, "VKM1_2_Function_ProgramSector");
    SessionState& st = s.st;
    if (st.RetryCount <= 0) return OpResult::Done();
    const FaultWatch faults(s);  // the fault of a request that went unanswered
    const SectorRecord rec = SectorRecordOf(st, sector);
    for (int attempts = st.RetryCount; Attempt(s, attempts, st.RetryCount); --attempts) {
        if (rec.eraseFirst) {
            if (OpResult erased = EraseBeforeProgram(s, sector, false); !erased) return erased;
        }
        if (!rec.program) return OpResult::Done();
        const std::span<const uint8_t> src = SectorSource(st, sector, SourceFor::Program);
        if (src.empty()) {
            Log(s, "Sector " + Hex(sector, 4) + ": no source data to write");
            return OpResult::Failed(ShowFault(s, "0032"));
        }
        if (!SelectSector12(s, sector)) return faults.result(false);
        if (!Send(s, proto::MakeRequest(Cmd::ProgramSector12))) return faults.result(false);
        Protocol p(s);
        p.expectReply();
        for (size_t k = 0; k < proto::kPacketsPerSector; ++k)
            p.Comm1_WriteCommData(src.data() + k * proto::kPacketSize, static_cast<uint16_t>(proto::kPacketSize));
        if (!p.awaitReply(kWrite12ReplyWaitMs)) return OpResult::Failed(ShowFault(s, "0032"));
        const auto& reply = p.reply();
        if (reply[1] == 0x7F && reply[2] == rec.sum8 && reply[3] == rec.xor8) return OpResult::Done();
    }
    const Fault f = ShowFault(s, "0031");
    Log(s, ErrorSectorLine(sector));
    return OpResult::Failed(f);
}

OpResult VKM3_Function_ProgramSector(Session& s, uint16_t sector) {
    Trace(s, "VKM3_Function_ProgramSector");
    SessionState& st = s.st;
    const SectorRecord rec = SectorRecordOf(st, sector);
    for (int attempts = st.RetryCount; Attempt(s, attempts, st.RetryCount); --attempts) {
        if (rec.eraseFirst) {
            if (OpResult erased = EraseBeforeProgram(s, sector, attempts != st.RetryCount); !erased) return erased;
        }
        if (!rec.program) return OpResult::Done();
        const std::span<const uint8_t> src = SectorSource(st, sector, SourceFor::Program);
        if (src.empty()) {
            Log(s, "Sector " + Hex(sector, 4) + ": no source data to write");
            break;
        }
        const Cmd start = sector == kCatalogueSector ? Cmd::StartProgram3Sys : Cmd::StartProgram3;
        if (!Send(s, proto::MakeRequest(start, {Hi(sector), Lo(sector)}))) break;
        if (SendPackets(s, src, Cmd::DataPacket) < 0) return OpResult::Done();
    }
    return OpResult::Failed(ShowFault(s, "0032"));
}

OpResult VKM4_Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite) {
    Trace(s, "VKM4_Function_ProgramSector");
    return ProgramMapped(s, {false, false}, sector, rawAddress, systemWrite);
}

OpResult VKM4_Function_ProgramSector_for_real_address(Session& s, uint16_t sector, uint8_t rawAddress,
                                                      uint8_t systemWrite) {
    Trace(s, "VKM4_Function_ProgramSector_for_real_address");
    return ProgramMapped(s, {false, true}, sector, rawAddress, systemWrite);
}

OpResult VKM_T6_Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite) {
    Trace(s, "VKM_T6_Function_ProgramSector");
    return ProgramMapped(s, {true, false}, sector, rawAddress, systemWrite);
}

OpResult VKM_T6_Function_ProgramSector_for_real_address(Session& s, uint16_t sector, uint8_t rawAddress,
                                                        uint8_t systemWrite) {
    Trace(s, "VKM_T6_Function_ProgramSector_for_real_address");
    return ProgramMapped(s, {true, true}, sector, rawAddress, systemWrite);
}

namespace {

// IV, V and the test unit: after a failed sector write, the red-alert box
// (not in the customer edition), 7,000 ms, and one more try; none once the
// line to the card is lost.
// `first` is the failed write's result, returned as it is when nothing is
// tried again.
OpResult SecondTry(Session& s, OpResult first, const std::function<OpResult()>& write) {
    if (s.link.lost()) return first;
    if (!s.edition.is(AppMode::Customer)) s.host.messageBox(kRedAlertRetry, MsgKind::Information);
    s.pause(kSecondTryWaitMs);
    OpResult again = write();
    if (!again && !s.edition.is(AppMode::Customer)) s.host.messageBox(kRedAlertSecond, MsgKind::Information);
    return again;
}

}  // namespace

OpResult ProgramPhysicalSector(Session& s, uint16_t physical, std::span<const uint8_t> data) {
    Trace(s, "ProgramPhysicalSector");
    if (!IsMappedGeneration(s.st.card.Generation) || data.size() != kSectorSize) return OpResult::Failed();
    const MappedLayout layout{s.st.card.Generation == gen::VI_Test, false};
    const auto write = [&] { return ProgramMapped(s, layout, physical, 1, 0, data); };
    OpResult first = write();
    return first ? first : SecondTry(s, std::move(first), write);
}

OpResult Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite) {
    Debug_function_trace(s, "Function_ProgramSector");
    SessionState& st = s.st;
    switch (st.card.Generation) {
        case gen::I:
        case gen::II:
            return VKM1_2_Function_ProgramSector(s, sector);
        case gen::III:
            return VKM3_Function_ProgramSector(s, sector);
        case gen::IV:
        case gen::V:
        case gen::VI_Test: {
            const bool t6 = st.card.Generation == gen::VI_Test;
            const bool here =
                st.manual.writeToHere && sector != st.classic.TableSectors[0] && sector != st.classic.TableSectors[1];
            OpResult first = here ? (t6 ? VKM_T6_Function_ProgramSector_for_real_address(s, sector, rawAddress, systemWrite)
                                        : VKM4_Function_ProgramSector_for_real_address(s, sector, rawAddress, systemWrite))
                                  : (t6 ? VKM_T6_Function_ProgramSector(s, sector, rawAddress, systemWrite)
                                        : VKM4_Function_ProgramSector(s, sector, rawAddress, systemWrite));
            if (first) return first;
            // The second try goes through the mapping, with the card's own
            // request layout.
            return SecondTry(s, std::move(first), [&] {
                return t6 ? VKM_T6_Function_ProgramSector(s, sector, rawAddress, systemWrite)
                          : VKM4_Function_ProgramSector(s, sector, rawAddress, systemWrite);
            });
        }
        default:
            s.host.messageBox(kUnexpectedGenerationText, MsgKind::Error);
            return OpResult::Failed();
    }
}

// ---------------------------------------------------------------------------
// Reading.

SectorRead VKM1_2_Function_ReadSector(Session& s, uint16_t sector) {
    Trace(s, "VKM1_2_Function_ReadSector");
    SessionState& st = s.st;
    std::vector<uint8_t> data;
    std::string fault;
    uint8_t sum = 0, x = 0, cardSum = 0, cardXor = 0;
    bool ok = false;
    Protocol p(s);
    const uint8_t release = 0x00;
    for (int attempts = st.RetryCount; Attempt(s, attempts, st.RetryCount) && !ok; --attempts) {
        if (!SelectSector12(s, sector)) break;
        if (!Send(s, proto::MakeRequest(Cmd::ReadSector12))) break;
        p.expectBulk(kSectorSize);
        p.Comm1_WriteCommData(&release, 1);
        const bool arrived = p.awaitReply(kRead12DataWaitMs);
        data = p.takeBulk();
        if (!arrived) {
            fault = "0057";
            p.Comm1_WriteCommData(&release, 1);
            // The card answers that byte with its checksum frame.
            DropOwedReply(s, kRead12SumWaitMs);
            continue;
        }
        const pkg::SectorSums sums = pkg::SumSector(data);
        sum = sums.sum8;
        x = sums.xor8;
        p.expectReply();
        p.Comm1_WriteCommData(&release, 1);
        if (!p.awaitReply(kRead12SumWaitMs)) {
            fault = "0056";
            continue;
        }
        const auto& reply = p.reply();
        cardSum = reply[2];
        cardXor = reply[3];
        ok = reply[1] == 0x7F && cardSum == sum && cardXor == x;
        if (!ok) fault = "0055";
    }
    if (ok) return {std::move(data), {}};
    const Fault f = ShowFault(s, fault);
    if (fault == "0055") {
        LogSumMismatch(s, sector, sum, x, cardSum, cardXor);
    }
    return {{}, f};
}

SectorRead VKM3_Function_ReadSector(Session& s, uint16_t sector) {
    Trace(s, "VKM3_Function_ReadSector");
    const Cmd start = sector == kCatalogueSector ? Cmd::StartRead3Logical : Cmd::StartRead3;
    proto::Request piece = proto::MakeRequest(Cmd::Continue);
    const proto::CommandSpec& spec = proto::Command(start);
    piece.replyWait = spec.replyWait;
    piece.total = spec.total;
    return ReadAcked(s, proto::MakeRequest(start, {Hi(sector), Lo(sector)}), piece);
}

SectorRead VKM4_Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress) {
    Trace(s, "VKM4_Function_ReadSector");
    if (ReadUnmapped(s, sector, rawAddress)) return {std::vector<uint8_t>(kSectorSize, 0xFF), {}};
    const uint16_t physical = rawAddress != 0 ? sector : s.st.classic.LogicalToPhysical[sector];
    const bool logical = rawAddress == 0 && sector == kCatalogueSector;
    const proto::Request start =
        logical ? proto::MakeRequest(Cmd::StartRead45Logical, {Hi(physical), Lo(physical), Hi(sector), Lo(sector)})
                : proto::MakeRequest(Cmd::StartRead45, {Hi(physical), Lo(physical)});
    proto::Request piece = proto::MakeRequest(Cmd::Continue);
    piece.replyWait = start.replyWait;
    piece.total = start.total;
    return ReadAcked(s, start, piece);
}

SectorRead VKM_T6_Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress) {
    Trace(s, "VKM_T6_Function_ReadSector");
    if (ReadUnmapped(s, sector, rawAddress)) return {std::vector<uint8_t>(kSectorSize, 0xFF), {}};
    const uint16_t physical = rawAddress != 0 ? sector : s.st.classic.LogicalToPhysical[sector];
    const bool logical = rawAddress == 0 && sector == kCatalogueSector;
    const proto::Request start =
        logical ? proto::MakeRequest(Cmd::ReadT6Logical, {Hi(physical), Lo(physical), Hi(sector), Lo(sector)})
                : proto::MakeRequest(Cmd::ReadT6, {Hi(physical), Lo(physical)});
    return ReadAcked(s, start, proto::MakeRequest(Cmd::Continue6));
}

SectorRead VKM6_ReadSector(Session& s, uint32_t sector, uint8_t form) {
    Debug_function_trace(s, "VKM6_Function_ReadSector");
    Protocol p(s);
    std::string fault;
    const uint8_t a[4] = {static_cast<uint8_t>(sector >> 24), static_cast<uint8_t>(sector >> 16),
                          static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector)};
    const proto::Request start = form == 0 ? proto::MakeRequest(Cmd::StartRead6, {a[0], a[1], a[2], a[3]})
                                           : proto::MakeRequest(Cmd::StartRead6Logical, {a[0], a[1], a[2], a[3]});
    const proto::Request cont = proto::MakeRequest(Cmd::Continue6);
    std::vector<uint8_t> data;
    bool ok = false;
    for (int32_t attempts = s.st.RetryCount; Attempt(s, attempts, s.st.RetryCount) && !ok; --attempts) {
        p.expectReply();
        if (!p.Send(start)) break;  // an unanswered read is not tried again
        p.expectBulk(kSectorSize);
        // The packets of one sector come within the read's total time-out; a
        // card that stops sending cannot hold the loop longer.
        const uint64_t deadline = s.clock.nowMs() + start.total;
        // A piece that does not come ends the attempt: it waited out what
        // was left of the time (or found the line gone, when asking again
        // would only go round without waiting).
        while (p.bulkSize() < kSectorSize && s.clock.nowMs() < deadline) {
            p.expectBulk(proto::kPacketSize, false);
            const uint32_t left = static_cast<uint32_t>(deadline - s.clock.nowMs());
            if (!p.Send_Package_VKM3(cont.bytes.data(), cont.count, cont.mode, cont.replyWait, std::min(cont.total, left)))
                break;
        }
        const bool complete = p.replyComplete();
        data = p.takeBulk();
        ok = complete && data.size() == kSectorSize;
        if (!ok) fault = "0056";
    }
    s.host.setStatus2("");
    if (ok) return {std::move(data), {}};
    return {{}, ShowFault(s, fault)};
}

SectorRead Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress) {
    Debug_function_trace(s, "Function_ReadSector");
    switch (s.st.card.Generation) {
        case gen::I:
        case gen::II:
            return VKM1_2_Function_ReadSector(s, sector);
        case gen::III:
            return VKM3_Function_ReadSector(s, sector);
        case gen::IV:
        case gen::V:
            return VKM4_Function_ReadSector(s, sector, rawAddress);
        case gen::VI_Test:
            return VKM_T6_Function_ReadSector(s, sector, rawAddress);
        case gen::VI:
            return VKM6_ReadSector(s, sector, 0);
        default:
            s.host.messageBox(kUnexpectedGenerationText, MsgKind::Error);
            return {};
    }
}

// ---------------------------------------------------------------------------
// Erasing.

namespace {

bool EraseFlash(Session& s, uint8_t mode, uint32_t target) {
    const CardGeneration g = s.st.card.Generation;
    const bool classic12 = g == gen::I || g == gen::II;
    if (mode == 0) {
        if (classic12) return target <= 0xFF && ChipErase12(s, static_cast<uint8_t>(target));
        const proto::Request erase = proto::MakeRequest(Cmd::EraseChip);
        bool ok = false;
        {
            LongWaitNotice notice(s, "erasing the chip", {}, erase.total, msg::Erasing);
            ok = Send(s, erase);
        }
        if (!ok && Unanswered(s)) ShowFault(s, SilentFault(s, "0000"));
        return ok;
    }
    if (mode != 1) return false;
    if (classic12) return SectorErase12(s, target, {});
    if (target > 0xFFFF) return false;
    return ErasePair(s, target, false);
}

}  // namespace

OpResult Erase_Flash(Session& s, uint8_t mode, uint32_t target) {
    Debug_function_trace(s, "Erase_Flash");
    // The erase's steps show their faults as they arise (an unanswered
    // request, a chip erased too fast, a lost partner); the result is the
    // last of them.
    const FaultWatch faults(s);
    return faults.result(EraseFlash(s, mode, target));
}

}  // namespace vkm
