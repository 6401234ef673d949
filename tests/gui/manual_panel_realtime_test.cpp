// The manual panel of the debug edition on in-process simulated cards of
// generations I to VI: which operations each generation offers, program and
// verify of a loaded image, the read-back of the spinner range (I to III)
// or of the typed range (IV to VI) into its file, and a failed erase turning
// the information log red.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "file_pane.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "panels.h"
#include "qc_panel.h"
#include "sim/named_preload.h"

namespace vkm::gui::test {

namespace {

// A debug-edition window on a card of `model` carrying the simulator's demo
// content, detected, its read-backs going to a temporary folder.
struct PanelRig : Rig {
    explicit PanelRig(sim::CartridgeConfig cfg, bool demo = true) : Rig(0, cfg, 0, {1280, 1024}) {
        std::string err;
        if (demo) preloaded = sim::ApplyNamedPreload(link->cartridge(), "demo", &err);
        showConnected();
        session().st.ReadBackFolder = dir.path().toStdString();
    }
    explicit PanelRig(const char* model) : PanelRig(Card(model)) {}

    ManualPanel& panel() { return *form->manual(); }
    QString lastLogLine() const { return form->infoLog()->toPlainText().section('\n', -1); }
    QString status1() const { return form->statusPanel()->line1->text(); }

