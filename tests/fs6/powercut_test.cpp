// A power cut at every sector write of an install, a system replacement and
// a delete. After each cut a fresh card process on the same flash is
// mounted: it must show the old state or the new one, or its checks must
// find the damage and the repair must bring back every file that was
// complete before; never a silent corruption. The card's own checker
// (written apart from the host) judges every end state too.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>

#include "package/bn2_format.h"
#include "package/package_load.h"
#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kNmax = 40000;  // 3 table sectors, 12 directory sectors

void CopyFlash(const sim::FlashStore& from, sim::FlashStore& to) {
    for (uint32_t s = 0; s < from.sectorCount(); ++s)
        if (!from.isErased(s)) {
            const Bytes b = from.sector(s);
            to.overwrite(s, 0, b.data(), b.size());
        }
}

// The card before every operation: SYSTEM and three files with content, a
// large file (tables only) that puts the free head just below unit 16,384,
// and 245 empty files that put the next free item just below id 256, so an
// install crosses both a table-sector and a directory-sector boundary.
std::shared_ptr<sim::Cartridge> BaseCard() {
    sim::CartridgeConfig cfg = ViConfig(kNmax);
    auto c = sim::Cartridge::Create(cfg);
    sim::ViCardBuilder b(c->flash(), kNmax);
    b.format();
    b.installSystem(2, 100);
    b.install("OLD", "KEEP1", 2, 101);
    b.install("OLD\\SUB", "KEEP2", 1, 102);
    b.setWriteData(false);
    b.install("BIG", "FILLER", 16361, 0);
    b.setWriteData(true);
    for (int i = 0; i < 245; ++i) b.install("FILL", "E" + std::to_string(i), 0, 0);
    b.install("OLD", "KEEP3", 3, 103);
    b.flush();
    return c;
}

// Content every file must have: by "path|name".
using Expected = std::map<std::string, Bytes>;

Bytes Seeded(uint32_t seed, uint32_t units) {
    Bytes b(units * kSectorSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = sim::ViDemoByte(seed, i);
    return b;
}

Expected BaseContent() {
    return {{"|SYSTEM", Seeded(100, 2)},
            {"OLD|KEEP1", Seeded(101, 2)},
            {"OLD\\SUB|KEEP2", Seeded(102, 1)},
            {"OLD|KEEP3", Seeded(103, 3)}};
}

// The files of `want` are listed and read back equal from the card's flash;
// so are the files of `optional` that the card still lists. The first
// difference is described in *why.
bool ContentMatches(const sim::Cartridge& c, const Expected& want, std::string* why, const Expected& optional = {}) {
    std::map<std::string, sim::ViListedFile> listed;
    for (const auto& f : sim::ListViCard(c.flash(), kNmax).files) listed[f.path + "|" + f.name] = f;
    Expected all = want;
    for (const auto& [key, bytes] : optional)
        if (listed.count(key)) all[key] = bytes;
    for (const auto& [key, bytes] : all) {
        auto it = listed.find(key);
        if (it == listed.end()) {
            *why = key + " is missing";
            return false;
        }
        Bytes got = sim::ReadViFile(c.flash(), kNmax, it->second);
        got.resize(std::min(got.size(), bytes.size()));
        if (got != bytes) {
            *why = key + " differs";
            return false;
        }
    }
    return true;
}

struct Operation {
    std::string name;
    // Changes the card through the host; false when it failed.
    std::function<bool(ViRig&)> run;
    Expected after;  // content of the new state, beside what stays
};

struct Tally {
    int cuts = 0, old = 0, fresh = 0, repaired = 0;
};

// Runs op on a copy of the base card that loses power after `cut` completed
// sector writes (-1: never; 0 leaves the card as it was); returns the card.
std::shared_ptr<sim::Cartridge> RunCut(const Operation& op, const sim::Cartridge& base, int cut, bool* ok) {
    sim::CartridgeConfig cfg = ViConfig(kNmax);
    cfg.faults.stopAfterSectorWrites = cut;
    std::shared_ptr<sim::Cartridge> c = sim::Cartridge::Create(cfg);
    CopyFlash(base.flash(), c->flash());
    ViRig rig(c, 1);
    rig.s.st.RetryCount = 2;
    *ok = false;
    if (rig.detect()) {
        *ok = op.run(rig);
    } else {
        ADD_FAILURE() << "the base card does not mount";
    }
    return c;
}

Tally CutEverywhere(const Operation& op) {
    const auto base = BaseCard();
    std::vector<std::string> oldList, newList;
    Expected oldContent = BaseContent();
    {
        ViRig rig(ViConfig(kNmax), "");
        CopyFlash(base->flash(), rig.cart().flash());
        EXPECT_TRUE(rig.detect());
        oldList = CatalogueText(rig.fs());
    }
    // The uncut run: how many writes it makes and what it leaves.
    bool ok = false;
    auto done = RunCut(op, *base, -1, &ok);
    EXPECT_TRUE(ok) << op.name;
    const int writes = static_cast<int>(done->completedSectorWrites());
    EXPECT_TRUE(sim::CheckViCard(done->flash(), kNmax).empty()) << op.name;
    {
        ViRig rig(ViConfig(kNmax), "");
        CopyFlash(done->flash(), rig.cart().flash());
        EXPECT_TRUE(rig.detect());
        newList = CatalogueText(rig.fs());
    }
    EXPECT_NE(oldList, newList);

    Tally t;
    for (int cut = 0; cut < writes; ++cut) {
        const std::string where = op.name + " cut after " + std::to_string(cut) + " of " + std::to_string(writes);
        // The card's fault counts writes from its start, and a cut before the
        // first write is the card as it was.
        std::shared_ptr<sim::Cartridge> cutCard = base;
        if (cut > 0) {
            cutCard = RunCut(op, *base, cut, &ok);
            EXPECT_FALSE(ok) << where;
        }
        ++t.cuts;
        // Power back on: a fresh card process on the same flash.
        ViRig rig(ViConfig(kNmax), "");
        CopyFlash(cutCard->flash(), rig.cart().flash());
        if (!rig.detect()) {
            ADD_FAILURE() << where << ": the card does not mount";
            continue;
        }
        const std::vector<VKM6Problem> problems = rig.fs().VKM6_Verify();
        const std::vector<std::string> listed = CatalogueText(rig.fs());
        std::string why;
        if (problems.empty()) {
            // A clean mount must be exactly one of the two states, content included.
            EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), kNmax).empty()) << where;
            if (listed == oldList && ContentMatches(rig.cart(), oldContent, &why)) {
                ++t.old;
            } else if (listed == newList && ContentMatches(rig.cart(), op.after, &why)) {
                ++t.fresh;
            } else {
                ADD_FAILURE() << where << ": silent corruption, the card mounts as neither state (" << why << ")";
            }
            continue;
        }
        // The damage is found; the repair brings back every file that was
        // complete before the operation (a delete may be done or not: what
        // stays listed must be whole).
        EXPECT_TRUE(rig.card.repair()) << where;
        EXPECT_TRUE(rig.fs().VKM6_Verify().empty()) << where;
        EXPECT_TRUE(sim::CheckViCard(rig.cart().flash(), kNmax).empty())
            << where << testing::PrintToString(sim::CheckViCard(rig.cart().flash(), kNmax));
        const bool whole = op.name == "delete" ? ContentMatches(rig.cart(), op.after, &why, oldContent)
                                               : ContentMatches(rig.cart(), oldContent, &why);
        EXPECT_TRUE(whole) << where << ": " << why;
        ++t.repaired;
    }
    std::cout << "[ power cut ] " << op.name << ": " << writes << " sector writes, " << t.cuts
              << " cut points tried: " << t.old << " mount the old state, " << t.fresh << " the new one, "
              << t.repaired << " are found by the checks and repaired\n";
    return t;
}

