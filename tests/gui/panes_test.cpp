// The pane widgets over a scripted backend: tree, list columns and keys,
// red-bold rows, selection totals and buttons, double-click into a folder,
// the Delete key and the restored tree selection after a rebuild.
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <cstdlib>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "file_pane.h"
#include "gui_tests.h"

namespace vkm::gui::test {

namespace {

// Supplies the caption strings for every pane in this file; the texts the tests compare are a
// caption, a space, then the backend's total, so "Required space:" with a total of "0Unit" reads
// "Required space: 0Unit".
PaneCaptions Captions() {
    PaneCaptions c;
    c.heading = "Selected files for install";
    c.selectAll = "Select all";
    c.clearSelection = "Cancel selected";
    c.remove = "Delete selected";
    c.install = "Copy to cartridge";
    c.required = "Required space:";
    c.freeSpace = "Free space:";
    c.usedSpace = "Used space:";
    return c;
}

// ROOT > TOYOTA > ASIA; rows: a folder and two files at the root, one file
// (new, red bold) in TOYOTA and one in ASIA.
class ScriptedPane final : public PaneBackend {
public:
    // Each call counts itself, rebuilds the fixed ROOT > TOYOTA > ASIA tree and then keeps the
    // longest prefix of `restore` that is an existing folder. For example, {"TOYOTA", "EUROPE",
    // "DE"} keeps {"TOYOTA"} and stops at "EUROPE".
    void rebuild() override {
        ++rebuilds;
        root = {"ROOT", {{"TOYOTA", {{"ASIA", {}}}}}};
        // The folder selected before, or its deepest existing ancestor.
        NodePath kept;
        for (const auto& t : restore) {
            NodePath next = kept;
            next.push_back(t);
            // Only these two non-root paths exist in the tree, so the first segment that leaves
            // them ends the walk; an empty `restore` leaves the root selected.
            if (next != NodePath{"TOYOTA"} && next != NodePath{"TOYOTA", "ASIA"}) break;
            kept = next;
        }
        current = kept;
        // A rebuild never carries a row selection over, so totals return to 0Unit after it.
        sel.clear();
    }
    // Returning no tree is how the `empty` case reaches the pane, which then shows no "ROOT" row.
    const PaneNode* tree() const override { return empty ? nullptr : &root; }
    std::optional<NodePath> selectedNode() const override {
        if (empty) return std::nullopt;
        return current;
    }
    // The rows depend only on `current`: three at the root (the folder first), two in TOYOTA, and
    // one for any other path, which in this tree means ASIA. The fifth flag is set only on the
    // bracketed folder rows, and the sixth only on the rows the tests expect in red and bold.
    std::vector<PaneRow> rows() const override {
        if (empty) return {};
        if (current.empty())
            return {{"[TOYOTA]", "2 files (+1)", "30Units", "\\TOYOTA", true, true},
                    {"SYSTEM", "V1.00 2024", "5Units", "0000", false, false},
                    {"FORD", "V2.00 2023", "7Units", "0001", false, false}};
        if (current == NodePath{"TOYOTA"})
            return {{"[ASIA]", "1 files", "10Units", "\\TOYOTA\\ASIA", true, false},
                    {"TOYOTA EU", "V3", "20Units", "0002", false, true}};
        return {{"TOYOTA JP", "V4", "10Units", "0003", false, false}};
    }
    std::vector<size_t> selection() const override { return sel; }
    PaneTotals totals() const override {
        // These are the Space figures of the three root rows in order. Selecting all of them sums
        // to 30 + 5 + 7 = 42, which is the "42Unit" that selectionDrivesTotalsAndButtons expects.
        static const uint32_t sizes[] = {30, 5, 7};
        uint32_t sum = 0;
        // Indices past the table, and any selection below the root, add 0, so the sum never reads
        // outside `sizes`.
        for (size_t r : sel) sum += current.empty() && r < 3 ? sizes[r] : 0;
        return {std::to_string(sum) + "Unit", "100Unit", "42Unit"};
    }
    // The first flag is always on. The other three follow whether anything is selected, which
    // matches the tests: select-all is always enabled, while clear, remove and install are enabled
    // only with a selection.
    PaneButtons buttons() const override { return {true, !sel.empty(), !sel.empty(), !sel.empty()}; }
    void nodeSelected(const NodePath& node) override {
        // Each requested path is kept, so doubleClickOnAFolderOpensIt can check which folder a
        // double-click asked for.
        selectedNodes.push_back(node);
        current = node;
        sel.clear();
    }
    // Stored exactly as the pane reports it; totals() and buttons() both read this vector.
    void selectionChanged(const std::vector<size_t>& rows) override { sel = rows; }
    void treeEntered() override {
        // deleteKeyAndTreeFocus compares this count before and after the tree takes focus.
        ++entered;
        sel.clear();
    }

