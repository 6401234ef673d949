/*
 * Reads, checks and writes the generation VI file system held in a card's flash. Geo derives the
 * layout from nmax: directory sectors of 256 items each at the bottom, data units after them, and
 * the link table in the top sectors, with one 32-bit big-endian link per unit plus signature and
 * checksum entries. Tables reads both areas once for ListViCard, ReadViFile and CheckViCard.
 * ViCardBuilder keeps the same structures in memory, changes them through format, install and
 * remove, and writes them to flash only in flush.
 */
#include "sim/vi_fs.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/cartridge.h"

namespace vkm::sim {

namespace {

constexpr uint32_t kUnit = 65536;
constexpr uint32_t kLinksPerSector = kUnit / 4;
constexpr uint32_t kItemBytes = 256;
constexpr uint32_t kItemsPerSector = kUnit / kItemBytes;
// Packs the four characters big-endian, first character in the high byte, matching how Rd32 reads
// it back.
constexpr uint32_t kSig = ('V' << 24) | ('K' << 16) | ('M' << 8) | '6';

// Example: nmax 1,000 gives e 16,384, t 1, d 4 and 1,024 items; data units are 4 to 998, and the
// table is in sector 999. The +2 reserves entries e-2 (signature) and e-1 (checksum), so nmax
// 16,383 already needs two table sectors.
struct Geo {
    uint32_t n, e, t, d, items;
    explicit Geo(uint32_t nmax) : n(nmax) {
        e = (nmax + 2 + kLinksPerSector - 1) / kLinksPerSector * kLinksPerSector;
        t = e / kLinksPerSector;
        d = 4 * t;
        items = d * kItemsPerSector;
    }
    bool data(uint32_t u) const { return u >= d && u < n - t; }
    uint32_t tableSector(uint32_t i) const { return n - t + i; }
};

uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void Wr16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The card's tables as raw fields, read once.
struct Tables {
    Geo g;
    bool ok = false;
    std::vector<uint32_t> link;
    std::vector<std::array<uint8_t, kItemBytes>> item;

