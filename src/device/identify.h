// Identification of a cartridge from its identification reply: generation,
// line settings, capacity, chip layout, system sectors and the texts shown.
// Pure functions over the reply bytes; Function_Device applies the result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/ports.h"
#include "app/session.h"

namespace vkm {

// What one identification reply says.
struct Identification {
    bool accepted = false;
    std::string fault;             // "0001" unrecognised model, "0003" model 0x00
    uint8_t modelCode = 0;         // reply[n], n = reply[0] & 0x7F
    CardGeneration generation = gen::I;  // generation to use (refusal of 0x00: III)
    bool setsGeneration = false;   // an unrecognised model leaves Generation as it was
    LineSettings line;             // line settings after identification
    uint32_t sectorCount = 0;
    bool twoChip = false;
    uint8_t chipSelect0 = 0;
    uint8_t chipSelect1 = 0;
    std::string rootSoftwareName = "OBDII";
    std::array<uint16_t, 6> systemSectors{};
    std::vector<std::string> logLines;  // information log, in order (the closing empty line included)
    bool enterCommandMode = false;      // the test unit gets the command-mode byte at once
    bool generationVI = false;          // model 0x8D: geometry from VKM6_Decide_parameters
};

// Largest sector count the generation VI format covers (16-bit node ids).
constexpr uint32_t kVKM6MaxSectors = 1'048'574;

// Reads the identification reply. AppMode 0 reads model 0x00 as 0x84.
// Replies whose capacity fields describe no usable card (a generation V or
// test-unit block count of 32 or less, a generation VI count outside what
// its file system can hold) are refused like an unrecognised model.
Identification IdentifyReply(const std::array<uint8_t, kReplyBufferSize>& reply, uint8_t appMode);

// The generation VI file-system geometry for a card of nmax sectors.
VKM6Geometry VKM6_ComputeGeometry(uint32_t nmax);

// "AA BB CC DD": four bytes as upper-case hex pairs separated by blanks.
std::string HexQuad(const uint8_t* b);
// The serial number bytes (identity 4..7) as eight hex digits, no blanks.
std::string SerialNumberKeyOf(const std::array<uint8_t, 8>& identity);

// The S/N as shown: generation III cards in the two special ranges get
// their own forms, everything else shows SerialNumberText as it is.
std::string SerialNumberShown(CardGeneration generation, const std::array<uint8_t, 8>& identity);

}  // namespace vkm
