#include "catalog/mapping_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/hex.h"
#include "app/logs.h"
#include "app/platform.h"
#include "app/wait_dialog.h"
#include "catalog/journal.h"
#include "device/sector_ops.h"

namespace vkm {

namespace {

constexpr int kMaxPasses = 4;
constexpr int kMaxWriteAttempts = 4;

std::string Hex4(uint32_t v) { return Hex(v & 0xFFFF, 4); }

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// Busy and the raised priority for the duration of a table access.
class BusyFrame {
public:
    explicit BusyFrame(Session& s) : s_(s), busy_(s) { SetPriority(s_, 2); }
    ~BusyFrame() { SetPriority(s_, 1); }
    BusyFrame(const BusyFrame&) = delete;
    BusyFrame& operator=(const BusyFrame&) = delete;

private:
    Session& s_;
    BusyScope busy_;
};

// Reads one physical sector; true with its bytes in out.
bool ReadRaw(Session& s, uint16_t sector, std::vector<uint8_t>& out) {
    out = Function_ReadSector(s, sector, 1).bytes;
    return out.size() == kSectorSize;
}

bool SlotScheme(CardGeneration generation) { return generation == gen::V || generation == gen::VI_Test; }

}  // namespace

uint16_t MappingChecksum(std::span<const uint16_t> table) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kChecksumEntry && i < table.size(); ++i) sum += table[i];
    return static_cast<uint16_t>(sum);
}

void SetMappingSignature(std::span<uint16_t> table) {
    for (size_t k = 0; k < 4; ++k)
        table[kSignatureEntry + k] = static_cast<uint16_t>(static_cast<uint8_t>(kMappingSignature[2 * k]) << 8 |
                                                           static_cast<uint8_t>(kMappingSignature[2 * k + 1]));
}

bool MappingTableValid(std::span<const uint16_t> table) {
    if (table.size() != kMappingEntries) return false;
    for (size_t k = 0; k < 4; ++k) {
        const uint16_t want = static_cast<uint16_t>(static_cast<uint8_t>(kMappingSignature[2 * k]) << 8 |
                                                    static_cast<uint8_t>(kMappingSignature[2 * k + 1]));
        if (table[kSignatureEntry + k] != want) return false;
    }
    return table[0] != kUnmapped && table[kChecksumEntry] == MappingChecksum(table);
}

void MakeEmptyMappingTable(std::span<uint16_t> table) {
    std::fill(table.begin(), table.end(), kUnmapped);
    SetMappingSignature(table);
    table[kChecksumEntry] = MappingChecksum(table);
}

