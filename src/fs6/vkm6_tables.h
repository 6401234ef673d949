// The on-card tables of a generation VI card as pure functions over byte
// spans: the 256-byte items of the central directory table, the big-endian
// entries of the unit allocation table, and the fresh tables of a format.
// No I/O and no session: the device layer moves the sectors, these functions
// only turn bytes into records and back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"

namespace vkm {

constexpr size_t kVKM6ItemSize = 256;
constexpr size_t kVKM6ItemsPerSector = 256;
constexpr size_t kVKM6EntriesPerSector = 16384;
constexpr size_t kVKM6NameSize = 128;  // on card; the record keeps a terminator more
constexpr size_t kVKM6InfoSize = 96;
constexpr uint32_t kVKM6NoSector = 0xFFFFFFFFu;  // allocation entry with no sector behind it
constexpr uint32_t kVKM6Signature = 0x564B4D36u;  // "VKM6" read big-endian

// Item kinds (type bits 0-1) and the system flag (type bit 2).
namespace vkm6kind {
constexpr uint8_t Free = 0, File = 1, Dir = 2, Root = 3;
}
constexpr uint8_t kVKM6SystemFlag = 4;

// One item of the central directory table in memory: the union of the
// fields of every kind, plus the programming state that never reaches the
// card (data_pending, table_dirty, source_*).
struct VKM6_DirTable {
    uint8_t type = 0;
    uint16_t parent = 0;
    uint32_t signature = 0;
    uint16_t first_child = 0;
    uint16_t child_count = 0;
    uint16_t dir_sector_count = 0;
    uint16_t used_count = 0;
    uint16_t free_item_head = 0;
    uint32_t free_unit_head = 0;
    uint32_t free_unit_count = 0;
    uint8_t attribute = 0;
    uint32_t tag = 0;
    uint32_t first_unit = 0;
    uint16_t unit_count = 0;
    uint8_t card_status = 0;
    uint32_t aux_value = 0;
    uint16_t prev = 0;
    uint16_t next = 0;
    std::array<char, kVKM6NameSize + 1> name{};
    std::array<char, kVKM6InfoSize + 1> info_text{};
    uint8_t data_pending = 0;  // file data still to program; on root/dirs: table sector changed
    uint8_t table_dirty = 0;   // the item's table sector must be rewritten
    uint16_t source_block = 0;
    uint8_t source_kind = 0;   // 4: data read straight from source_path
    std::string source_path;
    uint64_t source_offset = 0;

    uint8_t kind() const { return type & 3; }
    bool isFile() const { return kind() == vkm6kind::File; }
    bool isDir() const { return kind() == vkm6kind::Dir; }
    bool isFree() const { return kind() == vkm6kind::Free; }
    bool system() const { return (type & kVKM6SystemFlag) != 0; }
    std::string nameText() const;
    void setName(std::string_view text);  // cut to 128 bytes
};

// --- Geometry -----------------------------------------------------------

// First and one-past-last data unit of a card.
inline uint32_t VKM6_FirstDataUnit(const VKM6Geometry& g) { return g.VKM6_N_dirTable; }
inline uint32_t VKM6_EndDataUnit(const VKM6Geometry& g) { return g.VKM6_N_max - g.VKM6_N_AllocationTable; }
inline bool VKM6_IsDataUnit(const VKM6Geometry& g, uint32_t u) {
    return u >= VKM6_FirstDataUnit(g) && u < VKM6_EndDataUnit(g);
}
// Card sector of allocation-table sector i.
inline uint32_t VKM6_AllocSectorOnCard(const VKM6Geometry& g, uint32_t i) { return VKM6_EndDataUnit(g) + i; }

// --- Directory items ----------------------------------------------------

// Writes the 256 bytes of an item by its kind (the root layout for kind 3,
// free items keep their links and texts).
void VKM6_EncodeItem(const VKM6_DirTable& rec, std::span<uint8_t, kVKM6ItemSize> out);
// Reads the root item: true when its type is 7 and it carries "VKM6"; the
// root fields are then loaded into rec.
bool VKM6_DecodeRoot(std::span<const uint8_t, kVKM6ItemSize> in, VKM6_DirTable& rec);
// Reads any later item by its kind: directory and file fields, or the links
// of a free item; a kind-3 item loads nothing.
void VKM6_DecodeItem(std::span<const uint8_t, kVKM6ItemSize> in, VKM6_DirTable& rec);

// --- Allocation table ---------------------------------------------------

// Entries i*16384 ... i*16384+16383 as big-endian words of one table sector.
void VKM6_EncodeAllocSector(std::span<const uint32_t> entries, uint32_t sector, std::span<uint8_t> out);
void VKM6_DecodeAllocSector(std::span<const uint8_t> in, uint32_t sector, std::span<uint32_t> entries);
// True when the last table sector carries "VKM6" in its entry before last.
bool VKM6_AllocSignatureOk(std::span<const uint8_t> lastSector);
// The allocation table of a freshly formatted card: directory chain, the
// whole data area as one free chain in ascending order, the table chain,
// 0xFFFFFFFF behind the last sector, the signature and the checksum entry.
std::vector<uint32_t> VKM6_FormatAllocEntries(const VKM6Geometry& g);
// The value of the checksum entry: the negated sum of every entry before it.
uint32_t VKM6_AllocChecksum(std::span<const uint32_t> entries);

}  // namespace vkm
