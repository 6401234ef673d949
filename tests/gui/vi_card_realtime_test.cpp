// A generation VI card in the debug edition, on an in-process simulated
// card: an install only plans (new rows red and bold) until Program writes
// it; a card-side delete asks and keeps the system file; tables that
// disagree are written into only after the repair, which Re-Initialize
// also offers before the format; a card without a file system gets one
// only after two Yes.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "app/logs.h"
#include "file_pane.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "panels.h"
#include "sim/named_preload.h"

namespace vkm::gui::test {

namespace {

constexpr const char* kReInit = "Do you want do the Re-Initialize function, it will clear up all software!!!";

// Selects the card-side list rows (of the root folder) with these brands.
void SelectCardRows(TForm_MAIN& f, std::initializer_list<const char*> names) {
    QTreeView* list = f.cardPane()->list();
    list->clearSelection();
    for (int r = 0; r < list->model()->rowCount(); ++r)
        for (const char* n : names)
            if (list->model()->index(r, 0).data().toString() == n)
                list->selectionModel()->select(list->model()->index(r, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// A debug-edition window on a generation VI card (with the demo files
// unless `blank`).
struct ViRig : Rig {
    explicit ViRig(bool blank = false) : Rig(0, 0, {1280, 1024}, "0x8D") {
        std::string err;
        if (!blank) ok = sim::ApplyNamedPreload(link->cartridge(), "demo", &err);
    }
    bool ok = true;
};

}  // namespace

class ViCardRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void installPlansUntilProgramWritesIt() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        ViRig rig;
        QVERIFY(rig.ok);
        TForm_MAIN& f = *rig.form;
        rig.showConnected();
        QVERIFY(rig.session().st.Connected);
        QCOMPARE(int(rig.session().st.card.Generation), int(gen::VI));
        QVERIFY(CardRow(f, "README") >= 0);
        // Nothing to program yet; the re-initialization is there.
        QVERIFY(!f.manual()->program->isEnabled());
        QVERIFY(f.manual()->reInitialize->isEnabled());
        QVERIFY(!f.manual()->erase->isEnabled());
        QVERIFY(!f.manual()->verify->isEnabled());
        QVERIFY(!f.manual()->check->isEnabled());
        const uint64_t freeBefore = f.views().Function_FreeSpace();

        ModalDriver user;
        f.loadFiles({sample});
        f.pcPane()->selectAllButton()->click();
        QVERIFY(f.pcPane()->installButton()->isEnabled());
        f.pcPane()->installButton()->click();
        // Planned only: listed in red and bold, nothing asked, Program and
        // Auto offered.
        QVERIFY(user.boxes.isEmpty());
        const int row = CardRow(f, "TOYOTA");
        QVERIFY(row >= 0);
        QVERIFY(f.views().card().rowNew(uint32_t(row)));
        QCOMPARE(f.views().Function_FreeSpace(), freeBefore - 3);
        QVERIFY(f.manual()->program->isEnabled());
        QVERIFY(f.manual()->autoRun->isEnabled());
        QVERIFY(f.pcPane()->list()->model()->rowCount() > 0);

        f.manual()->program->click();
        QVERIFY(user.boxes.isEmpty());
        QCOMPARE(f.statusPanel()->line1->text(), QString("Program OK!"));
        QVERIFY(!rig.session().busy());
        QVERIFY(f.centralWidget()->isEnabled());
        QVERIFY(!f.views().card().rowNew(uint32_t(CardRow(f, "TOYOTA"))));
        QCOMPARE(f.pcPane()->list()->model()->rowCount(), 0);  // installed entries leave the PC side
        QCOMPARE(f.manual()->progFinish->text(), QString("00000003"));

        // Read back from the card: the same list.
        QVERIFY(f.vi().mountVI());
        f.cardPane()->rebuild();
        QVERIFY(CardRow(f, "TOYOTA") >= 0);
        QCOMPARE(f.views().Function_FreeSpace(), freeBefore - 3);
    }

    void cardDeleteAsksAndKeepsTheSystemFile() {
        ViRig rig;
        TForm_MAIN& f = *rig.form;
        rig.showConnected();
        QVERIFY(rig.session().st.Connected);
        ModalDriver user;
        SelectCardRows(f, {"SYSTEM", "README"});
        QVERIFY(f.cardPane()->removeButton()->isEnabled());
        // Answered No: nothing changes.
        f.cardPane()->removeButton()->click();
        QCOMPARE(user.boxes, QStringList{"Remove2 items??"});
        QVERIFY(CardRow(f, "README") >= 0);

        user.boxes.clear();
        user.answerNext({QMessageBox::Yes});
        SelectCardRows(f, {"SYSTEM", "README"});
        f.cardPane()->removeButton()->click();
        QCOMPARE(user.boxes, (QStringList{"Remove2 items??", "Cannot remove system file!!"}));
        QCOMPARE(CardRow(f, "README"), -1);
        QVERIFY(CardRow(f, "SYSTEM") >= 0);
        QCOMPARE(f.statusPanel()->line1->text(), QString("Remove OK!"));
        // The run is over: no busy text stays behind, and a run that wrote
        // no data has no size to show.
        QVERIFY2(!f.statusPanel()->line2->text().startsWith("Please wait"),
                 qPrintable(f.statusPanel()->line2->text()));
        QCOMPARE(f.manual()->progSize->text(), QString("00000000"));
        QVERIFY(f.vi().mountVI());
        f.cardPane()->rebuild();
        QCOMPARE(CardRow(f, "README"), -1);
    }

    void disagreeingTablesRefuseWritesAndReInitializeRepairsFirst() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        ViRig rig;
        TForm_MAIN& f = *rig.form;
        rig.showConnected();
        QVERIFY(rig.session().st.Connected);
        const size_t files = f.vi().fs().catalogue().size();
        // A free count that no longer matches the free chain, as an install
        // cut off between its two table writes leaves it.
        f.vi().fs().root().free_unit_count -= 1;
        QVERIFY(!f.vi().fs().VKM6_Verify().empty());

        ModalDriver user;
        f.loadFiles({sample});
        f.pcPane()->selectAllButton()->click();
        f.pcPane()->installButton()->click();
        // The repair is offered; declined, nothing is written.
        QCOMPARE(user.boxes.size(), 2);
        QVERIFY(user.boxes[0].contains("do not agree"));
        QCOMPARE(user.boxes[1], QString("Nothing was written to the card."));
        QCOMPARE(CardRow(f, "TOYOTA"), -1);

        // Re-Initialize: the repair is offered before the format; it keeps
        // every file.
        user.boxes.clear();
        user.answerNext({QMessageBox::Yes, QMessageBox::Yes});
        f.manual()->reInitialize->click();
        QCOMPARE(user.boxes.size(), 2);
        QCOMPARE(user.boxes[0], QString(kReInit));
        QVERIFY(user.boxes[1].contains("Repair"));
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
        QCOMPARE(f.vi().fs().catalogue().size(), files);
        QVERIFY(f.vi().mountVI());
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
        QCOMPARE(f.vi().fs().catalogue().size(), files);

        // Accepted before an install, the repair lets the install go on.
        f.vi().fs().root().free_unit_count -= 1;
        user.boxes.clear();
        user.answerNext({QMessageBox::Yes});
        f.pcPane()->selectAllButton()->click();
        f.pcPane()->installButton()->click();
        QCOMPARE(user.boxes.size(), 1);
        QVERIFY(CardRow(f, "TOYOTA") >= 0);
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
        f.manual()->program->click();
        QVERIFY(f.vi().mountVI());
        QCOMPARE(f.vi().fs().catalogue().size(), files + 1);

        // Tables that agree: the format after the second question.
        user.boxes.clear();
        user.answerNext({QMessageBox::Yes, QMessageBox::No});
        f.manual()->reInitialize->click();
        QCOMPARE(user.boxes, (QStringList{kReInit, kReInit}));
        QCOMPARE(f.vi().fs().catalogue().size(), files + 1);
        user.boxes.clear();
        user.answerNext({QMessageBox::Yes, QMessageBox::Yes});
        f.manual()->reInitialize->click();
        QCOMPARE(user.boxes, (QStringList{kReInit, kReInit}));
        QCOMPARE(CardRow(f, "README"), -1);
        QVERIFY(f.vi().mountVI());
        QVERIFY(f.vi().fs().catalogue().size() <= 1);  // at most the empty SYSTEM item
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
    }

    void blankCardGetsAFileSystemOnlyAfterTwoYes() {
        ViRig rig(true);
        TForm_MAIN& f = *rig.form;
        ModalDriver user;
        f.show();
        f.detectClicked();
        QCOMPARE(user.boxes.size(), 1);  // the first question, answered No
        QVERIFY(!rig.session().st.Connected);
        QCOMPARE(f.statusPanel()->line1->text(), QString("Device not EXIST"));

        user.boxes.clear();
        user.answerNext({QMessageBox::Yes, QMessageBox::No});
        f.detectClicked();
        QCOMPARE(user.boxes.size(), 2);
        QVERIFY(!rig.session().st.Connected);

        user.boxes.clear();
        user.answerNext({QMessageBox::Yes, QMessageBox::Yes});
        f.detectClicked();
        QCOMPARE(user.boxes.size(), 2);
        QVERIFY(rig.session().st.Connected);
        QCOMPARE(f.statusPanel()->line1->text(), QString("Device EXIST"));
        QVERIFY(f.manual()->reInitialize->isEnabled());
        QVERIFY(f.vi().mountVI());
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeViCardRealTimeTest() { return std::make_unique<ViCardRealTimeTest>(); }

#include "vi_card_realtime_test.moc"
