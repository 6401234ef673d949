/*
 * Holds a pane's data in three layers. build grows a folder tree from each item-table row's path
 * and adds every row to the totals of its folder and each folder above it. selectNode fills a flat
 * list with one node's subfolders, then its files. A flag per list row and a running count track
 * the selection. Display helpers turn a list row into column texts and a key, and rowFromKey turns
 * a key back into a row. build and selectNode both clear the list, its selection and its current
 * row.
 */
#include "ui/pane.h"

#include <algorithm>
#include <cstdio>

namespace vkm {

namespace {

bool SamePath(const FAT_ShowItem& a, const FAT_ShowItem& b) {
    if (a.ShowDepth != b.ShowDepth) return false;
    // Slots past ShowDepth are not compared, so leftover text in unused slots does not split a
    // folder.
    for (size_t k = 0; k < a.ShowDepth; ++k)
        if (a.ShowPath[k] != b.ShowPath[k]) return false;
    return true;
}

}  // namespace

void PaneModel::clear() {
    items_.clear();
    rowNew_.clear();
    nodes_.clear();
    childIndex_.clear();
    // card_, units_ and files_ survive a clear; only the data and selection go.
    selected_.reset();
    clearList();
}

uint32_t PaneModel::addChild(uint32_t parent, const std::string& text) {
    // The same (parent, text) pair returns the existing node, so rows that share a path prefix
    // share its nodes.
    auto it = childIndex_.find(ChildKeyView{parent, text});
    if (it != childIndex_.end()) return it->second;
    const auto id = static_cast<uint32_t>(nodes_.size());
    TreeNode& n = nodes_.emplace_back();
    n.text = text;
    n.parent = static_cast<int32_t>(parent);
    // depth is the parent's plus one, which gives each node its number of path components.
    n.depth = static_cast<uint8_t>(nodes_[parent].depth + 1);
    nodes_[parent].children.push_back(id);
    // The index owns a copy of the text; lookups pass a ChildKeyView and copy nothing.
    childIndex_.emplace(ChildKey{parent, text}, id);
    return id;
}

void PaneModel::build(std::vector<FAT_ShowItem> items, std::vector<uint8_t> rowNew, std::string unitsWord) {
    clear();
    items_ = std::move(items);
    rowNew_ = std::move(rowNew);
    units_ = std::move(unitsWord);
    if (items_.empty()) return;

    // The root exists only when there are rows, so hasTree is false for an empty table.
    nodes_.emplace_back().text = "ROOT";
    // Rows of one folder usually follow one another: the previous row's node
    // is reused without a lookup while the path stays the same.
    uint32_t lastNode = kRoot;
    const FAT_ShowItem* last = nullptr;
    for (uint32_t r = 0; r < items_.size(); ++r) {
        const FAT_ShowItem& row = items_[r];
        uint32_t node = kRoot;
        if (last != nullptr && SamePath(*last, row)) {
            node = lastNode;
        } else {
            for (size_t k = 0; k < row.ShowDepth; ++k) node = addChild(node, row.ShowPath[k]);
        }
        last = &row;
        lastNode = node;
        // r only grows, so each files vector stays in table order.
        nodes_[node].files.push_back(r);
        const bool isNew = this->rowNew(r);
        // Walks up to the root, whose parent -1 ends the loop. For example, a row of 8 sectors in
        // A\B adds 8 to B, A and the root, and one row to each rowCount.
        for (int32_t n = static_cast<int32_t>(node); n >= 0; n = nodes_[static_cast<size_t>(n)].parent) {
            TreeNode& t = nodes_[static_cast<size_t>(n)];
            ++t.rowCount;
            if (isNew) ++t.newCount;
            t.sectors += row.ShowSectors;
        }
    }
}

std::optional<uint32_t> PaneModel::findChild(uint32_t parent, std::string_view text) const {
    auto it = childIndex_.find(ChildKeyView{parent, text});
    if (it == childIndex_.end()) return std::nullopt;
    return it->second;
}

std::optional<uint32_t> PaneModel::findPath(const std::vector<std::string>& components) const {
    // Without a tree there is no root to start from.
    if (!hasTree()) return std::nullopt;
    uint32_t node = kRoot;
    for (const auto& c : components) {
        auto child = findChild(node, c);
        if (!child) return std::nullopt;
        node = *child;
    }
    return node;
}

std::vector<std::string> PaneModel::nodePath(uint32_t node) const {
    std::vector<std::string> path;
    if (node >= nodes_.size()) return path;
    // Stopping at n > 0 keeps the root's text out of every path.
    for (int32_t n = static_cast<int32_t>(node); n > 0; n = nodes_[static_cast<size_t>(n)].parent)
        path.push_back(nodes_[static_cast<size_t>(n)].text);
    std::reverse(path.begin(), path.end());
    return path;
}

void PaneModel::clearList() {
    list_.clear();
    sel_.clear();
    selCount_ = 0;
    current_.reset();
}

void PaneModel::selectNode(uint32_t node) {
    if (node >= nodes_.size()) return;
    selected_ = node;
    clearList();
    const TreeNode& n = nodes_[node];
    list_.reserve(n.children.size() + n.files.size());
    // Subfolders come first, then files; sel_ gets one zero flag per list row.
    for (uint32_t c : n.children) list_.push_back({true, c});
    for (uint32_t r : n.files) list_.push_back({false, r});
    sel_.assign(list_.size(), 0);
}

bool PaneModel::setSelected(size_t listRow, bool on) {
    if (listRow >= sel_.size()) return false;
    // The count changes only when the flag flips, so repeated calls keep selCount_ exact.
    if ((sel_[listRow] != 0) != on) {
        sel_[listRow] = on ? 1 : 0;
        if (on) ++selCount_;
        else --selCount_;
    }
    return true;
}

void PaneModel::selectAll() {
    std::fill(sel_.begin(), sel_.end(), 1);
    selCount_ = sel_.size();
}

void PaneModel::clearSelection() {
    std::fill(sel_.begin(), sel_.end(), 0);
    selCount_ = 0;
}

void PaneModel::setCurrentRow(std::optional<size_t> row) {
    // A row outside the list clears the current row instead of storing it.
    current_ = row && *row < list_.size() ? row : std::nullopt;
}

std::string PaneModel::brandText(const ListRow& r) const {
    if (r.folder) return "[" + nodes_[r.index].text + "]";
    return items_[r.index].ShowName;
}

std::string PaneModel::infoText(const ListRow& r) const {
    if (!r.folder) return items_[r.index].ShowInfo;
    const TreeNode& n = nodes_[r.index];
    if (!card_) return std::to_string(n.rowCount) + files_;
    // The card side shows older rows apart from new ones. For example, rowCount 10 and newCount 3
    // give "7", the files word and " (+3)".
    std::string t = std::to_string(n.rowCount - n.newCount) + files_;
    if (n.newCount != 0) t += " (+" + std::to_string(n.newCount) + ")";
    return t;
}

uint64_t PaneModel::sectors(const ListRow& r) const {
    return r.folder ? nodes_[r.index].sectors : items_[r.index].ShowSectors;
}

std::string PaneModel::spaceText(const ListRow& r) const { return std::to_string(sectors(r)) + units_; }

std::string PaneModel::key(const ListRow& r) const {
    if (r.folder) {
        std::string k;
        // A folder key is its path with a leading backslash before each component, for example
        // "\A\B".
        for (const auto& c : nodePath(r.index)) k += "\\" + c;
        return k;
    }
    char t[16];
    // A file key is the table index in upper-case hex, at least four digits: row 26 gives "001A".
    std::snprintf(t, sizeof t, "%04X", r.index);
    return t;
}

bool PaneModel::redBold(const ListRow& r) const {
    if (!card_) return false;
    return r.folder ? nodes_[r.index].newCount != 0 : rowNew(r.index);
}

std::vector<uint32_t> PaneModel::rowsUnder(uint32_t node) const {
    std::vector<uint32_t> rows;
    if (node >= nodes_.size()) return rows;
    rows.reserve(nodes_[node].rowCount);
    // This is a depth-first walk over the subtree; the sort below restores table order.
    std::vector<uint32_t> stack{node};
    while (!stack.empty()) {
        const TreeNode& n = nodes_[stack.back()];
        stack.pop_back();
        rows.insert(rows.end(), n.files.begin(), n.files.end());
        stack.insert(stack.end(), n.children.begin(), n.children.end());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<uint32_t> PaneModel::selectedRows() const {
    std::vector<uint32_t> rows;
    for (size_t i = 0; i < list_.size(); ++i) {
        if (sel_[i] == 0) continue;
        // List rows are siblings, so their subtrees are disjoint and no row comes out twice.
        if (!list_[i].folder) {
            rows.push_back(list_[i].index);
        } else {
            std::vector<uint32_t> under = rowsUnder(list_[i].index);
            rows.insert(rows.end(), under.begin(), under.end());
        }
    }
    return rows;
}

uint64_t PaneModel::selectedSectors() const {
    uint64_t total = 0;
    for (size_t i = 0; i < list_.size(); ++i)
        if (sel_[i] != 0) total += sectors(list_[i]);
    return total;
}

std::optional<ListRow> PaneModel::rowFromKey(std::string_view key) const {
    if (key.empty()) return std::nullopt;
    if (key.front() == '\\') {
        std::vector<std::string> parts;
        size_t from = 1;
        while (from <= key.size()) {
            size_t to = std::min(key.find('\\', from), key.size());
            // Empty pieces are skipped, so "\A\\B" gives A and B.
            if (to > from) parts.emplace_back(key.substr(from, to - from));
            from = to + 1;
        }
        auto node = findPath(parts);
        // A bare "\" resolves to the root, which is never a list row, so it gives no row.
        if (!node || *node == kRoot) return std::nullopt;
        return ListRow{true, *node};
    }
    uint64_t v = 0;
    for (char c : key) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
        // The loop rejects the key as soon as the value reaches the table size. This also stops
        // long input from overflowing v. For example, "1A" with 30 rows gives row 26.
        if (v >= items_.size()) return std::nullopt;
    }
    return ListRow{false, static_cast<uint32_t>(v)};
}

}  // namespace vkm
