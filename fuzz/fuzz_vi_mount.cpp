// libFuzzer target: the mount of a generation VI card on arbitrary tables
// (vi_image.h): the free-space check, the catalogue list with its per-file
// checks, and the node operations a user may run on what was mounted.
#include <cstdlib>

#include "vi_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<vkmfuzz::ViCard> card = vkmfuzz::ViCardFromInput(data, size);
    if (!card) return 0;
    vkm::VKM6 fs(2, 0);
    if (!vkmfuzz::ViMount(fs, *card)) return 0;

    std::vector<vkm::VKM6Problem> problems;
    (void)fs.VKM6_Match_check_free_space(&problems);
    (void)fs.VKM6_Build_FAT_OUT_UI(&problems);
    for (const vkm::VKM_FatData& e : fs.catalogue()) {
        if (e.NodeId == 0 || e.NodeId >= fs.nodes().size()) std::abort();
        (void)fs.pathOf(static_cast<uint16_t>(e.NodeId));
        if (fs.fileUnits(static_cast<uint16_t>(e.NodeId)).size() > fs.nodes()[e.NodeId].unit_count) std::abort();
    }
    if (fs.newlyInstalledMarks().size() != fs.catalogue().size()) std::abort();
    (void)fs.usedUnits();

    // An install and a delete on the card as mounted: they may refuse, but
    // whatever they change still encodes.
    vkm::VKM6_FILE_OP op;
    op.name = "F";
    op.dir_path = "A\\B";
    op.unit_count = static_cast<uint16_t>(size % 7);
    op.exist_policy = 2;
    (void)fs.VKM6_Create_file(op);
    (void)fs.VKM6_Delete_Node_By_Name("A\\B", "F");
    if (!fs.catalogue().empty()) (void)fs.VKM6_Delete_Node_By_ID(fs.catalogue().front().NodeId);
    (void)fs.VKM6_Build_FAT_OUT_UI(nullptr);
    for (uint32_t s : fs.changedDirSectors())
        if (s >= fs.geometry().VKM6_N_dirTable) std::abort();
    (void)vkmfuzz::ViWrite(fs);
    return 0;
}
