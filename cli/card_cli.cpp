#include "cli/card_cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/logs.h"
#include "cli/signals.h"
#include "serial/port_discovery.h"

namespace vkm::cli {

// ---------------------------------------------------------------------------
std::string FaultSuffix(const Session& s, const Fault& f) {
    if (f.empty()) return {};
    std::string t = " (";
    t += FaultText(s, f);
    return t + ")";
}

std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto hex = [&](uint8_t b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b == '\t' || b == '\n' || b == '\r') {
            out += b == '\t' ? "\\t" : b == '\n' ? "\\n" : "\\r";
            ++i;
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            hex(b);
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole, shortest-form UTF-8 sequence passes; anything else is
        // escaped byte by byte.
        size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        uint32_t cp = 0;
        if (ok) {
            cp = b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
            static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            hex(b);
            ++i;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// A write-through buffer over descriptor 1; the first failed write is kept
// (its errno) and everything after it is dropped.
class StdoutSink::Buffer final : public std::streambuf {
public:
    Buffer() { setp(buf_, buf_ + sizeof buf_); }
    int error() const { return error_; }
    bool flushAll() { return drain() && error_ == 0; }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char* p = pbase();
        size_t left = static_cast<size_t>(pptr() - pbase());
        while (left > 0 && error_ == 0) {
            const ssize_t w = ::write(STDOUT_FILENO, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        setp(buf_, buf_ + sizeof buf_);
        return error_ == 0;
    }
    char buf_[1 << 16];
    int error_ = 0;
};

StdoutSink::StdoutSink() : buf_(std::make_unique<Buffer>()), old_(std::cout.rdbuf(buf_.get())) {}

StdoutSink::~StdoutSink() {
    std::cout.flush();
    std::cout.rdbuf(old_);
}

int StdoutSink::finish(int status) {
    std::cout.flush();
    if (buf_->flushAll()) return status;
    std::cout.clear();
    std::cerr << "vkm: cannot write the results to standard output: " << std::strerror(buf_->error()) << '\n';
    return exitcode::IoError;
}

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

bool ProgressPrinter::update(int done, int total) {
    // Bars set back to 0 (start of a run, detection) print nothing.
    if (total <= 0 || done <= 0) return false;
    // A new run (another total, or a count that starts again): restart the rate.
    if (total != lastTotal_ || done < lastDone_) {
        if (lastTotal_ >= 0) finish();
        lastTotal_ = total;
        lastTenth_ = -1;
        start_ = Steady::now();
    }
    lastDone_ = done;
    const auto now = Steady::now();
    if (tty_) {
        if (done < total && open_ && now - lastDraw_ < std::chrono::milliseconds(100)) return false;
        std::cerr << '\r' << line(done, total) << "\033[K" << std::flush;
        open_ = true;
        lastDraw_ = now;
        if (done >= total) finish();
        return true;
    }
    const int tenth = static_cast<int>(static_cast<int64_t>(done) * 10 / total);
    if (tenth == lastTenth_) return false;
    lastTenth_ = tenth;
    std::cerr << line(done, total) << '\n' << std::flush;
    return true;
}

void ProgressPrinter::finish() {
    if (open_) std::cerr << '\n' << std::flush;
    open_ = false;
}

// ---------------------------------------------------------------------------
// The window shows one text on a status line, in the log and in a box at
// once; on stderr a line that repeats the one just printed is said once.
void CliHost::say(const std::string& line) {
    if (line == lastLine_) return;
    endProgress();
    std::cerr << line << '\n';
    lastLine_ = line;
}

void CliHost::setStatus1(const std::string& s) {
    status1 = s;
    if (!opt_.quiet && !s.empty()) say(s);
}

void CliHost::infoLogAppend(const std::string& line) {
    infoLog.push_back(line);
    if (!opt_.quiet) say(line);
}

Answer CliHost::messageBox(const std::string& text, MsgKind kind) {
    boxes.push_back(text);
    endProgress();
    if (kind == MsgKind::Confirmation) {
        std::cerr << text << (opt_.yes ? " [yes: --yes]\n" : " [no: pass --yes to answer yes]\n");
        lastLine_.clear();
        if (!opt_.yes) declinedQuestions.push_back(text);
        return opt_.yes ? Answer::Yes : Answer::No;
    }
    say(text);
    return Answer::Ok;
}

void CliHost::workProgress(int done, int total) {
    if (opt_.quiet) return;
    if (!progress_) progress_.emplace();
    // A progress line printed in between: the next line is said even when
    // it repeats the one before.
    if (progress_->update(done, total)) lastLine_.clear();
}

void CliHost::endProgress() {
    if (progress_) progress_->finish();
}

// ---------------------------------------------------------------------------
namespace {
// The engine as the command line runs it: no version query, the port given
// or every candidate, an unfinished run reported (vkm recover restores it),
// the generation VI checks reported rather than repaired unasked.
EngineOptions CliEngine(const Context& ctx) {
    EngineOptions o;
    o.settings.version.baseUrl.clear();
    o.port = ctx.port;
    o.enumeratePorts = [] { return EnumerateSerialPorts(); };
    o.journalPrompt = JournalPrompt::Report;
    o.vi.offerRepairOnMount = false;
    return o;
}
}  // namespace

CardCli::CardCli(const Context& ctx, CliHost::Options hostOptions)
    : ctx_(ctx), host_(hostOptions), engine_(host_, pump_, clock_, comm_, CliEngine(ctx)) {
    // The port as the main window describes it (no flow control, DTR and
    // RTS off); the engine's start then sets its 10 ms read interval.
    comm_.setProperties(TCommProperties::MainWindow());
    engine_.start();
}

CardCli::~CardCli() {
    host_.endProgress();
    // Close as the window does: the generation's release, then the port.
    engine_.close();
}

int CardCli::status() const {
    if (st().Connected) return exitcode::Ok;
    return engine_.device().refusal().empty() ? exitcode::Failed : exitcode::Refused;
}

void CardCli::explain() const {
    if (st().Connected) return;
    const Device& device = engine_.device();
    const Session& s = engine_.session();
    if (!device.refusal().empty()) {
        std::cerr << "vkm: the cartridge was refused (" << FaultText(s, device.refusal()) << ")\n";
        return;
    }
    const std::string where = ctx_.port.empty() ? "on any serial port" : "on " + ctx_.port;
    std::cerr << "vkm: " << Msg(s, msg::DeviceNotExist) << " " << where;
    if (!device.problem().empty()) std::cerr << ": " << device.problem();
    std::cerr << '\n';
    for (const PortOpenFailure& f : device.openFailures())
        std::cerr << "vkm: " << f.port << ": " << f.text << (f.reason.empty() ? "" : " (" + f.reason + ")") << '\n';
}

int CardCli::detect() {
    engine_.detect();
    host_.endProgress();
    explain();
    return status();
}

int RunOnCard(const Context& ctx, CliHost::Options hostOptions, const std::string& name,
              const std::function<int(CardCli&)>& body) {
    // Blocked before any thread starts.
    SignalsToPump signals;
    CardCli card(ctx, hostOptions);
    int interrupts = 0;
    // Without a signal descriptor Ctrl-C simply ends the program.
    if (signals.ok()) signals.start(card.pump(), [&](int) {
        if (interrupts++ > 0) std::_Exit(exitcode::Interrupted);
        card.host().endProgress();
        std::cerr << "vkm " << name << ": interrupted; stopping at the next safe point (again to stop at once)\n";
        card.session().requestCancel();
    });
    const int rc = [&] {
        if (int d = card.detect(); d != exitcode::Ok) return d;
        if (interrupts > 0) return exitcode::Interrupted;
        return body(card);
    }();
    signals.stop();
    // A run that completed before the cancel took effect says so (0).
    return interrupts > 0 && rc != exitcode::Ok ? exitcode::Interrupted : rc;
}

}  // namespace vkm::cli
