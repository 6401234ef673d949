/*
 * Converts directory items and allocation-table sectors between in-memory records and the
 * big-endian card layout, and builds the allocation table of a fresh format. Encoding and decoding
 * pick fields by the two low type bits, so the same 256 bytes hold different layouts for root,
 * directory, file and free items. The allocation helpers address entries as sector index times
 * 16384. The format builder closes the table with the signature and a checksum that makes all
 * entries sum to zero modulo 2^32.
 */
#include "fs6/vkm6_tables.h"

#include <algorithm>
#include <cstring>

namespace vkm {

namespace {

// Writes the most significant byte first; Get16 and Get32 read the same order back.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Item byte offsets.
constexpr size_t kName = 18, kInfo = 146, kAux = 242, kStatus = 255;

template <size_t N>
void CopyText(uint8_t* dst, size_t room, const std::array<char, N>& src) {
    // N is room plus one, so exactly room bytes are copied and the record's extra terminator byte
    // is never written; a name of exactly 128 bytes fills its field with no NUL on the card.
    std::memcpy(dst, src.data(), std::min(room, N));
}
template <size_t N>
void LoadText(std::array<char, N>& dst, const uint8_t* src, size_t len) {
    // Zeroing first means a text shorter than the field ends at its first NUL, and no bytes from
    // an earlier load remain.
    dst.fill(0);
    std::memcpy(dst.data(), src, std::min(len, N - 1));  // the last byte stays a terminator
}

}  // namespace

// Stops at the first NUL or after 128 bytes, so a full-length name with no terminator still yields
// all 128 characters.
std::string VKM6_DirTable::nameText() const {
    size_t n = 0;
    while (n < kVKM6NameSize && name[n] != 0) ++n;
    return std::string(name.data(), n);
}

void VKM6_DirTable::setName(std::string_view text) {
    name.fill(0);
    // Longer text is cut at 128 bytes; the fill leaves byte 128, and everything past a shorter
    // text, at zero.
    std::memcpy(name.data(), text.data(), std::min(text.size(), kVKM6NameSize));
}

void VKM6_EncodeItem(const VKM6_DirTable& r, std::span<uint8_t, kVKM6ItemSize> out) {
    uint8_t* p = out.data();
    // Zeroing the item first leaves every byte a kind does not write at 0, such as the type byte
    // of a free item.
    std::memset(p, 0, kVKM6ItemSize);
    const uint8_t kind = r.kind();
    // The root uses its own layout: bytes 18-31 hold counts and list heads where other items keep
    // the start of the name.
    if (kind == vkm6kind::Root) {
        p[0] = r.type;
        Put16(p + 2, r.parent);
        Put32(p + 4, r.signature);
        Put16(p + 14, r.first_child);
        Put16(p + 16, r.child_count);
        Put16(p + 18, r.dir_sector_count);
        Put16(p + 20, r.used_count);
        Put16(p + 22, r.free_item_head);
        Put32(p + 24, r.free_unit_head);
        Put32(p + 28, r.free_unit_count);
        return;
    }
    // Files, directories and free items share the links at 4-7 and the
    // texts; free items keep their type, parent and tag zero.
    Put16(p + 4, r.prev);
    Put16(p + 6, r.next);
    CopyText(p + kName, kVKM6NameSize, r.name);
    CopyText(p + kInfo, kVKM6InfoSize, r.info_text);
    // Free and directory items share the child fields at 14-17; a file reuses bytes 12-17 for its
    // first unit and unit count below.
    if (kind == vkm6kind::Free || kind == vkm6kind::Dir) {
        Put16(p + 14, r.first_child);
        Put16(p + 16, r.child_count);
        if (kind == vkm6kind::Free) return;
    }
    p[0] = r.type;
    Put16(p + 2, r.parent);
    Put32(p + 8, r.tag);
    // Directories stop here; the rest is file-only, with aux at 242 and status at 255, the last
    // byte of the item.
    if (kind == vkm6kind::Dir) return;
    p[1] = r.attribute;
    Put32(p + 12, r.first_unit);
    Put16(p + 16, r.unit_count);
    Put32(p + kAux, r.aux_value);
    p[kStatus] = r.card_status;
}

bool VKM6_DecodeRoot(std::span<const uint8_t, kVKM6ItemSize> in, VKM6_DirTable& r) {
    const uint8_t* p = in.data();
    // The type must be 7, the root kind plus the system flag, and bytes 4-7 must hold the
    // signature; otherwise r is untouched and false is returned.
    if (p[0] != (vkm6kind::Root | kVKM6SystemFlag) || Get32(p + 4) != kVKM6Signature) return false;
    r.type = p[0];
    r.parent = Get16(p + 2);
    r.signature = Get32(p + 4);
    r.first_child = Get16(p + 14);
    r.child_count = Get16(p + 16);
    r.dir_sector_count = Get16(p + 18);
    r.used_count = Get16(p + 20);
    r.free_item_head = Get16(p + 22);
    r.free_unit_head = Get32(p + 24);
    r.free_unit_count = Get32(p + 28);
    return true;
}

// Fields the item's kind does not carry keep whatever r held before, so a caller needing clean
// fields passes a fresh record.
void VKM6_DecodeItem(std::span<const uint8_t, kVKM6ItemSize> in, VKM6_DirTable& r) {
    const uint8_t* p = in.data();
    const uint8_t kind = p[0] & 3;
    if (kind == vkm6kind::Root) return;  // a second root: nothing is loaded
    r.type = p[0];
    r.prev = Get16(p + 4);
    r.next = Get16(p + 6);
    // A free item's parent is forced to 0, and nothing past the links is loaded.
    r.parent = kind == vkm6kind::Free ? 0 : Get16(p + 2);
    if (kind == vkm6kind::Free) return;
    r.tag = Get32(p + 8);
    LoadText(r.name, p + kName, kVKM6NameSize);
    LoadText(r.info_text, p + kInfo, kVKM6InfoSize);
    if (kind == vkm6kind::Dir) {
        r.first_child = Get16(p + 14);
        r.child_count = Get16(p + 16);
        return;
    }
    r.attribute = p[1];
    r.first_unit = Get32(p + 12);
    r.unit_count = Get16(p + 16);
    r.card_status = p[kStatus];
}

void VKM6_EncodeAllocSector(std::span<const uint32_t> entries, uint32_t sector, std::span<uint8_t> out) {
    // Table sector i covers entries from i*16384, so sector 2 maps to entries 32768-49151; entries
    // must reach base plus 16384, and out must hold 16384 four-byte words.
    const size_t base = static_cast<size_t>(sector) * kVKM6EntriesPerSector;
    for (size_t j = 0; j < kVKM6EntriesPerSector; ++j) Put32(out.data() + 4 * j, entries[base + j]);
}

void VKM6_DecodeAllocSector(std::span<const uint8_t> in, uint32_t sector, std::span<uint32_t> entries) {
    const size_t base = static_cast<size_t>(sector) * kVKM6EntriesPerSector;
    for (size_t j = 0; j < kVKM6EntriesPerSector; ++j) entries[base + j] = Get32(in.data() + 4 * j);
}

bool VKM6_AllocSignatureOk(std::span<const uint8_t> lastSector) {
    // The signature is the entry before last, at byte kSectorSize-8; the last 4 bytes hold the
    // checksum.
    return lastSector.size() >= kSectorSize && std::memcmp(lastSector.data() + kSectorSize - 8, "VKM6", 4) == 0;
}

uint32_t VKM6_AllocChecksum(std::span<const uint32_t> entries) {
    uint32_t sum = 0;
    // The final entry is left out, so the checksum slot's old value never matters. For example,
    // entries 1, 2, 2 plus the slot sum to 5, giving 0xFFFFFFFB, and the whole table then sums to
    // 0 modulo 2^32.
    for (size_t e = 0; e + 1 < entries.size(); ++e) sum += entries[e];
    return 0u - sum;
}

std::vector<uint32_t> VKM6_FormatAllocEntries(const VKM6Geometry& g) {
    std::vector<uint32_t> a(g.VKM6_N_max_alligned64KB, 0);
    // One ascending chain over [from, to), its last entry 0.
    auto chain = [&a](uint32_t from, uint32_t to) {
        // For example, chain(5, 8) sets a[5]=6, a[6]=7 and a[7]=0; an empty range writes nothing.
        for (uint32_t e = from; e + 1 < to; ++e) a[e] = e + 1;
        if (to > from) a[to - 1] = 0;
    };
    chain(0, g.VKM6_N_dirTable);
    chain(VKM6_FirstDataUnit(g), VKM6_EndDataUnit(g));
    chain(VKM6_EndDataUnit(g), g.VKM6_N_max);
    // Entries from N_max up to the signature slot mark units beyond the card; the last two entries
    // are set next.
    for (uint32_t e = g.VKM6_N_max; e + 2 < g.VKM6_N_max_alligned64KB; ++e) a[e] = kVKM6NoSector;
    a[g.VKM6_N_max_alligned64KB - 2] = kVKM6Signature;
    // Computed last so that it covers every entry already written.
    a[g.VKM6_N_max_alligned64KB - 1] = VKM6_AllocChecksum(a);
    return a;
}

}  // namespace vkm
