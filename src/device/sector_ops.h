// Sector transfer of generations I to V and the test unit: programming and
// reading one 65,536-byte sector with every generation's requests, attempts,
// time-outs and fault codes, the flash erase (whole chip or one sector, the
// sector pair of generations III to V), and the remapping of generations IV,
// V and the test unit through LogicalToPhysical / PhysicalInUse (new data
// goes to physical sectors no table on the card names: PhysicalOnCard).
//
// Every routine shows its fault where it arises and returns it too: the
// writes and erases an OpResult, the reads a SectorRead.
//
// Faults shown ("Fault code:" + code, status line 2 and the information log):
//   0030 the sector could not be erased before programming (I to III)
//   0031 I/II: the card's checksum of the written sector differs
//   0032 programming failed (no final reply, attempts used up, no free
//        physical sector)
//   0055 I/II read: the card's checksum differs from the received data
//   0056 read: no checksum reply (I/II), or the sector did not arrive whole
//   0057 I/II read: the sector data did not arrive
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/fault.h"
#include "app/session.h"

namespace vkm {

// A sector read: the sector's 65,536 bytes, or no bytes and the fault that
// stopped the read (the one the read showed; empty when it showed none).
struct SectorRead {
    std::vector<uint8_t> bytes;
    Fault fault;
    explicit operator bool() const { return bytes.size() == kSectorSize; }
};

constexpr uint16_t kUnmapped = 0xEA74;         // LogicalToPhysical: no physical sector
constexpr size_t kMappingEntries = 65536;      // entries of the mapping table
constexpr uint16_t kCatalogueSector = 1;       // logical sector of the catalogue
constexpr uint32_t kSecondTryWaitMs = 7000;    // IV/V: before a sector's second try, after a failed packet
constexpr uint32_t kWrite12ReplyWaitMs = 20000;  // I/II: reply after a sector's data
constexpr uint32_t kRead12DataWaitMs = 20000;    // I/II: a whole sector in bulk
constexpr uint32_t kRead12SumWaitMs = 300;       // I/II: the checksum after a read

// Sizes LogicalToPhysical (all unmapped) and PhysicalInUse (all free) when
// no table has been read yet; leaves them alone otherwise.
void EnsureMappingTables(SessionState& st);

// True on generations whose sectors are remapped (IV, V, test unit).
inline bool IsMappedGeneration(CardGeneration g) { return g == gen::IV || g == gen::V || g == gen::VI_Test; }

// What a sector's source bytes are wanted for.
enum class SourceFor : uint8_t { Program, SystemWrite, Verify };

// The 65,536 source bytes of logical sector `sector`. From ProgramImage at
// sector x 65,536: every sector of a whole-card image (RawImageLoaded) or
// after a compaction (CompactionSource), a system write, the catalogue
// sector 1 when verifying, and when programming it on generations I to III.
// Otherwise from LoadedImage at SourceSector x 65,536. Empty when the
// stream does not hold the whole sector.
std::span<const uint8_t> SectorSource(const SessionState& st, uint16_t sector, SourceFor use);

// The record of a sector; sectors beyond SectorRecords have nothing planned.
SectorRecord SectorRecordOf(const SessionState& st, uint32_t sector);

// Whether an attempt at a sector runs, `left` of `budget` counting down:
// the first always; another only while the line to the card is up (once it
// is lost every request fails at once, and each would show its fault again).
bool Attempt(const Session& s, int left, int budget);

// "Error sector No. : " + the sector as at least two hex digits.
std::string ErrorSectorLine(uint32_t sector);
// The log lines of a sector whose sums differ: the sector, the sum and xor
// the file manager expects, and the ones the card reported.
void LogSumMismatch(Session& s, uint32_t sector, uint8_t sum, uint8_t x, uint8_t cardSum, uint8_t cardXor);

// The box of a generation the sector routines have no request for.
inline constexpr const char* kUnexpectedGenerationText = "非預期錯誤in TForm_MAIN.Function_ReadSector()";

// ---------------------------------------------------------------------------
// Dispatchers.

// Writes logical sector `sector` as its SectorRecord says. rawAddress 1 (IV,
// V, test unit) writes physical sector `sector` from MappingTableImage;
// systemWrite 1 marks the catalogue write at the end of programming. True on
// success and when there is nothing to write. On IV, V and the test unit a
// failed write is tried once more after 7,000 ms.
OpResult Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite);
// IV, V and the test unit: writes `data` (65,536 bytes) into physical sector
// `physical` the way the mapping table is written (no mapping consulted or
// changed), tried once more after 7,000 ms when it fails.
OpResult ProgramPhysicalSector(Session& s, uint16_t physical, std::span<const uint8_t> data);
// Reads one sector: exactly 65,536 bytes on success, none and the fault on
// failure. rawAddress 1 (IV, V, test unit) reads physical sector `sector`.
SectorRead Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress);
// Generation VI: reads card sector `sector` (form 0: by its address, form 1:
// logical).
SectorRead VKM6_ReadSector(Session& s, uint32_t sector, uint8_t form);

// Flash erase: mode 0 erases the chip with chip select `target`, mode 1 the
// sector `target` (on III to V and the test unit with its partner: the
// partner's content is saved and written back unless it is planned too;
// while a run's journal is open the partner is kept there before the erase).
OpResult Erase_Flash(Session& s, uint8_t mode, uint32_t target);

// ---------------------------------------------------------------------------
// Per-generation routines (the dispatchers choose among them).

OpResult VKM1_2_Function_ProgramSector(Session& s, uint16_t sector);
OpResult VKM3_Function_ProgramSector(Session& s, uint16_t sector);
OpResult VKM4_Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite);
OpResult VKM4_Function_ProgramSector_for_real_address(Session& s, uint16_t sector, uint8_t rawAddress,
                                                      uint8_t systemWrite);
// The test unit: the generation IV/V routines with its own request layout.
OpResult VKM_T6_Function_ProgramSector(Session& s, uint16_t sector, uint8_t rawAddress, uint8_t systemWrite);
OpResult VKM_T6_Function_ProgramSector_for_real_address(Session& s, uint16_t sector, uint8_t rawAddress,
                                                        uint8_t systemWrite);

SectorRead VKM1_2_Function_ReadSector(Session& s, uint16_t sector);
SectorRead VKM3_Function_ReadSector(Session& s, uint16_t sector);
SectorRead VKM4_Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress);
SectorRead VKM_T6_Function_ReadSector(Session& s, uint16_t sector, uint8_t rawAddress);

// Selects a generation I/II sector (I: 82 01 s, 82 02 00; II: 82 01 s).
bool SelectSector12(Session& s, uint16_t sector);

}  // namespace vkm
