// Installing and deleting on generations I to V in the window, on
// in-process simulated cards with the simulator's demo content: the
// customer edition burns a package at once ("Program OK!", step 4, the card
// pane lists it); the debug edition plans an install and a delete (new rows
// red and bold, the deleted row gone) and Program writes both.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "file_pane.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "panels.h"
#include "sim/named_preload.h"

namespace vkm::gui::test {

namespace {

// A window of `appMode` on a demo card of `model`, detected.
struct DemoRig : Rig {
    DemoRig(uint8_t appMode, const char* model) : Rig(appMode, Card(model), 0, {1280, 1024}) {
        std::string err;
        preloaded = sim::ApplyNamedPreload(link->cartridge(), "demo", &err);
        showConnected();
    }
    bool preloaded = false;
};

}  // namespace

class ClassicCardRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void customerBurnsAtOnce_data() {
        QTest::addColumn<QString>("model");
        QTest::newRow("III") << "0x84";
        QTest::newRow("V") << "0x8C";
    }
    void customerBurnsAtOnce() {
        QFETCH(QString, model);
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        DemoRig rig(2, model.toLatin1().constData());
        QVERIFY(rig.preloaded);
        TForm_MAIN& f = *rig.form;
        QVERIFY(rig.session().st.Connected);
        // The demo card has a TOYOTA of its own (in another folder).
        const int before = CardRows(f, "TOYOTA").first;
        ModalDriver user;
        f.loadFiles({sample});
        QVERIFY(f.burnButton()->isEnabled());
        f.burnButton()->click();
        QCOMPARE(user.boxes, (QStringList{"Load OK!", "Program OK!"}));
        QCOMPARE(f.steps()->step(), 4);
        QCOMPARE(f.deviceStatusFields()[2]->text(), QString("Program OK!"));
        // Read back from the card after the run.
        QCOMPARE(CardRows(f, "TOYOTA"), std::make_pair(before + 1, 0));
    }

    // The customer's Status field and the status lines tell the last run:
    // a burn that wrote nothing (the copy on the card kept) leaves neither
    // "Program OK!" nor a busy text; a refusal is on status line 1 and in
    // the information log, not only in its box.
    void statusTellsTheLastRun() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        {
            DemoRig rig(2, "0x84");
            QVERIFY(rig.preloaded);
            TForm_MAIN& f = *rig.form;
            ModalDriver user;
            f.loadFiles({sample});
            f.runOperation(Operation::Install);
            QCOMPARE(f.deviceStatusFields()[2]->text(), QString("Program OK!"));
            const int copies = CardRows(f, "TOYOTA").first;
            // Again: every question answered No, nothing written.
            f.loadFiles({sample});
            f.runOperation(Operation::Install);
            QCOMPARE(CardRows(f, "TOYOTA").first, copies);
            QVERIFY(f.deviceStatusFields()[2]->text() != QString("Program OK!"));
            QVERIFY2(!f.statusPanel()->line2->text().startsWith("Please wait"),
                     qPrintable(f.statusPanel()->line2->text()));
        }
        {
            Rig rig(2, Rig::Card("0x84"), 0, {1280, 1024});  // a card without system software
            ModalDriver user;
            rig.showConnected();
            TForm_MAIN& f = *rig.form;
            QVERIFY(rig.session().st.Connected);
            f.loadFiles({sample});
            QCOMPARE(f.statusPanel()->line1->text(), QString("Load OK!"));
            f.runOperation(Operation::Install);
            const QString refusal = "Load Cancel!! System file is not exist!!";
            QVERIFY(user.boxes.contains(refusal));
            QCOMPARE(f.statusPanel()->line1->text(), refusal);
            QVERIFY(f.infoLog()->toPlainText().contains(refusal));
            QVERIFY(f.deviceStatusFields()[2]->text() != QString("Program OK!"));
        }
    }

    void debugEditionPlansInstallAndDeleteUntilProgram() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        DemoRig rig(0, "0x84");
        QVERIFY(rig.preloaded);
        TForm_MAIN& f = *rig.form;
        const int before = CardRows(f, "TOYOTA").first;
        QVERIFY(CardRow(f, "BMW") >= 0);

        ModalDriver user;
        user.answerQuestions(QMessageBox::Yes);
        f.loadFiles({sample});
        f.pcPane()->selectAllButton()->click();
        f.pcPane()->installButton()->click();
        QCOMPARE(CardRows(f, "TOYOTA"), std::make_pair(before + 1, 1));
        QVERIFY(f.manual()->program->isEnabled());

        // The folder row [EUROPE] stands for everything under it.
        QTreeView* list = f.cardPane()->list();
        for (int r = 0; r < list->model()->rowCount(); ++r)
            if (list->model()->index(r, 0).data().toString() == "[EUROPE]")
                list->selectionModel()->select(list->model()->index(r, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        f.cardPane()->removeButton()->click();
        QVERIFY(!user.boxes.isEmpty() && user.boxes.last().startsWith("Remove"));
        QCOMPARE(CardRow(f, "BMW"), -1);

        f.manual()->program->click();
        QVERIFY(!rig.session().busy());
        // The catalogue as read back from the card: the package in, BMW out.
        QCOMPARE(CardRows(f, "TOYOTA"), std::make_pair(before + 1, 0));
        QCOMPARE(CardRow(f, "BMW"), -1);
        f.manual()->verify->click();
        QCOMPARE(f.statusPanel()->line1->text(), QString("Verify OK!"));
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeClassicCardRealTimeTest() {
    return std::make_unique<ClassicCardRealTimeTest>();
}

#include "classic_card_realtime_test.moc"
