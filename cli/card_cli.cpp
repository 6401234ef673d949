#include "cli/card_cli.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/logs.h"
#include "cli/card_commands.h"
#include "serial/port_discovery.h"

namespace vkm::cli {

// ---------------------------------------------------------------------------
ProgressPrinter::ProgressPrinter(std::string unit, size_t unitBytes)
    : unit_(std::move(unit)), unitBytes_(unitBytes), tty_(isatty(STDERR_FILENO) == 1), start_(Steady::now()) {}

ProgressPrinter::~ProgressPrinter() { finish(); }

std::string ProgressPrinter::line(int done, int total) const {
    const double secs = std::chrono::duration<double>(Steady::now() - start_).count();
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, "%d/%d %s", done, total, unit_.c_str());
    if (secs > 0.05 && done > 0) {
        const double perSec = done / secs;
        if (unitBytes_ > 0)
            n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ", %.1f KiB/s",
                               perSec * static_cast<double>(unitBytes_) / 1024.0);
        else
            n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ", %.1f %s/s", perSec, unit_.c_str());
        const long left = static_cast<long>((total - done) / perSec + 0.5);
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ", %ld:%02ld left", left / 60, left % 60);
    }
    return buf;
}

void ProgressPrinter::update(int done, int total) {
    // Bars set back to 0 (start of a run, detection) print nothing.
    if (total <= 0 || done <= 0) return;
    if (total != lastTotal_) {  // a new run: restart the rate
        if (lastTotal_ >= 0) finish();
        lastTotal_ = total;
        lastTenth_ = -1;
        start_ = Steady::now();
    }
    const auto now = Steady::now();
    if (tty_) {
        if (done < total && open_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        std::cerr << '\r' << line(done, total) << "\033[K" << std::flush;
        open_ = true;
        lastDraw_ = now;
        if (done >= total) finish();
    } else {
        const int tenth = static_cast<int>(static_cast<int64_t>(done) * 10 / total);
        if (tenth == lastTenth_) return;
        lastTenth_ = tenth;
        std::cerr << line(done, total) << '\n' << std::flush;
    }
}

void ProgressPrinter::finish() {
    if (open_) std::cerr << '\n' << std::flush;
    open_ = false;
}

// ---------------------------------------------------------------------------
void CliHost::setStatus1(const std::string& s) {
    status1 = s;
    if (!opt_.quiet && !s.empty()) {
        endProgress();
        std::cerr << s << '\n';
    }
}

void CliHost::infoLogAppend(const std::string& line) {
    infoLog.push_back(line);
    if (!opt_.quiet) {
        endProgress();
        std::cerr << line << '\n';
    }
}

Answer CliHost::messageBox(const std::string& text, MsgKind kind) {
    boxes.push_back(text);
    endProgress();
    if (kind == MsgKind::Confirmation) {
        std::cerr << text << (opt_.yes ? " [yes: --yes]\n" : " [no: pass --yes to answer yes]\n");
        if (!opt_.yes) declinedQuestions.push_back(text);
        return opt_.yes ? Answer::Yes : Answer::No;
    }
    std::cerr << text << '\n';
    return Answer::Ok;
}

void CliHost::workProgress(int done, int total) {
    if (opt_.quiet) return;
    if (!progress_) progress_.emplace();
    progress_->update(done, total);
}

void CliHost::endProgress() {
    if (progress_) progress_->finish();
}

// ---------------------------------------------------------------------------
CardCli::CardCli(const Context& ctx, CliHost::Options hostOptions)
    : ctx_(ctx), host_(hostOptions), session_(Edition{}, host_, pump_, clock_, comm_), device_(session_) {
    TCommProperties props = TCommProperties::MainWindow();
    props.ReadIntervalTimeout = 10;
    comm_.setProperties(props);
    session_.st.AutoDetect = ctx.port.empty();
    DeviceOptions& o = device_.options();
    o.enumeratePorts = [] { return EnumerateSerialPorts(); };
    o.typedPort = ctx.port;
    AttachClassic(*this);
    AttachVI(*this);
}

CardCli::~CardCli() {
    host_.endProgress();
    // Close as the window does: the generation's release, then the port.
    MainForm form(session_, DeviceHooks(device_));
    form.FormClose();
}

int CardCli::detect() {
    device_.Function_Detect();
    if (session_.st.Connected) return exitcode::Ok;
    host_.endProgress();
    if (!device_.refusal().empty()) {
        std::cerr << "vkm: the cartridge was refused (" << FaultText(session_, device_.refusal()) << ")\n";
        return exitcode::Refused;
    }
    const std::string where = ctx_.port.empty() ? "on any serial port" : "on " + ctx_.port;
    std::cerr << "vkm: " << Msg(session_, msg::DeviceNotExist) << ": no cartridge answered " << where
              << " or its catalogue could not be read\n";
    return exitcode::Failed;
}

}  // namespace vkm::cli
