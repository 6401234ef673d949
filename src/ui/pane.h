// One file-manager pane without its widgets: the item table, the folder tree
// built from the rows' paths with per-folder totals, the list of the selected
// folder (its subfolders, then its files) and the list's selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/window_messages.h"
#include "ui/show_item.h"

namespace vkm {

// A node of the folder tree. Node 0 is "ROOT"; the tree exists only while the
// item table has rows. Children are in order of first appearance.
struct TreeNode {
    std::string text;
    int32_t parent = -1;
    uint8_t depth = 0;  // number of path components (0 for the root)
    std::vector<uint32_t> children;
    std::vector<uint32_t> files;  // item-table rows directly in this folder, in table order
    // Totals over every row in this folder and its subfolders.
    uint32_t rowCount = 0;
    uint32_t newCount = 0;  // rows whose first entry is newly installed
    uint64_t sectors = 0;
};

// One row of the list: a subfolder of the selected node or a file row.
struct ListRow {
    bool folder = false;
    uint32_t index = 0;  // the node of a folder row, the item-table row of a file row
};

class PaneModel {
public:
    static constexpr uint32_t kRoot = 0;

    // cardSide: folder rows count newly installed rows apart and rows can be
    // drawn red and bold.
    explicit PaneModel(bool cardSide) : card_(cardSide) {}

    // Replaces the item table and rebuilds the tree. rowNew[r] != 0 marks row
    // r as holding a newly installed entry (missing values: not new).
    // unitsWord follows the numbers of the space column. No node is selected
    // afterwards and the list is empty.
    void build(std::vector<FAT_ShowItem> items, std::vector<uint8_t> rowNew, std::string unitsWord);
    // The word after a folder row's file count (default " files").
    void setFilesWord(std::string word) { files_ = std::move(word); }
    // No rows, no tree, an empty list.
    void clear();

    bool cardSide() const { return card_; }
    const std::vector<FAT_ShowItem>& items() const { return items_; }
    bool rowNew(uint32_t row) const { return row < rowNew_.size() && rowNew_[row] != 0; }
    const std::vector<TreeNode>& nodes() const { return nodes_; }
    bool hasTree() const { return !nodes_.empty(); }
    // Sum of ShowSectors over all rows.
    uint64_t totalSectors() const { return hasTree() ? nodes_[kRoot].sectors : 0; }

    // The child of `parent` with that text.
    std::optional<uint32_t> findChild(uint32_t parent, std::string_view text) const;
    // The node of a folder path (components below the root); the root for {}.
    std::optional<uint32_t> findPath(const std::vector<std::string>& components) const;
    // Texts from the root's child down to the node (empty for the root).
    std::vector<std::string> nodePath(uint32_t node) const;

    // Selects a tree node and fills the list with its folders and files; the
    // list's selection and current row are cleared.
    void selectNode(uint32_t node);
    // The selected node; none while there is no tree.
    std::optional<uint32_t> selectedNode() const { return selected_; }
    // Empties the list (the tree keeps its selection).
    void clearList();

    const std::vector<ListRow>& list() const { return list_; }
    bool isSelected(size_t listRow) const { return listRow < sel_.size() && sel_[listRow] != 0; }
    // False for a row outside the list.
    bool setSelected(size_t listRow, bool on);
    void selectAll();
    void clearSelection();
    size_t selectedCount() const { return selCount_; }
    // The list's focused row, if any.
    std::optional<size_t> currentRow() const { return current_; }
    void setCurrentRow(std::optional<size_t> row);

    // Display values of a list row: the three columns, the hidden key and
    // whether it is drawn red and bold (card side only).
    std::string brandText(const ListRow& r) const;
    std::string infoText(const ListRow& r) const;
    std::string spaceText(const ListRow& r) const;
    std::string key(const ListRow& r) const;
    bool redBold(const ListRow& r) const;
    uint64_t sectors(const ListRow& r) const;

    // Item-table rows in a folder and its subfolders, in table order.
    std::vector<uint32_t> rowsUnder(uint32_t node) const;
    // The rows the selection names, in list order: a file row gives itself, a
    // folder row every row under it.
    std::vector<uint32_t> selectedRows() const;
    // Sectors of the selected list rows (a folder counts every row under it).
    uint64_t selectedSectors() const;

    // A list row from its key: "\A\B" names a folder by its path, anything
    // else is a hexadecimal item-table index.
    std::optional<ListRow> rowFromKey(std::string_view key) const;

private:
    uint32_t addChild(uint32_t parent, const std::string& text);

    // Children by (parent, text); lookups take a string_view.
    struct ChildKey {
        uint32_t parent;
        std::string text;
    };
    struct ChildKeyView {
        uint32_t parent;
        std::string_view text;
    };
    struct ChildKeyHash {
        using is_transparent = void;
        size_t operator()(const ChildKeyView& k) const {
            return std::hash<std::string_view>{}(k.text) ^ (size_t{k.parent} * 0x9E3779B97F4A7C15ull);
        }
        size_t operator()(const ChildKey& k) const { return (*this)(ChildKeyView{k.parent, k.text}); }
    };
    struct ChildKeyEq {
        using is_transparent = void;
        static ChildKeyView v(const ChildKey& k) { return {k.parent, k.text}; }
        static ChildKeyView v(const ChildKeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return v(a).parent == v(b).parent && v(a).text == v(b).text;
        }
    };

    bool card_;
    std::string units_;
    std::string files_{WindowText(winmsg::Files, 0)};
    std::vector<FAT_ShowItem> items_;
    std::vector<uint8_t> rowNew_;
    std::vector<TreeNode> nodes_;
    std::unordered_map<ChildKey, uint32_t, ChildKeyHash, ChildKeyEq> childIndex_;
    std::optional<uint32_t> selected_;
    std::vector<ListRow> list_;
    std::vector<uint8_t> sel_;
    size_t selCount_ = 0;
    std::optional<size_t> current_;
};

}  // namespace vkm
