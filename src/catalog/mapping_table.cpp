#include "catalog/mapping_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/logs.h"
#include "app/main_form.h"
#include "app/wait_dialog.h"
#include "device/sector_ops.h"

namespace vkm {

namespace {

constexpr int kMaxPasses = 4;
constexpr int kMaxWriteAttempts = 4;

std::string Hex4(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// OperationBusy and the raised priority for the duration of a table access.
class BusyFrame {
public:
    explicit BusyFrame(Session& s) : s_(s) {
        s_.st.OperationBusy = true;
        SetPriority(s_, 2);
    }
    ~BusyFrame() {
        SetPriority(s_, 1);
        s_.st.OperationBusy = false;
    }
    BusyFrame(const BusyFrame&) = delete;
    BusyFrame& operator=(const BusyFrame&) = delete;

private:
    Session& s_;
};

// Reads one physical sector; true with its bytes in BulkStream.
bool ReadRaw(Session& s, uint16_t sector) {
    Function_ReadSector(s, sector, 1);
    return s.st.BulkStream.size() == kSectorSize;
}

bool SlotScheme(uint8_t generation) { return generation == gen::V || generation == gen::VI_Test; }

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
    const bool slots = SlotScheme(st.Generation);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        BusyFrame busy(s);
        if (slots) {
            const uint32_t a = st.SystemSectors[2] + 2u * static_cast<uint32_t>(pass);
            if (a > st.SystemSectors[4]) break;
            st.SystemSectors[0] = static_cast<uint16_t>(a);
            st.SystemSectors[1] = static_cast<uint16_t>(st.SystemSectors[3] + 2u * static_cast<uint32_t>(pass));
        }
        const uint16_t a = st.SystemSectors[0], b = st.SystemSectors[1];
        Log(s, "READ MAPPING TABLE!" + Hex4(a) + "," + Hex4(b));
        s.host.setStatus1(Msg(s, msg::GettingFat));
        Log(s, Msg(s, msg::GettingFat));
        wait.Show();
        wait.setLabel(Msg(s, msg::GettingFat));
        wait.setProgress(10);
        s.host.setStatus2("");

        lastPassRead = true;
        if (slots) {
            if (ReadRaw(s, b)) {
                if (!SectorBHasSignature(st.BulkStream)) continue;
            } else {
                Log(s, "READ MAPPING TABLE!--read err" + Hex4(b));
            }
        }
        work.assign(kMappingTableBytes, 0xFF);
        bool both = false;
        if (ReadRaw(s, a)) {
            std::copy(st.BulkStream.begin(), st.BulkStream.end(), work.begin());
            if (ReadRaw(s, b)) {
                std::copy(st.BulkStream.begin(), st.BulkStream.end(), work.begin() + kSectorSize);
                both = true;
            }
        } else {
            Log(s, "READ MAPPING TABLE!--read err" + Hex4(a));
        }
        wait.setProgress(TForm_Wait::kBarMax);
        std::fill(st.LogicalToPhysical.begin(), st.LogicalToPhysical.end(), kUnmapped);
        if (both) {
            DecodeMappingTable(work, st.LogicalToPhysical);
            if (!slots || MappingTableValid(st.LogicalToPhysical)) break;
            continue;
        }
        lastPassRead = false;
        Log(s, "READ MAPPING TABLE!--read err" + Hex4(b));
    }

    if (MappingTableValid(st.LogicalToPhysical)) {
        Log(s, "MAPPING TABLE EXIST");
    } else {
        Log(s, "MAPPING TABLE not exist");
        s.host.setStatus2(Msg(s, msg::FatNotExist));
        MakeEmptyMappingTable(st.LogicalToPhysical);
    }
    const uint32_t n = std::min<uint32_t>(st.SectorCount, kMappingEntries);
    std::fill(st.PhysicalInUse.begin(), st.PhysicalInUse.begin() + n, 0);
    for (uint32_t j = 0; j < n; ++j) {
        const uint16_t p = st.LogicalToPhysical[j];
        if (p != kUnmapped) st.PhysicalInUse[p] = 1;
    }
    wait.Close();
    st.CatalogueRead = true;
    st.CatalogueFresh = true;  // the install and delete workflows' name for the same mark
    return lastPassRead;
}

bool Function_VKM5_verify_mapping_table(Session& s) {
    Debug_function_trace(s, "Function_VKM5_verify_mapping_table");
    SessionState& st = s.st;
    std::vector<uint8_t> work;
    bool readA = false, readB = false;
    {
        BusyFrame busy(s);
        readA = ReadRaw(s, st.SystemSectors[0]);
        if (readA) work = st.BulkStream;
        readB = ReadRaw(s, st.SystemSectors[1]);
        if (readB) work.insert(work.end(), st.BulkStream.begin(), st.BulkStream.end());
    }
    // A table that was not read whole is not verified.
    if (!readA || !readB || st.MappingTableImage.size() < kMappingTableBytes) return false;
    return std::equal(work.begin(), work.end(), st.MappingTableImage.begin());
}

bool Function_Write_Mapping_Table(Session& s) {
    Debug_function_trace(s, "Function_Write_Mapping_Table");
    SessionState& st = s.st;
    EnsureMappingTables(st);
    // A whole-card image's sectors went where programming placed them (an
    // erased sector takes no physical sector, a card with content has other
    // sectors in use), so the table records that placement rather than
    // mapping sectors 0 to 127 to themselves; it gets the signature.
    if (st.RawImageLoaded) SetMappingSignature(st.LogicalToPhysical);
    st.MappingTableImage = EncodeMappingTable(st.LogicalToPhysical);
    st.LogicalToPhysical[kChecksumEntry] = MappingChecksum(st.LogicalToPhysical);

    auto writePair = [&s, &st] {
        return Function_ProgramSector(s, st.SystemSectors[0], 1, 0) &&
               Function_ProgramSector(s, st.SystemSectors[1], 1, 0);
    };
    if (!SlotScheme(st.Generation)) return writePair();

    bool ok = false;
    for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
        ok = writePair() && Function_VKM5_verify_mapping_table(s);
        if (ok) return true;
        // Never move above the slot in use; below the lowest there is none.
        if (st.SystemSectors[1] == st.SystemSectors[3]) return false;
        st.SystemSectors[0] = static_cast<uint16_t>(st.SystemSectors[0] - 2);
        st.SystemSectors[1] = static_cast<uint16_t>(st.SystemSectors[1] - 2);
    }
    return ok;
}

}  // namespace vkm
