/*
 * Reads and writes the .bn2 container. ParseBn2 checks the signature and version, reads the entry
 * count and identity from the header, then walks the entries in order. Each entry is a fixed
 * header, a backslash path split into directory and file name, a second path skipped to its NUL,
 * and the data, whose offset and sector count go into a VKM_FatData record. The Append functions
 * write the same layout, and the caller adds each entry's data right after its header.
 */
#include "package/bn2_format.h"

#include <algorithm>
#include <cstring>

namespace vkm::pkg {

std::array<std::array<char, kTitleLineLength>, 3> Bn2TitleLines(std::string_view name) {
    std::array<std::array<char, kTitleLineLength>, 3> t{};
    size_t pos = 0;
    for (auto& line : t) {
        size_t n = 0;
        // A line feed ends a line and is dropped; a full line carries the name on into the next.
        // For example, "ab\ncd" gives "ab", "cd" and an empty third line, and a full line has no
        // NUL.
        while (n < kTitleLineLength && pos < name.size()) {
            char c = name[pos++];
            if (c == '\n') break;
            line[n++] = c;
        }
    }
    return t;
}

Bn2ParseResult ParseBn2(std::span<const uint8_t> file, const std::string& sourcePath) {
    Bn2ParseResult r;
    const uint8_t* f = file.data();
    const size_t size = file.size();
    // Bytes 0-6 are the signature and byte 7 the version; any mismatch returns NotBn2 with nothing
    // read.
    if (size < 8 || std::memcmp(f, kBn2Signature.data(), kBn2Signature.size()) != 0 || f[7] != kBn2Version)
        return r;  // NotBn2
    // Every Malformed return drops the entries already parsed, so a caller never sees a partial
    // list.
    auto malformed = [&r](std::string why) -> Bn2ParseResult& {
        r.status = Bn2ParseResult::Status::Malformed;
        r.problem = std::move(why);
        r.entries.clear();
        return r;
    };
    if (size < kBn2HeaderSize) return malformed("header cut short");
    // Bytes 8-9 hold the count big-endian, and bytes 10-13 the identity.
    r.declaredCount = (uint32_t{f[8]} << 8) | f[9];
    std::copy(f + 10, f + 14, r.identity.begin());
    r.headerRead = true;
    if (r.declaredCount == 0) {
        r.status = Bn2ParseResult::Status::NoEntries;
        return r;
    }

    size_t pos = kBn2HeaderSize;
    // The reserve is bounded by what the file size could hold, so a large declared count cannot
    // reserve beyond the data.
    r.entries.reserve(std::min<size_t>(r.declaredCount, size / kBn2EntryFixed + 1));
    for (uint32_t k = 0; k < r.declaredCount; ++k) {
        // pos never passes size, so this subtraction cannot wrap; an entry needs its fixed bytes
        // plus at least the two path NULs.
        if (size - pos < kBn2EntryFixed + 2) return malformed("entry " + std::to_string(k + 1) + " cut short");
        const uint8_t* h = f + pos;
        // The size is big-endian in bytes 2-5; byte 6 is not kept.
        const uint32_t dataSize = (uint32_t{h[2]} << 24) | (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
        const uint8_t attrB = h[7], attrC = h[8], attrD = h[9];
        pos += kBn2EntryFixed;

        // Path 1: each "\" closes a directory component; the part open at the
        // NUL is the file name.
        std::string dir, component;
        bool closed = false;
        while (pos < size) {
            char c = static_cast<char>(f[pos++]);
            if (c == '\0') {
                closed = true;
                break;
            }
            // For example, the path a\\b\c.txt gives dir a\b and file name c.txt.
            if (c == '\\') {
                // Components are joined with one "\": an empty one (a
                // leading, doubled or trailing "\") adds nothing.
                if (!component.empty()) {
                    if (!dir.empty()) dir += '\\';
                    dir += component;
                }
                component.clear();
                // Checked after each join, the only place dir grows, so the final dir always fits
                // DirPath with room for its NUL.
                if (dir.size() >= kDirPathSize) return malformed("directory path of entry " + std::to_string(k + 1) + " too long");
            } else {
                component.push_back(c);
                if (component.size() >= kFileNameSize && component.size() >= kDirPathSize)
                    return malformed("name of entry " + std::to_string(k + 1) + " too long");
            }
        }
        if (!closed) return malformed("path of entry " + std::to_string(k + 1) + " not terminated");
        // This bound keeps the FileName copy below inside its array.
        if (component.size() >= kFileNameSize) return malformed("file name of entry " + std::to_string(k + 1) + " too long");
        // Path 2 is read and not kept.
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(f + pos, 0, size - pos));
        if (nul == nullptr) return malformed("second path of entry " + std::to_string(k + 1) + " not terminated");
        pos = static_cast<size_t>(nul - f) + 1;
        const size_t dataOffset = pos;
        // The data must lie wholly inside the file; only its offset is kept, and pos then jumps
        // past it to the next entry.
        if (size - pos < dataSize) return malformed("data of entry " + std::to_string(k + 1) + " cut short");
        pos += dataSize;

        VKM_FatData e;
        e.Kind = kKindBn2;
        e.SourceFile = sourcePath;
        e.Attr = attrD;
        // attrB goes in the last Description byte, and the directory path fills from byte 1, cut
        // to 96 bytes.
        e.Description[127] = attrB;
        std::memcpy(e.FileName.data(), component.data(), component.size());
        e.Title = Bn2TitleLines(component);
        std::memcpy(e.DirPath.data(), dir.data(), dir.size());
        std::memcpy(e.Description.data() + 1, dir.data(), std::min<size_t>(dir.size(), 96));
        e.Bn2Flag = attrC;
        e.DataOffset = static_cast<int64_t>(dataOffset);
        e.StartSector = 0;
        // For example, 70000 data bytes give 2 sectors; StartSector is left at 0 here.
        e.SectorLength = SectorsFor(dataSize);
        r.entries.push_back(std::move(e));
    }
    r.status = Bn2ParseResult::Status::Ok;
    return r;
}

// The 7 signature bytes, the version, 2 count bytes and 4 identity bytes make the 14-byte header
// that ParseBn2 expects.
void AppendBn2Header(std::vector<uint8_t>& out, uint16_t count, const std::array<uint8_t, 4>& identity) {
    out.insert(out.end(), kBn2Signature.begin(), kBn2Signature.end());
    out.push_back(kBn2Version);
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(count));
    out.insert(out.end(), identity.begin(), identity.end());
}

void AppendBn2EntryHeader(std::vector<uint8_t>& out, const Bn2ItemHeader& item) {
    // Written in the order ParseBn2 reads: two zero bytes, the size big-endian, then attrA to
    // attrD, of which the parser keeps B, C and D.
    const uint8_t h[kBn2EntryFixed] = {0,
                                       0,
                                       static_cast<uint8_t>(item.size >> 24),
                                       static_cast<uint8_t>(item.size >> 16),
                                       static_cast<uint8_t>(item.size >> 8),
                                       static_cast<uint8_t>(item.size),
                                       item.attrA,
                                       item.attrB,
                                       item.attrC,
                                       item.attrD};
    out.insert(out.end(), h, h + kBn2EntryFixed);
    // Path 1 as given; path 2 repeats it.
    for (int k = 0; k < 2; ++k) {
        out.insert(out.end(), item.path.begin(), item.path.end());
        out.push_back(0);
    }
}

}  // namespace vkm::pkg
