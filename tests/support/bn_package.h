// A .bn package file for the command-line tests: one entry of n sectors of
// pseudo-random data (from seed) in `folder`; the file's path and the data
// of its sectors, to compare with what the card reads back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "package/bn_format.h"
#include "package/file_map.h"

namespace vkm::test {

inline std::pair<std::string, std::vector<uint8_t>> BnPackage(const std::filesystem::path& dir, const std::string& name,
                                                              uint32_t n, uint32_t seed,
                                                              const std::string& folder = "TEST") {
    constexpr size_t kSec = 65536;
    std::vector<uint8_t> image((n + 2) * kSec);
    uint32_t x = seed * 2654435761u + 3;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const std::vector<VKM_FatData> entries{pkg::MakeFatEntry(2, 0, name, "V1.00", "", 2, n, folder)};
    const std::vector<uint8_t> fat = pkg::BuildFatSector(entries, static_cast<uint16_t>(n + 2));
    std::copy(fat.begin(), fat.end(), image.begin() + kSec);
    pkg::BnKeySource keys(seed);
    const std::string path = (dir / (name + ".BN")).string();
    EXPECT_TRUE(pkg::WriteWholeFile(path, pkg::EncodeBn(image, {0, 0, 0, 0, 1, 2, 3, 4}, keys)));
    return {path, std::vector<uint8_t>(image.begin() + 2 * kSec, image.end())};
}

}  // namespace vkm::test
