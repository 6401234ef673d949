// Motorola S-record text to a card image, raw images, and the per-sector
// checksums the programming plan needs. Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vkm::pkg {

constexpr const char* kSrecFault = "0019";

struct SrecOptions {
    uint32_t prefillSectors = 2048;  // blank sectors the image starts with
    // The longest image accepted; data beyond it refuse the text.
    uint32_t maxSectors = 2048;
    // Called as the text is read with the position in it and its size.
    std::function<void(size_t pos, size_t size)> progress;
};

struct SrecResult {
    std::string fault;            // empty, or "0019"
    std::vector<uint8_t> image;   // cut to programSectors sectors
    uint64_t endAddress = 0;      // highest address + data bytes seen
    uint32_t programSectors = 0;
    uint16_t checksum = 0;        // image checksum over the first endAddress bytes
    bool ok() const { return fault.empty(); }
};

// Reads S1, S2 and S3 records (hex digits in either case; record checksums
// are not verified); other lines and record types are skipped. A line ends
// at CR, LF or CR LF. Lines cut short keep the data pairs they hold.
SrecResult ParseSrec(std::span<const uint8_t> text, const SrecOptions& opt = {});

// One sector's plan values: program mark (any byte not 0xFF), Sum8, Xor8.
struct SectorSums {
    bool nonBlank = false;
    uint8_t sum8 = 0;
    uint8_t xor8 = 0;
};
SectorSums SumSector(std::span<const uint8_t> sector);

// Writes an image as S3 records (with S0 and S7 lines), bytesPerLine data
// bytes a line; blank 0xFF runs of whole lines are left out unless keepBlank.
std::string WriteSrec(std::span<const uint8_t> image, size_t bytesPerLine = 32, bool keepBlank = false);

}  // namespace vkm::pkg
