// The real window on the real serial component, talking to a vkm-sim
// server over a pseudo-terminal, as `velkora-fm --simulate` runs it.
#pragma once

#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "form_main.h"
#include "options.h"
#include "qt/qt_event_pump.h"
#include "serial/tcomm.h"
#include "simulated_cartridge.h"

namespace vkm::gui::test {

struct PtyWindow {
    // Starts the server (the default card unless told otherwise); check
    // `sim` before anything else.
    explicit PtyWindow(uint8_t appMode, QString model = kDefaultSimulatedModel,
                       QString preload = kDefaultSimulatedPreload) {
        sim = SimulatedCartridge::Start(model, &error, preload);
        if (!sim) return;
        TCommProperties props = TCommProperties::MainWindow();
        props.ReadIntervalTimeout = 10;
        comm.setProperties(props);
        FormOptions o;
        o.edition.appMode = appMode;
        o.screen = ScreenSize{1024, 768};
        o.settings.version.baseUrl.clear();  // no version query
        const std::string port = sim->port().toStdString();
        o.enumeratePorts = [port] { return std::vector<std::string>{port}; };
        o.watchUdev = false;
        o.openDialogDir = SimulatedCartridge::FindSamples();
        form = std::make_unique<TForm_MAIN>(comm, clock, pump, std::move(o));
    }
    ~PtyWindow() {
        form.reset();
        comm.ClosePort();
    }

    // Shows the window and waits, bounded, for the first detection.
    bool showAndDetect(int timeoutMs = 15000) {
        QSignalSpy detected(form.get(), &TForm_MAIN::detectionFinished);
        form->show();
        return detected.wait(timeoutMs) && form->session().st.Connected;
    }

    QString error;
    std::unique_ptr<SimulatedCartridge> sim;
    RealClock clock;
    QtEventPump pump{clock};
    TComm comm{pump};
    std::unique_ptr<TForm_MAIN> form;
};

}  // namespace vkm::gui::test
