// Writes the sample package files used by the tests, the fuzzers' seed
// corpus and the demo: a system package, vehicle packages, a larger backup
// with sectors above 255, a .bn2 with nested folders and an S-record image.
// Every file is made here from generated contents; runs are reproducible.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/bn2_format.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "package/srec.h"

using namespace vkm;
using namespace vkm::pkg;

namespace {

// Sector size in bytes: each package image holds sectors times 65536 bytes.
constexpr size_t kSec = 65536;

// Deterministic sector contents: a pattern that differs per package and sector.
void FillSector(std::vector<uint8_t>& img, size_t sector, uint32_t salt) {
    // The starting state mixes the salt with the sector number, so each package and sector gets
    // its own sequence. Three shift-xor steps advance the 32-bit state for every byte, and the low
    // byte of the state is written.
    uint32_t x = salt * 2654435761u + static_cast<uint32_t>(sector) * 40503u + 1;
    for (size_t k = 0; k < kSec; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[sector * kSec + k] = static_cast<uint8_t>(x);
    }
}

// filled lists the sectors that get a pattern; all other bytes stay 0xFF. entries make up the FAT
// written into sector 1, and identity is handed to EncodeBn.
struct Package {
    std::string file;
    size_t sectors;
    std::vector<size_t> filled;
    std::vector<VKM_FatData> entries;
    std::array<uint8_t, 8> identity;
};

bool WritePackage(const std::filesystem::path& dir, const Package& p, uint32_t seed) {
    // Example: the 5-sector package gives a 327680-byte image.
    std::vector<uint8_t> img(p.sectors * kSec, 0xFF);
    for (size_t s : p.filled) FillSector(img, s, seed);
    auto fat = BuildFatSector(p.entries, static_cast<uint16_t>(p.sectors));
    // The FAT overwrites sector 1, starting at offset kSec. None of the filled lists includes 1,
    // and every filled index is below its package's sector count.
    std::copy(fat.begin(), fat.end(), img.begin() + kSec);
    BnKeySource keys(seed);
    auto bn = EncodeBn(img, p.identity, keys);
    // An empty encoding counts as failure, and nothing is written.
    return !bn.empty() && WriteWholeFile((dir / p.file).string(), bn);
}

bool WriteBn2(const std::filesystem::path& dir) {
    struct Item {
        std::string path;
        size_t size;
        uint8_t b, c, d;
    };
    // The sizes test chunk edges: 70000 passes one sector, 65536 is exactly one, 131073 is two
    // plus one byte, and 0 is an empty file. The paths use backslash separators, and one contains
    // a newline.
    const std::vector<Item> items = {
        {"SYSTEM\\BOOT.BIN", 4096, 0x01, 0x00, 0x10},
        {"VEHICLES\\ASIA\\TOYOTA\\TOYOTA.DAT", 70000, 0x02, 0x01, 0x20},
        {"VEHICLES\\ASIA\\TOYOTA\\Camry 2024\nEngine and gearbox", 65536, 0x02, 0x01, 0x20},
        {"VEHICLES\\EUROPE\\BMW\\E60.DAT", 131073, 0x03, 0x01, 0x20},
        {"README.TXT", 120, 0x00, 0x00, 0x00},
        {"EMPTY.DAT", 0, 0x00, 0x00, 0x00},
    };
    std::vector<uint8_t> out;
    // The entry count comes from the list, 6 here.
    AppendBn2Header(out, static_cast<uint16_t>(items.size()), {0x20, 0x26, 0x01, 0x15});
    // One generator runs through all items, so each file's bytes depend on the ones before it and
    // on their order.
    uint32_t x = 12345;
    for (const auto& it : items) {
        AppendBn2EntryHeader(out, {it.path, static_cast<uint32_t>(it.size), 0, it.b, it.c, it.d});
        for (size_t k = 0; k < it.size; ++k) {
            x = x * 1103515245u + 12345u;
            out.push_back(static_cast<uint8_t>(x >> 16));
        }
    }
    return WriteWholeFile((dir / "NESTED.BN2").string(), out);
}

bool WriteHx(const std::filesystem::path& dir) {
    // Two full sectors plus 300 bytes, 131372 in all. The first 4096 bytes are k*3 modulo 256. The
    // first 300 bytes of the third sector are 0xA0+k, wrapping past 0xFF. The rest stays 0xFF.
    std::vector<uint8_t> img(2 * kSec + 300, 0xFF);
    for (size_t k = 0; k < 4096; ++k) img[k] = static_cast<uint8_t>(k * 3);
    for (size_t k = 0; k < 300; ++k) img[2 * kSec + k] = static_cast<uint8_t>(0xA0 + k);
    auto text = WriteSrec(img, 32);
    return WriteWholeFile((dir / "DEMO.HX").string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// Small files with short records: good seeds for the fuzzers.
bool WriteTiny(const std::filesystem::path& dir) {
    std::vector<uint8_t> img(kSec, 0xFF);
    for (size_t k = 0; k < 100; ++k) img[k] = static_cast<uint8_t>(k);
    // The checksum over the 100 data bytes is stored high byte first, in header bytes 4 and 5.
    const uint16_t sum = PackageImageChecksum(img, 100);
    std::vector<uint8_t> header(kBnHeaderPayload, 0);
    header[3] = 99;  // image size 100
    header[4] = static_cast<uint8_t>(sum >> 8);
    header[5] = static_cast<uint8_t>(sum);
    header[13] = 0x7E;
    auto fat = BuildFatSector(std::vector<VKM_FatData>{MakeFatEntry(2, 0, "TINY", "V0.1", "", 0, 1, "tiny")});
    fat.resize(108 + 212);
    std::vector<uint8_t> bn;
    // Three records in order: header, the 100 data bytes, then the FAT in the end record.
    AppendBnRecord(bn, kRecHeader, 0, {1, 2}, header, false);
    AppendBnRecord(bn, kRecData, 0, {3, 4}, std::span<const uint8_t>(img.data(), 100), true);
    AppendBnRecord(bn, kRecEnd, 0, {5, 6}, fat, false);

    std::vector<uint8_t> bn2;
    AppendBn2Header(bn2, 2, {1, 2, 3, 4});
    // The first name has a doubled backslash. Its size of 3 matches the three bytes appended next.
    AppendBn2EntryHeader(bn2, {"A\\\\B\\C", 3, 1, 2, 3, 4});
    bn2.insert(bn2.end(), {'x', 'y', 'z'});
    // A zero-size entry with a newline in its name. The fields not given keep their defaults.
    AppendBn2EntryHeader(bn2, {"ABC\nDEF", 0});
    // Short-circuit: TINY.BN2 is not written when TINY.BN fails.
    return WriteWholeFile((dir / "TINY.BN").string(), bn) && WriteWholeFile((dir / "TINY.BN2").string(), bn2);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks wrong usage; 1 marks a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::error_code ec;
    // A failure here is ignored. It shows up as the first write failing.
    std::filesystem::create_directories(dir, ec);

    // Descriptions of packages made on older PCs are in the legacy code page;
    // "Caf\xE9" is one such (Windows-1252) text.
    const std::vector<Package> packages = {
        {"SYSTEM.BN", 6, {0, 2, 3, 4, 5},
         {MakeFatEntry(1, 0x01, "OBDII", "91 V4.00", "Torvik-II system", 0, 6, "Torvik-II system software")},
         {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01}},
        {"TOYOTA.BN", 5, {0, 2, 3, 4},
         {MakeFatEntry(2, 0x02, "TOYOTA", "V2.10", "Asia", 2, 3, "Toyota, Lexus and Scion")},
         {0, 0, 0, 0, 0x10, 0x00, 0x02, 0x10}},
        {"FORD.BN", 4, {0, 2, 3},
         {MakeFatEntry(2, 0x02, "FORD", "V1.05", "America", 2, 1, "Ford and Lincoln"),
          MakeFatEntry(2, 0x02, "FORD-EU", "V1.05", "Europe", 3, 1, "Caf\xE9 edition: Ford Europe")},
         {0, 0, 0, 0, 0x10, 0x00, 0x03, 0x20}},
        {"BACKUP300.BN", 300, {0, 2, 100, 255, 256, 299},
         {MakeFatEntry(1, 0x01, "OBDII", "91 V4.00", "", 2, 10, "System"),
          MakeFatEntry(2, 0x02, "ASIA", "V3.00", "", 12, 288, "Asian vehicles")},
         {0x00, 0x01, 0x51, 0x23, 0x12, 0x34, 0x56, 0x78}},
    };
    // Seeds 1 to 4 follow the list order, so reordering the packages changes their contents.
    uint32_t seed = 1;
    for (const auto& p : packages) {
        if (!WritePackage(dir, p, seed++)) {
            std::fprintf(stderr, "cannot write %s\n", p.file.c_str());
            return 1;
        }
    }
    // Short-circuit: the first failure stops the remaining writers.
    if (!WriteBn2(dir) || !WriteHx(dir) || !WriteTiny(dir)) {
        std::fprintf(stderr, "cannot write the samples\n");
        return 1;
    }
    return 0;
}
