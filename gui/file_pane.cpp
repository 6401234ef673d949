/*
 * Keeps a folder tree and a file list in step with a PaneBackend. refresh pulls the tree, the
 * selected node, the rows, the row selection, the totals and the button states from the backend.
 * The user's tree clicks, list selections, folder double-clicks and tree focus go back to the
 * backend, and each is followed by showState and stateChanged. Two flags stop echoes. rebuilding_
 * makes the views' own signals during a refill be ignored, and calling_ turns refresh into a no-op
 * while the pane is inside a backend call. Column widths are refitted from measured text whenever
 * the rows, the fonts or the list's size change.
 */
#include "file_pane.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QHelpEvent>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <array>

namespace vkm::gui {

namespace {
// Room for the heading, the totals and the buttons around the views.
constexpr int kNarrowPane = 500;

// What a cell draws around its text.
int CellPadding(const QWidget* view) {
    // Twice the style's focus-frame horizontal margin plus one, then 4 more: with a margin of 2
    // this is 2*(2+1)+4 = 10 pixels. fitColumns and cellToolTip both use it, so a cell fitted to
    // its text never counts as cut.
    return 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 4;
}

// A cell whose text is cut tells the whole text as its tooltip.
class CutTextTips final : public QStyledItemDelegate {
public:
    CutTextTips(const FilePane* pane, QObject* parent) : QStyledItemDelegate(parent), pane_(pane) {}
    // Returning true for every tooltip event keeps the base delegate from showing its own tooltip;
    // other help events take the default path.
    bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (e->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(e, view, option, index);
        const QString tip = pane_->cellToolTip(index);
        // An uncut cell hides any tooltip still showing from a neighbouring cell instead of
        // leaving it up.
        if (tip.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            // Passing the cell's rect makes the tooltip go away once the mouse leaves that cell.
            QToolTip::showText(e->globalPos(), tip, view, option.rect);
        }
        return true;
    }

private:
    const FilePane* pane_;
};
}  // namespace

FilePane::FilePane(PaneSide side, const PaneCaptions& captions, QWidget* parent)
    : QFrame(parent), side_(side), captions_(captions) {
    setFrameShape(QFrame::StyledPanel);
    // The object names differ per side, so each side's frame, tree and list can be found by name.
    setObjectName(side == PaneSide::Pc ? "Panel_FAT_IN" : "Panel_FAT_OUT");

    heading_ = new QLabel(captions.heading, this);
    QFont hf = heading_->font();
    hf.setBold(true);
    heading_->setFont(hf);

    tree_ = new QTreeView(this);
    tree_->setObjectName(side == PaneSide::Pc ? "TreeView_FAT_IN" : "TreeView_FAT_OUT");
    tree_->setModel(&treeModel_);
    tree_->setHeaderHidden(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The filter sees the tree's FocusIn; the one on the list sees its font, show, resize and key
    // events.
    tree_->installEventFilter(this);

    list_ = new QTreeView(this);
    list_->setObjectName(side == PaneSide::Pc ? "ListView_FAT_IN" : "ListView_FAT_OUT");
    list_->setModel(&listModel_);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);  // keeps very long lists quick
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionsMovable(false);
    list_->installEventFilter(this);
    // Parented to the list, so the delegate is deleted with it; it asks the pane for each cell's
    // tooltip text.
    list_->setItemDelegate(new CutTextTips(this, list_));
    listModel_.setBaseFont(list_->font());
    // The headings are replaced only when exactly kColumns captions are given; otherwise the
    // model's own headings stay.
    if (captions.columns.size() == PaneListModel::kColumns) listModel_.setHeaders(captions.columns);

    total1_ = new QLabel(this);
    // total2_ exists only on the card side and install_ only on the PC side; later code checks
    // both for null.
    if (side == PaneSide::Card) total2_ = new QLabel(this);
    selectAll_ = new QPushButton(captions.selectAll, this);
    clear_ = new QPushButton(captions.clearSelection, this);
    remove_ = new QPushButton(captions.remove, this);
    if (side == PaneSide::Pc) install_ = new QPushButton(captions.install, this);

    // The tree follows the current index, not the selection, so keyboard moves through the tree
    // also pick a node.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { nodeSelected(current); });
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { listSelectionChanged(); });
    connect(list_, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) { listDoubleClicked(i); });
    // Both buttons act on the view directly; the list's selectionChanged connection then passes
    // the new selection to the backend.
    connect(selectAll_, &QPushButton::clicked, list_, &QTreeView::selectAll);
    connect(clear_, &QPushButton::clicked, list_, &QTreeView::clearSelection);
    connect(remove_, &QPushButton::clicked, this, &FilePane::removeRequested);
    if (install_) connect(install_, &QPushButton::clicked, this, &FilePane::installRequested);

    // Only the PC side accepts drops; dragEnterEvent and dropEvent check the side again.
    setAcceptDrops(side == PaneSide::Pc);
    // Default sizes until the window applies its own geometry; applyGeometry can be called again
    // at any time.
    applyGeometry(PaneGeometry{});
    showState();
}