    PaneNode root;
    // `restore` is the path rebuild() tries to return to; `current` is the folder whose rows are
    // listed.
    NodePath restore, current;
    // When set, the tree, the selected node and the rows all come back empty.
    bool empty = false;
    int rebuilds = 0, entered = 0;
    std::vector<NodePath> selectedNodes;
    std::vector<size_t> sel;
};

}  // namespace

class PanesTest : public QObject {
    Q_OBJECT
private slots:
    void listShowsColumnsKeysAndRedBoldRows() {
        ScriptedPane b;
        FilePane pane(PaneSide::Pc, Captions());
        pane.setBackend(&b);
        pane.show();
        QTreeView* list = pane.list();
        QCOMPARE(list->model()->columnCount(), 3);
        QCOMPARE(list->model()->headerData(0, Qt::Horizontal).toString(), QString("Vehicle brand"));
        QCOMPARE(list->model()->headerData(1, Qt::Horizontal).toString(), QString("Version information"));
        QCOMPARE(list->model()->headerData(2, Qt::Horizontal).toString(), QString("Space"));
        // The columns fill the list beside the vertical scroll bar's room:
        // Space as wide as its widest text, the two text columns sharing the
        // rest as the layout's 200 : 200.
        const QHeaderView* h = list->header();
        // The three sections fill the viewport less the width the vertical scroll bar would need,
        // even though three rows do not need one.
        QCOMPARE(h->sectionSize(0) + h->sectionSize(1) + h->sectionSize(2),
                 list->width() - 2 * list->frameWidth() - list->verticalScrollBar()->sizeHint().width());
        QVERIFY(h->sectionSize(2) >= list->fontMetrics().horizontalAdvance("30Units"));
        // A difference of one pixel is allowed because an odd remainder cannot split evenly
        // between the two text columns.
        QVERIFY(std::abs(h->sectionSize(0) - h->sectionSize(1)) <= 1);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);

        // The root is selected after the build: its folder and file rows.
        QCOMPARE(pane.treeModel()->pathOf(pane.tree()->currentIndex()), NodePath{});
        QAbstractItemModel* m = list->model();
        QCOMPARE(m->rowCount(), 3);
        QCOMPARE(m->index(0, 0).data().toString(), QString("[TOYOTA]"));
        QCOMPARE(m->index(0, 1).data().toString(), QString("2 files (+1)"));
        QCOMPARE(m->index(1, 0).data(PaneListModel::KeyRole).toString(), QString("0000"));
        // Only the Space column is checked for right alignment here.
        QCOMPARE(m->index(1, 2).data(Qt::TextAlignmentRole).value<Qt::Alignment>(), Qt::AlignRight | Qt::AlignVCenter);
        QCOMPARE(m->index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
        // The new folder row is bold in every column, including Space, and not only in the brand
        // column.
        QVERIFY(m->index(0, 2).data(Qt::FontRole).value<QFont>().bold());
        // Rows without the flag return no foreground and no font, so the view's defaults apply.
        QVERIFY(!m->index(1, 0).data(Qt::ForegroundRole).isValid());
        QVERIFY(!m->index(1, 0).data(Qt::FontRole).isValid());
    }

