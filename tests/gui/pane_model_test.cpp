// The window's panes drawn from the core's pane model: merged card rows, a
// folder with a newly installed entry in red bold with its "(+1)", totals,
// and the PC side after a load, with its delete from the list.
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <cstring>

#include "file_pane.h"
#include "gui_rig.h"
#include "gui_tests.h"

namespace vkm::gui::test {

namespace {

VKM_FatData Entry(uint8_t kind, const char* title, uint32_t start, uint32_t length, const char* path) {
    VKM_FatData e;
    e.Kind = kind;
    std::memcpy(e.Title[0].data(), title, std::strlen(title));
    std::memcpy(e.Title[1].data(), "V1.00", 5);
    e.StartSector = start;
    e.SectorLength = length;
    std::memcpy(e.Description.data() + 1, path, std::strlen(path));
    return e;
}

QString Cell(QTreeView* list, int row, int col, int role = Qt::DisplayRole) {
    return list->model()->index(row, col).data(role).toString();
}

}  // namespace

class PaneModelTest : public QObject {
    Q_OBJECT
private slots:
    void cardSideFromTheCatalogue() {
        const std::vector<VKM_FatData> entries{
            Entry(1, "TOYOTA", 10, 5, "ASIA"), Entry(1, "LEXUS", 10, 5, "ASIA"),  // merged: same kind, start, path
            Entry(2, "FORD", 20, 7, "ASIA"), Entry(2, "SYSTEM", 1, 3, "")};
        const std::vector<uint8_t> fresh{0, 0, 1, 0};  // FORD was just installed
        Rig rig(0, 0, {1280, 1024}, "0x84", [&](FormOptions& o) {
            o.cardCatalogue = [&] {
                CardCatalogue c;
                c.Generation = gen::III;
                c.entries = entries;
                c.newlyInstalled = fresh;
                c.SectorCount = 256;
                return c;
            };
        });
        FilePane* card = rig.form->cardPane();
        card->rebuild();
        QTreeView* list = card->list();
        QCOMPARE(card->tree()->model()->index(0, 0).data().toString(), QString("ROOT"));
        QCOMPARE(list->model()->rowCount(), 2);
        QCOMPARE(Cell(list, 0, 0), QString("[ASIA]"));
        QCOMPARE(Cell(list, 0, 1), QString("1 files (+1)"));
        QCOMPARE(list->model()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
        QCOMPARE(Cell(list, 0, 0, PaneListModel::KeyRole), QString("\\ASIA"));
        QCOMPARE(Cell(list, 1, 0), QString("SYSTEM"));
        QVERIFY(!list->model()->index(1, 0).data(Qt::ForegroundRole).isValid());
        QCOMPARE(card->freeText(), QString("Free space: 241Unit"));
        QCOMPARE(card->usedText(), QString("Used space: 15Unit"));

        // Into the folder: the merged row counts once, FORD is red and bold.
        emit list->doubleClicked(list->model()->index(0, 0));
        QCOMPARE(list->model()->rowCount(), 2);
        QCOMPARE(Cell(list, 0, 0), QString("TOYOTA / LEXUS"));
        QCOMPARE(Cell(list, 1, 0), QString("FORD"));
        QVERIFY(list->model()->index(1, 0).data(Qt::FontRole).value<QFont>().bold());
        // A rebuild comes back to the folder.
        card->rebuild();
        QCOMPARE(card->treeModel()->pathOf(card->tree()->currentIndex()), NodePath{"ASIA"});
        QCOMPARE(list->model()->rowCount(), 2);
    }

    void pcSideAfterALoadAndItsDelete() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        Rig rig(0);
        TForm_MAIN& f = *rig.form;
        rig.showConnected();
        f.loadFiles({sample});
        FilePane* pc = f.pcPane();
        const int rows = pc->list()->model()->rowCount();
        QVERIFY(rows > 0);
        QCOMPARE(size_t(rows), f.views().pc().list().size());
        pc->selectAllButton()->click();
        QCOMPARE(pc->requiredText(),
                 "Required space: " + QString::number(f.views().Function_TotalSelectSpace()) + "Unit");
        QVERIFY(f.views().Function_TotalSelectSpace() > 0);
        QVERIFY(pc->removeButton()->isEnabled());
        // Delete from the list (the Delete key does the same): the rows go.
        pc->removeButton()->click();
        QCOMPARE(pc->list()->model()->rowCount(), 0);
        QCOMPARE(rig.session().st.LoadedPackages.front().Kind, uint8_t(0));
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakePaneModelTest() { return std::make_unique<PaneModelTest>(); }

#include "pane_model_test.moc"
