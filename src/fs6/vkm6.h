// The in-memory file system of a generation VI card: geometry, the node
// image (one VKM6_DirTable per item id), the allocation image with a dirty
// flag per table sector, the node operations that change them, the checks,
// the repair, and the catalogue list the cartridge-side view shows. Nothing
// here talks to a card: VKM6Card (vkm6_card.h) moves the sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "fs6/vkm6_tables.h"
#include "app/fat_data.h"

namespace vkm {

// A request to create or replace a file or directory.
struct VKM6_FILE_OP {
    uint16_t parent = 0;
    uint16_t unit_count = 0;
    std::string name;      // at most 128 bytes reach the card
    std::string dir_path;  // "\"-separated below the root; empty = root
    uint8_t attribute = 0;
    uint8_t system_flag = 0;
    uint32_t tag = 0;
    uint32_t aux_value = 0;
    uint16_t source_block = 0;
    uint32_t target_id = 0;
    uint8_t kind = 1;          // 1 file, 2 directory
    uint8_t exist_policy = 0;  // 0 keep, 1 add another, 2 replace, 3 replace when the tag is newer
    uint8_t source_kind = 0;
    std::string source_path;
    uint64_t source_offset = 0;
    // Set by VKM6_Create_file: a file of that name was there and stays as it
    // is (target_id names it); otherwise target_id names the item made.
    bool kept = false;
};

// One finding of the consistency checks.
struct VKM6Problem {
    enum class Kind : uint8_t {
        FreeCountOverflow,  // the free chain runs on past the card's size (a loop)
        FreeCountMismatch,  // free chain length differs from the root's count
        TreeBroken,         // directory links lead to items that are neither files nor directories
        LengthError,        // a file chain ends early or runs on past its unit count
        Duplicate,          // a unit is claimed twice
        // Found by the full check only (vkm fsck), all mended by the repair:
        BadLink,            // a child link leaves the table, loops, or disagrees with parent/prev
        ChildCount,         // a directory's child count differs from its list
        UsedCount,          // the root's used count differs from the items in the tree
        FreeChainBad,       // the free chain holds a unit outside the data area or owned by a file
        LostUnits,          // data units neither free nor owned by a file
        FreeItemList,       // the free-item list is broken or misses free items
        OrphanItem,         // a file or directory item no directory lists
        FixedChain,         // directory or table chain, empty entries or signature differ from the format
    };
    Kind kind;
    std::string text;
    uint32_t node = 0;  // item concerned, when there is one
};

// What a repair did.
struct VKM6RepairReport {
    std::vector<std::string> kept;     // files kept, as "path\name"
    std::vector<std::string> dropped;  // files dropped (broken or shared chain), with the reason
    // Files and folders no directory listed any more, linked back under the
    // folder their parent field names (or into "RECOVERED"), as "path\name".
    std::vector<std::string> relinked;
    uint32_t orphansFreed = 0;         // items no directory named, returned to the free-item list
    uint32_t freeUnits = 0;            // length of the rebuilt free chain
    uint32_t unitsRecovered = 0;       // units that were neither free nor owned before
};

class VKM6 {
public:
    // Information boxes of the node operations and plain boxes of the
    // checks; both default to nothing.
    using Notify = std::function<void(const std::string&)>;

    explicit VKM6(uint8_t appMode = kBuildAppMode, uint8_t uiLanguage = kBuildUiLanguage)
        : appMode_(appMode), uiLanguage_(uiLanguage) {}

    uint8_t appMode() const { return appMode_; }
    // "FAT bad, press "Re-Initialize" ..." in the session's language.
    std::string fatBadText() const;
    void setNotify(Notify info, Notify plain) {
        info_ = std::move(info);
        plain_ = std::move(plain);
    }

    // Sizes the images for a card; everything is zeroed.
    void setGeometry(const VKM6Geometry& g);
    const VKM6Geometry& geometry() const { return g_; }
    bool hasGeometry() const { return g_.VKM6_N_max != 0; }

    // --- Images --------------------------------------------------------
    std::vector<VKM6_DirTable>& nodes() { return nodes_; }
    const std::vector<VKM6_DirTable>& nodes() const { return nodes_; }
    VKM6_DirTable& root() { return nodes_[0]; }
    const VKM6_DirTable& root() const { return nodes_[0]; }
    const std::vector<uint32_t>& allocTable() const { return alloc_; }
    bool allocSectorDirty(uint32_t i) const { return allocDirty_[i] != 0; }
    void clearAllocDirty(uint32_t i) { allocDirty_[i] = 0; }

    uint32_t VKM6_Get_UnitAllocTable(uint32_t unit) const { return unit < alloc_.size() ? alloc_[unit] : 0; }
    void VKM6_Set_UnitAllocTable(uint32_t unit, uint32_t value);

    // Fresh tables: every allocation entry set (all table sectors dirty), and
    // a directory of the root and SYSTEM with every item marked.
    void formatAllocImage();
    bool VKM6_Initialize_central_directory_table();

