// libFuzzer target: the .bn2 parser on arbitrary bytes.
#include <cstdlib>

#include "package/bn2_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = vkm::pkg::ParseBn2({data, size}, "fuzz.bn2");
    if (!r.ok()) {
        if (!r.entries.empty()) std::abort();
        return 0;
    }
    for (const auto& e : r.entries) {
        if (e.FileName.back() != 0 || e.DirPath.back() != 0) std::abort();
        if (e.DataOffset < 0 || static_cast<uint64_t>(e.DataOffset) > size) std::abort();
        // Allows a partial last 65536-byte unit. With 70000 bytes after DataOffset, SectorLength 2
        // passes (131072 ≤ 135535) and SectorLength 3 fails (196608).
        if (uint64_t{e.SectorLength} * 65536 > size - static_cast<uint64_t>(e.DataOffset) + 65535) std::abort();
    }
    return 0;
}