std::vector<uint8_t> EncodeMappingTable(std::span<const uint16_t> table) {
    std::vector<uint8_t> out(kMappingTableBytes, 0xFF);
    for (size_t i = 0; i < kChecksumEntry; ++i) {
        out[2 * i] = static_cast<uint8_t>(table[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(table[i]);
    }
    const uint16_t sum = MappingChecksum(table);
    out[2 * kChecksumEntry] = static_cast<uint8_t>(sum >> 8);
    out[2 * kChecksumEntry + 1] = static_cast<uint8_t>(sum);
    return out;
}

void DecodeMappingTable(std::span<const uint8_t> image, std::span<uint16_t> table) {
    const size_t n = std::min(table.size(), image.size() / 2);
    for (size_t i = 0; i < n; ++i) table[i] = static_cast<uint16_t>(image[2 * i] << 8 | image[2 * i + 1]);
}

bool SectorBHasSignature(std::span<const uint8_t> sectorB) {
    return sectorB.size() >= kSignatureOffsetInB + 8 &&
           std::memcmp(sectorB.data() + kSignatureOffsetInB, kMappingSignature, 8) == 0;
}

bool Function_Read_MAPPING_TABLE(Session& s) {
    Debug_function_trace(s, "Function_Read_MAPPING_TABLE");
    SessionState& st = s.st;
    EnsureMappingTables(st);
    TForm_Wait wait(s);
    std::vector<uint8_t> work;
    bool lastPassRead = true;
    const bool slots = SlotScheme(st.card.Generation);
    // A card none of whose slots carries a signature has no table: what
    // memory held before (another card's, or the one just invalidated) is
    // not it.
    std::fill(st.classic.LogicalToPhysical.begin(), st.classic.LogicalToPhysical.end(), kUnmapped);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        BusyFrame busy(s);
        if (slots) {
            const uint32_t a = st.card.SystemSectors[2] + 2u * static_cast<uint32_t>(pass);
            if (a > st.card.SystemSectors[4]) break;
            st.classic.TableSectors[0] = static_cast<uint16_t>(a);
            st.classic.TableSectors[1] = static_cast<uint16_t>(st.card.SystemSectors[3] + 2u * static_cast<uint32_t>(pass));
        }
        const uint16_t a = st.classic.TableSectors[0], b = st.classic.TableSectors[1];
        Log(s, "READ MAPPING TABLE!" + Hex4(a) + "," + Hex4(b));
        s.host.setStatus1(Msg(s, msg::GettingFat));
        Log(s, Msg(s, msg::GettingFat));
        wait.Show();
        wait.setLabel(Msg(s, msg::GettingFat));
        wait.setProgress(10);
        s.host.setStatus2("");

        lastPassRead = true;
        std::vector<uint8_t> sector;
        if (slots) {
            if (ReadRaw(s, b, sector)) {
                if (!SectorBHasSignature(sector)) continue;
            } else {
                Log(s, "READ MAPPING TABLE!--read err" + Hex4(b));
            }
        }
        work.assign(kMappingTableBytes, 0xFF);
        bool both = false;
        if (ReadRaw(s, a, sector)) {
            std::copy(sector.begin(), sector.end(), work.begin());
            if (ReadRaw(s, b, sector)) {
                std::copy(sector.begin(), sector.end(), work.begin() + kSectorSize);
                both = true;
            }
        } else {
            Log(s, "READ MAPPING TABLE!--read err" + Hex4(a));
        }
        wait.setProgress(TForm_Wait::kBarMax);
        std::fill(st.classic.LogicalToPhysical.begin(), st.classic.LogicalToPhysical.end(), kUnmapped);
        if (both) {
            DecodeMappingTable(work, st.classic.LogicalToPhysical);
            if (!slots || MappingTableValid(st.classic.LogicalToPhysical)) break;
            continue;
        }
        lastPassRead = false;
        Log(s, "READ MAPPING TABLE!--read err" + Hex4(b));
    }

    if (MappingTableValid(st.classic.LogicalToPhysical)) {
        Log(s, "MAPPING TABLE EXIST");
    } else {
        Log(s, "MAPPING TABLE not exist");
        s.host.setStatus2(Msg(s, msg::FatNotExist));
        MakeEmptyMappingTable(st.classic.LogicalToPhysical);
    }
    // What the card shows, for the journal and the allocation of new data:
    // the table read, or the empty one a card without a valid table lists.
    if (lastPassRead) {
        st.classic.CardMappingImage = EncodeMappingTable(st.classic.LogicalToPhysical);
    } else {
        st.classic.CardMappingImage.clear();
    }
    MarkPhysicalOnCard(st, st.classic.LogicalToPhysical, false);
    const uint32_t n = std::min<uint32_t>(st.card.SectorCount, kMappingEntries);
    std::fill(st.classic.PhysicalInUse.begin(), st.classic.PhysicalInUse.begin() + n, 0);
    for (uint32_t j = 0; j < n; ++j) {
        const uint16_t p = st.classic.LogicalToPhysical[j];
        if (p != kUnmapped) st.classic.PhysicalInUse[p] = 1;
    }
    wait.Close();
    st.classic.CatalogueRead = true;
    st.CatalogueFresh = true;  // the install and delete workflows' name for the same mark
    return lastPassRead;
}

void MarkPhysicalOnCard(SessionState& st, std::span<const uint16_t> table, bool add) {
    if (!add || st.classic.PhysicalOnCard.size() != kMappingEntries) st.classic.PhysicalOnCard.assign(kMappingEntries, 0);
    const size_t n = std::min<size_t>(table.size(), kSignatureEntry);
    for (size_t l = 0; l < n; ++l) {
        const uint16_t p = table[l];
        if (p != kUnmapped && p <= st.card.SectorCount) st.classic.PhysicalOnCard[p] = 1;
    }
}

MappingSlots ProbeMappingSlots(Session& s) {
    SessionState& st = s.st;
    MappingSlots v;
    const int n = MappingSlotCount(st);
    v.bSigned.assign(static_cast<size_t>(n), -1);
    std::vector<uint16_t> table(kMappingEntries);
    for (int i = 0; i < n; ++i) {
        const uint16_t a = static_cast<uint16_t>(st.card.SystemSectors[2] + 2 * i);
        const uint16_t b = static_cast<uint16_t>(st.card.SystemSectors[3] + 2 * i);
        // Sector B is read first (its signature says whether the slot holds
        // a table at all), then A; the table is A followed by B. When B did
        // not read the first time, it is read again after A.
        std::vector<uint8_t> sectorB;
        const bool readB = ReadRaw(s, b, sectorB);
        if (readB) {
            v.bSigned[static_cast<size_t>(i)] = SectorBHasSignature(sectorB) ? 1 : 0;
            if (!v.bSigned[static_cast<size_t>(i)]) continue;
        }
        std::vector<uint8_t> image;
        if (!ReadRaw(s, a, image)) continue;
        if (!readB && !ReadRaw(s, b, sectorB)) continue;
        image.insert(image.end(), sectorB.begin(), sectorB.end());
        DecodeMappingTable(image, table);
        if (MappingTableValid(table)) {
            v.found = i;
            v.foundB = std::move(sectorB);
            break;
        }
    }
    return v;
}

int MappingSlotCount(const SessionState& st) {
    if (!SlotScheme(st.card.Generation) || st.card.SystemSectors[4] < st.card.SystemSectors[2]) return 1;
    return (st.card.SystemSectors[4] - st.card.SystemSectors[2]) / 2 + 1;
}

bool Function_VKM5_verify_mapping_table(Session& s) {
    Debug_function_trace(s, "Function_VKM5_verify_mapping_table");
    SessionState& st = s.st;
    std::vector<uint8_t> work, second;
    bool readA = false, readB = false;
    {
        BusyFrame busy(s);
        readA = ReadRaw(s, st.classic.TableSectors[0], work);
        readB = ReadRaw(s, st.classic.TableSectors[1], second);
        if (readB) work.insert(work.end(), second.begin(), second.end());
    }
    // A table that was not read whole is not verified.
    if (!readA || !readB || st.classic.MappingTableImage.size() < kMappingTableBytes) return false;
    return std::equal(work.begin(), work.end(), st.classic.MappingTableImage.begin());
}

namespace {

// Makes slot i the table in use (elements 0 and 1).
void SelectSlot(SessionState& st, int i) {
    st.classic.TableSectors[0] = static_cast<uint16_t>(st.card.SystemSectors[2] + 2 * i);
    st.classic.TableSectors[1] = static_cast<uint16_t>(st.card.SystemSectors[3] + 2 * i);
}

// The slot whose A is element 0, or the highest when element 0 is none.
int SlotInUse(const SessionState& st) {
    const int n = MappingSlotCount(st);
    for (int i = 0; i < n; ++i)
        if (st.card.SystemSectors[2] + 2 * i == st.classic.TableSectors[0]) return i;
    return n - 1;
}

// Writes A and B of the slot in use from MappingTableImage, B only after A.
bool WritePair(Session& s) {
    const auto& pair = s.st.classic.TableSectors;
    return Function_ProgramSector(s, pair[0], 1, 0) && Function_ProgramSector(s, pair[1], 1, 0);
}

bool WriteVerified(Session& s, int slot) {
    SelectSlot(s.st, slot);
    return WritePair(s) && Function_VKM5_verify_mapping_table(s);
}

// Sector B with the signature cleared: what a reader never takes for a table.
std::vector<uint8_t> Unsigned(std::span<const uint8_t> sectorB) {
    std::vector<uint8_t> b(sectorB.begin(), sectorB.end());
    b.resize(kSectorSize, 0xFF);
    std::fill(b.begin() + kSignatureOffsetInB, b.begin() + kSignatureOffsetInB + 8, 0);
    return b;
}

// Rewrites sector B of a slot without the signature and reads it back: a
// reader passes the slot from then on. Any mixture of the old and the new
// content a cut leaves is the old sector or has no signature.
bool InvalidateSlot(Session& s, int slot, std::span<const uint8_t> sectorB) {
    const uint16_t b = static_cast<uint16_t>(s.st.card.SystemSectors[3] + 2 * slot);
    if (!ProgramPhysicalSector(s, b, Unsigned(sectorB))) return false;
    std::vector<uint8_t> now;
    return ReadRaw(s, b, now) && !SectorBHasSignature(now);
}

// Generation V and the test unit. The reader takes the lowest valid slot,
// so the new table goes where it becomes the one read only once both its
// sectors are written and verified, and the old one stays the one read
// until then:
//   - the table in use is above the lowest slot: the slots below it are
//     all invalid; the new table goes into the next lower one (the next
//     below that when it fails), sector B's signature cleared first if it
//     carries one, so a cut between A and B leaves that slot invalid;
//   - it is in the lowest slot: the new table goes into the next higher
//     slot and is verified; then the slots below it lose their signature,
//     the old table's last;
//   - no slot holds a valid table: the slot in use, then downward.
bool WriteSlotsSafely(Session& s) {
    SessionState& st = s.st;
    const int n = MappingSlotCount(st);
    const MappingSlots v = ProbeMappingSlots(s);
    const std::span<const uint8_t> newB(st.classic.MappingTableImage.data() + kSectorSize, kSectorSize);
    if (v.found < 0) {
        for (int j = SlotInUse(st), tries = 0; j >= 0 && tries < kMaxWriteAttempts; --j, ++tries)
            if (WriteVerified(s, j)) return true;
        return false;
    }
    if (v.found > 0) {
        for (int j = v.found - 1; j >= 0; --j) {
            if (v.bSigned[static_cast<size_t>(j)] != 0) {
                SelectSlot(st, j);
                if (!InvalidateSlot(s, j, newB)) continue;
            }
            if (WriteVerified(s, j)) {
                Memo2_Lines_Add(s, "", "Mapping table written to slot " + Hex4(st.classic.TableSectors[0]) + "," +
                                           Hex4(st.classic.TableSectors[1]) + "; the lower slots hold none");
                return true;
            }
        }
        SelectSlot(st, v.found);
        return false;
    }
    for (int j = 1; j < n; ++j) {
        if (!WriteVerified(s, j)) continue;
        for (int k = j - 1; k >= 0; --k) {
            if (!InvalidateSlot(s, k, k == 0 ? std::span<const uint8_t>(v.foundB) : newB)) {
                // The old table (or a failed slot) may still be read first.
                SelectSlot(st, 0);
                return false;
            }
        }
        SelectSlot(st, j);
        Memo2_Lines_Add(s, "", "Mapping table written to slot " + Hex4(st.classic.TableSectors[0]) + "," +
                                   Hex4(st.classic.TableSectors[1]) + "; the slots below it no longer read as a table");
        return true;
    }
    SelectSlot(st, 0);
    return false;
}

}  // namespace

bool InvalidateMappingTables(Session& s) {
    SessionState& st = s.st;
    EnsureMappingTables(st);
    if (!SlotScheme(st.card.Generation)) {
        MakeEmptyMappingTable(st.classic.LogicalToPhysical);
        st.classic.MappingTableImage = EncodeMappingTable(st.classic.LogicalToPhysical);
        return WritePair(s);
    }
    for (int i = 0; i < MappingSlotCount(st); ++i) {
        const uint16_t b = static_cast<uint16_t>(st.card.SystemSectors[3] + 2 * i);
        std::vector<uint8_t> sectorB;
        if (!ReadRaw(s, b, sectorB)) return false;
        if (SectorBHasSignature(sectorB) && !InvalidateSlot(s, i, sectorB)) return false;
    }
    return true;
}

OpResult Function_Write_Mapping_Table(Session& s) {
    Debug_function_trace(s, "Function_Write_Mapping_Table");
    SessionState& st = s.st;
    // The table may go through several slots before one takes it; a slot
    // that failed before another took the table fails nothing.
    const FaultWatch faults(s);
    EnsureMappingTables(st);
    // A whole-card image's sectors went where programming placed them (an
    // erased sector takes no physical sector, a card with content has other
    // sectors in use), so the table records that placement rather than
    // mapping sectors 0 to 127 to themselves; it gets the signature.
    if (st.RawImageLoaded) SetMappingSignature(st.classic.LogicalToPhysical);
    st.classic.MappingTableImage = EncodeMappingTable(st.classic.LogicalToPhysical);
    st.classic.LogicalToPhysical[kChecksumEntry] = MappingChecksum(st.classic.LogicalToPhysical);

    // A table written on its own is a run of its own; within programming it
    // belongs to that run's journal entry.
    JournalRun run(s, "mapping table");
    if (!run.begin()) return faults.result(false);
    if (st.classic.Journal) st.classic.Journal->planned(true, st.classic.MappingTableImage);
    const bool ok = SlotScheme(st.card.Generation) ? WriteSlotsSafely(s) : WritePair(s);
    // The card shows the new table now; after a failure it may show either.
    MarkPhysicalOnCard(st, st.classic.LogicalToPhysical, !ok);
    if (ok) st.classic.CardMappingImage = st.classic.MappingTableImage;
    run.finish(ok);
    return faults.result(ok);
}

}  // namespace vkm
