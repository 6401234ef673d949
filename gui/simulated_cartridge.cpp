/*
 * Starts the simulator program as a child process and takes the first line it prints as the serial
 * port path. Start searches for the program, launches it with --model, and waits up to five
 * seconds for that line. Every failure returns nullptr with a message in *error. The destructor
 * ends the child, first with SIGTERM and then by kill.
 */
#include "simulated_cartridge.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace vkm::gui {

namespace {
// kStartTimeoutMs bounds the launch and, separately, the wait for the first line. kStopTimeoutMs
// bounds each of the two waits in the destructor.
constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 2000;

// The first of the paths (relative ones below this program's folder, then
// the build tree's) that exists as an executable file or as a folder.
QString Existing(const QStringList& beside, const QString& inBuildTree, bool dir) {
    const QString here = QCoreApplication::applicationDirPath();
    QStringList candidates;
    // Relative candidates are resolved against the executable's folder and tried in the order
    // given. The build-tree path comes last.
    for (const QString& b : beside) candidates << here + "/" + b;
    candidates << inBuildTree;
    for (const QString& c : candidates) {
        QFileInfo f(c);
        // Folders need only exist; programs must be regular executable files. The first hit is
        // returned as an absolute path.
        if (dir ? f.isDir() : (f.isFile() && f.isExecutable())) return f.absoluteFilePath();
    }
    return {};
}
}  // namespace

QString SimulatedCartridge::FindServer() {
    // Search order: beside the program, then ../sim, then the build tree, and PATH only when all
    // of these fail.
    const QString found = Existing({"vkm-sim", "../sim/vkm-sim"}, QStringLiteral(VKM_SIM_BUILD_PATH), false);
    return found.isEmpty() ? QStandardPaths::findExecutable("vkm-sim") : found;
}

QString SimulatedCartridge::FindSamples() {
    return Existing({"../samples", "../share/velkora-fm/samples"}, QStringLiteral(VKM_SAMPLES_BUILD_DIR), true);
}

std::unique_ptr<SimulatedCartridge> SimulatedCartridge::Start(const QString& model, QString* error) {
    const QString server = FindServer();
    if (server.isEmpty()) {
        *error = "the simulator program vkm-sim was not found (build it, or install it beside velkora-fm)";
        return nullptr;
    }
    // The constructor is private, so the object is built with new here. If a later step fails, the
    // unique_ptr destroys it, and the destructor terminates the child that was already started.
    std::unique_ptr<SimulatedCartridge> sim(new SimulatedCartridge);
    sim->model_ = model;
    QProcess& p = sim->process_;
    p.setProgram(server);
    p.setArguments({"--model", model});
    // The child's stderr goes straight to this program's stderr, which leaves only stdout to read
    // for the port line.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Should this program die without cleaning up, the server goes too.
    const pid_t parent = getpid();
    // This runs in the child between fork and exec. PR_SET_PDEATHSIG makes the kernel send SIGTERM
    // when the parent dies. The getppid check covers a parent that died before prctl took effect.
    p.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
    });
    p.start();
    if (!p.waitForStarted(kStartTimeoutMs)) {
        *error = "cannot start " + server + ": " + p.errorString();
        return nullptr;
    }
    // The first line is the terminal path.
    QDeadlineTimer deadline(kStartTimeoutMs);
    // Waits in slices of the remaining deadline. The floor of 1 ms keeps waitForReadyRead from
    // getting 0 or a negative value, since -1 would wait forever.
    while (!p.canReadLine() && p.state() == QProcess::Running && !deadline.hasExpired())
        p.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    if (!p.canReadLine()) {
        *error = "the simulator (" + server + " --model " + model + ") did not start";
        return nullptr;
    }
    // trimmed drops the line's newline and any surrounding spaces.
    sim->port_ = QString::fromLocal8Bit(p.readLine()).trimmed();
    if (sim->port_.isEmpty()) {
        *error = "the simulator gave no terminal path";
        return nullptr;
    }
    return sim;
}

SimulatedCartridge::~SimulatedCartridge() {
    // If the child has already exited, there is nothing to stop.
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();  // SIGTERM: the server stops and exits 0
    if (!process_.waitForFinished(kStopTimeoutMs)) {
        process_.kill();
        process_.waitForFinished(kStopTimeoutMs);
    }
}

}  // namespace vkm::gui