    // Loading from table sectors as read from the card.
    void loadAllocSector(uint32_t i, std::span<const uint8_t> bytes);
    // Zeroes every record (start of a directory read).
    void clearNodes();
    // Loads the 256 items of directory sector s; false when s is 0 and its
    // first item is not a "VKM6" root.
    bool loadDirSector(uint32_t s, std::span<const uint8_t> bytes);
    // Serialises directory sector s (256 items) into out (65,536 bytes).
    void encodeDirSector(uint32_t s, std::span<uint8_t> out) const;
    // Directory sectors holding an item with data_pending or table_dirty.
    std::vector<uint32_t> changedDirSectors() const;
    // Clears data_pending, table_dirty and source_block everywhere.
    void clearNodeMarks();

    // --- Node operations -------------------------------------------------
    uint16_t VKM6_find_FileDirectory(uint16_t dir, std::string_view name, uint8_t kind);
    // unit_count of the item the last find returned.
    uint32_t foundUnitCount() const { return foundUnitCount_; }
    uint16_t VKM6_NewAdd_Node(const VKM6_FILE_OP& op);
    uint16_t VKM6_Create_Directory(std::string_view path, uint8_t systemFlag);
    bool VKM6_Create_file(VKM6_FILE_OP& op);
    bool VKM6_Replace_file_byID(VKM6_FILE_OP& op);
    bool VKM6_Delete_Node_By_ID(uint32_t id);
    bool VKM6_Delete_Node_By_Name(std::string_view dirPath, std::string_view fileName);
    bool VKM6_Reclaim_free_item_list(uint16_t id);
    bool VKM6_Release_Alloc_Units(uint16_t id);

    // Units of the item's chain in order (at most unit_count; stops at 0).
    std::vector<uint32_t> fileUnits(uint16_t id) const;
    // "\"-separated path of the directory holding an item (empty: root).
    std::string pathOf(uint16_t id) const;

    // --- Checks, catalogue list, repair ----------------------------------
    // Length of the free chain (the mount's free-space check); a mismatch
    // with the root's count, or a chain longer than the card, is reported.
    uint32_t VKM6_Match_check_free_space(std::vector<VKM6Problem>* problems = nullptr);
    // Converts the tree into the catalogue list (Kind 2 records, 1-based in
    // the view's terms: entry i is catalogue()[i-1]) and runs the per-file
    // chain checks on the way.
    bool VKM6_Build_FAT_OUT_UI(std::vector<VKM6Problem>* problems = nullptr);
    const std::vector<VKM_FatData>& catalogue() const { return catalogue_; }
    // The node of catalogue entry i (1-based) was created or replaced in this
    // session and its data is not yet written.
    bool isNewlyInstalled(size_t entry) const;
    // The same for every entry, in list order (1 = newly installed).
    std::vector<uint8_t> newlyInstalledMarks() const;
    // Every check the repair mends, without messages: the mount's checks plus
    // tree links, counts, the free-item list, lost units and the fixed chains.
    std::vector<VKM6Problem> VKM6_Verify() const;
    // Rebuilds the tables from the directory tree: keeps every file whose
    // chain is intact, frees what no directory names, rebuilds the free-item
    // list, the free chain and the counts. Marks what changed.
    VKM6RepairReport VKM6_Repair();

    // Figures of the cartridge-side view.
    uint32_t usedUnits() const;
    uint32_t freeUnits() const { return nodes_.empty() ? 0 : root().free_unit_count; }

private:
    void info(const std::string& t) const {
        if (info_) info_(t);
    }
    void plain(const std::string& t) const {
        if (plain_) plain_(t);
    }
    void mark(uint16_t id) { nodes_[id].table_dirty = 1; }
    void markRoot() {
        nodes_[0].data_pending = 1;
        nodes_[0].table_dirty = 1;
    }
    bool validId(uint32_t id) const { return id < nodes_.size(); }
    // Free items available from the head of the free-item list, up to want.
    bool freeItemsAvailable(uint32_t want) const;
    // The free chain can give n data units from its head.
    bool freeChainCanSupply(uint32_t n) const;
    // Takes n units from the head of the free chain; returns the first.
    uint32_t takeUnits(uint32_t n);
    // Components of a directory path (a trailing backslash adds nothing).
    static std::vector<std::string_view> components(std::string_view path);
    void checkDupSector(uint16_t id, std::vector<uint8_t>& used, std::vector<VKM6Problem>* problems);

    uint8_t appMode_;
    uint8_t uiLanguage_;
    Notify info_, plain_;
    VKM6Geometry g_;
    std::vector<VKM6_DirTable> nodes_;
    std::vector<uint32_t> alloc_;
    std::vector<uint8_t> allocDirty_;
    std::vector<VKM_FatData> catalogue_;
    uint32_t foundUnitCount_ = 0;
};

// Text of the catalogue's title lines joined as a node name: line 1, then LF
// and line 2 if it is not empty, then LF and line 3 if it is not empty.
std::string VKM6_NameFromTitle(const VKM_FatData& e);

// A loaded entry is the card's system software (it replaces item 1) only
// when it sits in the root and its first title line is the system name
// itself; the second line may carry its version. A file whose name merely
// begins with that name ("SYSTEM_NOTES.txt"), or one in a folder, is an
// ordinary file.
bool VKM6_IsSystemEntry(const VKM_FatData& e, std::string_view systemName);

}  // namespace vkm
