/*
 * Turns the bytes of an identification reply into an Identification. The model code, found through
 * the reply's length byte, chooses the generation, line settings, sector count, chip selects,
 * system sectors and log lines; some replies are refused with a fault code instead.
 * VKM6_ComputeGeometry rounds a generation VI sector count up to a multiple of 16384 and derives
 * the table sizes from it, and IdentifyReply uses those sizes to refuse counts too small for the
 * tables. The serial helpers format identity bytes 4 to 7, and two generation III serial ranges
 * are rewritten into an "RR" form.
 */
#include "device/identify.h"

#include <algorithm>
#include <cctype>

#include "app/hex.h"

namespace vkm {

namespace {

std::string Hex2(uint8_t b) { return Hex(b, 2); }

// The cast to unsigned char keeps bytes above 0x7F out of toupper's undefined negative range.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const LineSettings kGenI{115200, Parity::None, StopBits::Two};
const LineSettings kGenII{230400, Parity::Mark, StopBits::Two};
const LineSettings kLater{230400, Parity::None, StopBits::Two};

void refuse(Identification& id, const char* fault) {
    id.accepted = false;
    id.fault = fault;
}

// Example: 1024 sectors give "Total space:64MB".
std::string CapacityLine(uint32_t sectors) { return "Total space:" + std::to_string(sectors / 16) + "MB"; }

}  // namespace

std::string HexQuad(const uint8_t* b) { return Hex2(b[0]) + " " + Hex2(b[1]) + " " + Hex2(b[2]) + " " + Hex2(b[3]); }

std::string SerialNumberKeyOf(const std::array<uint8_t, 8>& identity) {
    return Hex2(identity[4]) + Hex2(identity[5]) + Hex2(identity[6]) + Hex2(identity[7]);
}

VKM6Geometry VKM6_ComputeGeometry(uint32_t nmax) {
    VKM6Geometry g;
    g.VKM6_N_max = nmax;
    // The 64-bit sum cannot overflow near the 32-bit limit. Example: nmax 100000 gives 100002,
    // rounded up to 114688; that makes 7 allocation units, 28 directory units and 7168 directory
    // items.
    uint64_t aligned = static_cast<uint64_t>(nmax) + 2;
    if (aligned % 16384 != 0) aligned += 16384 - aligned % 16384;
    g.VKM6_N_max_alligned64KB = static_cast<uint32_t>(aligned);
    g.VKM6_N_AllocationTable = g.VKM6_N_max_alligned64KB / 16384;
    g.VKM6_N_dirTable = 4 * g.VKM6_N_AllocationTable;
    g.VKM6_N_MaxFileDirItems = 256 * g.VKM6_N_dirTable;
    return g;
}

Identification IdentifyReply(const std::array<uint8_t, kReplyBufferSize>& rb, uint8_t appMode) {
    Identification id;
    // n is the payload length, and the model code is the reply's last payload byte.
    const size_t n = rb[0] & 0x7F;
    id.modelCode = rb[n];

    if (n == 9) {  // generation I answers with nine payload bytes, whatever the last one
        id.accepted = true;
        id.setsGeneration = true;
        id.generation = gen::I;
        id.line = kGenI;
        id.sectorCount = 128;
        id.twoChip = true;
        id.chipSelect0 = 0x00;
        id.chipSelect1 = 0x40;
        id.logLines = {"Hardware: Velkora I", "Total space: 8MB", "TWO CHIP FLASH INSIDE"};
        id.logLines.push_back("");
        return id;
    }

    uint8_t model = id.modelCode;
    // In the debug edition, model 0x00 is read as 0x84, a 256-sector generation III card, instead
    // of being refused with 0003.
    if (model == 0x00 && appMode == ToCode(AppMode::Debug)) model = 0x84;

    id.accepted = true;
    id.setsGeneration = true;
    id.line = kLater;
    switch (model) {
        case 0x80:
            id.generation = gen::II;
            id.line = kGenII;
            id.sectorCount = 128;
            id.logLines = {"Hardware: Velkora II", "Total space: 8MB", "ONE CHIP FLASH INSIDE"};
            break;
        case 0x81:
            id.generation = gen::II;
            id.line = kGenII;
            id.sectorCount = 256;
            id.twoChip = true;
            id.chipSelect1 = 0x80;
            id.logLines = {"Hardware: Velkora II", "Total space: 16MB", "TWO CHIP FLASH INSIDE"};
            break;
        case 0x82:
        case 0x83:
        case 0x84:
        case 0x85: {
            // Indexed by model - 0x82: 0x82 gives 1024 sectors, 0x83 gives 512, 0x84 gives 256 and
            // 0x85 gives 2048.
            static constexpr uint32_t kSectors[] = {1024, 512, 256, 2048};
            id.generation = gen::III;
            id.sectorCount = kSectors[model - 0x82];
            id.logLines = {"Hardware: Velkora III", CapacityLine(id.sectorCount), "ONE CHIP FLASH INSIDE"};
            break;
        }
        case 0x89:
        case 0x8A:
        case 0x8B:
            id.generation = gen::IV;
            // The two system sectors lie right after the last data sector: 15000 and 15001 for
            // 0x89, 60000 and 60001 for 0x8A and 0x8B.
            id.sectorCount = model == 0x89 ? 14999 : 59999;
            id.systemSectors[0] = model == 0x89 ? 15000 : 60000;
            id.systemSectors[1] = model == 0x89 ? 15001 : 60001;
            id.logLines = {"Hardware: Velkora IV", CapacityLine(id.sectorCount), "ONE CHIP FLASH INSIDE"};
            break;
        case 0x8C:
        case 0x7F: {
            // Example: bytes 13 and 14 of 01 00 give 256 blocks, so 224 sectors; system sectors 2
            // to 5 are 248, 249, 254 and 255, and entries 0 and 1 repeat 254 and 255.
            const uint32_t blocks = static_cast<uint32_t>(rb[13]) * 256 + rb[14];
            // SectorCount is the block count less 32: fewer blocks describe no card.
            if (blocks <= 32) {
                id.setsGeneration = false;
                refuse(id, "0001");
                return id;
            }
            id.generation = model == 0x8C ? gen::V : gen::VI_Test;
            id.sectorCount = blocks - 32;
            id.systemSectors[2] = static_cast<uint16_t>(blocks - 8);
            id.systemSectors[3] = static_cast<uint16_t>(blocks - 7);
            id.systemSectors[4] = static_cast<uint16_t>(blocks - 2);
            id.systemSectors[5] = static_cast<uint16_t>(blocks - 1);
            id.systemSectors[0] = id.systemSectors[4];
            id.systemSectors[1] = id.systemSectors[5];
            id.rootSoftwareName = "SYSTEM";
            if (model == 0x8C) {
                id.logLines = {"Hardware: Velkora V", "ONE CHIP FLASH INSIDE"};
            } else {
                id.logLines = {"Hardware: Velkora VI_test", "ONE CHIP FLASH INSIDE"};
                id.enterCommandMode = true;
            }
            break;
        }
        case 0x8D: {
            // Big-endian count from bytes 11 to 14.
            const uint32_t count = (static_cast<uint32_t>(rb[11]) << 24) | (static_cast<uint32_t>(rb[12]) << 16) |
                                   (static_cast<uint32_t>(rb[13]) << 8) | rb[14];
            // The file system needs room for its two tables and one data unit,
            // and its 16-bit node ids cover at most kVKM6MaxSectors.
            const VKM6Geometry g = VKM6_ComputeGeometry(count);
            // Example: a count of 5 rounds up to 16384, which needs 1 + 4 table units; since 5 <=
            // 5, the reply is refused.
            if (count > kVKM6MaxSectors || count <= g.VKM6_N_dirTable + g.VKM6_N_AllocationTable) {
                id.setsGeneration = false;
                refuse(id, "0001");
                return id;
            }
            id.generation = gen::VI_Test;  // code 6 until detection enters command mode
            id.generationVI = true;
            // Below 60000 the system sectors are the last two of count + 256 (count 1000 gives
            // 1254 and 1255); from 60000 on they stay at 59998 and 59999, which fit 16 bits.
            const uint32_t total = count + 256;
            id.systemSectors[4] = static_cast<uint16_t>(total < 60000 ? total - 2 : 59998);
            id.systemSectors[5] = static_cast<uint16_t>(total < 60000 ? total - 1 : 59999);
            id.systemSectors[0] = id.systemSectors[4];
            id.systemSectors[1] = id.systemSectors[5];
            // The sector count is the aligned count, not the reported one.
            id.sectorCount = g.VKM6_N_max_alligned64KB;
            id.rootSoftwareName = "SYSTEM";
            id.logLines = {"Step1, USB detect on device the VKM_ID = VKM_V600", "VKM_HW := ZADI600",
                           "Hardware: Velkora VI"};
            break;
        }
        // setsGeneration stays true from above, so the refusal still switches the generation.
        case 0x00:
            id.generation = gen::III;  // the refusal still selects generation III
            refuse(id, "0003");
            return id;
        default:
            // Generation is left as it was.
            id.setsGeneration = false;
            refuse(id, "0001");
            return id;
    }
    // Only accepted replies reach this point.
    id.logLines.push_back("");
    return id;
}

// Hex pairs have a fixed width, so the string range tests order values the same way the bytes
// would.
std::string SerialNumberShown(CardGeneration generation, const std::array<uint8_t, 8>& di) {
    const std::string text = HexQuad(di.data() + 4);
    if (generation != gen::III) return text;
    const std::string u = Upper(text);
    if (u >= "00 01 51 00" && u <= "00 01 5F FF") {
        // Example: 00 01 52 05 gives q = 256 + 5 + 100 = 361, shown as "RR 00 03 61"; 00 01 55 00
        // gives q = 1124, shown as "RR 00 11 24".
        const int q = (di[6] - 0x51) * 256 + di[7] + 100;
        std::string out = "RR 00 ";
        if (q < 1000) out += "0";
        out += std::to_string(q / 100) + " ";
        if (q % 100 < 10) out += "0";
        out += std::to_string(q % 100);
        return out;
    }
    if (u >= "00 00 2C 00" && u <= "00 00 2F FF") {
        // Example: 00 00 2D 10 is shown as "RR 01 2D 10".
        return "RR " + Hex2(static_cast<uint8_t>(di[5] + 1)) + " " + Hex2(di[6]) + " " + Hex2(di[7]);
    }
    return text;
}

}  // namespace vkm