    // A narrow list cuts its text columns, never the Space column, and a
    // cut cell tells its whole text as a tooltip; no horizontal scroll bar.
    void cutCellsTellTheirText() {
        ScriptedPane b;
        FilePane pane(PaneSide::Pc, Captions());
        PaneGeometry g;
        // At 170 pixels the brand column ends up narrower than the header text "Version
        // information", so text cells are clipped.
        g.listWidth = 170;
        pane.applyGeometry(g);
        pane.setBackend(&b);
        pane.show();
        // Header sections are measured only after the window is exposed and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QAbstractItemModel* m = pane.list()->model();
        const QHeaderView* h = pane.list()->header();
        QVERIFY(h->sectionSize(0) < pane.list()->fontMetrics().horizontalAdvance("Version information"));
        // A clipped cell reports its whole text; a cell that fits reports an empty string.
        QCOMPARE(pane.cellToolTip(m->index(1, 1)), QString("V1.00 2024"));
        QCOMPARE(pane.cellToolTip(m->index(0, 2)), QString());  // "30Units" fits
        // The width is measured with row 0's own bold font, because bold text is wider than the
        // list's default font.
        QVERIFY(h->sectionSize(2) >= QFontMetrics(m->index(0, 2).data(Qt::FontRole).value<QFont>())
                                         .horizontalAdvance("30Units"));
        QVERIFY(!pane.list()->horizontalScrollBar()->isVisible());
        // Wide enough, nothing to tell.
        g.listWidth = 510;
        // Applying geometry to a pane that is already shown lays the columns out again; at 510
        // pixels "V1.00 2024" fits, so its tooltip is empty.
        pane.applyGeometry(g);
        QCOMPARE(pane.cellToolTip(m->index(1, 1)), QString());
    }

    void selectionDrivesTotalsAndButtons() {
        ScriptedPane b;
        FilePane pane(PaneSide::Pc, Captions());
        pane.setBackend(&b);
        // With nothing selected, the backend's sum is 0.
        QCOMPARE(pane.requiredText(), QString("Required space: 0Unit"));
        QVERIFY(pane.selectAllButton()->isEnabled());
        QVERIFY(!pane.clearButton()->isEnabled());
        QVERIFY(!pane.installButton()->isEnabled());

        pane.selectAllButton()->click();
        // The click reaches the backend as every row index, in row order.
        QCOMPARE(b.sel, (std::vector<size_t>{0, 1, 2}));
        // The keys come back in row order: the folder's path key first, then the file keys.
        QCOMPARE(pane.selectedKeys(), (std::vector<std::string>{"\\TOYOTA", "0000", "0001"}));
        QCOMPARE(pane.requiredText(), QString("Required space: 42Unit"));
        QVERIFY(pane.clearButton()->isEnabled());
        QVERIFY(pane.removeButton()->isEnabled());
        QVERIFY(pane.installButton()->isEnabled());

        pane.clearButton()->click();
        QVERIFY(b.sel.empty());
        QCOMPARE(pane.requiredText(), QString("Required space: 0Unit"));
        QVERIFY(!pane.removeButton()->isEnabled());
    }

    void cardSideShowsFreeAndUsed() {
        ScriptedPane b;
        // The card side shows free and used space from the second and third totals. It has no
        // install button and takes no drops.
        FilePane pane(PaneSide::Card, Captions());
        pane.setBackend(&b);
        QCOMPARE(pane.freeText(), QString("Free space: 100Unit"));
        QCOMPARE(pane.usedText(), QString("Used space: 42Unit"));
        QVERIFY(pane.installButton() == nullptr);
        QVERIFY(!pane.acceptDrops());
    }

    void doubleClickOnAFolderOpensIt() {
        ScriptedPane b;
        FilePane pane(PaneSide::Pc, Captions());
        pane.setBackend(&b);
        pane.show();
        QTreeView* list = pane.list();
        // A file row does nothing.
        emit list->doubleClicked(list->model()->index(1, 0));
        // Double-clicking a file row asks the backend for nothing.
        QVERIFY(b.selectedNodes.empty());
        // Column 1 of the folder row opens it too, so any cell of the row works.
        emit list->doubleClicked(list->model()->index(0, 1));
        QCOMPARE(b.selectedNodes.back(), NodePath{"TOYOTA"});
        QCOMPARE(pane.treeModel()->pathOf(pane.tree()->currentIndex()), NodePath{"TOYOTA"});
        // After opening, the list holds TOYOTA's rows, which makes row 0 "[ASIA]" for the next
        // double-click.
        QCOMPARE(list->model()->index(1, 0).data().toString(), QString("TOYOTA EU"));
        emit list->doubleClicked(list->model()->index(0, 0));
        QCOMPARE(b.selectedNodes.back(), (NodePath{"TOYOTA", "ASIA"}));
    }