void FilePane::applyGeometry(const PaneGeometry& g) {
    // A widget holds one layout at a time, so the old grid is deleted before a new one is made.
    // Its widgets stay children of the pane and are added to the new grid.
    delete layout();
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(4);

    // A size of 0 or less keeps the views' current fonts.
    if (g.paneFontPt > 0) {
        QFont f = font();
        f.setPointSize(g.paneFontPt);
        for (QWidget* w : {static_cast<QWidget*>(tree_), static_cast<QWidget*>(list_)}) w->setFont(f);
    }
    // The model gets the list's font again after any change of size, so its rows and the measuring
    // in fitColumns use the same font.
    listModel_.setBaseFont(list_->font());
    columns_ = g.columns;
    // The list's fixed size is set before fitColumns, which shares out list_->width() among the
    // columns.
    list_->setFixedSize(g.listWidth, g.listHeight);
    fitColumns();
    // When the tree sits above the list it is as wide as the list; a tree height of 0 means the
    // list's height.
    tree_->setFixedWidth(g.treeBesideList ? g.treeWidth : g.listWidth);
    tree_->setFixedHeight(g.treeHeight > 0 ? g.treeHeight : g.listHeight);

    int row = 0;
    // Rows: heading, then tree and list (one row side by side or two rows stacked), totals,
    // buttons, and an empty stretching row that keeps all of it at the top.
    grid->addWidget(heading_, row++, 0, 1, 2);
    if (g.treeBesideList) {
        grid->addWidget(tree_, row, 0, Qt::AlignTop);
        grid->addWidget(list_, row++, 1, Qt::AlignTop);
    } else {
        grid->addWidget(tree_, row++, 0, 1, 2);
        grid->addWidget(list_, row++, 0, 1, 2);
    }
    auto* totals = new QHBoxLayout;
    totals->addWidget(total1_);
    if (total2_) totals->addWidget(total2_);
    totals->addStretch(1);
    grid->addLayout(totals, row++, 0, 1, 2);

    auto* buttons = new QGridLayout;
    buttons->setSpacing(4);
    std::vector<QPushButton*> all{selectAll_, clear_, remove_};
    if (install_) all.push_back(install_);
    const int width = (g.treeBesideList ? g.treeWidth : 0) + g.listWidth;
    // Under 500 pixels the buttons go two per row. A 450-pixel PC pane puts its four buttons in a
    // 2x2 grid and the card pane's three in rows of 2 and 1; at 600 pixels each pane puts all its
    // buttons in one row.
    const int perRow = width < kNarrowPane ? 2 : static_cast<int>(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        buttons->addWidget(all[i], static_cast<int>(i) / perRow, static_cast<int>(i) % perRow);
    grid->addLayout(buttons, row++, 0, 1, 2);
    grid->setRowStretch(row, 1);
    // A height of 0 or less leaves the pane's height to the layout.
    if (g.panelHeight > 0) setFixedHeight(g.panelHeight);
    updateGeometry();  // the layouts around the pane learn its new size
}

void FilePane::setBackend(PaneBackend* backend) {
    backend_ = backend;
    rebuild();
}

void FilePane::clear() {
    // rebuilding_ keeps the models' resets from reaching the backend as a node or selection
    // change.
    rebuilding_ = true;
    treeModel_.setTree(nullptr);
    listModel_.setRows({});
    rebuilding_ = false;
    total1_->clear();
    if (total2_) total2_->clear();
    // All buttons go off whatever the availability flags say; the null install_ on the card side
    // is skipped.
    for (QPushButton* b : {selectAll_, clear_, remove_, install_})
        if (b) b->setEnabled(false);
}

void FilePane::setActionsAvailable(bool remove, bool install) {
    // These flags are ANDed with the backend's button states in showState, so a button is on only
    // when both allow it.
    removeAvailable_ = remove;
    installAvailable_ = install;
    showState();
}

void FilePane::rebuild() {
    if (!backend_) {
        clear();
        return;
    }
    // The backend may report its change while it rebuilds; calling_ makes that refresh a no-op,
    // and the single refresh below draws the finished state.
    calling_ = true;
    backend_->rebuild();
    calling_ = false;
    refresh();
}

// The list's columns fill the list: the Space column as wide as its widest
// text, the two text columns share the rest in the layout's proportion and
// lend each other what one does not need. Measured with the fonts the list
// draws with (bold for newly installed rows) over the rows it shows.
void FilePane::fitColumns() {
    const int pad = CellPadding(list_);
    const QFontMetrics plain(list_->font());
    QFont boldFont = list_->font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    const QFontMetrics head(list_->header()->font());
    // Header cells get twice the style's header margin plus 8 around their caption.
    const int headPad = 2 * list_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list_) + 8;
    // Each column starts at the width of its heading; the loop below only widens it.
    std::array<int, 3> natural{};
    for (int c = 0; c < PaneListModel::kColumns; ++c)
        natural[static_cast<size_t>(c)] =
            head.horizontalAdvance(listModel_.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()) + headPad;
    // The text columns over the first rows only: a very long list stays
    // quick to show, and lending is a nicety. Every Space text counts.
    constexpr size_t kMeasuredRows = 2000;
    const auto& rows = listModel_.rows();
    // The Space texts are digits and one word: the longest ones are the
    // widest: a few of them measured, in bold (the wider of the two fonts).
    size_t longestSpace = 0;
    // Length counts the string's bytes; the rows at the greatest length are taken as the widest
    // Space texts.
    for (const PaneRow& r : rows) longestSpace = std::max(longestSpace, r.space.size());
    int measuredSpaces = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const PaneRow& r = rows[i];
        const QFontMetrics& m = r.redBold ? bold : plain;
        // At most 64 of the longest Space texts are measured: a list of 10,000 rows with equally
        // long texts measures 64 of them, always in bold.
        if (r.space.size() == longestSpace && measuredSpaces < 64) {
            ++measuredSpaces;
            natural[2] = std::max(natural[2], bold.horizontalAdvance(QString::fromStdString(r.space)) + pad);
        }
        // Brand and information texts use the row's own font, bold for red-bold rows, over the
        // first 2000 rows.
        if (i < kMeasuredRows) {
            natural[0] = std::max(natural[0], m.horizontalAdvance(QString::fromStdString(r.brand)) + pad);
            natural[1] = std::max(natural[1], m.horizontalAdvance(QString::fromStdString(r.info)) + pad);
        }
    }
    // A one-digit space with the unit word is never cut, also before the
    // list has rows.
    if (!captions_.unit.isEmpty())
        natural[2] = std::max(natural[2], plain.horizontalAdvance(QStringLiteral("99") + captions_.unit) + pad);
    // The vertical scroll bar's room is kept free, so a longer list never
    // brings a horizontal one.
    const int available =
        list_->width() - 2 * list_->frameWidth() - list_->verticalScrollBar()->sizeHint().width();
    // FitColumns shares available among the columns by columns_ and the natural widths; each
    // result becomes its header section's size.
    const std::array<int, 3> widths = FitColumns(columns_, natural, available);
    for (int c = 0; c < PaneListModel::kColumns; ++c)
        list_->header()->resizeSection(c, widths[static_cast<size_t>(c)]);
}