    // ok stays false when nmax leaves no data area, the table would lie beyond the flash, the
    // signature entry is wrong, or the root item does not match; the item vector stays empty on a
    // signature mismatch.
    Tables(const FlashStore& flash, uint32_t nmax) : g(nmax) {
        if (nmax <= g.d + g.t || g.tableSector(g.t - 1) >= flash.sectorCount()) return;
        link.resize(g.e);
        std::vector<uint8_t> buf(kUnit);
        for (uint32_t i = 0; i < g.t; ++i) {
            flash.read(g.tableSector(i), 0, buf.data(), kUnit);
            for (uint32_t j = 0; j < kLinksPerSector; ++j) link[i * kLinksPerSector + j] = Rd32(&buf[4 * j]);
        }
        if (link[g.e - 2] != kSig) return;
        item.resize(g.items);
        for (uint32_t s = 0; s < g.d; ++s) {
            flash.read(s, 0, buf.data(), kUnit);
            for (uint32_t j = 0; j < kItemsPerSector; ++j)
                std::memcpy(item[s * kItemsPerSector + j].data(), &buf[j * kItemBytes], kItemBytes);
        }
        ok = item[0][0] == 7 && Rd32(&item[0][4]) == kSig;
    }
    // Files and folders share bytes 12 to 17: a file keeps its first unit in 12 to 15 and its unit
    // count in 16 and 17, while a folder keeps its first child in 14 and 15 and its child count in
    // 16 and 17.
    uint8_t kind(uint32_t id) const { return item[id][0] & 3; }
    uint16_t parent(uint32_t id) const { return Rd16(&item[id][2]); }
    uint16_t prev(uint32_t id) const { return Rd16(&item[id][4]); }
    // next(0) is forced to 0 because the root's bytes 4 to 7 hold the signature rather than links.
    uint16_t next(uint32_t id) const { return id == 0 ? 0 : Rd16(&item[id][6]); }
    uint16_t firstChild(uint32_t id) const { return Rd16(&item[id][14]); }
    uint16_t childCount(uint32_t id) const { return Rd16(&item[id][16]); }
    uint32_t firstUnit(uint32_t id) const { return Rd32(&item[id][12]); }
    uint16_t units(uint32_t id) const { return Rd16(&item[id][16]); }
    // At most 128 bytes from offset 18, ending at the first zero byte.
    std::string name(uint32_t id) const {
        const char* p = reinterpret_cast<const char*>(&item[id][18]);
        return std::string(p, strnlen(p, 128));
    }
};

// Depth first, as the items are linked: an item, its children, its next sibling.
template <typename Visit>
bool Walk(const Tables& t, Visit visit) {
    // Returns false on an out-of-range id, an item reached twice, or a kind other than 1 or 2.
    // Items already visited by then stay visited. The sibling is pushed before the first child, so
    // the child is popped first.
    std::set<uint32_t> seen{0};
    std::vector<std::pair<uint32_t, std::string>> todo;
    if (t.firstChild(0)) todo.push_back({t.firstChild(0), ""});
    while (!todo.empty()) {
        auto [id, path] = todo.back();
        todo.pop_back();
        if (id >= t.g.items || !seen.insert(id).second) return false;
        const uint8_t k = t.kind(id);
        if (k != 1 && k != 2) return false;
        visit(id, path);
        if (t.next(id)) todo.push_back({t.next(id), path});
        if (k == 2 && t.firstChild(id)) todo.push_back({t.firstChild(id), path.empty() ? t.name(id) : path + "\\" + t.name(id)});
    }
    return true;
}

}  // namespace

// Each run of 8 offsets shares one 64-bit value, and byte offset % 8 is taken from it with the low
// byte first, so the content depends only on seed and offset.
uint8_t ViDemoByte(uint32_t seed, uint64_t offset) {
    uint64_t x = (uint64_t(seed) << 32 | 0x9E37u) ^ (offset / 8) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return uint8_t(x >> (8 * (offset % 8)));
}

// Invalid tables give an empty, unmounted listing. Walk's result is ignored, so a broken tree
// lists the files visited before the walk stopped. Bit 2 of the type byte marks system items (type
// 5).
ViListing ListViCard(const FlashStore& flash, uint32_t nmax) {
    ViListing out;
    Tables t(flash, nmax);
    if (!t.ok) return out;
    out.mounted = true;
    out.freeUnits = Rd32(&t.item[0][28]);
    out.usedItems = Rd16(&t.item[0][20]);
    Walk(t, [&](uint32_t id, const std::string& path) {
        if (t.kind(id) != 1) return;
        out.files.push_back({path, t.name(id), id, t.firstUnit(id), t.units(id), (t.item[id][0] & 4) != 0});
    });
    return out;
}

// Follows the links for f.units units and stops early at any unit outside the data area, so the
// result is always a whole number of 65,536-byte units, never trimmed to a smaller length.
std::vector<uint8_t> ReadViFile(const FlashStore& flash, uint32_t nmax, const ViListedFile& f) {
    Tables t(flash, nmax);
    std::vector<uint8_t> out;
    if (!t.ok) return out;
    uint32_t u = f.firstUnit;
    for (uint32_t k = 0; k < f.units && t.g.data(u); ++k) {
        const size_t at = out.size();
        out.resize(at + kUnit);
        flash.read(u, 0, out.data() + at, kUnit);
        u = t.link[u];
    }
    return out;
}

// Returns one message per inconsistency found; an empty list means every check passed. Each chain
// and list walk stops at its first bad step, so one fault can hide later ones on that chain.
std::vector<std::string> CheckViCard(const FlashStore& flash, uint32_t nmax) {
    std::vector<std::string> bad;
    Tables t(flash, nmax);
    if (!t.ok) return {"no file system (allocation signature or root item missing)"};
    const Geo& g = t.g;
    auto say = [&bad](std::string s) { bad.push_back(std::move(s)); };

    // Fixed chains.
    for (uint32_t u = 0; u < g.d; ++u)
        if (t.link[u] != (u + 1 < g.d ? u + 1 : 0)) say("directory chain broken at " + std::to_string(u));
    for (uint32_t u = g.n - g.t; u < g.n; ++u)
        if (t.link[u] != (u + 1 < g.n ? u + 1 : 0)) say("table chain broken at " + std::to_string(u));
    for (uint32_t u = g.n; u + 2 < g.e; ++u)
        if (t.link[u] != 0xFFFFFFFFu) say("entry " + std::to_string(u) + " behind the last sector is not empty");
    if (Rd16(&t.item[0][18]) != (g.d & 0xFFFF)) say("root names the wrong directory size");

    // Tree.
    std::vector<uint32_t> owner(g.e, 0);  // 0 none, 1 free chain, else item + 2
    std::vector<bool> inTree(g.items, false);
    inTree[0] = true;
    uint32_t used = 1;
    std::vector<uint32_t> dirs{0};
    while (!dirs.empty()) {
        uint32_t d = dirs.back();
        dirs.pop_back();
        uint32_t n = 0, prev = 0;
        // Each child is checked for its parent and prev links. A file's units are claimed in
        // owner, so a unit reached by two files, or by a file and the free chain, is reported.
        for (uint32_t c = t.firstChild(d); c; c = t.next(c)) {
            if (c >= g.items || inTree[c] || (t.kind(c) != 1 && t.kind(c) != 2)) {
                say("folder " + std::to_string(d) + " links to bad item " + std::to_string(c));
                break;
            }
            inTree[c] = true;
            ++used;
            ++n;
            if (t.parent(c) != d) say("item " + std::to_string(c) + " has the wrong parent");
            if (t.prev(c) != prev) say("item " + std::to_string(c) + " has the wrong prev");
            prev = c;
            if (t.kind(c) == 2) {
                dirs.push_back(c);
                continue;
            }
            uint32_t u = t.firstUnit(c);
            for (uint32_t k = 0; k < t.units(c); ++k) {
                if (!g.data(u) || owner[u]) {
                    say("file " + std::to_string(c) + " chain reaches unit " + std::to_string(u));
                    break;
                }
                owner[u] = c + 2;
                if (k + 1 == t.units(c)) {
                    if (t.link[u] != 0) say("file " + std::to_string(c) + " chain is longer than its size");
                } else {
                    u = t.link[u];
                }
            }
        }
        if (n != t.childCount(d)) say("folder " + std::to_string(d) + " child count is wrong");
    }
    // used starts at 1 because the root counts as an item.
    if (Rd16(&t.item[0][20]) != used) say("used item count is wrong");

    // Free units.
    uint32_t freeCount = Rd32(&t.item[0][28]), seen = 0;
    // The free chain starts at the unit stored in root bytes 24 to 27, and its length is the count
    // in bytes 28 to 31; a count of 0 skips the walk.
    for (uint32_t u = Rd32(&t.item[0][24]); seen < freeCount; ++seen) {
        if (!g.data(u) || owner[u]) {
            say("free chain reaches unit " + std::to_string(u));
            break;
        }
        owner[u] = 1;
        if (seen + 1 == freeCount) {
            if (t.link[u] != 0) say("free chain is longer than its count");
        } else {
            u = t.link[u];
        }
    }
    uint32_t lost = 0;
    // Every data unit must be claimed either by a file or by the free chain.
    for (uint32_t u = g.d; u < g.n - g.t; ++u)
        if (!owner[u]) ++lost;
    if (lost) say(std::to_string(lost) + " units are neither free nor in a file");

    // Free items.
    std::vector<bool> listed(g.items, false);
    // The free-item list starts at root bytes 22 and 23 and follows next; only kind-0 items
    // outside the tree may be on it.
    for (uint32_t id = Rd16(&t.item[0][22]); id; id = t.next(id)) {
        if (id >= g.items || listed[id] || inTree[id] || t.kind(id) != 0) {
            say("free-item list reaches item " + std::to_string(id));
            break;
        }
        listed[id] = true;
    }
    uint32_t stray = 0;
    for (uint32_t id = 1; id < g.items; ++id)
        if (!inTree[id] && !listed[id]) ++stray;
    if (stray) say(std::to_string(stray) + " items are neither in a folder nor on the free-item list");
    return bad;
}

// --- Builder ------------------------------------------------------------------

ViCardBuilder::ViCardBuilder(FlashStore& flash, uint32_t nmax, bool writeData)
    : flash_(flash), n_(nmax), writeData_(writeData) {
    // Copies the geometry only; format() must run before anything else, since the item and link
    // vectors start empty.
    Geo g(nmax);
    entries_ = g.e;
    tableSectors_ = g.t;
    dirSectors_ = g.d;
    items_ = g.items;
}

// Sets every link to 0xFFFFFFFF, then lays out three chains that each end in 0: the directory
// sectors, the whole data area as the free chain, and the table sectors. The root gets the SYSTEM
// item as its only child, and items from 2 upward form the free-item list.
void ViCardBuilder::format() {
    item_.assign(items_, Item{});
    link_.assign(entries_, 0xFFFFFFFFu);
    auto run = [this](uint32_t from, uint32_t to) {
        for (uint32_t u = from; u < to; ++u) link_[u] = u + 1 < to ? u + 1 : 0;
    };
    run(0, dirSectors_);
    run(dirSectors_, n_ - tableSectors_);
    run(n_ - tableSectors_, n_);
    item_[0].type = 7;
    item_[0].first = 1;
    item_[0].count = 1;
    item_[1].type = 5;
    item_[1].name = "SYSTEM";
    for (uint32_t id = 2; id < items_; ++id) {
        item_[id].prev = uint16_t(id - 1);
        item_[id].next = uint16_t(id + 1 < items_ ? id + 1 : 0);
    }
    used_ = 2;
    freeItem_ = 2;
    freeUnit_ = dirSectors_;
    // Example: nmax 1,000 gives 1,000 − 4 − 1 = 995 free units.
    freeCount_ = n_ - dirSectors_ - tableSectors_;
}

// Compares the low two type bits, so SYSTEM (type 5) matches kind 1. 0 means not found, which is
// safe because the root is never a child.
uint32_t ViCardBuilder::child(uint32_t dir, const std::string& name, uint8_t kind) const {
    for (uint32_t c = item_[dir].first; c; c = item_[c].next)
        if ((item_[c].type & 3) == kind && item_[c].name == name) return c;
    return 0;
}

// Takes the head of the free-item list and appends it after the folder's last child; returns 0
// once the list is empty.
uint32_t ViCardBuilder::newItem(uint32_t dir) {
    const uint32_t id = freeItem_;
    if (id == 0) return 0;
    freeItem_ = item_[id].next;
    item_[id] = Item{};
    item_[id].parent = uint16_t(dir);
    uint32_t last = 0;
    for (uint32_t c = item_[dir].first; c; c = item_[c].next) last = c;
    if (last) item_[last].next = uint16_t(id);
    else item_[dir].first = uint16_t(id);
    item_[id].prev = uint16_t(last);
    ++item_[dir].count;
    ++used_;
    return id;
}

// Creates each missing path part in turn: "A\B" yields up to two new folders, and an empty path
// gives the root. Returns 0 when items run out.
uint32_t ViCardBuilder::folder(const std::string& dir) {
    uint32_t cur = 0;
    size_t from = 0;
    while (from < dir.size()) {
        size_t to = dir.find('\\', from);
        if (to == std::string::npos) to = dir.size();
        const std::string part = dir.substr(from, to - from);
        uint32_t f = child(cur, part, 2);
        if (!f) {
            f = newItem(cur);
            if (!f) return 0;
            item_[f].type = 2;
            item_[f].name = part;
        }
        cur = f;
        from = to + 1;
    }
    return cur;
}

// offset is the position within the file, so byte i of a file's unit k is ViDemoByte(seed, k ×
// 65,536 + i). With writeData_ off, only the tables are built.
void ViCardBuilder::writeUnit(uint32_t unit, uint32_t seed, uint64_t offset) {
    if (!writeData_) return;
    std::vector<uint8_t> b(kUnit);
    for (uint32_t i = 0; i < kUnit; ++i) b[i] = ViDemoByte(seed, offset + i);
    flash_.overwrite(unit, 0, b.data(), kUnit);
}

uint32_t ViCardBuilder::takeUnits(uint32_t n, uint32_t seed) {
    // For n 0 no unit is taken, and the current free head is returned as the file's unit.
    if (n == 0) return freeUnit_;
    const uint32_t first = freeUnit_;
    uint32_t u = first;
    for (uint32_t k = 0; k < n; ++k) {
        writeUnit(u, seed, uint64_t(k) * kUnit);
        if (k + 1 == n) {
            // The last unit taken is cut off with link 0, and what followed it becomes the new
            // free head. n must not exceed freeCount_.
            freeUnit_ = link_[u];
            link_[u] = 0;
        } else {
            u = link_[u];
        }
    }
    freeCount_ -= n;
    return first;
}

uint32_t ViCardBuilder::install(const std::string& dir, const std::string& name, uint32_t units, uint32_t seed,
                                bool system) {
    // Returns 0 when there are not enough units, no folder can be made, or no item is left; the
    // units are taken only after the item exists.
    if (units > freeCount_) return 0;
    const uint32_t d = folder(dir);
    if (!dir.empty() && !d) return 0;
    const uint32_t id = newItem(d);
    if (!id) return 0;
    Item& it = item_[id];
    it.type = system ? 5 : 1;
    it.name = name;
    it.tag = seed;
    it.units = units;
    it.unit = takeUnits(units, seed);
    return id;
}

// Fills item 1, which format() created, instead of a new item.
void ViCardBuilder::installSystem(uint32_t units, uint32_t seed) {
    item_[1].units = units;
    item_[1].unit = takeUnits(units, seed);
}

// Splices the item out of its siblings, clears it, and pushes it onto the head of the free-item
// list. A folder left with no children is removed the same way, up to but never including the
// root.
void ViCardBuilder::unlink(uint32_t id) {
    Item& it = item_[id];
    Item& p = item_[it.parent];
    if (it.prev) item_[it.prev].next = it.next;
    else p.first = it.next;
    if (it.next) item_[it.next].prev = it.prev;
    --p.count;
    --used_;
    const uint32_t parent = it.parent;
    it = Item{};
    it.next = uint16_t(freeItem_);
    if (freeItem_) item_[freeItem_].prev = uint16_t(id);
    freeItem_ = id;
    if (parent != 0 && item_[parent].count == 0) unlink(parent);
}

// Looks the path up without creating folders. A file's whole chain is put in front of the free
// chain by pointing its last unit at the old head.
bool ViCardBuilder::remove(const std::string& dir, const std::string& name) {
    uint32_t d = 0;
    size_t from = 0;
    while (from < dir.size()) {
        size_t to = dir.find('\\', from);
        if (to == std::string::npos) to = dir.size();
        d = child(d, dir.substr(from, to - from), 2);
        if (!d) return false;
        from = to + 1;
    }
    const uint32_t id = child(d, name, 1);
    if (!id) return false;
    Item& it = item_[id];
    if (it.units) {
        uint32_t last = it.unit;
        for (uint32_t k = 1; k < it.units; ++k) last = link_[last];
        link_[last] = freeUnit_;
        freeUnit_ = it.unit;
        freeCount_ += it.units;
    }
    unlink(id);
    return true;
}

// Directory sectors are zero-filled, so a name of up to 127 bytes is followed by a zero byte
// within the 128 bytes the reader scans. Free items get only their type, prev and next.
void ViCardBuilder::flush() {
    std::vector<uint8_t> sec(kUnit);
    for (uint32_t s = 0; s < dirSectors_; ++s) {
        std::fill(sec.begin(), sec.end(), 0);
        for (uint32_t j = 0; j < kItemsPerSector; ++j) {
            const uint32_t id = s * kItemsPerSector + j;
            const Item& it = item_[id];
            uint8_t* p = &sec[j * kItemBytes];
            const uint8_t kind = it.type & 3;
            if (id == 0) {
                p[0] = 7;
                Wr16(p + 2, 0xFFFF);
                Wr32(p + 4, kSig);
                Wr16(p + 14, it.first);
                Wr16(p + 16, it.count);
                Wr16(p + 18, dirSectors_);
                Wr16(p + 20, used_);
                Wr16(p + 22, freeItem_);
                Wr32(p + 24, freeUnit_);
                Wr32(p + 28, freeCount_);
                continue;
            }
            p[0] = it.type;
            Wr16(p + 4, it.prev);
            Wr16(p + 6, it.next);
            if (kind == 0) continue;
            Wr16(p + 2, it.parent);
            Wr32(p + 8, kind == 1 ? it.tag : 0);
            if (kind == 1) {
                Wr32(p + 12, it.unit);
                Wr16(p + 16, it.units);
            } else {
                Wr16(p + 14, it.first);
                Wr16(p + 16, it.count);
            }
            std::memcpy(p + 18, it.name.data(), std::min<size_t>(it.name.size(), 127));
        }
        flash_.overwrite(s, 0, sec.data(), kUnit);
    }
    link_[entries_ - 2] = kSig;
    uint32_t sum = 0;
    for (uint32_t e = 0; e + 1 < entries_; ++e) sum += link_[e];
    // Makes all entries sum to 0 modulo 2^32: a sum of 5 gives 0xFFFFFFFB.
    link_[entries_ - 1] = 0u - sum;
    for (uint32_t i = 0; i < tableSectors_; ++i) {
        for (uint32_t j = 0; j < kLinksPerSector; ++j) Wr32(&sec[4 * j], link_[i * kLinksPerSector + j]);
        flash_.overwrite(n_ - tableSectors_ + i, 0, sec.data(), kUnit);
    }
}

// --- The demo card ------------------------------------------------------------

std::vector<ViDemoEntry> ViDemoContent() {
    // Matches what PreloadViCard leaves: E60 and GOLF are absent, and EUROPE\VW disappears with
    // GOLF because unlink removes emptied folders. The numbers are units and seed.
    return {{"", "SYSTEM", 3, 100},
            {"EUROPE\\BMW", "E90", 3, 102},
            {"ASIA\\TOYOTA\\2010", "COROLLA", 2, 104},
            {"ASIA\\TOYOTA\\2010", "CAMRY", 5, 108},
            {"USA", "FORD", 1, 105},
            {"USA", "OBD\nGENERIC\nV2", 2, 106},
            {"", "README", 1, 107}};
}

bool PreloadViCard(Cartridge& card, const std::string& name, std::string* error) {
    if (name != "demo") {
        if (error) *error = "unknown preload \"" + name + "\" (known: demo)";
        return false;
    }
    if (card.model().family != Family::VI) {
        if (error) *error = "the demo file system needs a generation VI card (--model 0x8D)";
        return false;
    }
    const uint32_t nmax = card.config().nmax;
    // Requires more than 32 data units; the demo files use at most 17 at once (15, then 12 after
    // the removes, then 17 with CAMRY).
    if (nmax <= Geo(nmax).d + Geo(nmax).t + 32) {
        if (error) *error = "--nmax is too small for the demo files";
        return false;
    }
    ViCardBuilder b(card.flash(), nmax);
    b.format();
    b.installSystem(3, 100);
    b.install("EUROPE\\BMW", "E60", 2, 101);
    b.install("EUROPE\\BMW", "E90", 3, 102);
    b.install("EUROPE\\VW", "GOLF", 1, 103);
    b.install("ASIA\\TOYOTA\\2010", "COROLLA", 2, 104);
    b.install("USA", "FORD", 1, 105);
    b.install("USA", "OBD\nGENERIC\nV2", 2, 106);
    b.install("", "README", 1, 107);
    // The deletes put GOLF's and E60's units at the front of the free chain,
    // so CAMRY's chain runs 1 unit, 2 units, then fresh units further on.
    b.remove("EUROPE\\BMW", "E60");
    b.remove("EUROPE\\VW", "GOLF");
    b.install("ASIA\\TOYOTA\\2010", "CAMRY", 5, 108);
    // Flash receives only the final state, because every earlier step changed memory alone apart
    // from unit data.
    b.flush();
    return true;
}

}  // namespace vkm::sim
