// A simulated cartridge for running the window without hardware: the
// vkm-sim server started as a child process, serving one card on a
// pseudo-terminal that the window then uses as its only serial port. The
// server stops with this object (and with the window's process, should that
// die first).
#pragma once

#include <QProcess>
#include <QString>
#include <memory>

namespace vkm::gui {

class SimulatedCartridge {
public:
    // Starts the server for model (as vkm-sim --model takes it) and waits,
    // bounded, for its terminal path. nullptr with *error set on failure.
    static std::unique_ptr<SimulatedCartridge> Start(const QString& model, QString* error);
    ~SimulatedCartridge();
    SimulatedCartridge(const SimulatedCartridge&) = delete;
    SimulatedCartridge& operator=(const SimulatedCartridge&) = delete;

    const QString& port() const { return port_; }
    const QString& model() const { return model_; }

    // The vkm-sim program: beside this program (installed), in the build
    // tree it was built in, or on PATH. Empty when there is none.
    static QString FindServer();
    // The folder of the sample packages: beside this program's build tree
    // or in the installed share folder. Empty when there is none.
    static QString FindSamples();

private:
    SimulatedCartridge() = default;

    QProcess process_;
    QString port_;
    QString model_;
};

}  // namespace vkm::gui
