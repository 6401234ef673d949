// The package entry record shared by the loaded-package table and the
// catalogue of generations I to V, and the loaded-package state of a session.
// Header-only: the application shell embeds it in SessionState without
// linking the package library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vkm {

constexpr size_t kTitleLineLength = 26;
constexpr size_t kDescriptionSize = 128;
constexpr size_t kFileNameSize = 224;  // including the terminating NUL
constexpr size_t kDirPathSize = 128;   // including the terminating NUL

// Kind of an entry taken from a .bn2 file.
constexpr uint8_t kKindBn2 = 4;

// One installable entry.
struct VKM_FatData {
    uint8_t Kind = 0;  // 0 = removed from the list; 4 = .bn2 entry; else as stored in the table
    uint8_t Attr = 0;
    std::array<std::array<char, kTitleLineLength>, 3> Title{};  // not terminated; unused = 0
    uint32_t StartSector = 0;   // within the loaded image (.bn); 0 for .bn2
    uint32_t SectorLength = 0;
    // Byte 0 lead byte; bytes 1..96 text (UTF-8 after loading, NUL-terminated
    // when shorter); byte 127 attribute byte B of a .bn2 entry.
    std::array<uint8_t, kDescriptionSize> Description{};
    std::string SourceFile;                  // .bn2: the file that holds the data
    std::array<char, kFileNameSize> FileName{};  // .bn2: NUL-terminated
    std::array<char, kDirPathSize> DirPath{};    // .bn2: NUL-terminated, "\" separated
    uint8_t Bn2Flag = 0;
    int64_t DataOffset = 0;  // .bn2: offset of the data in SourceFile
    // Generation VI catalogue records: the directory item the record lists.
    uint32_t NodeId = 0;

    bool operator==(const VKM_FatData&) const = default;
};

// Text of title line (0..2), up to its first NUL.
inline std::string TitleText(const VKM_FatData& e, int line) {
    const auto& l = e.Title[static_cast<size_t>(line)];
    size_t n = 0;
    while (n < l.size() && l[n] != 0) ++n;
    return std::string(l.data(), n);
}

// Description text from byte 1 (at most 96 bytes, up to the first NUL).
inline std::string DescriptionText(const VKM_FatData& e) {
    size_t n = 0;
    while (n < 96 && e.Description[1 + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(e.Description.data() + 1), n);
}

template <size_t N>
inline std::string CText(const std::array<char, N>& a) {
    size_t n = 0;
    while (n < N && a[n] != 0) ++n;
    return std::string(a.data(), n);
}

// The loaded-package state of a session (set by loading package files).
struct LoadedState {
    // 1-based in the record's terms: entry i is LoadedPackages[i - 1];
    // LoadedCount is always LoadedPackages.size().
    std::vector<VKM_FatData> LoadedPackages;
    std::vector<uint8_t> LoadedImage;   // concatenated images of the loaded .bn files
    std::vector<uint8_t> ProgramImage;  // whole-card image of an .hx or .bin file
    std::array<uint8_t, 8> PackageIdentity{};
    bool RawImageLoaded = false;
    bool Bn2Loaded = false;
    uint32_t ProgramSectors = 0;
    bool FileLoaded = false;
    bool CatalogueDirty = false;  // the install workflow's "catalogue changed" mark

    // The open dialog's filter (1 .bn, 2 .bn2, 3 .hx, 4 .bin) and selection;
    // Function_LoadFromFile reads with the current filter.
    int LoadFilter = 1;
    std::vector<std::string> LoadSelection;
    // Why the last failed load failed, in words: the system's reason for a
    // file that cannot be read, or what a reader found wrong. Empty after a
    // good load.
    std::string LoadProblem;
    // False for a listing: .bn files are checked and their entries listed,
    // but their images are not kept.
    bool KeepImages = true;

    uint32_t LoadedCount() const { return static_cast<uint32_t>(LoadedPackages.size()); }
};

}  // namespace vkm