    QTemporaryDir dir;
    bool preloaded = true;
};

qint64 FileSize(const QString& path) { return QFile(path).size(); }

}  // namespace

class ManualPanelRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void operationsOfferedPerGeneration_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("offered");  // E erase, V verify, C check, R read, I re-initialize
        QTest::newRow("I") << "I" << "EVCR";
        QTest::newRow("III") << "0x84" << "EVR";
        QTest::newRow("V") << "0x8C" << "EVR";
        QTest::newRow("VI") << "0x8D" << "RI";
    }
    void operationsOfferedPerGeneration() {
        QFETCH(QString, model);
        QFETCH(QString, offered);
        PanelRig rig(model.toLatin1().constData());
        QVERIFY(rig.preloaded);
        QVERIFY(rig.session().st.Connected);
        Workflows& w = rig.form->workflows();
        QCOMPARE(w.available(Operation::Erase), offered.contains('E'));
        QCOMPARE(w.available(Operation::Verify), offered.contains('V'));
        QCOMPARE(w.available(Operation::Check), offered.contains('C'));
        QCOMPARE(w.available(Operation::Read), offered.contains('R'));
        QCOMPARE(w.available(Operation::ReInitialize), offered.contains('I'));
        QVERIFY(w.available(Operation::Program));
        QVERIFY(w.available(Operation::Install));
        QVERIFY(w.available(Operation::DeleteCard));
        QCOMPARE(rig.panel().erase->isEnabled(), offered.contains('E'));
        QCOMPARE(rig.panel().reInitialize->isEnabled(), offered.contains('I'));
        QVERIFY(rig.panel().read->isEnabled());
        // The card pane shows the card's catalogue.
        QVERIFY(!rig.form->views().card().items().empty());
        QVERIFY(rig.form->cardPane()->freeText().endsWith("Unit"));
    }

    void programVerifyAndReadBackOnGenerationIII() {
        const QString image = SamplePath("DEMO.HX");
        if (image.isEmpty()) QSKIP("sample packages not built");
        PanelRig rig("0x84");
        ManualPanel& p = rig.panel();
        QVERIFY(!p.program->isEnabled());
        rig.form->loadFiles({image});
        QVERIFY(p.program->isEnabled());
        QVERIFY(p.verify->isEnabled());
        QVERIFY(!p.check->isEnabled());  // generations I and II only

        p.program->click();
        // The result in the log; the catalogue read again afterwards.
        QVERIFY(rig.form->infoLog()->toPlainText().contains("Program OK!"));
        QCOMPARE(rig.form->statusPanel()->line2->text(), QString("Getting Velkora file allocation table OK!!"));
        QVERIFY(p.programTime->text().endsWith(" ms"));
        QVERIFY(rig.form->centralWidget()->isEnabled());
        p.verify->click();
        QCOMPARE(rig.status1(), QString("Verify OK!"));
        QVERIFY(p.verifyTime->text().endsWith(" ms"));

        // The spinners keep the range valid: the start pushes the stop up,
        // the stop pushes the start down.
        QVERIFY(p.readStart->isEnabled());
        QVERIFY(!p.vkm4ReadStart->isEnabled());
        QCOMPARE(p.readStart->maximum(), 255);
        p.readStart->setValue(3);
        QCOMPARE(p.readStop->value(), 3);
        p.readStop->setValue(1);
        QCOMPARE(p.readStart->value(), 1);
        QCOMPARE(p.readStart->text(), QString("0001"));
        p.readStop->setValue(2);
        p.read->click();
        QCOMPARE(rig.status1(), QString("Read finish!!"));
        const QString file = rig.dir.filePath("00015123_SEC0001-0002.BIN");
        QCOMPARE(FileSize(file), qint64(2 * kSectorSize));
        QCOMPARE(rig.lastLogLine(), file);
    }

    void typedRangeReadsBackOnGenerationsIVToVI_data() {
        QTest::addColumn<QString>("model");
        QTest::newRow("V") << "0x8C";
        QTest::newRow("VI") << "0x8D";
    }
    void typedRangeReadsBackOnGenerationsIVToVI() {
        QFETCH(QString, model);
        PanelRig rig(model.toLatin1().constData());
        ManualPanel& p = rig.panel();
        QVERIFY(!p.readStart->isEnabled());
        QVERIFY(p.vkm4ReadStart->isEnabled());
        p.vkm4ReadStart->clear();
        QTest::keyClicks(p.vkm4ReadStart, "5");
        p.vkm4ReadStop->clear();
        QTest::keyClicks(p.vkm4ReadStop, "7");
        p.read->click();
        QCOMPARE(rig.status1(), QString("Read finish!!"));
        QCOMPARE(FileSize(rig.dir.filePath("00015123_SEC5-7.BIN")), qint64(3 * kSectorSize));

        // A range that is no range reads nothing.
        p.vkm4ReadStop->clear();
        QTest::keyClicks(p.vkm4ReadStop, "x");
        p.read->click();
        QCOMPARE(rig.status1(), QString("Read fail!!"));
    }

    void failedEraseTurnsTheLogRed() {
        // A generation I chip that reports its erase done long before the
        // standard time: the erase counts as failed.
        sim::CartridgeConfig cfg = Rig::Card("I");
        cfg.timing.chipEraseMs = 50;
        PanelRig rig(cfg, false);
        QVERIFY(rig.session().st.Connected);
        const QColor normal = rig.form->infoLog()->palette().color(QPalette::Text);
        QVERIFY(rig.panel().erase->isEnabled());
        // The whole card goes with one click: the erase asks once, and No
        // leaves the card alone.
        ModalDriver driver;
        const QString before = rig.status1();
        rig.panel().erase->click();
        QCOMPARE(driver.boxes, QStringList{"Erase the whole card? Every file on it will be lost."});
        QCOMPARE(rig.status1(), before);
        driver.answerNext({QMessageBox::Yes});
        rig.panel().erase->click();
        QCOMPARE(driver.boxes.value(1), driver.boxes.value(0));
        QCOMPARE(rig.status1(), QString("Erase Fail!"));
        QVERIFY(rig.form->infoLog()->toPlainText().contains("Standard time is 33600 ms"));
        QCOMPARE(rig.form->infoLog()->palette().color(QPalette::Text), QColor(Qt::red));
        // The next operation clears the log and its colour.
        rig.panel().read->click();
        QCOMPARE(rig.form->infoLog()->palette().color(QPalette::Text), normal);
    }

    // The quality-control row: enabled on a card that has the test, the
    // window keeps running while the card tests itself, and the row shows
    // the ticks and the elapsed time, then the verdict.
    void qualityControlButtons() {
        sim::CartridgeConfig cfg = Rig::Card("0x89");
        cfg.timing.chipEraseMs = 200;
        cfg.timing.selfTestMs = 1500;
        PanelRig rig(cfg);
        QcPanel& qc = *rig.panel().qc;
        QVERIFY(qc.qc->isEnabled() && qc.blank->isEnabled() && qc.loop->isEnabled());
        QStringList seen;
        int timerRuns = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++timerRuns;
            seen << qc.progress->text();
        });
        timer.start(100);
        qc.blank->click();
        timer.stop();
        QVERIFY(qc.lastResult().passed);
        QCOMPARE(rig.status1(), QString("Blank data OK!!"));
        QVERIFY2(timerRuns >= 10, "the event loop ran during the self test");
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](const QString& t) { return t.contains("ticks"); }));
        QVERIFY(qc.progress->text().startsWith("passed in "));
        QVERIFY(qc.qc->isEnabled());

        PanelRig vi("0x8D");
        QVERIFY(vi.session().st.Connected);
        QVERIFY(!vi.panel().qc->qc->isEnabled());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeManualPanelRealTimeTest() {
    return std::make_unique<ManualPanelRealTimeTest>();
}

#include "manual_panel_realtime_test.moc"
