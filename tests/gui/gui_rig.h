// A window on an in-process simulated cartridge: real clock, the Qt event
// pump, SimLink behind one port name, no network, notifications injected by
// the test.
#pragma once

#include "support/catalog_stub.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <functional>
#include <memory>

#include "app/plain_event_pump.h"
#include "form_main.h"
#include "qt/qt_event_pump.h"
#include "serial/hotplug.h"
#include "sim/sim_link.h"

namespace vkm::gui::test {

inline constexpr const char* kSimPort = "/dev/ttySIM0";

struct Rig {
    explicit Rig(uint8_t appMode, uint8_t lang = 0, ScreenSize screen = {1024, 768}, std::string model = "0x84",
                 const std::function<void(FormOptions&)>& adjust = {}) {
        sim::CartridgeConfig cfg;
        cfg.model = std::move(model);
        link = std::make_unique<sim::SimLink>(pump, clock, cfg);
        FormOptions o;
        o.edition.appMode = appMode;
        o.edition.uiLanguage = lang;
        o.screen = screen;
        o.settings.version.baseUrl.clear();  // no version query
        o.enumeratePorts = [] { return std::vector<std::string>{kSimPort}; };
        o.watchUdev = false;
        o.catalogReaders = vkm::test::AcceptingCatalogReaders();
        auto manual = std::make_unique<ManualDeviceChangeSource>();
        changes = manual.get();
        o.deviceChanges = std::move(manual);
        if (adjust) adjust(o);
        form = std::make_unique<TForm_MAIN>(*link, clock, pump, std::move(o));
    }
    ~Rig() { form.reset(); }

    // Runs the detect button and waits, bounded, for detection to end.
    void detect() {
        form->detectClicked();
        QCoreApplication::processEvents();
    }
    Session& session() { return form->session(); }
    // Shows the window and detects the simulated card.
    void showConnected() {
        form->show();
        form->detectClicked();
    }

    RealClock clock;
    QtEventPump pump{clock};
    std::unique_ptr<sim::SimLink> link;
    ManualDeviceChangeSource* changes = nullptr;
    std::unique_ptr<TForm_MAIN> form;
};

// A sample package built into <build>/samples; empty when it is not there.
inline QString SamplePath(const char* name) {
    const QString path = QStringLiteral(VKM_BINARY_DIR "/samples/") + name;
    return QFile::exists(path) ? path : QString();
}

}  // namespace vkm::gui::test
