// Consistency checks, the catalogue list and the repair of the generation VI
// file system. Every walk over links read from a card is bounded: a damaged
// table may link in circles.
#include <algorithm>
#include <cstring>

#include "fs6/vkm6.h"

namespace vkm {

namespace {

void Add(std::vector<VKM6Problem>* out, VKM6Problem::Kind k, std::string text, uint32_t node = 0) {
    if (out) out->push_back({k, std::move(text), node});
}

// Title line `line` of a node name: the line-th LF-separated piece, at most
// 26 characters of it.
void SplitTitle(const std::string& name, VKM_FatData& rec) {
    size_t from = 0;
    for (size_t line = 0; line < 3; ++line) {
        size_t to = name.find('\n', from);
        if (to == std::string::npos) to = name.size();
        const size_t n = std::min(to - from, kTitleLineLength);
        std::memcpy(rec.Title[line].data(), name.data() + from, n);
        if (to >= name.size()) break;
        from = to + 1;
    }
}

}  // namespace

uint32_t VKM6::VKM6_Match_check_free_space(std::vector<VKM6Problem>* problems) {
    const VKM6_DirTable& rt = root();
    uint32_t count = 0;
    // Unit 0 is the first directory sector and never starts a free chain: a
    // head of 0 is the empty chain of a full card.
    if (rt.free_unit_head != 0) {
        uint32_t u = rt.free_unit_head;
        for (;;) {
            ++count;
            if (count > g_.VKM6_N_max) {
                info("Free sapce count overflow!!!");
                Add(problems, VKM6Problem::Kind::FreeCountOverflow, "Free sapce count overflow!!!");
                break;
            }
            const uint32_t nx = VKM6_Get_UnitAllocTable(u);
            if (nx == 0) break;
            u = nx;
        }
    }
    if (count != rt.free_unit_count) {
        info(fatBadText());
        Add(problems, VKM6Problem::Kind::FreeCountMismatch,
            "free chain holds " + std::to_string(count) + " units, the root counts " +
                std::to_string(rt.free_unit_count));
    }
    return count;
}

void VKM6::checkDupSector(uint16_t id, std::vector<uint8_t>& used, std::vector<VKM6Problem>* problems) {
    const VKM6_DirTable& r = nodes_[id];
    if (r.unit_count == 0) return;
    bool dupShown = false;
    uint32_t u = r.first_unit;
    for (uint32_t k = 0; k < r.unit_count; ++k) {
        if (u == 0 || u >= used.size()) {
            plain("Data length check error!!!");
            Add(problems, VKM6Problem::Kind::LengthError, "chain ends after " + std::to_string(k) + " of " +
                                                              std::to_string(r.unit_count) + " units", id);
            return;
        }
        if (used[u] && !dupShown) {
            // One box per file, however many units the chains share.
            plain("Data sector duplicate!!!");
            Add(problems, VKM6Problem::Kind::Duplicate, "unit " + std::to_string(u) + " is claimed twice", id);
            dupShown = true;
        }
        used[u] = 1;
        if (k + 1 < r.unit_count) u = alloc_[u];
    }
    if (alloc_[u] != 0) {
        plain("Data length check error!!!");
        Add(problems, VKM6Problem::Kind::LengthError,
            "chain runs on past its " + std::to_string(r.unit_count) + " units", id);
    }
}

bool VKM6::VKM6_Build_FAT_OUT_UI(std::vector<VKM6Problem>* problems) {
    catalogue_.clear();
    std::vector<uint8_t> used(alloc_.size(), 0);
    std::vector<uint8_t> visited(nodes_.size(), 0);
    uint32_t depth = 0;
    bool broken = false;

    // Depth first as the tree is linked: a node, then its children, then its
    // next sibling. The depth counter rises once per link followed and falls
    // once per file or directory reached; it passes 1 only after links led
    // twice to items that are neither, the mark of a half-written table.
    struct Pending {
        uint32_t id;
        std::string path;
    };
    std::vector<Pending> siblings;
    uint32_t id = 0;
    std::string path;
    visited[0] = 1;
    for (;;) {
        if (depth > 1) {
            broken = true;
            break;
        }
        // An id beyond the table reads as an empty free item.
        static const VKM6_DirTable kNone{};
        const VKM6_DirTable& r = validId(id) ? nodes_[id] : kNone;
        std::string childPath = path;
        if (r.isFile()) {
            if (depth > 0) --depth;
            const std::string name = r.nameText();
            if (!(appMode_ == ToCode(AppMode::Customer) && r.system() && (name.empty() || name[0] != 'S'))) {
                VKM_FatData rec;
                rec.Kind = 2;
                rec.Attr = r.card_status;
                SplitTitle(name, rec);
                rec.StartSector = r.first_unit;
                rec.SectorLength = r.unit_count;
                const size_t n = std::min<size_t>(path.size(), 95);
                std::memcpy(rec.Description.data() + 1, path.data(), n);
                rec.NodeId = id;
                catalogue_.push_back(rec);
                checkDupSector(static_cast<uint16_t>(id), used, problems);
            }
        } else if (r.isDir()) {
            if (depth > 0) --depth;
            if (!childPath.empty()) childPath += '\\';
            childPath += r.nameText();
            if (childPath.size() >= 96) childPath.resize(95);
        }
        // Links to follow from here; one seen before means the table loops.
        auto follow = [&](uint32_t to) {
            if (to < visited.size() && visited[to]) {
                broken = true;
                return false;
            }
            if (to < visited.size()) visited[to] = 1;
            return true;
        };
        const uint32_t child = r.first_child, next = r.next;
        if (next != 0) siblings.push_back({next, path});
        if (child != 0) {
            if (!follow(child)) break;
            ++depth;
            id = child;
            path = std::move(childPath);
            continue;
        }
        if (siblings.empty()) break;
        Pending p = std::move(siblings.back());
        siblings.pop_back();
        if (!follow(p.id)) break;
        ++depth;
        id = p.id;
        path = std::move(p.path);
    }
    if (broken) {
        catalogue_.clear();
        info(fatBadText());
        Add(problems, VKM6Problem::Kind::TreeBroken, "directory links lead to items that are no files or directories");
    }
    return true;
}

bool VKM6::isNewlyInstalled(size_t entry) const {
    if (entry == 0 || entry > catalogue_.size()) return false;
    const uint32_t id = catalogue_[entry - 1].NodeId;
    return validId(id) && nodes_[id].data_pending != 0;
}

std::vector<uint8_t> VKM6::newlyInstalledMarks() const {
    std::vector<uint8_t> out(catalogue_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = isNewlyInstalled(i + 1) ? 1 : 0;
    return out;
}

// --- Full check ---------------------------------------------------------

namespace {

// Where the repair puts files and folders whose place in the tree is lost.
constexpr const char* kRecoveryFolder = "RECOVERED";

// Unit ownership while checking: none, the free chain, or a file.
constexpr uint32_t kNoOwner = 0, kFreeOwner = 0xFFFFFFFFu;

}  // namespace

std::vector<VKM6Problem> VKM6::VKM6_Verify() const {
    using K = VKM6Problem::Kind;
    std::vector<VKM6Problem> out;
    const uint32_t M = static_cast<uint32_t>(nodes_.size());
    const VKM6_DirTable& rt = root();
    std::vector<uint32_t> owner(alloc_.size(), kNoOwner);
    std::vector<uint8_t> inTree(M, 0);
    inTree[0] = 1;

    // Tree: every child link stays in the table, reaches a file or directory
    // not seen before, whose parent and prev agree; counts match.
    std::vector<uint32_t> dirs{0}, files;
    uint32_t items = 1;
    while (!dirs.empty()) {
        const uint32_t d = dirs.back();
        dirs.pop_back();
        uint32_t c = nodes_[d].first_child, prev = 0, count = 0;
        while (c != 0) {
            if (c >= M || inTree[c] || !(nodes_[c].isFile() || nodes_[c].isDir())) {
                Add(&out, K::BadLink, "directory " + std::to_string(d) + " links to item " + std::to_string(c) +
                                          ", which is no file or directory of it", d);
                break;
            }
            const VKM6_DirTable& r = nodes_[c];
            if (r.parent != d || r.prev != prev)
                Add(&out, K::BadLink, "item " + std::to_string(c) + " names parent " + std::to_string(r.parent) +
                                          " and prev " + std::to_string(r.prev) + ", the list says " +
                                          std::to_string(d) + " and " + std::to_string(prev), c);
            inTree[c] = 1;
            ++items;
            ++count;
            (r.isDir() ? dirs : files).push_back(c);
            prev = c;
            c = r.next;
        }
        if (count != nodes_[d].child_count)
            Add(&out, K::ChildCount, "directory " + std::to_string(d) + " counts " +
                                         std::to_string(nodes_[d].child_count) + " items and lists " +
                                         std::to_string(count), d);
    }
    if (rt.used_count != items)
        Add(&out, K::UsedCount, "the root counts " + std::to_string(rt.used_count) + " used items, the tree holds " +
                                    std::to_string(items));

    // File chains.
    std::sort(files.begin(), files.end());
    for (uint32_t f : files) {
        const VKM6_DirTable& r = nodes_[f];
        uint32_t u = r.first_unit;
        for (uint32_t k = 0; k < r.unit_count; ++k) {
            if (!VKM6_IsDataUnit(g_, u)) {
                Add(&out, K::LengthError, "chain leaves the data area after " + std::to_string(k) + " of " +
                                              std::to_string(r.unit_count) + " units", f);
                break;
            }
            if (owner[u] != kNoOwner) {
                Add(&out, K::Duplicate, "unit " + std::to_string(u) + " also belongs to item " +
                                            std::to_string(owner[u] - 1), f);
                break;
            }
            owner[u] = f + 1;
            if (k + 1 == r.unit_count) {
                if (alloc_[u] != 0)
                    Add(&out, K::LengthError, "chain runs on past its " + std::to_string(r.unit_count) + " units", f);
            } else {
                u = alloc_[u];
            }
        }
    }

    // Free chain.
    uint32_t freeLen = 0;
    if (rt.free_unit_head != 0) {
        uint32_t u = rt.free_unit_head;
        for (;;) {
            if (!VKM6_IsDataUnit(g_, u) || owner[u] != kNoOwner) {
                Add(&out, K::FreeChainBad, "free chain reaches unit " + std::to_string(u) +
                                               (VKM6_IsDataUnit(g_, u) ? ", which a file or the chain itself holds"
                                                                       : ", outside the data area"));
                break;
            }
            owner[u] = kFreeOwner;
            ++freeLen;
            if (alloc_[u] == 0) break;
            u = alloc_[u];
        }
    }
    if (freeLen != rt.free_unit_count)
        Add(&out, K::FreeCountMismatch, "free chain holds " + std::to_string(freeLen) + " units, the root counts " +
                                            std::to_string(rt.free_unit_count));
    uint32_t lost = 0;
    for (uint32_t u = VKM6_FirstDataUnit(g_); u < VKM6_EndDataUnit(g_); ++u)
        if (owner[u] == kNoOwner) ++lost;
    if (lost) Add(&out, K::LostUnits, std::to_string(lost) + " data units are neither free nor part of a file");

    // Free items: the list holds free items only, once each, and every item
    // outside the tree is a free item on the list.
    std::vector<uint8_t> listed(M, 0);
    for (uint32_t id = rt.free_item_head; id != 0; id = nodes_[id].next) {
        if (id >= M || listed[id] || inTree[id] || !nodes_[id].isFree()) {
            Add(&out, K::FreeItemList, "free-item list reaches item " + std::to_string(id) +
                                           ", which is not a free item or was listed before", id);
            break;
        }
        listed[id] = 1;
    }
    uint32_t orphans = 0, unlisted = 0;
    for (uint32_t id = 1; id < M; ++id) {
        if (inTree[id]) continue;
        if (!nodes_[id].isFree()) {
            if (++orphans <= 8)
                Add(&out, K::OrphanItem, "item " + std::to_string(id) + " (" + nodes_[id].nameText() +
                                             ") is a file or directory no directory lists", id);
        } else if (!listed[id]) {
            ++unlisted;
        }
    }
    if (orphans > 8) Add(&out, K::OrphanItem, std::to_string(orphans - 8) + " more items no directory lists");
    if (unlisted) Add(&out, K::FreeItemList, std::to_string(unlisted) + " free items are missing from the free-item list");

    // The chains and entries a format fixes.
    const std::vector<uint32_t> fresh = VKM6_FormatAllocEntries(g_);
    uint32_t differ = 0;
    for (uint32_t e = 0; e + 1 < alloc_.size(); ++e) {
        const bool fixed = e < VKM6_FirstDataUnit(g_) || e >= VKM6_EndDataUnit(g_);
        if (fixed && alloc_[e] != fresh[e]) ++differ;
    }
    if (differ)
        Add(&out, K::FixedChain, std::to_string(differ) +
                                     " entries of the table chains, the empty entries or the signature differ");
    return out;
}

// --- Repair ---------------------------------------------------------------

VKM6RepairReport VKM6::VKM6_Repair() {
    VKM6RepairReport rep;
    const uint32_t M = static_cast<uint32_t>(nodes_.size());
    // The items as they are now, to mark only the ones that change.
    std::vector<std::array<uint8_t, kVKM6ItemSize>> before(M);
    for (uint32_t id = 0; id < M; ++id) VKM6_EncodeItem(nodes_[id], before[id]);
    const uint32_t oldFree = root().free_unit_count;

    // 1. Each directory's list as far as its links lead to files and
    //    directories not met before.
    std::vector<std::vector<uint32_t>> kids(M);
    std::vector<uint8_t> seen(M, 0);
    seen[0] = 1;
    std::vector<uint32_t> dirs{0};
    while (!dirs.empty()) {
        const uint32_t d = dirs.back();
        dirs.pop_back();
        for (uint32_t c = nodes_[d].first_child; c != 0; c = nodes_[c].next) {
            if (c >= M || seen[c] || !(nodes_[c].isFile() || nodes_[c].isDir())) break;
            seen[c] = 1;
            kids[d].push_back(c);
            if (nodes_[c].isDir()) dirs.push_back(c);
        }
    }

    // 1b. Files and directories the links no longer reach (a broken link
    //     cuts off everything after it) go back under the directory their
    //     parent field names, once that directory is in the tree. What has
    //     no such parent (the field names no directory, or parents name each
    //     other in a circle) goes into a recovery folder in the root. The
    //     SYSTEM item always belongs in the root.
    auto relink = [&](uint32_t id, uint32_t parent) {
        seen[id] = 1;
        kids[parent].push_back(id);
    };
    auto linkedDir = [&](uint32_t p) { return p == 0 || (p < M && seen[p] && nodes_[p].isDir()); };
    std::vector<uint32_t> relinked;
    if (M > 1 && !seen[1] && !nodes_[1].isDir()) {
        if (!nodes_[1].isFile()) {
            // The item was overwritten: SYSTEM comes back empty, ready for
            // the system software to be installed again.
            nodes_[1] = VKM6_DirTable{};
            nodes_[1].type = vkm6kind::File | kVKM6SystemFlag;
            nodes_[1].setName("SYSTEM");
            rep.dropped.push_back("SYSTEM: its item was no file any more; made again, empty");
        }
        nodes_[1].parent = 0;
        relink(1, 0);
        relinked.push_back(1);
    }
    std::vector<uint32_t> lost;
    for (uint32_t id = 1; id < M; ++id)
        if (!seen[id] && (nodes_[id].isFile() || nodes_[id].isDir())) lost.push_back(id);
    uint32_t recovery = 0;
    auto recoveryFolder = [&]() -> uint32_t {
        if (recovery != 0) return recovery;
        // The lowest free item nothing else uses; without one, the root.
        for (uint32_t id = 2; id < M; ++id) {
            if (seen[id] || !nodes_[id].isFree()) continue;
            VKM6_DirTable& r = nodes_[id];
            r = VKM6_DirTable{};
            r.type = vkm6kind::Dir;
            r.setName(kRecoveryFolder);
            relink(id, 0);
            return recovery = id;
        }
        return 0;
    };
    while (!lost.empty()) {
        bool moved = false;
        for (size_t i = 0; i < lost.size();) {
            const uint32_t id = lost[i];
            const uint32_t p = nodes_[id].parent;
            if (linkedDir(p) && p != id) {
                relink(id, p);
                relinked.push_back(id);
                lost.erase(lost.begin() + static_cast<long>(i));
                moved = true;
            } else {
                ++i;
            }
        }
        if (moved) continue;
        // Nothing left hangs below the tree: the first directory of what
        // is left (or the first file) goes into the recovery folder, and
        // what names it as parent follows it in the next round.
        auto it = std::find_if(lost.begin(), lost.end(), [&](uint32_t id) { return nodes_[id].isDir(); });
        if (it == lost.end()) it = lost.begin();
        const uint32_t id = *it;
        const uint32_t folder = recoveryFolder();
        relink(id, folder);
        relinked.push_back(id);
        lost.erase(it);
    }

    // 2. Files in list order (an item, its children, its next sibling): a
    //    file stays when its whole chain lies in the data area, ends where
    //    its count says, and shares no unit with a file kept before it.
    std::vector<uint8_t> owned(alloc_.size(), 0), dropped(M, 0);
    auto keepChain = [&](const VKM6_DirTable& r, std::string* why) {
        std::vector<uint32_t> units;
        auto fail = [&](std::string text) {
            for (uint32_t x : units) owned[x] = 0;
            *why = std::move(text);
            return false;
        };
        uint32_t u = r.first_unit;
        for (uint32_t k = 0; k < r.unit_count; ++k) {
            if (!VKM6_IsDataUnit(g_, u))
                return fail("its chain breaks after " + std::to_string(k) + " of " + std::to_string(r.unit_count) +
                            " units");
            if (owned[u]) return fail("unit " + std::to_string(u) + " belongs to another file");
            owned[u] = 1;
            units.push_back(u);
            if (k + 1 < r.unit_count) u = alloc_[u];
        }
        if (!units.empty() && alloc_[units.back()] != 0) VKM6_Set_UnitAllocTable(units.back(), 0);
        return true;
    };
    std::vector<std::pair<uint32_t, std::string>> todo;
    for (auto it = kids[0].rbegin(); it != kids[0].rend(); ++it) todo.push_back({*it, ""});
    while (!todo.empty()) {
        auto [id, path] = std::move(todo.back());
        todo.pop_back();
        VKM6_DirTable& r = nodes_[id];
        const std::string full = path + (path.empty() ? "" : "\\") + r.nameText();
        std::string why;
        if (r.isFile()) {
            if (keepChain(r, &why)) {
                rep.kept.push_back(full);
            } else if (id == 1) {
                // The SYSTEM item stays (the system software is installed
                // into it); only its broken data goes.
                rep.dropped.push_back(full + ": " + why + "; its data dropped, the item kept empty");
                r.first_unit = 0;
                r.unit_count = 0;
                rep.kept.push_back(full);
            } else {
                dropped[id] = 1;
                rep.dropped.push_back(full + ": " + why);
            }
            continue;
        }
        for (auto it = kids[id].rbegin(); it != kids[id].rend(); ++it) todo.push_back({*it, full});
    }

    // 3. The lists, links and counts of what stays.
    std::vector<uint8_t> keep(M, 0);
    keep[0] = 1;
    uint32_t used = 1;
    for (uint32_t d = 0; d < M; ++d) {
        if (d != 0 && !seen[d]) continue;
        if (!nodes_[d].isDir() && d != 0) continue;
        std::vector<uint32_t> list;
        for (uint32_t c : kids[d])
            if (!dropped[c]) list.push_back(c);
        VKM6_DirTable& dir = nodes_[d];
        dir.first_child = list.empty() ? 0 : static_cast<uint16_t>(list.front());
        dir.child_count = static_cast<uint16_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            VKM6_DirTable& r = nodes_[list[i]];
            r.parent = static_cast<uint16_t>(d);
            r.prev = i == 0 ? 0 : static_cast<uint16_t>(list[i - 1]);
            r.next = i + 1 == list.size() ? 0 : static_cast<uint16_t>(list[i + 1]);
            keep[list[i]] = 1;
            ++used;
        }
    }

    for (uint32_t id : relinked) {
        if (dropped[id]) continue;
        const std::string dir = pathOf(static_cast<uint16_t>(id));
        rep.relinked.push_back((dir.empty() ? "" : dir + "\\") + nodes_[id].nameText());
    }

    // 4. Everything else is a free item: the list keeps its order as far as
    //    it leads to free items, the rest follows in id order.
    std::vector<uint32_t> freeList;
    std::vector<uint8_t> listed(M, 0);
    for (uint32_t id = root().free_item_head; id != 0 && id < M && !listed[id] && !keep[id] && nodes_[id].isFree();
         id = nodes_[id].next) {
        listed[id] = 1;
        freeList.push_back(id);
    }
    for (uint32_t id = 1; id < M; ++id) {
        if (keep[id] || listed[id]) continue;
        VKM6_DirTable& r = nodes_[id];
        if (!seen[id] && !r.isFree()) ++rep.orphansFreed;
        r.type = 0;
        r.parent = 0;
        r.prev = freeList.empty() ? 0 : static_cast<uint16_t>(freeList.back());
        freeList.push_back(id);
    }
    for (size_t i = 0; i < freeList.size(); ++i)
        nodes_[freeList[i]].next = i + 1 == freeList.size() ? 0 : static_cast<uint16_t>(freeList[i + 1]);

    // 5. The fixed chains as a format makes them; one free chain of every
    //    data unit no kept file owns: the old chain's order as far as it
    //    holds, then the rest ascending.
    const std::vector<uint32_t> fresh = VKM6_FormatAllocEntries(g_);
    for (uint32_t e = 0; e + 1 < alloc_.size(); ++e) {
        const bool fixed = e < VKM6_FirstDataUnit(g_) || e >= VKM6_EndDataUnit(g_);
        if (fixed && alloc_[e] != fresh[e])
            VKM6_Set_UnitAllocTable(e, fresh[e]);
    }
    std::vector<uint32_t> chain;
    for (uint32_t u = root().free_unit_head; VKM6_IsDataUnit(g_, u) && !owned[u]; u = alloc_[u]) {
        owned[u] = 2;
        chain.push_back(u);
    }
    for (uint32_t u = VKM6_FirstDataUnit(g_); u < VKM6_EndDataUnit(g_); ++u)
        if (!owned[u]) chain.push_back(u);
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint32_t to = i + 1 == chain.size() ? 0 : chain[i + 1];
        if (alloc_[chain[i]] != to) VKM6_Set_UnitAllocTable(chain[i], to);
    }

    VKM6_DirTable& rt = root();
    rt.type = vkm6kind::Root | kVKM6SystemFlag;
    rt.parent = 0xFFFF;
    rt.signature = kVKM6Signature;
    rt.dir_sector_count = static_cast<uint16_t>(g_.VKM6_N_dirTable);
    rt.used_count = static_cast<uint16_t>(used);
    rt.free_item_head = freeList.empty() ? 0 : static_cast<uint16_t>(freeList.front());
    rt.free_unit_head = chain.empty() ? 0 : chain.front();
    rt.free_unit_count = static_cast<uint32_t>(chain.size());
    rep.freeUnits = rt.free_unit_count;
    rep.unitsRecovered = rt.free_unit_count > oldFree ? rt.free_unit_count - oldFree : 0;

    std::array<uint8_t, kVKM6ItemSize> now{};
    for (uint32_t id = 0; id < M; ++id) {
        VKM6_EncodeItem(nodes_[id], now);
        if (now != before[id]) nodes_[id].table_dirty = 1;
    }
    VKM6_Build_FAT_OUT_UI();
    return rep;
}

}  // namespace vkm
