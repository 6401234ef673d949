// velkora-fm: the Velkora File Manager window.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "shell/main_form.h"
#include "app/messages.h"
#include "app/ports.h"
#include "form_main.h"
#include "options.h"
#include "qt/qt_event_pump.h"
#include "screenshot_tour.h"
#include "serial/tcomm.h"
#include "simulated_cartridge.h"
#include "translations.h"

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(velkora_fm);  // the icon lives in the window library
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velkora-fm"));
    // The version text is the message catalogue's Version entry for language 0, which is set
    // before arguments are parsed so --version can print it.
    QApplication::setApplicationVersion(QString::fromUtf8(vkm::MessageText(vkm::msg::Version, 0).data()));
    QGuiApplication::setDesktopFileName(QStringLiteral("velkora-fm"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/velkora-fm.svg")));

    QStringList args = QApplication::arguments();
    // Drops the program name; QApplication has already removed its own options.
    args.removeFirst();
    const vkm::gui::ParseResult parsed = vkm::gui::ParseArguments(args);
    // A parse error prints the error and usage to stderr and exits with 2. Help and version exit
    // with 0 before any port or window is created.
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "velkora-fm: %s\n\n%s", qPrintable(parsed.error), qPrintable(vkm::gui::UsageText()));
        return 2;
    }
    const vkm::gui::ProgramOptions& opt = parsed.options;
    if (opt.help) {
        std::printf("%s", qPrintable(vkm::gui::UsageText()));
        return 0;
    }
    if (opt.version) {
        std::printf("velkora-fm %s\n", qPrintable(QApplication::applicationVersion()));
        return 0;
    }

    // Qt's own buttons and dialogs speak the edition's language where the
    // system has Qt's translations; else they stay English.
    const vkm::gui::QtTranslations qtTexts(opt.edition.uiLanguage);
    // Missing Qt translations are only reported; the program carries on in English.
    if (!qtTexts.problem().isEmpty()) std::fprintf(stderr, "velkora-fm: %s\n", qPrintable(qtTexts.problem()));

    vkm::gui::FormOptions form;
    form.edition = opt.edition;
    std::unique_ptr<vkm::gui::SimulatedCartridge> sim;
    if (opt.simulateModel) {
        QString error;
        // A simulator that fails to start ends the program with status 1.
        sim = vkm::gui::SimulatedCartridge::Start(*opt.simulateModel, &error, opt.simulatePreload);
        if (!sim) {
            std::fprintf(stderr, "velkora-fm: %s\n", qPrintable(error));
            return 1;
        }
        std::fprintf(stderr, "velkora-fm: simulated cartridge %s on %s\n", qPrintable(sim->model()),
                     qPrintable(sim->port()));
        const std::string port = sim->port().toStdString();
        // The port name is captured by value, so the enumerator stays usable without reference to
        // sim. It offers the simulator's port as the only candidate.
        form.enumeratePorts = [port] { return std::vector<std::string>{port}; };
        form.openDialogDir = vkm::gui::SimulatedCartridge::FindSamples();
    }

    // The clock, pump and port are declared before the window's block, because the window requires
    // them to outlive it.
    vkm::RealClock clock;
    vkm::QtEventPump pump(clock);
    vkm::TComm comm(pump);
    vkm::TCommProperties props = vkm::TCommProperties::MainWindow();
    // Starts from the main-window port properties and overrides only ReadIntervalTimeout.
    props.ReadIntervalTimeout = 10;
    comm.setProperties(props);

    int status = 0;
    {
        vkm::gui::TForm_MAIN window(comm, clock, pump, std::move(form));
        if (!opt.screenshot.isEmpty())
            vkm::gui::ArmScreenshot(window, opt.screenshot, opt.screenshotAfter,
                                    vkm::gui::SimulatedCartridge::FindSamples());
        // LayoutFor sets maximised only for a small screen.
        if (window.geometryUsed().maximised) {
            window.showMaximized();
        } else {
            window.show();
        }
        // Package files named on the command line (the desktop's "open
        // with") load once the event loop runs, as dropped files would.
        if (!opt.files.isEmpty())
            QTimer::singleShot(0, &window, [&window, files = opt.files] { window.loadFiles(files); });
        status = QApplication::exec();
        // The window goes before the port, the pump and the simulator.
    }
    // The port is closed only after the window block has ended and the window is destroyed.
    comm.ClosePort();
    return status;
}
