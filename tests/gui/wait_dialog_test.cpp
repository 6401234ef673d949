// The wait dialog: its size and controls, empty on every show, not modal
// and still enabled while the main window is disabled, and centred on the
// main window again after it closes.
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "app/messages.h"
#include "app/wait_dialog.h"
#include "form_wait.h"
#include "gui_rig.h"
#include "gui_tests.h"

namespace vkm::gui::test {

class WaitDialogTest : public QObject {
    Q_OBJECT
private slots:
    void opensEmptyAndClosesRecentred() {
        Rig rig(2, 3);
        rig.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
        Session& s = rig.session();
        gui::TForm_Wait* w = rig.form->waitForm();
        QCOMPARE(w->size(), QSize(419, 80));
        QCOMPARE(w->label()->width(), 400);
        QCOMPARE(w->bar()->width(), 400);
        QCOMPARE(w->bar()->minimum(), 0);
        QCOMPARE(w->bar()->maximum(), 100);
        QCOMPARE(w->label()->font().pixelSize(), 16);
        QVERIFY(!(w->windowFlags() & Qt::WindowCloseButtonHint));
        QCOMPARE(w->windowTitle(), QString::fromUtf8(vkm::MessageText(vkm::msg::PleaseWait, 3).data()));

        // The core's dialog drives the window's.
        vkm::TForm_Wait core(s);
        s.host.setWindowEnabled(false);
        core.Show();
        core.setLabel("Detecting...");
        core.setProgress(40);
        QVERIFY(w->isVisible());
        QVERIFY(!w->isModal());
        QVERIFY(w->isEnabled());
        QVERIFY(!rig.form->centralWidget()->isEnabled());
        QCOMPARE(w->label()->text(), QString("Detecting..."));
        QCOMPARE(w->bar()->value(), 40);
        QCOMPARE(w->pos(), w->centredPosition());

        // Moved away, closed: centred again for the next show, which starts empty.
        w->move(w->pos() + QPoint(150, 90));
        core.Close();
        s.host.setWindowEnabled(true);
        QVERIFY(!w->isVisible());
        QCOMPARE(w->pos(), w->centredPosition());
        core.Show();
        QCOMPARE(w->label()->text(), QString());
        QCOMPARE(w->bar()->value(), 0);
        core.setProgress(250);
        QCOMPARE(w->bar()->value(), 100);
        core.Close();

        // The user cannot close it; the operation does.
        core.Show();
        w->close();
        QVERIFY(w->isVisible());
        core.Close();
        QVERIFY(!w->isVisible());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeWaitDialogTest() { return std::make_unique<WaitDialogTest>(); }

#include "wait_dialog_test.moc"
