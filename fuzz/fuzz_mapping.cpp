// libFuzzer target: the mapping table of generations IV, V and the test unit
// as the card sends it, and the renumbering of a catalogue write over it.
//
// Input: bytes 0-1 the card's sector count (big-endian, at most what a
// generation V identification allows); byte 2: bits 0-4 the number of
// catalogue entries that follow, each 5 bytes (kind, start, length, both
// big-endian 16 bits), bit 5 the table image starts as an empty valid table
// (else 0xFF, as the reader's buffer starts), bit 6 the checksum entry is
// made to fit after the rest of the input is laid over the image from its
// first byte.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "catalog/fat.h"
#include "catalog/mapping_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // A generation V card reports at most 65,535 blocks, 32 of them not counted.
    const uint32_t sectorCount = std::min<uint32_t>(uint32_t{data[0]} << 8 | data[1], 65503);
    size_t at = 3;
    std::vector<vkm::VKM_FatData> fat;
    for (size_t k = 0; k < (data[2] & 31u) && at + 5 <= size; ++k, at += 5) {
        vkm::VKM_FatData e;
        e.Kind = data[at];
        e.StartSector = uint32_t{data[at + 1]} << 8 | data[at + 2];
        e.SectorLength = uint32_t{data[at + 3]} << 8 | data[at + 4];
        fat.push_back(e);
    }
    std::vector<uint16_t> table(65536);
    std::vector<uint8_t> image(vkm::kMappingTableBytes, 0xFF);
    if (data[2] & 32) {
        vkm::MakeEmptyMappingTable(table);
        image = vkm::EncodeMappingTable(table);
    }
    if (at < size) std::copy_n(data + at, std::min(size - at, image.size()), image.begin());
    vkm::DecodeMappingTable(image, table);
    if (data[2] & 64) {
        table[vkm::kChecksumEntry] = vkm::MappingChecksum(table);
        image = vkm::EncodeMappingTable(table);
    }
    const bool valid = vkm::MappingTableValid(table);
    if (valid != (vkm::MappingChecksum(table) == table[vkm::kChecksumEntry] && table[0] != 0xEA74 &&
                  vkm::SectorBHasSignature(std::span<const uint8_t>(image).subspan(vkm::kSectorSize))))
        std::abort();
    // A valid table is written back byte for byte as it was read.
    if (valid && vkm::EncodeMappingTable(table) != image) std::abort();
    // The reader lists an empty table for a card without a valid one.
    if (!valid) vkm::MakeEmptyMappingTable(table);

    vkm::SessionState st;
    WriteIdentity(st).SectorCount = sectorCount;
    vkm::MarkPhysicalOnCard(st, table, false);
    if (st.classic.PhysicalOnCard.size() != 65536) std::abort();

    // Packing renumbers logical sectors only; the signature and what lies
    // beyond the card's sectors stay as they were.
    const std::vector<uint16_t> before = table;
    vkm::PackMapping(fat, table, sectorCount);
    for (size_t i = std::max<size_t>(sectorCount, vkm::kSignatureEntry); i < table.size(); ++i)
        if (table[i] != before[i]) std::abort();
    // Renumbering moves mappings, it never copies one: no physical sector is
    // named more often than before.
    std::vector<uint32_t> seenBefore(65536, 0), seenAfter(65536, 0);
    for (size_t l = 0; l < vkm::kSignatureEntry; ++l) {
        if (before[l] != 0xEA74) ++seenBefore[before[l]];
        if (table[l] != 0xEA74) ++seenAfter[table[l]];
    }
    for (size_t p = 0; p < seenAfter.size(); ++p)
        if (seenAfter[p] > seenBefore[p]) std::abort();
    return 0;
}
