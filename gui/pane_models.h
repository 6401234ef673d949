// Qt item models over what a PaneBackend returns: the folder tree and the
// three-column list. Both are read-only; the list keeps each row's key in
// KeyRole and draws rows holding a newly installed entry red and bold.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QFont>
#include <QStringList>
#include <memory>
#include <vector>

#include "app/window_messages.h"
#include "pane_backend.h"

namespace vkm::gui {

class PaneTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;
    ~PaneTreeModel() override;

    // Replaces the whole tree; nullptr empties it.
    void setTree(const PaneNode* root);
    // Index of the node at path (root first below "ROOT"), going as deep as
    // the path exists; invalid when the tree is empty.
    QModelIndex indexFor(const NodePath& path) const;
    NodePath pathOf(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Item {
        QString text;
        Item* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Item>> children;
    };
    static std::unique_ptr<Item> copy(const PaneNode& n, Item* parent, int row);
    Item* itemOf(const QModelIndex& index) const;

    std::unique_ptr<Item> root_;  // the invisible parent of "ROOT"
};

class PaneListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int KeyRole = Qt::UserRole + 1;
    static constexpr int FolderRole = Qt::UserRole + 2;
    static constexpr int kColumns = 3;

    using QAbstractTableModel::QAbstractTableModel;

    void setRows(std::vector<PaneRow> rows);
    const std::vector<PaneRow>& rows() const { return rows_; }
    // The three column headings (default: the English ones).
    void setHeaders(const QStringList& headers) { headers_ = headers; }
    // The font red-bold rows are drawn in (the list's own font, bold).
    void setBaseFont(const QFont& f);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

private:
    std::vector<PaneRow> rows_;
    QFont bold_;
    // The window's headings in English until the window sets its own.
    QStringList headers_{QString::fromUtf8(WindowText(winmsg::ColumnBrand, 0)),
                         QString::fromUtf8(WindowText(winmsg::ColumnVersion, 0)),
                         QString::fromUtf8(WindowText(winmsg::ColumnSpace, 0))};
};

}  // namespace vkm::gui
