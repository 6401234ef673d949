// Cutting a run on a simulated card, and looking at what a fresh card
// process on the same flash shows: after N completed sector writes (the
// card's own fault: no answer from then on), in the middle of write N (the
// line cut after 9 of its 16 packets, so the sector is half written), or
// right after pair erase N (before its partner is written back).
#pragma once

#include <string>
#include <vector>

#include "support/classic_rig.h"

namespace vkm::test {

struct CutPoint {
    enum Kind { AfterWrite, InsideWrite, AfterErase };
    int n = 0;  // the write (or pair erase) counted from the run's start, from 1
    Kind kind = AfterWrite;
    std::string name() const {
        return (kind == InsideWrite ? "inside write " : kind == AfterWrite ? "after write " : "after pair erase ") +
               std::to_string(n);
    }
};

// Every cut of a run of `writes` sector writes and `erases` pair erases:
// inside each write, after each write, after each erase.
inline std::vector<CutPoint> CutPoints(int writes, int erases = 0) {
    std::vector<CutPoint> out;
    for (int w = 1; w <= writes; ++w) out.push_back({w, CutPoint::InsideWrite});
    for (int w = 1; w <= writes; ++w) out.push_back({w, CutPoint::AfterWrite});
    for (int e = 1; e <= erases; ++e) out.push_back({e, CutPoint::AfterErase});
    return out;
}

inline sim::CartridgeConfig CutConfig(const std::string& model, const CutPoint& c) {
    sim::CartridgeConfig cfg = RigConfig(model);
    if (c.kind == CutPoint::AfterWrite) cfg.faults.stopAfterSectorWrites = c.n;
    return cfg;
}

// Pair erases (III to V: A2 s1 s0) the host sent to the card.
inline int PairErases(ClassicRig& r) {
    int n = 0;
    for (const auto& q : r.requests()) n += q.size() == 3 && q[0] == 0xA2;
    return n;
}

// Arms a cut the card's fault cannot make, counted from now: inside a
// write (from its 10th packet on nothing passes the line either way, so
// the sector is half written), or once the card has acknowledged a pair
// erase (before the partner is written back).
inline void ArmCut(ClassicRig& r, const CutPoint& c) {
    if (c.kind == CutPoint::AfterWrite) return;
    auto count = std::make_shared<int>(0);
    auto armed = std::make_shared<bool>(false);
    const CutPoint cut = c;
    r.link.onWrite = [&r, count, armed, cut](const uint8_t* data, size_t len) {
        if (*armed) r.link.cut = true;
        if (cut.kind == CutPoint::InsideWrite && len == 4096 && ++*count > (cut.n - 1) * 16 + 9) r.link.cut = true;
        if (cut.kind == CutPoint::AfterErase && len == 3 && data[0] == 0xA2 && ++*count == cut.n) *armed = true;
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
