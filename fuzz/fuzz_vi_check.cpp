// libFuzzer target: the consistency checks and the repair of a generation VI
// card on arbitrary tables (vi_image.h). A repaired card passes every check,
// also after its tables are written and mounted again.
#include <cstdlib>

#include "vi_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<vkmfuzz::ViCard> card = vkmfuzz::ViCardFromInput(data, size);
    if (!card) return 0;
    vkm::VKM6 fs(2, 0);
    if (!vkmfuzz::ViMount(fs, *card)) return 0;

    (void)fs.VKM6_Verify();
    (void)fs.VKM6_Repair();
    if (!fs.VKM6_Verify().empty()) std::abort();
    std::vector<vkm::VKM6Problem> problems;
    (void)fs.VKM6_Match_check_free_space(&problems);
    (void)fs.VKM6_Build_FAT_OUT_UI(&problems);
    if (!problems.empty()) std::abort();

    vkm::VKM6 again(2, 0);
    if (!vkmfuzz::ViMount(again, vkmfuzz::ViWrite(fs))) std::abort();
    if (!again.VKM6_Verify().empty()) std::abort();
    return 0;
}
