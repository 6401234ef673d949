// libFuzzer target: the S-record reader on arbitrary text.
#include <cstdlib>

#include "package/srec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkm::pkg::SrecOptions opt;
    opt.prefillSectors = 1;
    opt.maxSectors = 64;
    auto r = vkm::pkg::ParseSrec({data, size}, opt);
    if (r.ok()) {
        // A successful parse must report at least one program sector and an image of exactly that
        // many 65536-byte sectors. For example, 2 sectors means 131072 bytes.
        if (r.programSectors == 0 || r.image.size() != uint64_t{r.programSectors} * 65536) std::abort();
    } else if (!r.image.empty()) {
        std::abort();
    }
    return 0;
}
