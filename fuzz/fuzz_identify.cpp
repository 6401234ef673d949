// libFuzzer target: identification of one reply buffer, in every edition,
// and the generation VI geometry a count it accepts leads to.
#include <algorithm>
#include <cstdlib>

#include "device/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<uint8_t, vkm::kReplyBufferSize> reply{};
    std::copy_n(data, std::min(size, reply.size()), reply.begin());
    for (uint8_t appMode = 0; appMode < 4; ++appMode) {
        const vkm::Identification id = vkm::IdentifyReply(reply, appMode);
        if (id.accepted == !id.fault.empty()) std::abort();
        if (!id.accepted) continue;
        if (id.sectorCount == 0 || id.logLines.empty() || id.generation > vkm::gen::VI_Test) std::abort();
        if (id.generationVI) {
            const uint32_t count = uint32_t{reply[11]} << 24 | uint32_t{reply[12]} << 16 | uint32_t{reply[13]} << 8 |
                                   reply[14];
            const vkm::VKM6Geometry g = vkm::VKM6_ComputeGeometry(count);
            // Room for both tables and at least one data unit; node ids fit 16 bits
            // for every item a directory can hold.
            if (count <= g.VKM6_N_dirTable + g.VKM6_N_AllocationTable) std::abort();
            if (g.VKM6_N_max_alligned64KB < count + 2 || g.VKM6_N_max_alligned64KB % 16384 != 0) std::abort();
            if (g.VKM6_N_MaxFileDirItems > 65536) std::abort();
            if (id.sectorCount != g.VKM6_N_max_alligned64KB) std::abort();
        }
        // Generation V and the test unit: the system sectors lie on the card.
        if ((id.generation == vkm::gen::V || (id.generation == vkm::gen::VI_Test && !id.generationVI)) &&
            (id.systemSectors[2] <= id.sectorCount || id.systemSectors[5] < id.systemSectors[4]))
            std::abort();
    }
    std::array<uint8_t, 8> identity{};
    std::copy_n(reply.begin() + 2, 8, identity.begin());
    for (const vkm::CardGeneration g : vkm::kAllGenerations)
        if (vkm::SerialNumberShown(g, identity).empty()) std::abort();
    return 0;
}