QString FilePane::cellToolTip(const QModelIndex& index) const {
    // Returns the full display text only when it needs more room than its column gives. Example: a
    // 95-pixel text plus 10 pixels of padding in a 100-pixel section makes 105 > 100, so the text
    // is returned.
    if (!index.isValid()) return {};
    const QString text = index.data(Qt::DisplayRole).toString();
    const QVariant f = index.data(Qt::FontRole);
    // A row's FontRole font (such as bold) is used when set, so bold rows are measured as drawn.
    const QFont font = f.isValid() ? qvariant_cast<QFont>(f) : list_->font();
    const int room = list_->header()->sectionSize(index.column());
    return QFontMetrics(font).horizontalAdvance(text) + CellPadding(list_) > room ? text : QString();
}

void FilePane::refresh() {
    // Skipped while the pane itself is calling the backend; the calling method draws the result
    // afterwards.
    if (calling_) return;
    if (!backend_) {
        clear();
        return;
    }
    // Everything from setTree to the selection is set under rebuilding_, so the views' signals do
    // not go back to the backend.
    rebuilding_ = true;
    treeModel_.setTree(backend_->tree());
    tree_->expandAll();
    // The backend's selected node becomes the tree's current index; without one the tree keeps no
    // chosen node.
    if (const auto node = backend_->selectedNode()) tree_->setCurrentIndex(treeModel_.indexFor(*node));
    listModel_.setRows(backend_->rows());
    fitColumns();
    QItemSelection sel;
    for (size_t r : backend_->selection()) {
        const QModelIndex first = listModel_.index(static_cast<int>(r), 0);
        // Each backend row index becomes a range over all columns, as the SelectRows behaviour
        // needs, and ClearAndSelect drops any earlier selection.
        sel.select(first, first.siblingAtColumn(PaneListModel::kColumns - 1));
    }
    list_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    rebuilding_ = false;
    // No stateChanged here: the change came from the backend, not from the user.
    showState();
}