struct Package {
    TempDir dir;
    std::string path;
    Bytes a = Seeded(201, 2), b = Seeded(202, 3), c = Seeded(203, 1);
    Package() {
        path = dir.path + "/NEW.BN2";
        Bytes out;
        pkg::AppendBn2Header(out, 3, {0, 0, 0, 1});
        for (auto [p, d] : {std::pair<std::string, const Bytes*>{"NEW\\A", &a}, {"NEW\\B", &b}, {"FILL\\C", &c}}) {
            pkg::AppendBn2EntryHeader(out, {p, static_cast<uint32_t>(d->size()), 0, 0, 0, 0});
            out.insert(out.end(), d->begin(), d->end());
        }
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
};

}  // namespace

TEST(Vkm6PowerCut, InstallOfNewFiles) {
    Package pkg;
    Operation op{"install", [&pkg](ViRig& rig) {
                     rig.s.st.LoadFilter = 1;
                     return VKM6_Function_LoadFromFile(rig.s, pkg.path) && rig.card.VKM6_Function_FATADD({1, 2, 3}) &&
                            rig.card.programAndWriteTables();
                 },
                 BaseContent()};
    op.after["NEW|A"] = pkg.a;
    op.after["NEW|B"] = pkg.b;
    op.after["FILL|C"] = pkg.c;
    const Tally t = CutEverywhere(op);
    EXPECT_EQ(t.cuts, 6 + 2 + 2);  // six data units, two table sectors, two directory sectors
    EXPECT_EQ(t.old + t.fresh + t.repaired, t.cuts);
}

TEST(Vkm6PowerCut, SystemReplacement) {
    Operation op{"system replacement", [](ViRig& rig) {
                     rig.s.st.LoadedImage = Seeded(300, 2);
                     VKM_FatData e;
                     e.Kind = 1;
                     const std::string sys = "SYSTEM", version = "V2";
                     std::copy(sys.begin(), sys.end(), e.Title[0].begin());
                     std::copy(version.begin(), version.end(), e.Title[1].begin());
                     e.SectorLength = 2;
                     rig.s.st.LoadedPackages = {e};
                     return rig.card.VKM6_Function_FATADD({1}) && rig.card.programAndWriteTables();
                 },
                 BaseContent()};
    op.after.erase("|SYSTEM");
    op.after["|SYSTEM\nV2"] = Seeded(300, 2);
    const Tally t = CutEverywhere(op);
    EXPECT_EQ(t.cuts, 2 + 1 + 1);
    EXPECT_EQ(t.old + t.fresh + t.repaired, t.cuts);
}

TEST(Vkm6PowerCut, Delete) {
    Operation op{"delete", [](ViRig& rig) {
                     std::vector<uint32_t> ids;
                     for (const VKM_FatData& r : rig.fs().catalogue()) {
                         const std::string n = TitleText(r, 0);
                         if (n == "KEEP1" || n == "KEEP2" || n == "E0") ids.push_back(r.NodeId);
                     }
                     return rig.card.function_VKM6_DELETE(ids, false);
                 },
                 {{"OLD|KEEP3", Seeded(103, 3)}, {"|SYSTEM", Seeded(100, 2)}}};
    const Tally t = CutEverywhere(op);
    EXPECT_GE(t.cuts, 2);
    EXPECT_EQ(t.old + t.fresh + t.repaired, t.cuts);
}
