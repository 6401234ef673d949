// The mapping table of generations IV, V and the test unit: the card's own
// record of which physical sector holds each logical sector, kept in two
// consecutive physical sectors A and B (131,072 bytes, 65,536 entries of 16
// bits, high byte first):
//   entries 0 .. 0xFFEF   physical sector of logical sector i, 0xEA74 = none
//   entries 0xFFF0..0xFFF3 the signature "QUENTARO" (B bytes 0xFFE0..0xFFE7)
//   entries 0xFFF4..0xFFFE as held in memory (0xEA74 in a table built here)
//   entry 0xFFFF          sum of entries 0 .. 0xFFFE modulo 65,536
// A table is valid when the signature reads "QUENTARO", entry 0 is mapped
// and the checksum entry equals the sum. Generation IV keeps one pair of
// sectors; generation V and the test unit four slots, read lowest first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/fault.h"
#include "app/session.h"

namespace vkm {

constexpr size_t kMappingTableBytes = 131072;
constexpr size_t kSignatureEntry = 0xFFF0;     // first of the four signature entries
constexpr size_t kChecksumEntry = 0xFFFF;
constexpr size_t kSignatureOffsetInB = 0xFFE0;  // the signature's bytes in sector B
constexpr char kMappingSignature[] = "QUENTARO";

// --- Pure format -----------------------------------------------------------

// Sum of entries 0 .. 0xFFFE, modulo 65,536.
uint16_t MappingChecksum(std::span<const uint16_t> table);
// Writes "QUENTARO" into entries 0xFFF0 .. 0xFFF3.
void SetMappingSignature(std::span<uint16_t> table);
bool MappingTableValid(std::span<const uint16_t> table);
// All entries unmapped, the signature, and the checksum.
void MakeEmptyMappingTable(std::span<uint16_t> table);
// The 131,072-byte image: entries 0 .. 0xFFFE as held, the sum as entry
// 0xFFFF (whatever the table holds there).
std::vector<uint8_t> EncodeMappingTable(std::span<const uint16_t> table);
// Reads 65,536 entries from a 131,072-byte image.
void DecodeMappingTable(std::span<const uint8_t> image, std::span<uint16_t> table);
// True when the 8 signature bytes of sector B read "QUENTARO".
bool SectorBHasSignature(std::span<const uint8_t> sectorB);

// --- On the card -----------------------------------------------------------

// Reads the table into LogicalToPhysical (the lowest valid slot on V and
// the test unit; an empty table when none is valid) and rebuilds
// PhysicalInUse. False only when a sector of the last pass failed to read.
bool Function_Read_MAPPING_TABLE(Session& s);
// Writes LogicalToPhysical: generation IV into its one pair, A then B;
// generation V and the test unit into a slot that the reading rule finds
// only once the new table is written and verified (the old table is read
// until then), each write verified. Done when the card reads the new table;
// otherwise the fault that stopped it.
OpResult Function_Write_Mapping_Table(Session& s);

// The slots of generation V and the test unit as the reading rule sees
// them: the lowest valid one (0 = the lowest slot, -1: none) and, for each
// slot looked at, whether its sector B carries the signature (1, 0, or -1
// when it could not be read). Reads the card; changes nothing.
struct MappingSlots {
    int found = -1;
    std::vector<int8_t> bSigned;
    std::vector<uint8_t> foundB;  // sector B of the slot found
};
MappingSlots ProbeMappingSlots(Session& s);
// Leaves the card with no valid table (every slot's sector B without the
// signature; generation IV: the empty table), so it lists nothing.
bool InvalidateMappingTables(Session& s);
// Slots of the card's generation (1 on generation IV).
int MappingSlotCount(const SessionState& st);
// PhysicalOnCard: the physical sectors `table` maps (add: on top of those
// already marked, for a card that may show either of two tables).
void MarkPhysicalOnCard(SessionState& st, std::span<const uint16_t> table, bool add);
// Reads the slot in use back and compares it with MappingTableImage.
bool Function_VKM5_verify_mapping_table(Session& s);

}  // namespace vkm