    void rebuildRestoresTheTreeSelection() {
        ScriptedPane b;
        FilePane pane(PaneSide::Pc, Captions());
        // This is set before setBackend because attaching the backend runs the first rebuild,
        // which reads `restore`.
        b.restore = {"TOYOTA", "ASIA"};
        pane.setBackend(&b);
        QCOMPARE(pane.treeModel()->pathOf(pane.tree()->currentIndex()), (NodePath{"TOYOTA", "ASIA"}));
        // The ancestors of the restored node are expanded, so it is visible in the tree.
        QVERIFY(pane.tree()->isExpanded(pane.treeModel()->indexFor({"TOYOTA"})));
        // A folder that is gone: its deepest existing ancestor.
        b.restore = {"TOYOTA", "EUROPE", "DE"};
        pane.rebuild();
        QCOMPARE(pane.treeModel()->pathOf(pane.tree()->currentIndex()), NodePath{"TOYOTA"});
        // The count is two: one rebuild from setBackend and the explicit one above.
        QCOMPARE(b.rebuilds, 2);
        // No rows: no "ROOT", an empty list, select-all follows the backend.
        b.empty = true;
        pane.rebuild();
        QCOMPARE(pane.tree()->model()->rowCount(), 0);
        QCOMPARE(pane.list()->model()->rowCount(), 0);
    }

    void deleteKeyAndTreeFocus() {
        ScriptedPane b;
        FilePane pane(PaneSide::Card, Captions());
        pane.setBackend(&b);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        // The spy counts emissions of removeRequested triggered by the key press.
        QSignalSpy removes(&pane, &FilePane::removeRequested);
        pane.list()->setFocus();
        pane.list()->selectAll();
        // The Delete key in a focused list with a selection emits removeRequested once.
        QTest::keyClick(pane.list(), Qt::Key_Delete);
        QCOMPARE(removes.count(), 1);
        // The tree gaining focus clears the list's selection.
        const int entered = b.entered;
        pane.tree()->setFocus();
        // This short wait lets the focus change be delivered before the backend's count is
        // checked.
        QTest::qWait(10);
        QCOMPARE(b.entered, entered + 1);
        QVERIFY(pane.list()->selectionModel()->selectedRows().isEmpty());
    }
};

// Building and showing a list of 65,536 rows stays quick.
class PaneSpeedRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void sixtyFiveThousandRows() {
        std::vector<PaneRow> rows(65536);
        for (size_t i = 0; i < rows.size(); ++i) {
            char key[16];
            // 65,536 rows give keys 0000 to FFFF, so four hex digits cover every row.
            std::snprintf(key, sizeof key, "%04X", static_cast<unsigned>(i));
            // Every seventh row sets the sixth flag, so rows styled red and bold are included in
            // the timing.
            rows[i] = {"BRAND " + std::to_string(i), "V1.00 2024", "1Units", key, false, i % 7 == 0};
        }
        FilePane pane(PaneSide::Pc, Captions());
        pane.show();
        // The window is exposed before the clock starts, so mapping it is not timed.
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QElapsedTimer t;
        t.start();
        // The timed span covers replacing the model rows, scrolling to the last row, a synchronous
        // repaint and the pending events.
        pane.listModel()->setRows(std::move(rows));
        pane.list()->scrollToBottom();
        pane.list()->repaint();
        QCoreApplication::processEvents();
        const qint64 ms = t.elapsed();
        QCOMPARE(pane.list()->model()->rowCount(), 65536);
        // The failure message carries the measured milliseconds.
        QVERIFY2(ms < 150, qPrintable(QString("%1 ms").arg(ms)));
    }
};

}  // namespace vkm::gui::test

// Each factory returns a new test object as a QObject owned by the caller.
std::unique_ptr<QObject> vkm::gui::test::MakePanesTest() { return std::make_unique<PanesTest>(); }
std::unique_ptr<QObject> vkm::gui::test::MakePaneSpeedRealTimeTest() {
    return std::make_unique<PaneSpeedRealTimeTest>();
}

#include "panes_test.moc"
