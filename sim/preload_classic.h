// Generated content for a simulated card of generations I to V or the test
// unit: a catalogued card as a host leaves it, written from the on-card
// formats (catalogue sector, mapping table) without any host code.
//
// "demo": the system software at sector 0 (the catalogue in sector 1),
// packages in folders, two entries sharing their sectors, a removed entry,
// an entry of kind 1 and a gap; on IV, V and the test unit the sectors sit
// at physical 2 x logical + 3 and the mapping table is in its slot (V and
// the test unit: the second-lowest of the four, so a reader must pass the
// lowest first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cartridge.h"

namespace vkm::sim {

// One catalogue entry of a generated card, as the catalogue stores it.
struct PreloadEntry {
    uint8_t kind = 0;
    uint8_t attr = 0;
    std::string title[3];
    uint16_t start = 0;
    uint16_t length = 0;
    std::string path;      // description text from byte 1, "\" between folders
    uint8_t byte29 = 0;    // description byte 29 (kept by kind-1 entries)
};

// True for the generator names this file knows.
bool IsClassicPreloadName(const std::string& name);

// Writes the named card into the cartridge's flash. False with the reason
// when the name is unknown or the card cannot hold it (generation VI, too
// few sectors).
bool PreloadClassic(Cartridge& card, const std::string& name, std::string* why = nullptr);

// What the demo card holds, for tests that compare a host's view with it.
std::vector<PreloadEntry> DemoCatalogue(Family family);
// The 65,536 bytes of logical sector `logical` of the demo card (sector 1,
// the catalogue, excepted).
std::vector<uint8_t> DemoSectorData(uint32_t logical);
// The physical sector of logical sector `logical` on a demo card of IV, V
// or the test unit.
uint32_t DemoPhysical(uint32_t logical);
// The demo card's table slot (sectors A, B) on IV, V and the test unit.
std::pair<uint32_t, uint32_t> DemoTableSlot(const ModelInfo& model);
// The number of logical sectors a host uses on the card (the sectors the
// catalogue counts).
uint32_t HostSectorCount(const ModelInfo& model);

}  // namespace vkm::sim
