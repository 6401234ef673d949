// Programming plans as install planning and delete leave them, and what a
// card lists, package by package, for the journal and power-cut tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/session.h"
#include "device/sector_ops.h"
#include "package/srec.h"
#include "sim/preload_classic.h"
#include "support/classic_rig.h"

namespace vkm::test {

using Bytes = std::vector<uint8_t>;

// Package name -> the data of each of its sectors (empty for the
// catalogue sector, which is no package's data).
using Contents = std::map<std::string, std::vector<Bytes>>;

// The demo card of the simulator.
inline Contents DemoContents(sim::Family family) {
    Contents c;
    for (const sim::PreloadEntry& e : sim::DemoCatalogue(family)) {
        if (e.kind == 0) continue;
        std::vector<Bytes>& sectors = c[e.title[0]];
        for (uint32_t l = e.start; l < uint32_t{e.start} + e.length; ++l)
            sectors.push_back(l == kCatalogueSector ? Bytes() : sim::DemoSectorData(l));
    }
    return c;
}

// A package of `count` sectors of pseudo-random bytes (one of them blank,
// when there are three or more: it is erased but not written).
inline std::vector<Bytes> PackageData(uint32_t seed, uint32_t count) {
    std::vector<Bytes> out;
    for (uint32_t k = 0; k < count; ++k) out.push_back(count >= 3 && k == 1 ? Bytes(kSectorSize, 0xFF) : Pattern(seed + k));
    return out;
}

// An install as planning leaves it: a new catalogue entry at `start`, the
// records of its sectors with their data in LoadedImage, the catalogue
// marked changed.
inline void PlanInstall(SessionState& st, const std::string& name, uint32_t start, const std::vector<Bytes>& data) {
    if (st.SectorRecords.size() < st.card.SectorCount) st.SectorRecords.resize(st.card.SectorCount);
    VKM_FatData e;
    e.Kind = 2;
    std::memcpy(e.Title[0].data(), name.data(), std::min<size_t>(name.size(), 26));
    e.StartSector = start;
    e.SectorLength = static_cast<uint32_t>(data.size());
    st.classic.WorkingFat.push_back(e);
    st.classic.NewEntryMarks.resize(st.classic.WorkingFat.size(), 0);
    st.classic.NewEntryMarks.back() = 1;
    for (size_t k = 0; k < data.size(); ++k) {
        const pkg::SectorSums sums = pkg::SumSector(data[k]);
        SectorRecord& r = st.SectorRecords[start + k];
        r.program = sums.nonBlank;
        r.eraseFirst = true;
        r.sum8 = sums.sum8;
        r.xor8 = sums.xor8;
        r.source = static_cast<uint32_t>(st.LoadedImage.size() / kSectorSize);
        st.LoadedImage.insert(st.LoadedImage.end(), data[k].begin(), data[k].end());
    }
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
}

// A delete as the card-side list leaves it: the entries named `name`
// emptied; on IV, V and the test unit their sectors released at once.
inline void PlanDelete(SessionState& st, const std::string& name) {
    if (st.SectorRecords.size() < st.card.SectorCount) st.SectorRecords.resize(st.card.SectorCount);
    for (VKM_FatData& e : st.classic.WorkingFat) {
        if (TitleText(e, 0) != name) continue;
        e.Kind = 0;
        if (!IsMappedGeneration(st.card.Generation)) continue;
        for (uint32_t l = e.StartSector; l < e.StartSector + e.SectorLength; ++l) {
            st.SectorRecords[l].program = false;
            st.SectorRecords[l].eraseFirst = true;
            const uint16_t p = st.classic.LogicalToPhysical[l];
            if (p <= st.card.SectorCount) st.classic.PhysicalInUse[p] = 0;
            st.classic.LogicalToPhysical[l] = kUnmapped;
        }
    }
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
}

// The names the card's catalogue lists, sorted.
inline std::vector<std::string> ListedNames(const SessionState& st) {
    std::vector<std::string> names;
    for (const VKM_FatData& e : st.classic.CardFat)
        if (e.Kind != 0) names.push_back(TitleText(e, 0));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// True when the card lists exactly the packages of `want` and every sector
// of every one reads back (through the host) equal to its source; the first
// difference goes to *why.
inline bool CardShows(ClassicRig& r, const Contents& want, std::string* why) {
    std::vector<std::string> names;
    for (const auto& [name, sectors] : want) names.push_back(name);
    if (ListedNames(r.s.st) != names) {
        *why = "the card lists other packages";
        return false;
    }
    for (const VKM_FatData& e : r.s.st.classic.CardFat) {
        if (e.Kind == 0) continue;
        const std::vector<Bytes>& sectors = want.at(TitleText(e, 0));
        if (sectors.size() != e.SectorLength) {
            *why = TitleText(e, 0) + " has another length";
            return false;
        }
        for (uint32_t k = 0; k < e.SectorLength; ++k) {
            if (sectors[k].empty()) continue;
            if (Function_ReadSector(r.s, static_cast<uint16_t>(e.StartSector + k), 0).bytes != sectors[k]) {
                *why = TitleText(e, 0) + " sector " + std::to_string(e.StartSector + k) + " differs";
                return false;
            }
        }
    }
    return true;
}

}  // namespace vkm::test
