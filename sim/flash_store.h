// The flash memory of a simulated cartridge: 65,536-byte sectors, erased to
// 0xFF, held sparsely in memory (only sectors that differ from erased), and
// optionally mirrored sector by sector into a raw image file so a card keeps
// its content between runs and after a simulated power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vkm::sim {

constexpr size_t kSimSectorSize = 65536;
constexpr size_t kPacketSize = 4096;

// 8-bit additive sum and exclusive-or of a byte range (the sector checksum).
std::pair<uint8_t, uint8_t> Sum8Xor8(const uint8_t* data, size_t len);

class FlashStore {
public:
    explicit FlashStore(uint32_t sectorCount);
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    uint32_t sectorCount() const { return sectorCount_; }

    // Attaches a raw image file (sector n at byte n x 65,536). Existing content
    // is loaded; bytes beyond the end of the file read as erased; content
    // beyond the capacity is ignored. From then on every change is written
    // through to the file at once. Returns false with a reason on failure.
    bool attachImage(const std::string& path, std::string* error = nullptr);
    // Loads a raw image into memory without attaching it (a preload).
    bool loadImage(const std::string& path, std::string* error = nullptr);
    // Writes the whole content as a raw image of `sectors` sectors (0 = up to
    // the highest non-erased sector).
    bool saveImage(const std::string& path, uint32_t sectors = 0, std::string* error = nullptr) const;
    const std::string& imagePath() const { return imagePath_; }

    bool isErased(uint32_t sector) const;
    // Number of sectors held in memory (sectors that are not fully erased).
    size_t storedSectors() const { return sectors_.size(); }

    // Reads len bytes at offset within a sector (offset + len <= 65,536).
    void read(uint32_t sector, size_t offset, uint8_t* out, size_t len) const;
    std::vector<uint8_t> sector(uint32_t sector) const;
    std::pair<uint8_t, uint8_t> checksum(uint32_t sector) const;

    // NOR programming: each byte is ANDed into the old content (bits can
    // only go from 1 to 0).
    void programAnd(uint32_t sector, size_t offset, const uint8_t* data, size_t len);
    // Plain overwrite of the bytes (cards that manage erasing themselves).
    void overwrite(uint32_t sector, size_t offset, const uint8_t* data, size_t len);
    // Sets a range (or the whole sector) back to 0xFF.
    void erase(uint32_t sector, size_t offset = 0, size_t len = kSimSectorSize);
    void eraseAll();

private:
    using Sector = std::vector<uint8_t>;
    Sector& writable(uint32_t sector);
    void settle(uint32_t sector);            // drop fully erased sectors, write through
    void writeThrough(uint32_t sector, const uint8_t* data);
    bool readFile(const std::string& path, std::string* error);

    uint32_t sectorCount_;
    std::map<uint32_t, Sector> sectors_;
    std::string imagePath_;
    int fd_ = -1;
    uint64_t fileSize_ = 0;
};

}  // namespace vkm::sim
