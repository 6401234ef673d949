// The catalogue (file allocation table) of generations I to V: logical
// sector 1 of the card, read into CardFat / WorkingFat and rebuilt from
// WorkingFat before programming writes it.
//
// Sector layout (numbers high byte first; unused bytes 0x00 when written here):
//   0    magic A1 1E (normal), A2 2E (pre-programmed), or the older 55 AA
//   2    0x0200            4  SectorCount, low 16 bits
//   6    100-byte header block, kept as read
//   106  entry count n     108  entries, 212 bytes each
// Entry: kind, attribute, three 26-byte title lines, start sector, sector
// count (16 bits each), 128-byte description. Entries 1 to 151 are read
// from offset 108, entry 152 and later from 0x8000; the writer writes them
// one after another from 108, so at most 151 entries read back as written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

constexpr size_t kFatEntrySize = 212;
constexpr size_t kFatEntriesOffset = 108;
constexpr size_t kFatHighEntriesOffset = 0x8000;
constexpr size_t kFatLowEntries = 151;
// The most entries a catalogue may hold: more would not read back.
constexpr size_t kMaxCatalogueEntries = kFatLowEntries;
// Scratch table of the refresh.
constexpr size_t kFatScratchEntries = 256;

constexpr uint16_t kFatMagicNormal = 0xA11E;
constexpr uint16_t kFatMagicPreProgrammed = 0xA22E;
constexpr uint16_t kFatMagicOld = 0x55AA;

// --- Pure format -----------------------------------------------------------

struct FatSector {
    uint16_t magic = 0;        // as stored
    bool known = false;        // one of the three magics
    std::array<uint8_t, 100> headerBlock{};
    uint16_t count = 0;        // n as stored
    std::vector<VKM_FatData> entries;  // the entries that lie inside the sector, in table order
};

VKM_FatData DecodeFatEntry(std::span<const uint8_t> bytes);
void EncodeFatEntry(const VKM_FatData& e, std::span<uint8_t> out);
// Reads a 65,536-byte catalogue sector (entries as the read layout places
// them; entries that would lie beyond the sector are not read).
FatSector DecodeFatSector(std::span<const uint8_t> sector);
// Offset of entry k (1-based) in the read layout.
size_t FatEntryOffset(size_t k);
// Writes the catalogue sector: header, then every entry from offset 108.
std::vector<uint8_t> EncodeFatSector(uint16_t magic, uint16_t headerWord, uint16_t sectorCount,
                                     const std::array<uint8_t, 100>& headerBlock,
                                     std::span<const VKM_FatData> entries);

// The system software's title line 2 says it is older than 3.5 ("91..." or
// "51..." carrying "V<major>.<minor>").
bool SystemVersionTooOld(const std::string& line2);

// Squeezes a working catalogue: drops entries of kind 0 (and their marks),
// keeps at most 256; kind 1 becomes kind 2 with description byte 29 moved
// to byte 127; a description text that is not UTF-8 is converted with
// toUtf8 and written back (28 bytes for former kind-1 entries, 96 for the
// others).
void SqueezeFat(std::vector<VKM_FatData>& fat, std::vector<uint8_t>& marks,
                const std::function<std::string(std::string_view)>& toUtf8);

// Packs the used logical sectors against the end of a card of sectorCount
// sectors by renumbering: entries move up to close the gaps above entry 1,
// their mapping-table entries move with them. No data moves.
void PackMapping(std::vector<VKM_FatData>& fat, std::span<uint16_t> logicalToPhysical, uint32_t sectorCount);

// --- Session operations ----------------------------------------------------

// Reads logical sector 1 into CardFat and WorkingFat (and on IV, V and the
// test unit drops the mappings no entry uses). False when it could not be
// read; an unknown magic is an empty catalogue.
bool Function_ReadFAT(Session& s);
// Builds the catalogue sector from WorkingFat into target at 65,536 and
// sets the checksum of sector 1's record; packMapping renumbers first.
void Function_FATRefresh(Session& s, std::vector<uint8_t>& target, bool packMapping);

// Whether a catalogue of `entries` non-empty entries can be written so that
// it reads back; false with a message for the user in *why.
bool CatalogueFits(size_t entries, std::string* why = nullptr);
// Non-empty entries of the working catalogue.
size_t WorkingEntryCount(const SessionState& st);

// The entry (0-based) that follows entry `current` in address order: the
// smallest StartSector above current's among entries of non-zero Kind; of
// equal starts the later index. None after the highest.
std::optional<size_t> NextInAddressOrder(std::span<const VKM_FatData> fat, size_t current);

}  // namespace vkm
