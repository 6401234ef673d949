// --simulate: the vkm-sim server started as a child on a pseudo-terminal,
// the window's real serial component finding the card on it, and a model
// the server refuses reported instead of a window without a card.
#include <QSignalSpy>
#include <QTest>

#include "gui_rig.h"
#include "gui_tests.h"
#include "panels.h"
#include "serial/tcomm.h"
#include "simulated_cartridge.h"

namespace vkm::gui::test {

class SimulateRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void windowFindsTheSimulatedCard() {
        QString error;
        auto sim = SimulatedCartridge::Start("0x84", &error);
        QVERIFY2(sim, qPrintable(error));
        QVERIFY(sim->port().startsWith("/dev/"));

        RealClock clock;
        QtEventPump pump(clock);
        TComm comm(pump);
        FormOptions o;
        o.edition.appMode = 2;
        o.screen = ScreenSize{1024, 768};
        o.settings.version.baseUrl.clear();
        const std::string port = sim->port().toStdString();
        o.enumeratePorts = [port] { return std::vector<std::string>{port}; };
        o.watchUdev = false;
        o.openDialogDir = SimulatedCartridge::FindSamples();
        QVERIFY(!o.openDialogDir.isEmpty());
        {
            TForm_MAIN form(comm, clock, pump, std::move(o));
            QSignalSpy detected(&form, &TForm_MAIN::detectionFinished);
            form.show();
            QVERIFY(detected.wait(8000));
            QVERIFY(form.session().st.Connected);
            QCOMPARE(int(form.session().st.card.Generation), 2);
            QVERIFY(form.steps()->isVisible());
            QVERIFY(form.close());
        }
        comm.ClosePort();
    }

    void refusedModelIsReported() {
        QString error;
        auto sim = SimulatedCartridge::Start("not-a-model", &error);
        QVERIFY(!sim);
        QVERIFY(error.contains("did not start"));
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeSimulateRealTimeTest() { return std::make_unique<SimulateRealTimeTest>(); }

#include "simulate_realtime_test.moc"
