// The window end to end as a user drives it, on vkm-sim over a
// pseudo-terminal: it finds the default simulated card (generation VI with
// files), LOAD opens the window's own file dialog on the sample packages,
// BURN installs and programs, "Program OK!" is confirmed, and the card-side
// pane lists the package, also after the tables are read back from the card.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "app/messages.h"
#include "file_pane.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "panels.h"
#include "pty_window.h"

namespace vkm::gui::test {

class BurnRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void loadAndBurnASamplePackage() {
        PtyWindow w(2);
        QVERIFY2(w.sim, qPrintable(w.error));
        TForm_MAIN& f = *w.form;
        QVERIFY(w.showAndDetect());
        QCOMPARE(int(f.session().st.card.Generation), int(gen::VI));
        QVERIFY(f.infoLog()->toPlainText().contains("Hardware: Velkora VI"));
        // The demo card's files are listed; nothing of the package yet.
        QVERIFY(CardRows(f, "SYSTEM").first == 1);
        QCOMPARE(CardRows(f, "TOYOTA").first, 0);
        const uint64_t freeBefore = f.views().Function_FreeSpace();
        QCOMPARE(f.steps()->step(), 2);
        QVERIFY(f.loadButton()->isEnabled());
        QVERIFY(!f.burnButton()->isEnabled());

        ModalDriver user;
        user.openFile(SimulatedCartridge::FindSamples() + "/TOYOTA.BN");
        QTest::mouseClick(f.loadButton(), Qt::LeftButton);
        QCOMPARE(user.dialogs.size(), 1);
        QCOMPARE(user.boxes, QStringList{"Load OK!"});
        QCOMPARE(f.statusPanel()->line1->text(), QString("Load OK!"));
        QVERIFY(f.pcPane()->list()->model()->rowCount() > 0);
        QVERIFY(f.burnButton()->isEnabled());

        QTest::mouseClick(f.burnButton(), Qt::LeftButton);
        QCOMPARE(user.boxes, (QStringList{"Load OK!", "Program OK!"}));
        QCOMPARE(f.statusPanel()->line1->text(), QString("Program OK!"));
        QCOMPARE(f.deviceStatusFields()[2]->text(), QString("Program OK!"));  // the customer status text
        QCOMPARE(f.steps()->step(), 4);
        QVERIFY(!f.burnButton()->isEnabled());
        QVERIFY(!f.loadButton()->isEnabled());
        QVERIFY(f.centralWidget()->isEnabled());
        QVERIFY(!f.session().busy());
        // Installed: the PC side is empty, the card side lists it, 3 units
        // fewer are free.
        QCOMPARE(f.pcPane()->list()->model()->rowCount(), 0);
        QCOMPARE(CardRows(f, "TOYOTA").first, 1);
        QCOMPARE(f.views().Function_FreeSpace(), freeBefore - 3);
        QCOMPARE(f.cardPane()->freeText(), "Free space: " + QString::number(freeBefore - 3) + "Unit");

        // The card holds it: the tables read back from the card list it too.
        QVERIFY(f.vi().mountVI());
        f.cardPane()->rebuild();
        QCOMPARE(CardRows(f, "TOYOTA").first, 1);
        QVERIFY(f.vi().fs().VKM6_Verify().empty());
        QVERIFY(f.close());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeBurnRealTimeTest() { return std::make_unique<BurnRealTimeTest>(); }

#include "burn_realtime_test.moc"
