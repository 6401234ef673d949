/*
 * Reads, decodes and rebuilds the card's catalogue sector. DecodeFatSector and DecodeFatEntry turn
 * the stored big-endian bytes into VKM_FatData, and EncodeFatSector writes entries back in one
 * contiguous run from offset 108. Function_ReadFAT fills CardFat and WorkingFat from the card and,
 * on mapped generations, rebuilds PhysicalInUse from LogicalToPhysical. Function_FATRefresh
 * squeezes WorkingFat, optionally renumbers it with PackMapping, and encodes it into the second
 * sector of a target image. It relies on the magic, header word and header block that the last
 * ReadFAT stored.
 */
#include "catalog/fat.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/hex.h"
#include "app/codepage.h"
#include "app/logs.h"
#include "app/platform.h"
#include "app/wait_dialog.h"
#include "catalog/journal.h"
#include "device/sector_ops.h"
#include "package/ansi.h"
#include "package/srec.h"

namespace vkm {

namespace {

// Logged when the sector carries the pre-programmed magic; kNormalLog is logged only for the other
// known magics, not for an unknown one.
constexpr const char* kPreProgrammedLog = "這主機內的軟體為預燒錄";
constexpr const char* kNormalLog = "這主機內的軟體為正常燒錄";

// Big-endian 16-bit read: bytes 0xA1 0x1E give 0xA11E. There is no bounds check; DecodeFatSector
// checks the sector size first.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Only the low 16 bits of v are stored, high byte first.
void Put16(std::span<uint8_t> b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

std::string HexMin2(uint32_t v) { return Hex(v, 2); }

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// An entry that lies wholly inside a card of sectorCount sectors.
bool OnCard(const VKM_FatData& e, uint32_t sectorCount) {
    // Kind 0 marks an empty slot and never counts. The sum is taken in 64 bits so start plus
    // length cannot wrap.
    return e.Kind != 0 && uint64_t{e.StartSector} + e.SectorLength <= sectorCount;
}

// Index (0-based) of the on-card entry with the highest start below `below`
// (all entries when below is empty); equal starts: the later index.
std::optional<size_t> HighestBelow(const std::vector<VKM_FatData>& fat, std::optional<uint32_t> below,
                                   uint32_t sectorCount) {
    // Entries at or above `below` are skipped, so entries sharing the current start (one package)
    // are stepped over; `>=` lets the later index win a tie.
    std::optional<size_t> best;
    for (size_t i = 0; i < fat.size(); ++i) {
        if (!OnCard(fat[i], sectorCount)) continue;
        if (below && fat[i].StartSector >= *below) continue;
        if (!best || fat[i].StartSector >= fat[*best].StartSector) best = i;
    }
    return best;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string CutUtf8(std::string text, size_t max) {
    // A byte of the form 10xxxxxx continues a character, so n steps back to that character's lead
    // byte, which is cut too. Example: "ab" followed by a 3-byte character, with max 4: text[4]
    // and text[3] are continuations, text[2] is the lead, and the result is "ab".
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Format

VKM_FatData DecodeFatEntry(std::span<const uint8_t> b) {
    // Entry layout: kind at 0, attribute at 1, three title lines from 2, start at 80, length at
    // 82, description from 84. The span must hold kFatEntrySize bytes.
    VKM_FatData e;
    e.Kind = b[0];
    e.Attr = b[1];
    for (size_t line = 0; line < 3; ++line)
        std::copy_n(b.begin() + 2 + static_cast<long>(line * kTitleLineLength), kTitleLineLength,
                    reinterpret_cast<uint8_t*>(e.Title[line].data()));
    e.StartSector = Get16(b, 80);
    e.SectorLength = Get16(b, 82);
    std::copy_n(b.begin() + 84, kDescriptionSize, e.Description.begin());
    return e;
}

// Mirror of DecodeFatEntry; out must span kFatEntrySize bytes. Title and description bytes are
// copied raw.
void EncodeFatEntry(const VKM_FatData& e, std::span<uint8_t> b) {
    b[0] = e.Kind;
    b[1] = e.Attr;
    for (size_t line = 0; line < 3; ++line)
        std::copy_n(reinterpret_cast<const uint8_t*>(e.Title[line].data()), kTitleLineLength,
                    b.begin() + 2 + static_cast<long>(line * kTitleLineLength));
    Put16(b, 80, e.StartSector);
    Put16(b, 82, e.SectorLength);
    std::copy_n(e.Description.begin(), kDescriptionSize, b.begin() + 84);
}

// k is 1-based. k = 1 gives 108 and k = 151 gives 108 + 150 * 212 = 31,908; k = 152 jumps to
// 0x8000. k = 0 is never passed by the loop below.
size_t FatEntryOffset(size_t k) {
    return k <= kFatLowEntries ? kFatEntriesOffset + (k - 1) * kFatEntrySize
                               : kFatHighEntriesOffset + (k - kFatLowEntries - 1) * kFatEntrySize;
}

FatSector DecodeFatSector(std::span<const uint8_t> sector) {
    FatSector f;
    if (sector.size() < kSectorSize) return f;
    f.magic = Get16(sector, 0);
    f.known = f.magic == kFatMagicNormal || f.magic == kFatMagicPreProgrammed || f.magic == kFatMagicOld;
    std::copy_n(sector.begin() + 6, f.headerBlock.size(), f.headerBlock.begin());
    // The stored count is not checked against the layout: the loop stops at the first entry whose
    // 212 bytes would pass the sector's end. entries.size() can therefore fall below count, which
    // ReadFAT logs.
    f.count = Get16(sector, 106);
    for (size_t k = 1; k <= f.count; ++k) {
        const size_t at = FatEntryOffset(k);
        if (at + kFatEntrySize > kSectorSize) break;
        f.entries.push_back(DecodeFatEntry(sector.subspan(at, kFatEntrySize)));
    }
    return f;
}

// Entries go out contiguously from 108, unlike the read layout: (65,536 − 108) / 212 = 308 fit.
// But entry 152 lands at 32,120, not at 0x8000, which is why CatalogueFits caps a catalogue at
// 151.
std::vector<uint8_t> EncodeFatSector(uint16_t magic, uint16_t headerWord, uint16_t sectorCount,
                                     const std::array<uint8_t, 100>& headerBlock,
                                     std::span<const VKM_FatData> entries) {
    std::vector<uint8_t> out(kSectorSize, 0x00);
    std::span<uint8_t> b(out);
    Put16(b, 0, magic);
    Put16(b, 2, headerWord);
    Put16(b, 4, sectorCount);
    std::copy(headerBlock.begin(), headerBlock.end(), out.begin() + 6);
    const size_t fit = std::min(entries.size(), (kSectorSize - kFatEntriesOffset) / kFatEntrySize);
    Put16(b, 106, static_cast<uint32_t>(fit));
    for (size_t i = 0; i < fit; ++i)
        EncodeFatEntry(entries[i], b.subspan(kFatEntriesOffset + i * kFatEntrySize, kFatEntrySize));
    return out;
}

// Only lines starting "91" or "51" are judged, and only single characters are compared. "91 V3.4"
// gives major '3', minor '4' and returns true; "V3.5" returns false; a missing '.' after the major
// returns false.
bool SystemVersionTooOld(const std::string& line2) {
    if (line2.rfind("91", 0) != 0 && line2.rfind("51", 0) != 0) return false;
    const size_t v = line2.find_first_of("Vv");
    if (v == std::string::npos || v + 3 >= line2.size() || line2[v + 2] != '.') return false;
    const char major = line2[v + 1], minor = line2[v + 3];
    return major < '3' || (major == '3' && minor < '5');
}

void SqueezeFat(std::vector<VKM_FatData>& fat, std::vector<uint8_t>& marks,
                const std::function<std::string(std::string_view)>& toUtf8) {
    std::vector<VKM_FatData> kept;
    std::vector<uint8_t> keptMarks;
    // Stops once 256 entries are kept; later entries and their marks are dropped.
    for (size_t i = 0; i < fat.size() && kept.size() < kFatScratchEntries; ++i) {
        VKM_FatData e = fat[i];
        if (e.Kind == 0) continue;
        // The description text starts at byte 1 and is read for at most checked − 1 bytes up to
        // its first zero. For kind 1, byte 29 is moved to 127 and cleared first, which shortens
        // the text area to 28 bytes.
        size_t checked = 96;
        if (e.Kind == 1) {
            e.Kind = 2;
            e.Description[127] = e.Description[29];
            e.Description[29] = 0;
            checked = 28;
        }
        size_t n = 0;
        while (n < checked - 1 && e.Description[1 + n] != 0) ++n;
        // Converted text is cut to checked − 1 bytes and bytes 1 to checked are cleared first, so
        // at least one zero follows the text inside that area.
        if (!pkg::Isutf8(e.Description.data() + 1, n)) {
            const std::string text = CutUtf8(
                toUtf8(std::string_view(reinterpret_cast<const char*>(e.Description.data() + 1), n)), checked - 1);
            std::fill(e.Description.begin() + 1, e.Description.begin() + 1 + static_cast<long>(checked), 0);
            std::copy(text.begin(), text.end(), e.Description.begin() + 1);
        }
        kept.push_back(e);
        // A marks vector shorter than the catalogue yields 0 for the entries it does not cover.
        keptMarks.push_back(i < marks.size() ? marks[i] : 0);
    }
    fat = std::move(kept);
    marks = std::move(keptMarks);
}

void PackMapping(std::vector<VKM_FatData>& fat, std::span<uint16_t> l2p, uint32_t sectorCount) {
    // Every move is upward, so sectors are copied from the highest down. In an overlap, a source
    // slot that was cleared is rewritten later as a destination, so no mapping is lost. Slots
    // outside the table are skipped.
    auto move = [&](size_t idx, uint32_t newStart) {
        const uint32_t oldStart = fat[idx].StartSector;
        const uint32_t len = fat[idx].SectorLength;
        if (newStart == oldStart) return;
        for (uint32_t k = len; k-- > 0;) {
            const uint32_t from = oldStart + k, to = newStart + k;
            if (from >= l2p.size() || to >= l2p.size()) continue;
            l2p[to] = l2p[from];
            l2p[from] = kUnmapped;
        }
        // Every on-card entry sharing the old start is renumbered, since a package's entries share
        // one run of sectors.
        for (auto& e : fat)
            if (OnCard(e, sectorCount) && e.StartSector == oldStart) e.StartSector = newStart;
    };
    // Only entries that lie wholly on the card take part. One that a damaged
    // catalogue places past the card's end stays as it is, and nothing is
    // packed against it: that would carry mappings off the card, up to the
    // table's signature entries.
    // The top entry: the highest start, on equal starts the lowest index.
    std::optional<size_t> cur;
    // Strict `>` keeps the lowest index on equal starts; HighestBelow then skips the entries that
    // share this start.
    for (size_t i = 0; i < fat.size(); ++i)
        if (OnCard(fat[i], sectorCount) && (!cur || fat[i].StartSector > fat[*cur].StartSector)) cur = i;
    bool top = true;
    while (cur) {
        // The next entry down is looked up with cur's start before the top move, which only raises
        // that start.
        const std::optional<size_t> found = HighestBelow(fat, fat[*cur].StartSector, sectorCount);
        if (*cur == 0) break;  // entry 1, the system software, never moves
        if (top) {
            top = false;
            // The top entry is pushed to end at the card's end. Example: 100 sectors, top at 70
            // with length 20 ends at 90 and moves to 80.
            const uint32_t end = fat[*cur].StartSector + fat[*cur].SectorLength;
            if (end < sectorCount && fat[*cur].SectorLength <= sectorCount)
                move(*cur, sectorCount - fat[*cur].SectorLength);
        }
        if (!found) break;
        const uint32_t foundEnd = fat[*found].StartSector + fat[*found].SectorLength;
        // A gap below cur is closed by moving the lower entry up against it. Example: cur at 80,
        // found at 40 with length 30 ends at 70 < 80, so found moves to 50. Reaching index 0 stops
        // the walk.
        if (foundEnd < fat[*cur].StartSector) {
            if (*found == 0) break;
            move(*found, fat[*cur].StartSector - fat[*found].SectorLength);
        }
        cur = found;
    }
}

bool CatalogueFits(size_t entries, std::string* why) {
    // 151 entries fit; 152 are refused.
    if (entries <= kMaxCatalogueEntries) return true;
    if (why)
        *why = "The catalogue would hold " + std::to_string(entries) + " entries; a card keeps at most " +
               std::to_string(kMaxCatalogueEntries) + ", so nothing was written. Remove some software first.";
    return false;
}

size_t WorkingEntryCount(const SessionState& st) {
    return static_cast<size_t>(
        std::count_if(st.classic.WorkingFat.begin(), st.classic.WorkingFat.end(), [](const VKM_FatData& e) { return e.Kind != 0; }));
}

std::optional<size_t> NextInAddressOrder(std::span<const VKM_FatData> fat, size_t current) {
    std::optional<size_t> best;
    if (current >= fat.size()) return best;
    const uint32_t above = fat[current].StartSector;
    for (size_t i = 0; i < fat.size(); ++i) {
        // Entries starting at or below current's start are skipped, so siblings that share its
        // start are stepped over; `<=` makes the later index win a tie.
        if (fat[i].Kind == 0 || fat[i].StartSector <= above) continue;
        if (!best || fat[i].StartSector <= fat[*best].StartSector) best = i;
    }
    return best;
}

// ---------------------------------------------------------------------------
// Session operations

bool Function_ReadFAT(Session& s) {
    Debug_function_trace(s, "Function_ReadFAT");
    SessionState& st = s.st;
    // Each read clears CompactionSource, so later installs above sector 1 no longer copy data into
    // ProgramImage.
    st.classic.CompactionSource = false;
    TForm_Wait wait(s);
    std::vector<uint8_t> sector;
    {
        // The busy state and priority 2 cover only the card read; priority returns to 1 before
        // decoding.
        BusyScope busy(s);
        SetPriority(s, 2);
        Log(s, Msg(s, msg::GettingFat));
        s.host.setStatus1(Msg(s, msg::GettingFat));
        wait.Show();
        wait.setLabel(Msg(s, msg::GettingFat));
        wait.setProgress(10);
        s.host.setStatus2("");
        // Anything but one full sector, including an empty result, is treated as a failed read.
        sector = Function_ReadSector(s, kCatalogueSector, 0).bytes;
        wait.setProgress(TForm_Wait::kBarMax);
        SetPriority(s, 1);
    }
    // CardFat and the header block are cleared even when the read fails.
    st.classic.CardFat.clear();
    st.classic.FatHeaderBlock.fill(0);
    if (sector.size() != kSectorSize) {
        // The working catalogue of the last read stays as it was.
        st.classic.CardFatSector.clear();
        wait.Close();
        Log(s, Msg(s, msg::GettingFatFail));
        s.host.setStatus2(Msg(s, msg::GettingFatFail));
        return false;
    }

    st.classic.CardFatSector = sector;
    FatSector f = DecodeFatSector(sector);
    // Every other magic, the old 55 AA and unknown values included, becomes the normal magic for
    // the next refresh.
    if (f.magic == kFatMagicPreProgrammed) {
        st.classic.FatMagic = kFatMagicPreProgrammed;
        Log(s, kPreProgrammedLog);
    } else {
        st.classic.FatMagic = kFatMagicNormal;
        if (f.known) Log(s, kNormalLog);
    }
    // Header word and sector count are not taken from the sector: the constant 0x0200 and the
    // card's count (low 16 bits) are written back.
    st.classic.FatHeaderWord = 0x0200;
    st.classic.FatSectorCount = static_cast<uint16_t>(st.card.SectorCount);
    st.classic.FatHeaderBlock = f.headerBlock;
    // An unknown magic yields an empty catalogue even if the sector holds entry bytes.
    if (!f.known) {
        Log(s, Msg(s, msg::FatNotExist));
        s.host.setStatus2(Msg(s, msg::FatNotExist));
        f.entries.clear();
    } else if (f.entries.size() < f.count) {
        Log(s, "The catalogue names " + std::to_string(f.count) + " entries; " + std::to_string(f.entries.size()) +
                   " lie inside its sector and were read");
    }
    for (const VKM_FatData& e : f.entries) {
        const std::string name = TitleText(e, 0);
        // OldSystemVersion is reset only when an entry with this first title line is present;
        // otherwise it keeps its earlier value.
        if (name == "OBDII") {
            st.classic.OldSystemVersion = false;
            if (SystemVersionTooOld(TitleText(e, 1))) {
                st.classic.OldSystemVersion = true;
                s.host.messageBox(Msg(s, msg::ObdiiTooOldUpdate) + " " + FaultText(s, "0021"), MsgKind::Warning);
            }
        }
        Log(s, name);
        // Each entry is logged with its start (L), length (s) and end, start plus length (N).
        Log(s, "L:" + HexMin2(e.StartSector) + "   " + "s:" + HexMin2(e.SectorLength) + "   " +
                   "N:" + HexMin2(e.StartSector + e.SectorLength));
    }
    st.classic.CardFat = std::move(f.entries);
    // Install and delete edit only this copy; ClassicPlanHasChanges compares it with CardFat.
    st.classic.WorkingFat = st.classic.CardFat;

    if (IsMappedGeneration(st.card.Generation)) {
        // Every logical sector the card's table maps keeps its physical
        // sector, whether or not a catalogue entry names it: a whole-card
        // image without a catalogue (or with one that lists less than the
        // image holds) is data the card was given, and unmapping it here
        // would make it read as erased and let the next table drop it. A
        // deleted entry's sectors are unmapped by the delete itself. Only a
        // mapping to a sector the card does not have is dropped.
        EnsureMappingTables(st);
        // The index is capped at the table's last slot. The loop is inclusive, so slot SectorCount
        // is visited too; PhysicalInUse is rebuilt from zero over the same range.
        const size_t last = std::min<size_t>(st.card.SectorCount, kMappingEntries - 1);
        std::fill(st.classic.PhysicalInUse.begin(), st.classic.PhysicalInUse.begin() + static_cast<long>(last) + 1, 0);
        for (size_t l = 0; l <= last; ++l) {
            const uint16_t p = st.classic.LogicalToPhysical[l];
            if (p == kUnmapped) continue;
            if (p > st.card.SectorCount) {
                st.classic.LogicalToPhysical[l] = kUnmapped;
                continue;
            }
            st.classic.PhysicalInUse[p] = 1;
        }
    }

    wait.Close();
    Log(s, Msg(s, msg::GettingFatOk));
    s.host.setStatus2(Msg(s, msg::GettingFatOk));
    s.host.setStatus1("");
    // One zero mark per entry: nothing is newly planned after a read.
    st.classic.NewEntryMarks.assign(st.classic.WorkingFat.size(), 0);
    s.views.ItemFAT_OUT();
    st.classic.CatalogueRead = true;
    st.CatalogueFresh = true;  // the install and delete workflows' name for the same mark
    // The read-back that completes the journal entry of the last run.
    JournalAfterReadBack(s);
    return true;
}

void Function_FATRefresh(Session& s, std::vector<uint8_t>& target, bool packMapping) {
    Debug_function_trace(s, "Function_FATRefresh");
    SessionState& st = s.st;
    // Squeezing first drops empty entries and keeps the marks aligned with the entries that get
    // encoded.
    SqueezeFat(st.classic.WorkingFat, st.classic.NewEntryMarks, [&s](std::string_view t) { return ToUtf8FromAnsi(s, t); });
    if (packMapping) {
        EnsureMappingTables(st);
        // Renumbering happens before encoding, so the written sector carries the new starts.
        PackMapping(st.classic.WorkingFat, st.classic.LogicalToPhysical, st.card.SectorCount);
    }
    const std::vector<uint8_t> sector =
        EncodeFatSector(st.classic.FatMagic, st.classic.FatHeaderWord, st.classic.FatSectorCount, st.classic.FatHeaderBlock, st.classic.WorkingFat);
    // The target grows to at least two sectors of 0xFF, and the catalogue goes into the second
    // one.
    if (target.size() < 2 * kSectorSize) target.resize(2 * kSectorSize, 0xFF);
    std::copy(sector.begin(), sector.end(), target.begin() + static_cast<long>(kSectorSize));
    const pkg::SectorSums sums = pkg::SumSector(sector);
    // The records grow to at least two so the catalogue's record exists; only its sums are set,
    // and its other fields stay as they were.
    if (st.SectorRecords.size() < 2) st.SectorRecords.resize(2);
    st.SectorRecords[kCatalogueSector].sum8 = sums.sum8;
    st.SectorRecords[kCatalogueSector].xor8 = sums.xor8;
}

}  // namespace vkm
