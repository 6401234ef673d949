// Detection live in the window, on an in-process simulated card: the
// detection timer after the first show, the Detect button, a device-change
// notification, the step panels and status fields that follow, dropped
// package files and closing.
#include <optional>

#include <QFile>
#include <QMessageBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "app/logs.h"
#include "file_pane.h"
#include "form_wait.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "panels.h"

namespace vkm::gui::test {

namespace {

// Counts the times a widget is shown.
class ShowCounter final : public QObject {
public:
    int shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show) ++shows;
        return false;
    }
};

void ExpectStatus(TForm_MAIN& f, const QString& text, const QColor& colour) {
    for (QLabel* l : f.deviceStatusFields()) {
        QCOMPARE(l->text(), text);
        QCOMPARE(l->palette().color(QPalette::WindowText), colour);
    }
    QCOMPARE(f.statusPanel()->line1->text(), text);
}

void ExpectStep(TForm_MAIN& f, int step) {
    for (int i = 1; i <= 4; ++i) {
        QCOMPARE(f.steps()->panel(i)->isVisible(), i == step);
        QCOMPARE(f.steps()->panel(i)->palette().color(QPalette::Window),
                 i == step ? StepPanels::Silver() : QColor(Qt::white));
    }
}

}  // namespace

class DetectRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void stepsFollowDetection() {
        Rig rig(2);
        TForm_MAIN& f = *rig.form;
        ShowCounter waits;
        f.waitForm()->installEventFilter(&waits);
        QSignalSpy detected(&f, &TForm_MAIN::detectionFinished);
        f.show();
        // FormShow: "Detecting..." in black, the timer fires after 1000 ms.
        ExpectStatus(f, "Detecting...", Qt::black);
        QVERIFY(rig.form->mainForm().Timer1().enabled());
        QCOMPARE(rig.form->mainForm().Timer1().interval(), DetectIntervalIdle);
        QVERIFY(detected.wait(5000));
        ExpectStatus(f, "Device EXIST", QColor(0, 0, 255));
        ExpectStep(f, 2);
        QVERIFY(waits.shows >= 1);  // "Detecting..." and "Initializing...."
        QVERIFY(!f.waitForm()->isVisible());
        QVERIFY(f.centralWidget()->isEnabled());
        QCOMPARE(f.customerSerial()->text(), QString::fromStdString(f.device().window().serialField));
        QVERIFY(!f.customerSerial()->text().isEmpty());
        QVERIFY(f.loadButton()->isEnabled());
        QVERIFY(!f.burnButton()->isEnabled());
        QVERIFY(f.infoLog()->toPlainText().contains("Hardware: Velkora III"));

        // The card goes away (its port with it): the Detect button pings,
        // gets nothing, step 1.
        rig.link->setAnsweringPorts({});
        rig.link->ClosePort();
        f.detectButton()->click();
        ExpectStatus(f, "Device not EXIST", QColor(255, 0, 0));
        ExpectStep(f, 1);
        QVERIFY(f.customerSerial()->text().isEmpty());
        QVERIFY(!f.loadButton()->isEnabled());

        // It comes back: a notification shows "Detecting..." and arms the
        // timer with the idle interval; detection follows.
        rig.link->setAnsweringPorts({kSimPort});
        detected.clear();
        rig.changes->inject(DeviceChange::Arrival);
        ExpectStatus(f, "Detecting...", Qt::black);
        QCOMPARE(rig.form->mainForm().Timer1().interval(), DetectIntervalIdle);
        QVERIFY(detected.wait(5000));
        ExpectStatus(f, "Device EXIST", QColor(0, 0, 255));
        ExpectStep(f, 2);
    }

    void droppedPackagesLoadAsTheDialogWould() {
        const QString sample = SamplePath("TOYOTA.BN");
        if (sample.isEmpty()) QSKIP("sample packages not built");
        Rig rig(0);
        TForm_MAIN& f = *rig.form;
        rig.showConnected();
        QVERIFY(rig.session().st.Connected);
        QVERIFY(f.manual()->load->isEnabled());
        f.loadFiles({sample});
        QCOMPARE(f.statusPanel()->line1->text(), QString("Load OK!"));
        QVERIFY(rig.session().st.LoadedCount() > 0);
        QVERIFY(f.pcPane()->list()->model()->rowCount() > 0);
        QVERIFY(f.manual()->load->isEnabled());  // load buttons enabled again afterwards
        // A file that is not a package: refused, the list as it was.
        const int rows = f.pcPane()->list()->model()->rowCount();
        f.loadFiles({QStringLiteral(VKM_SOURCE_DIR "/README.md")});
        QCOMPARE(f.statusPanel()->line1->text(), QString("Load Fail!"));
        QCOMPARE(f.pcPane()->list()->model()->rowCount(), rows);
    }

    void closingReleasesThePort() {
        Rig rig(0);
        TForm_MAIN& f = *rig.form;
        f.show();
        f.detectClicked();
        QVERIFY(rig.link->isOpen());
        // Refused while an operation runs: the question whether to cancel
        // it is answered No, and nothing is cancelled.
        {
            ModalDriver user;
            BusyScope busy(rig.session());
            QVERIFY(!f.close());
            QCOMPARE(user.boxes.size(), 1);
            QVERIFY(!rig.session().cancelRequested());
            QVERIFY(rig.link->isOpen());
        }
        // Answered Yes, the run is cancelled and the window closes once it ends.
        {
            ModalDriver user;
            user.answerQuestions(QMessageBox::Yes);
            std::optional<BusyScope> busy(std::in_place, rig.session());
            QVERIFY(!f.close());
            QVERIFY(rig.session().cancelRequested());
            QVERIFY(!f.formClosed());
        }
        QVERIFY(f.close());
        QVERIFY(f.formClosed());
        QVERIFY(!rig.link->isOpen());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeDetectRealTimeTest() { return std::make_unique<DetectRealTimeTest>(); }

#include "detect_realtime_test.moc"
