// The .bn package format: record framing, key coding, the image checksum,
// the catalogue sector it carries, the reader and the writer. Pure functions
// over byte spans; no I/O, no session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/ansi.h"
#include "app/fat_data.h"

namespace vkm::pkg {

constexpr uint64_t kSectorBytes = 65536;
constexpr uint8_t kRecHeader = 0xD0;
constexpr uint8_t kRecData = 0xD1;
constexpr uint8_t kRecEnd = 0xD9;
constexpr size_t kBnHeaderPayload = 142;

// Fault codes of the .bn reader.
namespace bnfault {
constexpr const char* NoRecord = "0011";       // no valid record start, or no header record
constexpr const char* HeaderTrailer = "0012";
constexpr const char* ImageLength = "0013";
constexpr const char* ImageChecksum = "0014";
constexpr const char* DataTrailer = "0015";
constexpr const char* EndTrailer = "0016";     // also: the file ends before its end record
constexpr const char* TableSignature = "0017";
}  // namespace bnfault

// The payload key: high nibble rotate count R, low nibble offset A.
struct BnKey {
    uint8_t rotate = 0;
    uint8_t offset = 0;
    uint8_t byte() const { return static_cast<uint8_t>((rotate << 4) | (offset & 0x0F)); }
    static BnKey fromByte(uint8_t k) { return {static_cast<uint8_t>(k >> 4), static_cast<uint8_t>(k & 0x0F)}; }
};

// Stored form of plain byte p: (p rotated right by R) + A. Rotate counts
// above 7 rotate by R mod 8.
uint8_t EncodeByte(uint8_t p, BnKey k);
uint8_t DecodeByte(uint8_t e, BnKey k);

// The position-weighted image checksum: for the byte at 1-based position i
// (mod 256), sum = sum + byte + i and xor = (xor ^ byte) + i, both mod 256.
// value() = sum * 256 + xor.
class ImageChecksum {
public:
    // Feeds the next bytes of the image.
    void update(const uint8_t* p, size_t n);
    // Feeds n bytes of 0xFF.
    void updateBlank(size_t n);
    // Feeds n bytes whose 8-bit sum is already known (taken while decoding).
    void addDecoded(const uint8_t* p, size_t n, uint8_t plainSum);
    // Feeds n bytes whose sum is known and whose exclusive-or chain, run
    // from xorByte() at position(), was already taken: it ended at xorAfter.
    void addChained(size_t n, uint8_t plainSum, uint8_t xorAfter);
    uint16_t value() const { return static_cast<uint16_t>((sum_ << 8) | xor_); }
    uint64_t position() const { return pos_; }
    uint8_t sum() const { return sum_; }
    uint8_t xorByte() const { return xor_; }

private:
    uint8_t sum_ = 0;
    uint8_t xor_ = 0;
    uint64_t pos_ = 0;  // bytes fed so far
};

// The serial part of the image checksum alone: x = (x ^ byte) + i over n
// bytes, i counting on from pos + 1 (mod 256). Returns the new x.
uint8_t XorChain(const uint8_t* p, size_t n, uint8_t x, uint64_t pos);

// Checksum of the first n bytes of a package image with every byte of
// sector 1 counted as 0xFF (bytes beyond the image count as 0xFF too).
uint16_t PackageImageChecksum(std::span<const uint8_t> image, uint64_t n);
// Checksum of the first n bytes of an image as they are.
uint16_t PlainImageChecksum(std::span<const uint8_t> image, uint64_t n);

// Four upper-case hexadecimal digits.
std::string Hex4(uint16_t v);

// ---------------------------------------------------------------------------
// Catalogue sector (the end record's payload).
constexpr size_t kFatEntrySize = 212;
constexpr size_t kFatFirstEntries = 151;      // entries 1..151 from offset 108
constexpr size_t kFatSecondBlockOffset = 32768;  // entries 152.. from here
constexpr size_t kFatMaxEntries = 256;

// Reads entry fields at p (212 bytes) into a record (start sector as stored).
VKM_FatData ReadFatEntry(const uint8_t* p);
// Writes the 212-byte table form of an entry (start and length cut to 16 bits).
void WriteFatEntry(const VKM_FatData& e, uint8_t* p);
// Offset of 1-based entry k in the sector as the reader takes it.
size_t FatEntryOffset(size_t k);

// Makes the description text UTF-8 (28 bytes checked for kind 1, 96 others);
// text that is not UTF-8 is read in the legacy code page and converted.
void NormaliseDescription(VKM_FatData& e, const AnsiToUtf8Fn& toUtf8);

// ---------------------------------------------------------------------------
// Reader.
struct BnDecodeOptions {
    // Largest image accepted, in sectors; a record addressing a sector at or
    // beyond it is an image length fault. The format addresses 65536.
    uint32_t maxSectors = 65536;
    AnsiToUtf8Fn toUtf8;  // legacy code page of descriptions; empty: Windows-1252 (app/codepage.h)
    // Called as the work advances with a position in the file and its size.
    std::function<void(size_t pos, size_t size)> progress;
    // False: check the file and read its catalogue without building the
    // image (a listing needs no image).
    bool keepImage = true;
};

struct BnDecodeResult {
    std::string fault;  // empty on success, else the four-digit fault code
    std::string problem;  // what was wrong, in words (with a fault)
    std::vector<uint8_t> image;           // decoded image, cut to the last data sector
    std::vector<VKM_FatData> entries;     // StartSector relative to the image
    std::vector<uint8_t> catalogue;       // the end record's decoded payload
    std::array<uint8_t, 8> identity{};
    uint16_t checksum = 0;                // the image checksum (on success)
    uint64_t writePosition = 0;           // image length fault: both values
    uint64_t expectedLength = 0;
    bool ok() const { return fault.empty(); }
};

// Reads a whole .bn file held in memory. Memory stays bounded by what the
// file holds: data beyond the image size its header announces are checked and
// dropped, and an image that would be mostly blank is only built once every
// check has passed.
BnDecodeResult DecodeBn(std::span<const uint8_t> file, const BnDecodeOptions& opt = {});

// ---------------------------------------------------------------------------
// Writer.

// Picks record keys: rotate 1..6, offset 1..14, each differing in both from
// the previous key.
class BnKeySource {
public:
    explicit BnKeySource(uint32_t seed) : rng_(seed) {}
    BnKey first();
    BnKey next();

private:
    BnKey draw();
    std::mt19937 rng_;
    BnKey last_{};
};

// Writes an image (a whole number of sectors, at least 3) as a .bn file with
// the given identity. Sectors 0..255 use the short frame header, higher ones
// the long form. Returns an empty vector for an image of the wrong size.
std::vector<uint8_t> EncodeBn(std::span<const uint8_t> image, const std::array<uint8_t, 8>& identity,
                              BnKeySource& keys);
// The same, piece by piece: sector(s) hands out the 65,536 bytes of sector s
// (asked for twice: once for the checksum, once for the record), and each
// record goes to sink as it is made; a sink that returns false stops the
// writing. False for a wrong sector count (3 to 65,536) or a stopped sink.
bool EncodeBnTo(uint64_t sectors, const std::function<std::span<const uint8_t>(uint64_t)>& sector,
                const std::array<uint8_t, 8>& identity, BnKeySource& keys,
                const std::function<bool(std::span<const uint8_t>)>& sink);

// Appends one record (type, sector address, payload) with the given key.
void AppendBnRecord(std::vector<uint8_t>& out, uint8_t type, uint32_t sector, BnKey key,
                    std::span<const uint8_t> payload, bool longForm);

// An entry with the given fields (title lines cut to 26 characters,
// description text from byte 1, at most 95 bytes).
VKM_FatData MakeFatEntry(uint8_t kind, uint8_t attr, std::string_view title1, std::string_view title2,
                         std::string_view title3, uint32_t start, uint32_t length, std::string_view description);

// Builds a catalogue sector (signature 0xA1 0x1E) holding the entries:
// 1..151 from offset 108 and 152.. from 32768 (at most 256 entries).
std::vector<uint8_t> BuildFatSector(std::span<const VKM_FatData> entries, uint16_t sectorCount = 0);

}  // namespace vkm::pkg
