// libFuzzer target: the .bn reader on arbitrary bytes.
#include <cstdlib>

#include "package/bn_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkm::pkg::BnDecodeOptions opt;
    opt.maxSectors = 64;  // keeps every run small; larger addresses take the same path
    auto r = vkm::pkg::DecodeBn({data, size}, opt);
    if (r.ok()) {
        if (r.image.empty() || r.image.size() % vkm::pkg::kSectorBytes != 0) std::abort();
        if (r.entries.size() > vkm::pkg::kFatMaxEntries) std::abort();
        for (const auto& e : r.entries)
            if (e.Kind != 1 && !vkm::pkg::Isutf8(e.Description.data() + 1, 96)) std::abort();
    } else if (!r.image.empty() || !r.entries.empty()) {
        std::abort();  // a refused file leaves nothing behind
    }
    return 0;
}