void FilePane::nodeSelected(const QModelIndex& current) {
    // Ignored during refills, without a backend, and for an invalid index such as a tree reset.
    if (rebuilding_ || !backend_ || !current.isValid()) return;
    calling_ = true;
    backend_->nodeSelected(treeModel_.pathOf(current));
    calling_ = false;
    rebuilding_ = true;
    // Only the list is refilled; the tree already shows the node the user chose.
    listModel_.setRows(backend_->rows());
    fitColumns();
    rebuilding_ = false;
    showState();
    emit stateChanged();
}

std::vector<size_t> FilePane::selectedRows() const {
    std::vector<size_t> rows;
    // Qt's selectedRows returns only rows whose every column is selected, in selection order, so
    // the rows are sorted to ascending.
    for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows.push_back(static_cast<size_t>(i.row()));
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> FilePane::selectedKeys() const {
    std::vector<std::string> keys;
    for (size_t r : selectedRows())
        keys.push_back(listModel_.index(static_cast<int>(r), 0).data(PaneListModel::KeyRole).toString().toStdString());
    return keys;
}

void FilePane::listSelectionChanged() {
    if (rebuilding_ || !backend_) return;
    calling_ = true;
    backend_->selectionChanged(selectedRows());
    calling_ = false;
    showState();
    emit stateChanged();
}

void FilePane::listDoubleClicked(const QModelIndex& index) {
    // Only folder rows react; a double-click on a file row does nothing.
    if (!index.isValid() || !index.data(PaneListModel::FolderRole).toBool()) return;
    // A folder row selects its node in the tree, which refills the list.
    NodePath path = treeModel_.pathOf(tree_->currentIndex());
    QString name = index.sibling(index.row(), 0).data().toString();
    // A bracketed folder name loses its brackets: "[Maps]" becomes "Maps" before it is added to
    // the current node's path.
    if (name.startsWith('[') && name.endsWith(']')) name = name.mid(1, name.size() - 2);
    path.push_back(name.toStdString());
    const QModelIndex node = treeModel_.indexFor(path);
    // Setting the tree's current index fires currentChanged and so nodeSelected, which refills the
    // list; a path with no tree node changes nothing.
    if (node.isValid()) tree_->setCurrentIndex(node);
}

void FilePane::showState() {
    // Without a backend the totals are empty and the buttons take the default PaneButtons states.
    const PaneTotals t = backend_ ? backend_->totals() : PaneTotals{};
    auto shown = [](const QString& caption, const std::string& value) {
        // An empty value shows the caption alone; otherwise caption, space, value, as "Required
        // space: 12Units".
        return value.empty() ? caption : caption + " " + QString::fromStdString(value);
    };
    if (side_ == PaneSide::Pc) {
        total1_->setText(shown(captions_.required, t.required));
    } else {
        total1_->setText(shown(captions_.freeSpace, t.freeSpace));
        total2_->setText(shown(captions_.usedSpace, t.usedSpace));
    }
    const PaneButtons b = backend_ ? backend_->buttons() : PaneButtons{};
    selectAll_->setEnabled(b.selectAll);
    clear_->setEnabled(b.clearSelection);
    // Remove and install need both the backend's state and the availability set by
    // setActionsAvailable.
    remove_->setEnabled(b.remove && removeAvailable_);
    if (install_) install_->setEnabled(b.install && installAvailable_);
}

QString FilePane::requiredText() const { return total1_->text(); }
// The card side's free space is in total1_; the PC side gives an empty text.
QString FilePane::freeText() const { return side_ == PaneSide::Card ? total1_->text() : QString(); }
QString FilePane::usedText() const { return total2_ ? total2_->text() : QString(); }

bool FilePane::eventFilter(QObject* watched, QEvent* event) {
    // Any font change, show or resize of the list refits the columns, since the room they share
    // changed.
    if (watched == list_ && (event->type() == QEvent::FontChange || event->type() == QEvent::Show ||
                             event->type() == QEvent::Resize))
        fitColumns();
    // Entering the tree clears the list's selection and current row under rebuilding_, so this is
    // not reported as a selection change; then the backend is told through treeEntered.
    if (watched == tree_ && event->type() == QEvent::FocusIn && backend_) {
        rebuilding_ = true;
        list_->clearSelection();
        list_->setCurrentIndex({});
        rebuilding_ = false;
        calling_ = true;
        backend_->treeEntered();
        calling_ = false;
        showState();
        emit stateChanged();
    }
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The Delete key acts like the delete button and is consumed, so the view does not handle
        // it.
        if (key->key() == Qt::Key_Delete) {
            emit removeRequested();
            return true;
        }
        // On the card side Space only beeps and is consumed, so the key does nothing to the list.
        if (side_ == PaneSide::Card && key->key() == Qt::Key_Space) {
            QApplication::beep();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

QStringList FilePane::LocalFiles(const QMimeData* mime) {
    QStringList files;
    // A null mime object or one without URLs gives an empty list.
    if (!mime || !mime->hasUrls()) return files;
    for (const QUrl& u : mime->urls())
        if (u.isLocalFile() && QFileInfo(u.toLocalFile()).isFile()) files << u.toLocalFile();
    return files;
}

void FilePane::dragEnterEvent(QDragEnterEvent* e) {
    // A drag is accepted only on the PC side with at least one such file; otherwise no drop
    // follows.
    if (side_ == PaneSide::Pc && !LocalFiles(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void FilePane::dropEvent(QDropEvent* e) {
    const QStringList files = LocalFiles(e->mimeData());
    // The dropped paths are passed on only here; the pane does not load them itself.
    if (side_ != PaneSide::Pc || files.isEmpty()) return;
    e->acceptProposedAction();
    emit filesDropped(files);
}

}  // namespace vkm::gui
