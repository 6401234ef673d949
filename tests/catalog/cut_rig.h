// Cutting a run on a simulated card, and looking at what a fresh card
// process on the same flash shows: after N completed sector writes (the
// card's own fault: no answer from then on), or in the middle of write N
// (the line cut after 9 of its 16 packets, so the sector is half written).
#pragma once

#include <string>
#include <vector>

#include "support/classic_rig.h"

namespace vkm::test {

struct CutPoint {
    int writes = 0;       // completed sector writes before the cut; the write cut into when inside
    bool inside = false;  // inside write `writes`, after 9 of its packets
    std::string name() const {
        return (inside ? "inside write " : "after write ") + std::to_string(writes);
    }
};

// Every cut of a run of `total` sector writes: after each, and inside each.
inline std::vector<CutPoint> CutPoints(int total) {
    std::vector<CutPoint> out;
    for (int w = 1; w <= total; ++w) out.push_back({w, true});
    for (int w = 1; w <= total; ++w) out.push_back({w, false});
    return out;
}

inline sim::CartridgeConfig CutConfig(const std::string& model, const CutPoint& c) {
    sim::CartridgeConfig cfg = RigConfig(model);
    if (!c.inside) cfg.faults.stopAfterSectorWrites = c.writes;
    return cfg;
}

// Arms a cut inside a write: from the 10th packet of write `writes` on
// (counted from now), nothing passes the line either way.
inline void ArmInsideCut(ClassicRig& r, const CutPoint& c) {
    if (!c.inside) return;
    auto packets = std::make_shared<int>(0);
    const int last = (c.writes - 1) * 16 + 9;
    r.link.onWrite = [&r, packets, last](const uint8_t*, size_t len) {
        if (len == 4096 && ++*packets > last) r.link.cut = true;
    };
}

inline void CopyFlash(const sim::FlashStore& from, sim::FlashStore& to) {
    for (uint32_t s = 0; s < from.sectorCount(); ++s) {
        if (from.isErased(s)) {
            if (!to.isErased(s)) to.erase(s);
            continue;
        }
        const std::vector<uint8_t> b = from.sector(s);
        to.overwrite(s, 0, b.data(), b.size());
    }
}

}  // namespace vkm::test
