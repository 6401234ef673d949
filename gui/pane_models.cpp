/*
 * Mirrors a PaneNode tree and a vector of PaneRow into Qt models. The tree model copies the whole
 * tree into Item nodes that it owns. Each Item knows its parent and its row, so index() and
 * parent() work from an index's internal pointer alone, and an invisible root_ above "ROOT" stands
 * for the invalid index. The list model keeps the rows and serves them by column and role. Both
 * models are only replaced whole, between beginResetModel and endResetModel, so views drop every
 * index into the old data.
 */
#include "pane_models.h"

#include <QColor>

namespace vkm::gui {

// ---------------------------------------------------------------------------
// PaneTreeModel

PaneTreeModel::~PaneTreeModel() = default;

// Builds the subtree depth first. row is the item's place among its parent's children, which
// parent() needs in order to recreate the parent's index.
std::unique_ptr<PaneTreeModel::Item> PaneTreeModel::copy(const PaneNode& n, Item* parent, int row) {
    auto item = std::make_unique<Item>();
    item->text = QString::fromStdString(n.text);
    item->parent = parent;
    item->row = row;
    item->children.reserve(n.children.size());
    for (size_t i = 0; i < n.children.size(); ++i)
        item->children.push_back(copy(n.children[i], item.get(), static_cast<int>(i)));
    return item;
}

void PaneTreeModel::setTree(const PaneNode* root) {
    beginResetModel();
    // The old items are freed inside the reset, after views were told to forget the indices whose
    // internal pointers point into them.
    root_.reset();
    if (root) {
        root_ = std::make_unique<Item>();
        // root_ gets exactly one child, "ROOT", so the top level shows a single row.
        root_->children.push_back(copy(*root, root_.get(), 0));
    }
    endResetModel();
}

PaneTreeModel::Item* PaneTreeModel::itemOf(const QModelIndex& index) const {
    // The invalid index maps to the invisible root. A valid index carries the Item pointer given
    // to createIndex.
    if (!index.isValid()) return root_.get();
    return static_cast<Item*>(index.internalPointer());
}

QModelIndex PaneTreeModel::index(int row, int column, const QModelIndex& parent) const {
    Item* p = itemOf(parent);
    // p is null only when the tree is empty and parent is invalid; no index exists then.
    if (!p || column != 0 || row < 0 || row >= static_cast<int>(p->children.size())) return {};
    return createIndex(row, 0, p->children[static_cast<size_t>(row)].get());
}

QModelIndex PaneTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    Item* p = itemOf(child)->parent;
    // Only "ROOT" is a child of the invisible root, and it is top-level, so its parent is the
    // invalid index.
    if (!p || p == root_.get()) return {};
    return createIndex(p->row, 0, p);
}

int PaneTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    Item* p = itemOf(parent);
    return p ? static_cast<int>(p->children.size()) : 0;
}

int PaneTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant PaneTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return itemOf(index)->text;
}

// Walks down from "ROOT" one path element at a time and takes the first child whose text matches,
// so the first of two same-named siblings wins. Example: for {"A","B"}, where "A" exists but has
// no child "B", the result is the index of "A".
QModelIndex PaneTreeModel::indexFor(const NodePath& path) const {
    QModelIndex at = index(0, 0);
    if (!at.isValid()) return {};
    for (const std::string& text : path) {
        const QString want = QString::fromStdString(text);
        QModelIndex next;
        for (int r = 0; r < rowCount(at) && !next.isValid(); ++r)
            if (itemOf(index(r, 0, at))->text == want) next = index(r, 0, at);
        if (!next.isValid()) break;  // the deepest existing ancestor
        at = next;
    }
    return at;
}

// Walks up from the item, prepending each text, and stops before "ROOT" (whose parent is root_).
// "ROOT" and the invalid index both give the empty path.
NodePath PaneTreeModel::pathOf(const QModelIndex& index) const {
    NodePath path;
    for (Item* it = index.isValid() ? itemOf(index) : nullptr; it && it->parent && it->parent != root_.get();
         it = it->parent)
        path.insert(path.begin(), it->text.toStdString());
    return path;
}

// ---------------------------------------------------------------------------
// PaneListModel

void PaneListModel::setRows(std::vector<PaneRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Keeps only a bold copy of the given font, which data() returns for red-bold rows.
void PaneListModel::setBaseFont(const QFont& f) {
    bold_ = f;
    bold_.setBold(true);
}

int PaneListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PaneListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant PaneListModel::data(const QModelIndex& index, int role) const {
    // Rows past the current rows_ are rejected, so a stale index reads nothing.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const PaneRow& r = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case 0: return QString::fromStdString(r.brand);
                case 1: return QString::fromStdString(r.info);
                // Every column from 2 up shows the space text; columnCount keeps the columns to
                // 0..2.
                default: return QString::fromStdString(r.space);
            }
        case Qt::TextAlignmentRole:
            // The space column is right-aligned, the same as its heading in headerData.
            if (index.column() == 2) return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            return {};
        case Qt::ForegroundRole:
            if (r.redBold) return QColor(255, 0, 0);
            return {};
        case Qt::FontRole:
            if (r.redBold) return bold_;
            return {};
        // The hidden key and the folder flag are served on the custom roles. They are never shown
        // as text.
        case KeyRole: return QString::fromStdString(r.key);
        case FolderRole: return r.folder;
        default: return {};
    }
}

QVariant PaneListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal) return {};
    if (role == Qt::TextAlignmentRole && section == 2)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    if (role != Qt::DisplayRole) return {};
    return section >= 0 && section < headers_.size() ? headers_[section] : QVariant();
}

}  // namespace vkm::gui
