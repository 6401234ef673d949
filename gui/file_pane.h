// One file-manager pane: its heading, the folder tree, the list of the
// selected folder's contents, the space totals and the pane's buttons. It
// draws what its PaneBackend returns and reports the user's actions: the
// PC side also takes package files dropped from the desktop.
#pragma once

#include <QFrame>
#include <QStringList>
#include <array>

#include "layout.h"
#include "pane_backend.h"
#include "pane_models.h"

class QLabel;
class QPushButton;
class QTreeView;

namespace vkm::gui {

enum class PaneSide { Pc, Card };

// Captions from the message catalogue, in the user's language.
struct PaneCaptions {
    QString heading;         // "Selected files for install" / "Files listed in Torvik-II/Velkora"
    QString selectAll;       // "Select all"
    QString clearSelection;  // "Cancel selected"
    QString remove;          // "Delete selected" (PC) / "Delete" (card)
    QString install;         // "Copy to cartridge" (PC only)
    QString required;        // "Required space:"
    QString freeSpace;       // "Free space:"
    QString usedSpace;       // "Used space:"
    QString unit;            // "Units": a row's space is "<count><unit>"
    QStringList columns;     // the list's headings: "Vehicle brand", "Version information", "Space"
};

class FilePane final : public QFrame {
    Q_OBJECT
public:
    FilePane(PaneSide side, const PaneCaptions& captions, QWidget* parent = nullptr);

    // Lays the pane out with the given sizes and fonts.
    void applyGeometry(const PaneGeometry& g);
    // The backend the pane draws; not owned. nullptr leaves the pane empty.
    void setBackend(PaneBackend* backend);
    // ItemFAT_IN / ItemFAT_OUT: rebuild the backend, then show it.
    void rebuild();
    // Shows what the backend holds now (after it changed by itself: a
    // rebuild from the core, a workflow). Ignored while the pane itself is
    // calling the backend.
    void refresh();
    // Empties the tree, the list and the totals (a pane without rows).
    void clear();
    // Whether the delete and install operations behind the pane's buttons
    // can run at all; the backend's button states count only where they can.
    void setActionsAvailable(bool remove, bool install);

    PaneSide side() const { return side_; }
    QTreeView* tree() const { return tree_; }
    QTreeView* list() const { return list_; }
    PaneTreeModel* treeModel() { return &treeModel_; }
    PaneListModel* listModel() { return &listModel_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* installButton() const { return install_; }  // nullptr on the card side
    // The totals as shown ("123Unit" after its caption).
    QString requiredText() const;
    QString freeText() const;
    QString usedText() const;
    // The whole text of a list cell when its column cuts it, else empty
    // (the cell's tooltip).
    QString cellToolTip(const QModelIndex& index) const;
    // The selected list rows, ascending, and their keys.
    std::vector<size_t> selectedRows() const;
    std::vector<std::string> selectedKeys() const;

signals:
    void removeRequested();   // the delete button or the Delete key in the list
    void installRequested();  // PC side: install / copy to cartridge
    void filesDropped(const QStringList& paths);  // PC side
    // The user changed the tree, the list or its selection (button states
    // outside the pane may follow).
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void nodeSelected(const QModelIndex& current);
    void listSelectionChanged();
    void listDoubleClicked(const QModelIndex& index);
    void showState();
    void fitColumns();
    static QStringList LocalFiles(const QMimeData* mime);

    PaneSide side_;
    PaneCaptions captions_;
    std::array<int, 3> columns_{};
    PaneBackend* backend_ = nullptr;
    PaneTreeModel treeModel_;
    PaneListModel listModel_;
    QLabel* heading_;
    QTreeView* tree_;
    QTreeView* list_;
    QLabel* total1_;
    QLabel* total2_ = nullptr;  // card side: used space
    QPushButton* selectAll_;
    QPushButton* clear_;
    QPushButton* remove_;
    QPushButton* install_ = nullptr;
    bool removeAvailable_ = true;
    bool installAvailable_ = true;
    bool rebuilding_ = false;  // the views are being set from the backend
    bool calling_ = false;     // the pane is calling the backend
};

}  // namespace vkm::gui
