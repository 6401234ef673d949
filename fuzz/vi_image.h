// A small generation VI card built from a fuzzer input, and the mount's
// loading of its tables.
//
// Input layout:
//   0-1   size selector (big-endian): VKM6_N_max = 6 + v % 32761, a card
//         of one or two allocation sectors
//   2     bit 0: both tables start as a fresh format's (else zero)
//   3-4   L (big-endian): bytes of the directory table that follow
//   5...  L bytes laid over the directory table from its first byte
//   then  the rest laid over the allocation table from its first byte
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/identify.h"
#include "fs6/vkm6.h"

namespace vkmfuzz {

struct ViCard {
    vkm::VKM6Geometry g;
    std::vector<uint8_t> dir;    // VKM6_N_dirTable sectors
    std::vector<uint8_t> alloc;  // VKM6_N_AllocationTable sectors
};

inline std::vector<uint8_t> EncodeAlloc(const vkm::VKM6Geometry& g, const std::vector<uint32_t>& entries) {
    std::vector<uint8_t> out(size_t{g.VKM6_N_AllocationTable} * vkm::kSectorSize);
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i)
        vkm::VKM6_EncodeAllocSector(entries, i, std::span<uint8_t>(out).subspan(size_t{i} * vkm::kSectorSize, vkm::kSectorSize));
    return out;
}

// The card's tables as the device layer would write them now.
inline ViCard ViWrite(const vkm::VKM6& fs) {
    ViCard c;
    c.g = fs.geometry();
    c.dir.assign(size_t{c.g.VKM6_N_dirTable} * vkm::kSectorSize, 0);
    for (uint32_t s = 0; s < c.g.VKM6_N_dirTable; ++s)
        fs.encodeDirSector(s, std::span<uint8_t>(c.dir).subspan(size_t{s} * vkm::kSectorSize, vkm::kSectorSize));
    c.alloc = EncodeAlloc(c.g, fs.allocTable());
    return c;
}

// The tables of a freshly formatted card.
inline ViCard Formatted(const vkm::VKM6Geometry& g) {
    vkm::VKM6 fs(2, 0);
    fs.setGeometry(g);
    fs.formatAllocImage();
    fs.VKM6_Initialize_central_directory_table();
    return ViWrite(fs);
}

inline std::optional<ViCard> ViCardFromInput(const uint8_t* data, size_t size) {
    if (size < 5) return std::nullopt;
    ViCard c;
    c.g = vkm::VKM6_ComputeGeometry(6 + (uint32_t{data[0]} << 8 | data[1]) % 32761);
    if (data[2] & 1) {
        c = Formatted(c.g);
    } else {
        c.dir.assign(size_t{c.g.VKM6_N_dirTable} * vkm::kSectorSize, 0);
        c.alloc.assign(size_t{c.g.VKM6_N_AllocationTable} * vkm::kSectorSize, 0);
    }
    const size_t dirLen = std::min<size_t>(uint32_t{data[3]} << 8 | data[4], size - 5);
    std::copy_n(data + 5, std::min(dirLen, c.dir.size()), c.dir.begin());
    const size_t rest = size - 5 - dirLen;
    std::copy_n(data + 5 + dirLen, std::min(rest, c.alloc.size()), c.alloc.begin());
    return c;
}

// The input that ViCardFromInput turns back into this card: each table up
// to its last byte that differs from a fresh format's.
inline std::vector<uint8_t> ViInputFromCard(uint32_t nmax, const ViCard& card) {
    const ViCard base = Formatted(card.g);
    const std::vector<uint8_t>&dir = card.dir, &alloc = card.alloc;
    size_t dirLen = dir.size();
    while (dirLen > 0 && dir[dirLen - 1] == base.dir[dirLen - 1]) --dirLen;
    size_t allocLen = alloc.size();
    while (allocLen > 0 && alloc[allocLen - 1] == base.alloc[allocLen - 1]) --allocLen;
    if (dirLen > 0xFFFF) return {};  // too far from a format to be a seed
    const uint32_t v = nmax - 6;
    std::vector<uint8_t> in = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 1,
                               static_cast<uint8_t>(dirLen >> 8), static_cast<uint8_t>(dirLen)};
    in.insert(in.end(), dir.begin(), dir.begin() + static_cast<long>(dirLen));
    in.insert(in.end(), alloc.begin(), alloc.begin() + static_cast<long>(allocLen));
    return in;
}

// Loads the tables as the mount reads them: the signature in the last
// allocation sector, the allocation table, then the directory sectors.
// False where the mount stops (no signature, no root item).
inline bool ViMount(vkm::VKM6& fs, const ViCard& c) {
    fs.setGeometry(c.g);
    const size_t sec = vkm::kSectorSize;
    const std::span<const uint8_t> alloc(c.alloc);
    if (!vkm::VKM6_AllocSignatureOk(alloc.subspan((c.g.VKM6_N_AllocationTable - 1) * sec, sec))) return false;
    for (uint32_t i = 0; i < c.g.VKM6_N_AllocationTable; ++i) fs.loadAllocSector(i, alloc.subspan(i * sec, sec));
    fs.clearNodes();
    const std::span<const uint8_t> dir(c.dir);
    for (uint32_t s = 0; s < c.g.VKM6_N_dirTable; ++s)
        if (!fs.loadDirSector(s, dir.subspan(s * sec, sec))) return false;
    return true;
}

}  // namespace vkmfuzz
