// The .bn2 container: a header and a run of entries, each an entry header,
// two NUL-terminated paths and the file's data stored plain. Pure functions
// over byte spans; the data stay where they are, only offsets are kept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/fat_data.h"

namespace vkm::pkg {

constexpr std::string_view kBn2Signature = "QuenBN2";
constexpr uint8_t kBn2Version = 4;
constexpr size_t kBn2HeaderSize = 14;
constexpr size_t kBn2EntryFixed = 10;  // bytes before path 1

struct Bn2ParseResult {
    enum class Status {
        Ok,
        NotBn2,     // wrong signature or version: not a .bn2 file at all
        NoEntries,  // entry count 0
        Malformed,  // cut short, or a name or path that does not fit
    };
    Status status = Status::NotBn2;
    bool headerRead = false;            // count and identity were read
    std::array<uint8_t, 4> identity{};
    uint32_t declaredCount = 0;
    std::vector<VKM_FatData> entries;   // Kind 4, SourceFile = the given path
    std::string problem;                // what was wrong (Malformed)
    bool ok() const { return status == Status::Ok; }
};

// Parses a .bn2 file. File names longer than 223 bytes and directory paths
// longer than 127 bytes do not fit an entry and make the file Malformed, as
// does an entry cut short by the end of the file.
Bn2ParseResult ParseBn2(std::span<const uint8_t> file, const std::string& sourcePath);

// The three title lines of a .bn2 file name: each line takes characters until
// 26 are taken, a line feed (dropped) or the end of the name.
std::array<std::array<char, kTitleLineLength>, 3> Bn2TitleLines(std::string_view name);

// Sectors a data size occupies (rounded up).
inline uint32_t SectorsFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + 65535) / 65536); }

// Writing. Entries are appended one after another behind the header.
struct Bn2ItemHeader {
    std::string path;        // "dir\sub\name", "\" separated
    uint32_t size = 0;       // data bytes that follow
    uint8_t attrA = 0, attrB = 0, attrC = 0, attrD = 0;
};
void AppendBn2Header(std::vector<uint8_t>& out, uint16_t count, const std::array<uint8_t, 4>& identity);
// The entry header and both paths; the caller appends `size` data bytes.
void AppendBn2EntryHeader(std::vector<uint8_t>& out, const Bn2ItemHeader& item);

}  // namespace vkm::pkg
