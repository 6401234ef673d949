// The file system a generation VI card carries, as the card's own tools see
// it: a builder that formats a card and installs and deletes files the way a
// card filled by the scan-tool maker's software would look, a lister, and a
// consistency checker. Written for the simulator on its own (it shares no
// code with the host), so it doubles as an independent check of what a host
// writes.
//
// Layout (all numbers big-endian, 64-KB sectors = units):
//   sectors 0 .. D-1          directory: 256 items of 256 bytes per sector
//   sectors D .. N-T-1        data units
//   sectors N-T .. N-1        allocation table: one 32-bit link per unit
// with N the reported count, E = N + 2 rounded up to 16,384, T = E / 16,384,
// D = 4 T. The table's entry E-2 is "VKM6", E-1 makes all entries sum to 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/flash_store.h"

namespace vkm::sim {

class Cartridge;

// A file as a lister reports it: depth-first order (an item, its children,
// its next sibling).
struct ViListedFile {
    std::string path;   // folders from the root, "\"-separated
    std::string name;   // the item name, LF between its lines
    uint32_t node = 0;
    uint32_t firstUnit = 0;
    uint32_t units = 0;
    bool system = false;
};

struct ViListing {
    bool mounted = false;  // allocation signature and root item found
    std::vector<ViListedFile> files;
    uint32_t freeUnits = 0;  // the root's count
    uint32_t usedItems = 0;  // the root's count
};

// Reads the tables of a card reporting nmax sectors.
ViListing ListViCard(const FlashStore& flash, uint32_t nmax);
// Every inconsistency between directory, allocation table and counts; empty
// for a sound card.
std::vector<std::string> CheckViCard(const FlashStore& flash, uint32_t nmax);
// The bytes of a file as the card holds them (whole units, in chain order).
std::vector<uint8_t> ReadViFile(const FlashStore& flash, uint32_t nmax, const ViListedFile& f);

// Content of the demo files: byte `offset` of the file seeded `seed`.
uint8_t ViDemoByte(uint32_t seed, uint64_t offset);

// Builds card content. Operations work on tables held here and write data
// units to the flash at once; flush() writes the tables.
class ViCardBuilder {
public:
    ViCardBuilder(FlashStore& flash, uint32_t nmax, bool writeData = true);

    // Empty file system: root, the SYSTEM item, all items and units free.
    void format();
    // Installs a file of `units` units (content ViDemoByte(seed, ...)) in
    // folder `dir` ("A\B", created as needed); returns its item, 0 when full.
    uint32_t install(const std::string& dir, const std::string& name, uint32_t units, uint32_t seed,
                     bool system = false);
    // Gives the SYSTEM item (item 1) `units` units of content seeded `seed`.
    void installSystem(uint32_t units, uint32_t seed);
    // Removes a file; folders it leaves empty go too.
    bool remove(const std::string& dir, const std::string& name);
    void flush();
    // Whether installs write their data units (off: only the tables, for
    // cards too large to fill in memory).
    void setWriteData(bool on) { writeData_ = on; }

    uint32_t itemCount() const { return items_; }
    uint32_t freeUnits() const { return freeCount_; }

private:
    struct Item {
        uint8_t type = 0;
        uint16_t parent = 0, prev = 0, next = 0, first = 0, count = 0;
        uint32_t tag = 0, unit = 0, units = 0;
        std::string name;
    };
    uint32_t folder(const std::string& dir);
    uint32_t child(uint32_t dir, const std::string& name, uint8_t kind) const;
    uint32_t newItem(uint32_t dir);
    void unlink(uint32_t id);
    uint32_t takeUnits(uint32_t n, uint32_t seed);
    void writeUnit(uint32_t unit, uint32_t seed, uint64_t offset);

    FlashStore& flash_;
    uint32_t n_, entries_, tableSectors_, dirSectors_, items_;
    bool writeData_;
    std::vector<Item> item_;
    std::vector<uint32_t> link_;
    uint32_t used_ = 0, freeItem_ = 0, freeUnit_ = 0, freeCount_ = 0;
};

// "demo": a formatted card with SYSTEM, files in nested folders, folders
// emptied by deletes, and a file whose chain is not contiguous because it
// reuses the units of deleted files. Returns false (with a reason) for an
// unknown name or a card that is not generation VI.
bool PreloadViCard(Cartridge& card, const std::string& name, std::string* error);

// The files the demo preload installs, for tests: path, name, units, seed.
struct ViDemoEntry {
    std::string path, name;
    uint32_t units, seed;
};
std::vector<ViDemoEntry> ViDemoContent();

}  // namespace vkm::sim
