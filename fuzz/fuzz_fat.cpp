// libFuzzer target: the catalogue sector of generations I to V as the card
// sends it (the input is the sector's first bytes, the rest zero), and what
// the catalogue read and the next write do with it.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "catalog/fat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> sector(vkm::kSectorSize, 0);
    std::copy_n(data, std::min(size, sector.size()), sector.begin());

    const vkm::FatSector f = vkm::DecodeFatSector(sector);
    if (f.entries.size() > f.count) std::abort();
    // Every entry read lies inside the sector and reads back as stored.
    for (size_t k = 1; k <= f.entries.size(); ++k) {
        const size_t at = vkm::FatEntryOffset(k);
        if (at + vkm::kFatEntrySize > vkm::kSectorSize) std::abort();
        std::vector<uint8_t> again(vkm::kFatEntrySize);
        vkm::EncodeFatEntry(f.entries[k - 1], again);
        if (!std::equal(again.begin(), again.end(), sector.begin() + static_cast<long>(at))) std::abort();
    }
    for (const vkm::VKM_FatData& e : f.entries) (void)vkm::SystemVersionTooOld(vkm::TitleText(e, 1));

    // Address order visits every entry of non-zero kind at most once.
    std::vector<vkm::VKM_FatData> fat = f.entries;
    if (!fat.empty()) {
        size_t steps = 0;
        for (std::optional<size_t> i = 0; i; i = vkm::NextInAddressOrder(fat, *i))
            if (++steps > fat.size() + 1) std::abort();
    }

    // The write: squeeze (texts converted as a legacy code page would:
    // here every byte above 0x7F becomes '?'), then encode; a catalogue that
    // fits reads back entry for entry.
    std::vector<uint8_t> marks(fat.size(), 0);
    vkm::SqueezeFat(fat, marks, [](std::string_view t) {
        std::string out(t);
        for (char& c : out)
            if (static_cast<uint8_t>(c) > 0x7F) c = '?';
        return out;
    });
    if (marks.size() != fat.size() || fat.size() > vkm::kFatScratchEntries) std::abort();
    for (const vkm::VKM_FatData& e : fat)
        if (e.Kind == 0 || e.Kind == 1) std::abort();
    const std::vector<uint8_t> written =
        vkm::EncodeFatSector(f.magic, 0x0200, static_cast<uint16_t>(sector[4] << 8 | sector[5]), f.headerBlock, fat);
    if (written.size() != vkm::kSectorSize) std::abort();
    const vkm::FatSector back = vkm::DecodeFatSector(written);
    if (vkm::CatalogueFits(fat.size())) {
        if (back.entries.size() != fat.size()) std::abort();
        for (size_t i = 0; i < fat.size(); ++i) {
            vkm::VKM_FatData want = fat[i];
            want.StartSector &= 0xFFFF;
            want.SectorLength &= 0xFFFF;
            if (!(back.entries[i] == want)) std::abort();
        }
    }
    return 0;
}
