// Images and node operations of the generation VI file system.
#include "fs6/vkm6.h"

#include <algorithm>
#include <cstring>

namespace vkm {

// A uiLanguage_ of 1 selects the other language's text; every other value gives the English
// message.
std::string VKM6::fatBadText() const {
    if (uiLanguage_ == 1) return "檔案配置表損壞, 建議按\"回復出廠設定值\"鈕修復!!!";
    return "FAT bad, press \"Re-Initialize\" button for recovery!!!";
}

std::string VKM6_NameFromTitle(const VKM_FatData& e) {
    std::string name = TitleText(e, 0);
    for (int line = 1; line < 3; ++line) {
        std::string t = TitleText(e, line);
        if (!t.empty()) name += "\n" + t;
    }
    return name;
}

bool VKM6_IsSystemEntry(const VKM_FatData& e, std::string_view systemName) {
    if (systemName.empty() || TitleText(e, 0) != systemName) return false;
    const std::string dir = e.Kind == kKindBn2 ? CText(e.DirPath) : DescriptionText(e);
    return dir.empty();
}

// Sizes every image to the geometry, all zeroed: one record per directory item, one entry per unit
// slot, one dirty flag per allocation-table sector; the other methods index these vectors, so this
// must run before any load or node operation.
void VKM6::setGeometry(const VKM6Geometry& g) {
    g_ = g;
    nodes_.assign(g.VKM6_N_MaxFileDirItems, VKM6_DirTable{});
    alloc_.assign(g.VKM6_N_max_alligned64KB, 0);
    allocDirty_.assign(g.VKM6_N_AllocationTable, 0);
    catalogue_.clear();
}

// Units past the image are ignored; a change marks the allocation-table sector holding the entry
// (unit / kVKM6EntriesPerSector) to be written.
void VKM6::VKM6_Set_UnitAllocTable(uint32_t unit, uint32_t value) {
    if (unit >= alloc_.size()) return;
    alloc_[unit] = value;
    allocDirty_[unit / kVKM6EntriesPerSector] = 1;
}

// The whole image was replaced, so every allocation-table sector is marked to be written.
void VKM6::formatAllocImage() {
    alloc_ = VKM6_FormatAllocEntries(g_);
    std::fill(allocDirty_.begin(), allocDirty_.end(), 1);
}

// Each item is reset and marked both pending and dirty, so changedDirSectors then reports every
// directory sector; nodes_ must hold at least two items.
bool VKM6::VKM6_Initialize_central_directory_table() {
    for (VKM6_DirTable& r : nodes_) {
        r = VKM6_DirTable{};
        r.data_pending = 1;
        r.table_dirty = 1;
    }
    VKM6_DirTable& rt = nodes_[0];
    rt.type = vkm6kind::Root | kVKM6SystemFlag;
    rt.parent = 0xFFFF;
    rt.signature = kVKM6Signature;
    rt.first_child = 1;
    rt.child_count = 1;
    rt.dir_sector_count = static_cast<uint16_t>(g_.VKM6_N_dirTable);
    // Root and the SYSTEM file are the two used items; the free-item list starts at item 2, and
    // free units start right after the directory sectors, e.g. 1000 units with 4 directory and 2
    // table units leave 994 free.
    rt.used_count = 2;
    rt.free_item_head = 2;
    rt.free_unit_head = g_.VKM6_N_dirTable;
    rt.free_unit_count = g_.VKM6_N_max - g_.VKM6_N_dirTable - g_.VKM6_N_AllocationTable;

    VKM6_DirTable& sys = nodes_[1];
    sys.type = vkm6kind::File | kVKM6SystemFlag;
    sys.parent = 0;
    sys.setName("SYSTEM");

    // Items 2 to the last form the free-item list, linked both ways; the last item's next of 0
    // ends it.
    const size_t last = nodes_.size() - 1;
    for (size_t k = 2; k <= last; ++k) {
        nodes_[k].prev = static_cast<uint16_t>(k - 1);
        nodes_[k].next = k == last ? 0 : static_cast<uint16_t>(k + 1);
    }
    return true;
}

// The image now matches the card for this sector, so its dirty flag is cleared.
void VKM6::loadAllocSector(uint32_t i, std::span<const uint8_t> bytes) {
    VKM6_DecodeAllocSector(bytes, i, alloc_);
    allocDirty_[i] = 0;
}

void VKM6::clearNodes() {
    for (VKM6_DirTable& r : nodes_) r = VKM6_DirTable{};
    catalogue_.clear();
}

// Each sector holds kVKM6ItemsPerSector items; ids past the table are skipped, and item 0 is the
// root, whose decode can reject the sector.
bool VKM6::loadDirSector(uint32_t s, std::span<const uint8_t> bytes) {
    for (size_t j = 0; j < kVKM6ItemsPerSector; ++j) {
        const size_t id = s * kVKM6ItemsPerSector + j;
        if (id >= nodes_.size()) break;
        std::span<const uint8_t, kVKM6ItemSize> item(bytes.data() + j * kVKM6ItemSize, kVKM6ItemSize);
        if (id == 0) {
            if (!VKM6_DecodeRoot(item, nodes_[0])) return false;
            continue;
        }
        VKM6_DecodeItem(item, nodes_[id]);
    }
    return true;
}

// Slots past the table are zero-filled so the sector is always full length; out must hold
// kVKM6ItemsPerSector * kVKM6ItemSize bytes.
void VKM6::encodeDirSector(uint32_t s, std::span<uint8_t> out) const {
    for (size_t j = 0; j < kVKM6ItemsPerSector; ++j) {
        const size_t id = s * kVKM6ItemsPerSector + j;
        std::span<uint8_t, kVKM6ItemSize> item(out.data() + j * kVKM6ItemSize, kVKM6ItemSize);
        if (id >= nodes_.size()) {
            std::memset(item.data(), 0, kVKM6ItemSize);
            continue;
        }
        VKM6_EncodeItem(nodes_[id], item);
    }
}

// Ids are walked in ascending order, so sector numbers come out sorted and a repeat can only
// follow its twin: with 8 items a sector, changed ids 3, 5 and 17 give sectors 0 and 2.
std::vector<uint32_t> VKM6::changedDirSectors() const {
    std::vector<uint32_t> out;
    for (size_t id = 0; id < nodes_.size(); ++id) {
        if (!nodes_[id].data_pending && !nodes_[id].table_dirty) continue;
        const uint32_t s = static_cast<uint32_t>(id / kVKM6ItemsPerSector);
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

// After the tables are written the marks and each item's source_block go back to 0.
void VKM6::clearNodeMarks() {
    for (VKM6_DirTable& r : nodes_) {
        r.data_pending = 0;
        r.table_dirty = 0;
        r.source_block = 0;
    }
}

// --- Node operations ----------------------------------------------------

std::vector<std::string_view> VKM6::components(std::string_view path) {
    // One component, plus one per backslash that is followed by another
    // character: "A\B\" has two.
    size_t n = 1;
    // A backslash in the last position adds no component.
    for (size_t i = 0; i + 1 < path.size(); ++i)
        if (path[i] == '\\') ++n;
    std::vector<std::string_view> out;
    size_t from = 0;
    // "A\B\" gives "A" and "B"; "\A" gives "" and "A"; an empty path gives one empty component.
    while (out.size() < n) {
        size_t to = path.find('\\', from);
        if (to == std::string_view::npos) to = path.size();
        out.push_back(path.substr(from, to - from));
        // Clamped so that a trailing backslash leaves from at the end rather than past it.
        from = std::min(path.size(), to + 1);
    }
    return out;
}

// Returns 0 for not found, as the root is never a child; a match also records its unit_count in
// foundUnitCount_. Names are compared after truncation to the stored name size.
uint16_t VKM6::VKM6_find_FileDirectory(uint16_t dir, std::string_view name, uint8_t kind) {
    if (!validId(dir)) return 0;
    name = name.substr(0, std::min(name.size(), kVKM6NameSize));
    uint32_t id = nodes_[dir].first_child;
    // A damaged table may link in a circle: never look at more items than exist.
    for (size_t steps = 0; id != 0 && validId(id) && steps < nodes_.size(); ++steps) {
        const VKM6_DirTable& r = nodes_[id];
        // A free item inside a sibling chain means a damaged chain, so the search stops there.
        if (r.isFree()) return 0;
        if (r.kind() == kind && r.nameText() == name) {
            foundUnitCount_ = r.unit_count;
            return static_cast<uint16_t>(id);
        }
        id = r.next;
    }
    return 0;
}

// Walks want items of the free-item list; each must be in range and free. A want of 0 is always
// true.
bool VKM6::freeItemsAvailable(uint32_t want) const {
    uint32_t id = root().free_item_head;
    for (uint32_t have = 0; have < want; ++have) {
        if (id == 0 || !validId(id) || !nodes_[id].isFree()) return false;
        id = nodes_[id].next;
    }
    return true;
}

// Follows n links from the free-unit head; every unit passed must lie in the data area. An n of 0
// is always true.
bool VKM6::freeChainCanSupply(uint32_t n) const {
    uint32_t u = root().free_unit_head;
    for (uint32_t k = 0; k < n; ++k) {
        if (!VKM6_IsDataUnit(g_, u)) return false;
        u = alloc_[u];
    }
    return true;
}

// Detaches the first n units of the free chain: the head moves past the last one, whose link is
// set to 0 to end the file's chain. It leaves free_unit_count to the caller and relies on
// freeChainCanSupply(n) having passed; n of 0 takes nothing.
uint32_t VKM6::takeUnits(uint32_t n) {
    VKM6_DirTable& rt = root();
    const uint32_t first = rt.free_unit_head;
    if (n == 0) return first;
    uint32_t last = first;
    for (uint32_t k = 1; k < n; ++k) last = alloc_[last];
    rt.free_unit_head = alloc_[last];
    VKM6_Set_UnitAllocTable(last, 0);
    return first;
}

// Every check runs before any change, so a refused request leaves the tables as they were and
// returns 0; kind 2 is a directory and needs no units.
uint16_t VKM6::VKM6_NewAdd_Node(const VKM6_FILE_OP& op) {
    VKM6_DirTable& rt = root();
    if (op.unit_count > rt.free_unit_count) return 0;
    // An exhausted (head 0) or damaged free-item list, a parent that is no
    // directory, or a free chain that cannot give the units: nothing is made.
    const uint32_t id = rt.free_item_head;
    if (id == 0 || !validId(id) || !nodes_[id].isFree()) return 0;
    if (!validId(op.parent) || !(nodes_[op.parent].isDir() || op.parent == 0)) return 0;
    // A parent whose child list starts outside the table (a damaged card)
    // has no list to append to.
    if (nodes_[op.parent].first_child != 0 && !validId(nodes_[op.parent].first_child)) return 0;
    if (op.kind != 2 && !freeChainCanSupply(op.unit_count)) return 0;

    // From here the request is committed: the item leaves the free list and the counts move.
    markRoot();
    rt.free_item_head = nodes_[id].next;
    rt.used_count = static_cast<uint16_t>(rt.used_count + 1);
    rt.free_unit_count -= op.unit_count;

    VKM6_DirTable& parent = nodes_[op.parent];
    parent.child_count = static_cast<uint16_t>(parent.child_count + 1);
    mark(op.parent);
    VKM6_DirTable& item = nodes_[id];
    // The new item goes to the end of the parent's child list; the walk is bounded by the table
    // size and also stops at the item itself.
    if (parent.first_child == 0) {
        parent.first_child = static_cast<uint16_t>(id);
        item.prev = 0;
    } else {
        uint32_t last = parent.first_child;
        for (size_t steps = 0; steps < nodes_.size(); ++steps) {
            const uint32_t nx = nodes_[last].next;
            if (nx == 0 || !validId(nx) || nx == id) break;
            last = nx;
        }
        nodes_[last].next = static_cast<uint16_t>(id);
        mark(static_cast<uint16_t>(last));
        item.prev = static_cast<uint16_t>(last);
    }
    // The new item is marked pending and dirty so its data and its directory sector are written.
    item.data_pending = 1;
    item.table_dirty = 1;
    item.source_path = op.source_path;
    const uint8_t sys = op.system_flag ? kVKM6SystemFlag : 0;
    if (op.kind == 2) {
        item.type = vkm6kind::Dir | sys;
        item.parent = op.parent;
        item.next = 0;
        item.tag = 0;
        item.first_child = 0;
        item.child_count = 0;
        item.setName(op.name);
        return static_cast<uint16_t>(id);
    }
    item.source_kind = op.source_kind;
    item.type = vkm6kind::File | sys;
    item.attribute = op.attribute;
    item.parent = op.parent;
    item.next = 0;
    item.tag = op.tag;
    item.unit_count = op.unit_count;
    item.aux_value = op.aux_value;
    item.source_offset = op.source_offset;
    item.setName(op.name);
    item.info_text.fill(0);
    item.source_block = op.source_block;
    // The file's chain is cut from the free chain only after the counts were taken, so the counts
    // and chain stay in step.
    item.first_unit = takeUnits(op.unit_count);
    return static_cast<uint16_t>(id);
}

// Walks the components from the root, creating each missing directory; returns the deepest id, or
// 0 when one cannot be made, and the directories made before that stay.
uint16_t VKM6::VKM6_Create_Directory(std::string_view path, uint8_t systemFlag) {
    uint16_t current = 0;
    for (std::string_view comp : components(path)) {
        uint16_t found = VKM6_find_FileDirectory(current, comp, vkm6kind::Dir);
        if (found == 0) {
            VKM6_FILE_OP op;
            op.kind = 2;
            op.parent = current;
            op.system_flag = systemFlag;
            op.name = std::string(comp);
            found = VKM6_NewAdd_Node(op);
            if (found == 0) return 0;
        }
        current = found;
    }
    return current;
}

bool VKM6::VKM6_Create_file(VKM6_FILE_OP& op) {
    if (op.unit_count > root().free_unit_count) return false;

    // Look the path up first, so that a request that cannot complete
    // (no free items left for its directories and the file) makes nothing.
    uint16_t dir = 0;
    uint32_t missing = 0;
    if (!op.dir_path.empty()) {
        for (std::string_view comp : components(op.dir_path)) {
            // Once one component is missing every later one must be new too, so "A\B\C" with A
            // present and B absent counts 2 missing.
            if (missing == 0) {
                const uint16_t f = VKM6_find_FileDirectory(dir, comp, vkm6kind::Dir);
                if (f != 0) {
                    dir = f;
                    continue;
                }
            }
            ++missing;
        }
    }
    // The file can only exist when its whole directory path does.
    const uint16_t existing = missing == 0 ? VKM6_find_FileDirectory(dir, op.name, vkm6kind::File) : 0;
    enum class Action { New, Keep, Replace } action = Action::New;
    // In the debug mode an existing file leaves the action at New, so a second item of the same
    // name is made.
    if (existing != 0 && appMode_ != ToCode(AppMode::Debug)) {
        switch (op.exist_policy) {
            case 1: action = Action::New; break;
            case 2: action = Action::Replace; break;
            // Policy 3 replaces only when the stored tag is lower than the new one, e.g. stored 4
            // and new 5 replaces, stored 5 keeps.
            case 3: action = nodes_[existing].tag < op.tag ? Action::Replace : Action::Keep; break;
            default: action = Action::Keep; break;  // 0, and anything unknown, keeps the file
        }
    }
    // Items needed are the missing directories plus one for a new file; a kept file needs no units
    // either.
    if (!freeItemsAvailable(missing + (action == Action::New ? 1 : 0))) return false;
    if (action != Action::Keep && !freeChainCanSupply(op.unit_count)) return false;

    // The checks above passed, so creating the directories here is expected to succeed.
    if (!op.dir_path.empty()) dir = VKM6_Create_Directory(op.dir_path, op.system_flag);
    op.parent = dir;
    op.target_id = existing;
    op.kind = 1;
    // op.kept tells the caller that nothing was written for this file.
    op.kept = action == Action::Keep;
    switch (action) {
        case Action::Keep: return true;
        case Action::Replace: return VKM6_Replace_file_byID(op);
        case Action::New: op.target_id = VKM6_NewAdd_Node(op); return op.target_id != 0;
    }
    return false;
}

// Refuses an id that is not a file or a free chain that cannot give the units, before anything
// changes.
bool VKM6::VKM6_Replace_file_byID(VKM6_FILE_OP& op) {
    VKM6_DirTable& rt = root();
    if (op.unit_count > rt.free_unit_count) return false;
    if (op.target_id == 0 || !validId(op.target_id) || !nodes_[op.target_id].isFile()) return false;
    if (!freeChainCanSupply(op.unit_count)) return false;
    const uint16_t id = static_cast<uint16_t>(op.target_id);
    VKM6_DirTable& item = nodes_[id];
    markRoot();
    item.data_pending = 1;
    item.table_dirty = 1;

    item.source_path = op.source_path;
    item.source_kind = op.source_kind;
    item.type = vkm6kind::File | (op.system_flag ? kVKM6SystemFlag : 0);
    item.attribute = op.attribute;
    item.parent = op.parent;
    item.tag = op.tag;
    item.aux_value = op.aux_value;
    item.source_offset = op.source_offset;

    // The new content goes into units taken from the free chain before the
    // old units are released: until the directory is written the card still
    // describes the old file, so its units must stay untouched.
    const uint32_t first = takeUnits(op.unit_count);
    VKM6_Release_Alloc_Units(id);
    // Releasing added the old units back to the count; the new ones come off here, so a 5-unit
    // file replaced by 3 units leaves 2 more free.
    rt.free_unit_count -= op.unit_count;
    item.source_block = op.source_block;
    item.first_unit = first;
    item.unit_count = op.unit_count;
    item.setName(op.name);
    item.info_text.fill(0);
    return true;
}

// Pushes the item onto the front of the free-item list, fixing the old head's back link; clearing
// the item's type is left to the caller.
bool VKM6::VKM6_Reclaim_free_item_list(uint16_t id) {
    VKM6_DirTable& rt = root();
    VKM6_DirTable& item = nodes_[id];
    const uint16_t oldHead = rt.free_item_head;
    item.next = oldHead;
    item.prev = 0;
    if (oldHead != 0 && validId(oldHead)) {
        nodes_[oldHead].prev = id;
        mark(oldHead);
    }
    rt.free_item_head = id;
    mark(id);
    rt.table_dirty = 1;
    return true;
}

// Prepends the whole file chain to the free chain by linking its last unit to the old head. It
// returns true even when a broken chain is left unlinked.
bool VKM6::VKM6_Release_Alloc_Units(uint16_t id) {
    VKM6_DirTable& item = nodes_[id];
    if (item.unit_count == 0) return true;
    // Walk to the last unit; a chain that leaves the data area is not
    // linked into the free chain (its units stay lost until a repair).
    uint32_t last = item.first_unit;
    if (!VKM6_IsDataUnit(g_, last)) return true;
    for (uint32_t k = 1; k < item.unit_count; ++k) {
        last = alloc_[last];
        if (!VKM6_IsDataUnit(g_, last)) return true;
    }
    VKM6_DirTable& rt = root();
    VKM6_Set_UnitAllocTable(last, rt.free_unit_head);
    rt.free_unit_head = item.first_unit;
    rt.free_unit_count += item.unit_count;
    return true;
}

bool VKM6::VKM6_Delete_Node_By_ID(uint32_t target) {
    if (!validId(target)) return false;
    uint16_t id = static_cast<uint16_t>(target);
    for (;;) {
        VKM6_DirTable& item = nodes_[id];
        const uint8_t kind = item.kind();
        // Saved before reclaiming, which overwrites the item's next and prev with free-list links.
        const uint16_t prev = item.prev, next = item.next, parent = item.parent;
        switch (kind) {
            case vkm6kind::File:
                item.type = 0;
                item.parent = 0;
                VKM6_Reclaim_free_item_list(id);
                VKM6_Release_Alloc_Units(id);
                break;
            case vkm6kind::Dir:
                if (item.child_count != 0) {
                    info("del error, Dir not empty!!!");
                    return false;
                }
                item.type = 0;
                item.parent = 0;
                VKM6_Reclaim_free_item_list(id);
                break;
            case vkm6kind::Free:
                info("it is free unused node, cant be deleted!!!" + std::to_string(id));
                return false;
            default:
                info("it is ROOT node, cant be deleted!!!");
                return false;
        }
        VKM6_DirTable& rt = root();
        rt.used_count = static_cast<uint16_t>(rt.used_count - 1);
        markRoot();

        // The item is unlinked from its siblings with the saved links.
        if (prev != 0 && validId(prev)) {
            nodes_[prev].next = next;
            mark(prev);
        }
        if (next != 0 && validId(next)) {
            nodes_[next].prev = prev;
            mark(next);
        }
        if (!validId(parent)) return true;
        VKM6_DirTable& p = nodes_[parent];
        if (p.first_child == id) p.first_child = next;
        p.child_count = static_cast<uint16_t>(p.child_count - 1);
        mark(parent);
        // The climb stops at the root, at a parent that still has children or at one that is no
        // directory; deleting the only file under A\B removes B, then A when A holds nothing else.
        if (parent == 0 || p.child_count != 0 || !p.isDir()) return true;
        id = parent;  // an emptied directory goes too, up to the root
    }
}

bool VKM6::VKM6_Delete_Node_By_Name(std::string_view dirPath, std::string_view fileName) {
    // An empty dirPath is refused, so a file directly under the root cannot be removed by name.
    if (dirPath.empty()) return false;
    uint16_t dir = 0;
    for (std::string_view comp : components(dirPath)) {
        dir = VKM6_find_FileDirectory(dir, comp, vkm6kind::Dir);
        if (dir == 0) return false;
    }
    const uint16_t id = VKM6_find_FileDirectory(dir, fileName, vkm6kind::File);
    if (id == 0) return false;
    return VKM6_Delete_Node_By_ID(id);
}

// Follows the chain for at most unit_count units, stopping early at a 0 link; an invalid id gives
// an empty list.
std::vector<uint32_t> VKM6::fileUnits(uint16_t id) const {
    std::vector<uint32_t> out;
    if (!validId(id)) return out;
    uint32_t u = nodes_[id].first_unit;
    for (uint32_t k = 0; k < nodes_[id].unit_count && u != 0; ++k) {
        out.push_back(u);
        u = VKM6_Get_UnitAllocTable(u);
    }
    return out;
}

// Collects the names of the ancestor directories up to the root, bounded by the table size, and
// joins them outermost first: a file under A\B gives "A\B", a top-level file "", and the item's
// own name is not part.
std::string VKM6::pathOf(uint16_t id) const {
    std::vector<std::string> parts;
    uint32_t p = validId(id) ? nodes_[id].parent : 0;
    for (size_t steps = 0; p != 0 && validId(p) && nodes_[p].isDir() && steps < nodes_.size(); ++steps) {
        parts.push_back(nodes_[p].nameText());
        p = nodes_[p].parent;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += '\\';
        out += *it;
    }
    return out;
}

// The data area's size minus the free units, both clamped at 0: a 1000-unit area with 994 free
// gives 6.
uint32_t VKM6::usedUnits() const {
    const uint64_t data = VKM6_EndDataUnit(g_) > VKM6_FirstDataUnit(g_) ? VKM6_EndDataUnit(g_) - VKM6_FirstDataUnit(g_) : 0;
    const uint32_t free = freeUnits();
    return data > free ? static_cast<uint32_t>(data - free) : 0;
}

}  // namespace vkm
