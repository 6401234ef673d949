// Writes the quality-control test images as Motorola S-record files:
//   QC_8M.HX       generations I and II with 128 sectors (8 MB)
//   QC_16M.HX      generations I and II with 256 sectors (16 MB)
//   QC_8M_VKM3.HX  generations III to V and the test unit: 128 sectors
//                  (8 MB); generation III, the only one that programs it,
//                  has at least 256 sectors
//
// Every image fills each of its sectors completely, so the test programs,
// checks or verifies every byte it covers. A sector is sixteen 4,096-byte
// blocks, one per transfer packet:
//    0  a text header naming the image and the sector, then offset ^ sector
//    1  the 256 byte values ascending, starting at the sector number
//    2  the 256 byte values descending
//    3  walking ones (01 02 04 ... 80)     4  walking zeros (FE FD ... 7F)
//    5  55 AA checkerboard                  6  AA 55 checkerboard
//    7  00 (every bit programmed)           8  0F F0 nibbles
//    9  each 32-bit little-endian word holds its own image address
//   10  the same, complemented              11  33 CC
//   12, 13  pseudo-random bytes seeded by the image and the sector
//   14  the sector number and its complement, 16 bits each, repeated
//   15  walking ones over 16 bits, then a trailer ending in A5
// so every sector differs from every other (header, addresses, seed) and
// every byte value and every bit position, set and cleared, is written.
//
// Usage: make_qc_images OUTPUT_FOLDER
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "package/srec.h"

namespace {

constexpr size_t kSector = 65536;
constexpr size_t kBlock = 4096;

struct ImageSpec {
    const char* name;
    uint32_t sectors;
    uint32_t seed;
};

void FillSector(uint8_t* d, const ImageSpec& img, uint32_t sector) {
    const uint8_t s8 = static_cast<uint8_t>(sector);
    for (size_t block = 0; block < 16; ++block) {
        uint8_t* b = d + block * kBlock;
        for (size_t i = 0; i < kBlock; ++i) {
            const uint32_t address = static_cast<uint32_t>(sector * kSector + block * kBlock + (i & ~size_t{3}));
            uint8_t v = 0;
            switch (block) {
                case 0: v = static_cast<uint8_t>(i ^ s8); break;
                case 1: v = static_cast<uint8_t>(i + s8); break;
                case 2: v = static_cast<uint8_t>(0xFF - static_cast<uint8_t>(i + s8)); break;
                case 3: v = static_cast<uint8_t>(1u << ((i + sector) % 8)); break;
                case 4: v = static_cast<uint8_t>(~(1u << ((i + sector) % 8))); break;
                case 5: v = (i + sector) % 2 ? 0xAA : 0x55; break;
                case 6: v = (i + sector) % 2 ? 0x55 : 0xAA; break;
                case 7: v = 0x00; break;
                case 8: v = (i + sector) % 2 ? 0xF0 : 0x0F; break;
                case 9: v = static_cast<uint8_t>(address >> (8 * (i % 4))); break;
                case 10: v = static_cast<uint8_t>(~(address >> (8 * (i % 4)))); break;
                case 11: v = (i + sector) % 2 ? 0xCC : 0x33; break;
                case 14: {
                    const uint16_t w = (i / 2) % 2 ? static_cast<uint16_t>(~sector) : static_cast<uint16_t>(sector);
                    v = static_cast<uint8_t>(w >> (8 * (i % 2)));
                    break;
                }
                case 15: {
                    const uint16_t w = static_cast<uint16_t>(1u << ((i / 2 + sector) % 16));
                    v = static_cast<uint8_t>(w >> (8 * (i % 2)));
                    break;
                }
                default: break;  // 12, 13 below
            }
            b[i] = v;
        }
    }
    // Blocks 12 and 13: xorshift32 from the image's seed and the sector.
    uint32_t x = img.seed ^ (sector * 2654435761u) ^ 0x9E3779B9u;
    if (x == 0) x = 1;
    for (size_t i = 12 * kBlock; i < 14 * kBlock; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d[i] = static_cast<uint8_t>(x >> 24);
    }
    // The header and the trailer.
    char text[96];
    const int n = std::snprintf(text, sizeof text, "VELKORA QC TEST IMAGE %s SECTOR %04X OF %04X", img.name,
                                static_cast<unsigned>(sector), static_cast<unsigned>(img.sectors));
    for (int k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(text[k]);
    d[n] = 0;
    const int t = std::snprintf(text, sizeof text, "END OF SECTOR %04X", static_cast<unsigned>(sector));
    uint8_t* tail = d + kSector - static_cast<size_t>(t) - 2;
    for (int k = 0; k < t; ++k) tail[k] = static_cast<uint8_t>(text[k]);
    tail[t] = 0;
    d[kSector - 1] = 0xA5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 64;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const ImageSpec images[] = {
        {"QC_8M.HX", 128, 0x51C08001u},
        {"QC_16M.HX", 256, 0x51C16002u},
        {"QC_8M_VKM3.HX", 128, 0x51C38003u},
    };
    for (const ImageSpec& img : images) {
        std::vector<uint8_t> image(img.sectors * kSector);
        for (uint32_t s = 0; s < img.sectors; ++s) FillSector(image.data() + s * kSector, img, s);
        const std::string text = vkm::pkg::WriteSrec(image, 64, true);
        const vkm::FileWriteResult w =
            vkm::WriteFileAtomic(folder + img.name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        if (!w) {
            std::fprintf(stderr, "%s: %s\n", img.name, w.error.c_str());
            return 1;
        }
    }
    return 0;
}
