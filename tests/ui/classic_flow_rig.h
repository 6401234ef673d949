// The install and delete workflows with the real operations of generations
// I to V on a simulated card (in process, virtual clock): package files made
// on the spot, the panes over the working catalogue, and what a card holds
// read back through the host's own sector reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "device/sector_ops.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "package/package_load.h"
#include "sim/preload_classic.h"
#include "support/classic_rig.h"
#include "support/temp_dir.h"
#include "ui/classic_catalogue.h"
#include "ui/classic_operations.h"
#include "ui/workflows.h"

namespace vkm::test {

using Bytes = std::vector<uint8_t>;

// A package file and the data of its entry's sectors.
struct Package {
    std::string name;
    std::string path;
    std::vector<Bytes> sectors;
};

// Writes a .bn package: one entry of n sectors in folder `folder` (a
// system package covers the image from sector 0, its sector 1 being the
// package's catalogue; any other starts at sector 2).
inline Package MakePackage(const std::filesystem::path& dir, const std::string& name, uint32_t n, uint32_t seed,
                           const std::string& folder = "TEST", const std::string& line2 = "V1.00",
                           bool system = false) {
    const uint32_t start = system ? 0 : 2;
    const uint32_t total = std::max<uint32_t>(start + n, 3);
    Bytes image;
    for (uint32_t i = 0; i < total; ++i) {
        const Bytes d = Pattern(seed * 1000 + i);
        image.insert(image.end(), d.begin(), d.end());
    }
    const std::vector<VKM_FatData> entries{pkg::MakeFatEntry(2, 0, name, line2, "", start, n, folder)};
    const Bytes fat = pkg::BuildFatSector(entries, static_cast<uint16_t>(total));
    std::copy(fat.begin(), fat.end(), image.begin() + kSectorSize);
    pkg::BnKeySource keys(seed);
    const Bytes bn = pkg::EncodeBn(image, {0, 0, 0, 0, 0x10, 0, 0, static_cast<uint8_t>(seed)}, keys);
    Package p;
    p.name = name;
    p.path = (dir / (name + ".BN")).string();
    EXPECT_TRUE(pkg::WriteWholeFile(p.path, bn));
    for (uint32_t k = 0; k < n; ++k)
        p.sectors.emplace_back(image.begin() + (start + k) * kSectorSize, image.begin() + (start + k + 1) * kSectorSize);
    return p;
}

struct FlowRig {
    explicit FlowRig(sim::CartridgeConfig cfg, uint8_t appMode = 2)
        : rig(std::move(cfg), appMode, ClassicCatalogReaders()),
          views(rig.s, [this] { return ClassicCardCatalogue(rig.s.st); }),
          flows(rig.s, views, ClassicCardOperations(rig.s, views)) {}
    explicit FlowRig(const std::string& model, uint8_t appMode = 2) : FlowRig(RigConfig(model), appMode) {}

    SessionState& st() { return rig.s.st; }
    bool demo() {
        std::string why;
        EXPECT_TRUE(sim::PreloadClassic(rig.sim.cartridge(), "demo", &why)) << why;
        return rig.detect();
    }
    // Loads the packages as the load button does.
    bool load(const std::vector<Package>& packages) {
        st().LoadFilter = filter::Bn;
        for (const Package& p : packages)
            if (!Function_LoadFromFile(rig.s, p.path)) return false;
        views.ItemFAT_IN();
        return true;
    }
    // Deletes the card-side rows of these names (the question answered Yes).
    DeleteOutcome remove(const std::vector<std::string>& names) {
        rig.host.answers.push_back(Answer::Yes);
        PaneModel& card = views.card();
        std::vector<uint32_t> rows;
        for (uint32_t r = 0; r < card.items().size(); ++r)
            for (const std::string& n : names)
                if (card.items()[r].ShowName == n) rows.push_back(r);
        EXPECT_EQ(rows.size(), names.size());
        return DeleteCardRows(rig.s, views, rows, rig.s.edition.appMode == 2);
    }
    // The catalogue entry of that name read from the card (CardFat).
    const VKM_FatData* entry(const std::string& name) {
        for (const VKM_FatData& e : st().classic.CardFat)
            if (e.Kind != 0 && TitleText(e, 0) == name) return &e;
        return nullptr;
    }
    // Logical sector -> physical sector.
    uint32_t physical(uint32_t logical) {
        return IsMappedGeneration(st().card.Generation) ? st().classic.LogicalToPhysical[logical] : logical;
    }
    // The sectors of a catalogue entry as the host reads them.
    std::vector<Bytes> readEntry(const VKM_FatData& e) {
        std::vector<Bytes> out;
        for (uint32_t k = 0; k < e.SectorLength; ++k) {
            out.push_back(Function_ReadSector(rig.s, static_cast<uint16_t>(e.StartSector + k), 0).bytes);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const VKM_FatData& e : st().classic.CardFat)
            if (e.Kind != 0) n.push_back(TitleText(e, 0));
        return n;
    }

    ClassicRig rig;
    FileManagerViews views;
    FileManagerWorkflows flows;
};

// The demo card's packages and the data of their sectors (sector 1, the
// catalogue, left out).
inline std::map<std::string, std::vector<Bytes>> DemoPackages(sim::Family family) {
    std::map<std::string, std::vector<Bytes>> out;
    for (const sim::PreloadEntry& e : sim::DemoCatalogue(family)) {
        if (e.kind == 0) continue;
        std::vector<Bytes>& d = out[e.title[0]];
        for (uint32_t l = e.start; l < uint32_t{e.start} + e.length; ++l)
            d.push_back(l == 1 ? Bytes() : sim::DemoSectorData(l));
    }
    return out;
}

}  // namespace vkm::test
