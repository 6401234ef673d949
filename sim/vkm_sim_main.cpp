// vkm-sim: serves one simulated cartridge on a pseudo-terminal. The slave
// path goes out on the first line of standard output; a host opens it like
// a serial port. The server runs until SIGTERM, SIGINT or SIGHUP, survives
// the host closing and reopening the port, and sends every reply after its
// delay from a timer queue in one poll loop. The request log (--log) takes
// each time when the thing happens: a reply when its last byte is written,
// the port's opening and closing when they are noticed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ports.h"
#include "app/unique_fd.h"
#include "sim/cartridge.h"
#include "sim/named_preload.h"

namespace {

using vkm::sim::Cartridge;
using vkm::sim::CartridgeConfig;
using vkm::sim::LogEntry;
using vkm::UniqueFd;
using Bytes = std::vector<uint8_t>;

// While nobody has the slave open the master reports a hang-up at once;
// the server then looks again this often instead of spinning.
constexpr int kClosedPollMs = 20;

class FileCloser {
public:
    explicit FileCloser(FILE* f) : f_(f) {}
    ~FileCloser() {
        if (f_ && f_ != stderr) std::fclose(f_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};

// Removes the convenience symlink on the way out.
class SymlinkGuard {
public:
    SymlinkGuard() = default;
    ~SymlinkGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    SymlinkGuard(const SymlinkGuard&) = delete;
    SymlinkGuard& operator=(const SymlinkGuard&) = delete;
    void make(const std::string& target, const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) throw std::runtime_error(path + " exists and is not a symbolic link");
            ::unlink(path.c_str());
        }
        if (::symlink(target.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot link " + path + ": " + std::strerror(errno));
        path_ = path;
    }

private:
    std::string path_;
};

// Whole numbers from lo to hi, with a message that says so (CLI11's own
// "Could not convert" names no range).
CLI::Validator Whole(int64_t lo, int64_t hi) {
    return CLI::Validator(
        [lo, hi](std::string& v) -> std::string {
            const std::string want = "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            size_t k = v.size() > 1 && v[0] == '-' ? 1 : 0;
            bool digits = k < v.size() && v.size() - k <= 18;
            for (size_t i = k; digits && i < v.size(); ++i) digits = v[i] >= '0' && v[i] <= '9';
            if (!digits) return want + ", not '" + v + "'";
            const int64_t n = std::stoll(v);
            if (n < lo || n > hi) return want + ", not " + v;
            return std::string();
        },
        "INT in " + std::to_string(lo) + ".." + std::to_string(hi));
}

// A positive, finite number.
CLI::Validator Positive() {
    return CLI::Validator(
        [](std::string& v) -> std::string {
            size_t used = 0;
            double d = 0;
            try {
                d = std::stod(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != v.size() || used == 0 || !std::isfinite(d) || d <= 0)
                return "must be a number above 0, not '" + v + "'";
            return std::string();
        },
        "NUMBER > 0");
}

uint32_t ParseHex8(const std::string& text, const char* what) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw CLI::ValidationError(std::string(what) + " must be up to 8 hex digits: " + text);
    return static_cast<uint32_t>(std::stoul(t, nullptr, 16));
}

// The slave's settings as the host set them (read through the master).
vkm::LineSettings SlaveSettings(int master) {
    vkm::LineSettings s;
    termios t {};
    if (::tcgetattr(master, &t) != 0) return s;
    static const std::pair<speed_t, uint32_t> kSpeeds[] = {{B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                                                           {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
                                                           {B460800, 460800}, {B921600, 921600}};
    speed_t sp = cfgetospeed(&t);
    for (auto& [code, baud] : kSpeeds)
        if (code == sp) s.baud = baud;
    s.stopBits = (t.c_cflag & CSTOPB) ? vkm::StopBits::Two : vkm::StopBits::One;
    if (!(t.c_cflag & PARENB))
        s.parity = vkm::Parity::None;
    else if (t.c_cflag & CMSPAR)
        s.parity = (t.c_cflag & PARODD) ? vkm::Parity::Mark : vkm::Parity::Space;
    else
        s.parity = (t.c_cflag & PARODD) ? vkm::Parity::Odd : vkm::Parity::Even;
    return s;
}

// Bytes must pass unchanged in both directions: no echo, no line editing,
// no character translation. Speed and framing bits are left as they are.
void MakeRaw(int master) {
    termios t {};
    if (::tcgetattr(master, &t) != 0) return;
    termios raw = t;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (std::memcmp(&raw, &t, sizeof t) != 0) ::tcsetattr(master, TCSANOW, &raw);
}

void RequestShortSlice() {
    // The system call's record in its first version (48 bytes).
    struct SchedAttr {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;  // for a normal task: its slice
        uint64_t deadline;
        uint64_t period;
    };
    static_assert(sizeof(SchedAttr) == 48);
    constexpr uint64_t kSliceNs = 100'000;  // the shortest slice the scheduler accepts
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.runtime = kSliceNs;
    [[maybe_unused]] long r = ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

std::string LogLine(const LogEntry& e) {
    std::string dir = e.note ? "--" : (e.fromHost ? "< " : "> ");
    std::string hex;
    char b[4];
    for (size_t i = 0; i < e.bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", e.bytes[i]);
        if (i) hex += ' ';
        hex += b;
    }
    if (e.data) hex += " ...";
    char ts[32];
    std::snprintf(ts, sizeof ts, "%10llu ", static_cast<unsigned long long>(e.timeMs));
    return std::string(ts) + dir + " " + (hex.empty() ? "" : hex + " | ") + e.summary + "\n";
}

class PtyServer {
public:
    PtyServer(Cartridge& card, int master, int sigfd)
        : card_(card), master_(master), sigfd_(sigfd), origin_(std::chrono::steady_clock::now()) {
        // A reply's log entry travels with its first chunk and is logged
        // once that chunk is written.
        card_.setReplyLogSink([this](LogEntry e) { entry_ = std::move(e); });
        card_.setReplySink([this](Bytes chunk, double delayMs) {
            due_.emplace(base_ + delayMs, Due{std::move(chunk), std::exchange(entry_, std::nullopt)});
        });
    }

    // Serves until a termination signal (returns its number) or until the
    // card's cable is pulled (returns 0; the caller closes the terminal).
    int run() {
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            const double now = nowPrecise();
            while (!due_.empty() && due_.begin()->first <= now) {
                Due& d = due_.begin()->second;
                if (open_) {
                    out_.insert(out_.end(), d.bytes.begin(), d.bytes.end());
                    queued_ += d.bytes.size();
                    if (d.entry) unwritten_.push_back({queued_, std::move(*d.entry)});
                } else if (d.entry) {
                    notSent(std::move(*d.entry));
                }
                due_.erase(due_.begin());
            }
            if (auto w = card_.wakeAtMs(); w && static_cast<double>(*w) <= now) {
                base_ = std::floor(now);  // the card's timers count whole milliseconds
                card_.wake(static_cast<uint64_t>(base_));
                if (card_.unplugged()) return 0;
                continue;
            }
            flush();

            // Sleep until the next reply or card timer is due, to the
            // microsecond: a reply under the link model is due at a fraction
            // of a millisecond. The system wakes a sleeper late by tens of
            // microseconds, so the sleep is aimed that much earlier (the
            // least lateness seen lately): the wake then lands at the due
            // time or just after it. Nothing is sent before its time: a wake
            // that comes early finds nothing due and sleeps to the due time
            // itself.
            double next = -1;
            if (!due_.empty()) next = due_.begin()->first;
            if (auto w = card_.wakeAtMs()) next = next < 0 ? static_cast<double>(*w) : std::min(next, double(*w));
            const double aim = next >= 0 && next - wakeLead_.lead() > now ? next - wakeLead_.lead() : next;
            double waitMs = aim < 0 ? -1 : std::clamp(aim - nowPrecise(), 0.0, 60000.0);
            const bool timed = aim >= 0 && !hup_ && aim - now <= 60000.0;
            if (hup_) waitMs = waitMs < 0 ? kClosedPollMs : std::min(waitMs, double(kClosedPollMs));
            timespec ts{};
            if (waitMs >= 0) {
                const auto ns = static_cast<int64_t>(waitMs * 1e6);
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
            }

            pollfd fds[2] = {{sigfd_, POLLIN, 0}, {master_, 0, 0}};
            if (!hup_) fds[1].events = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
            int n = ::ppoll(fds, hup_ ? 1 : 2, waitMs < 0 ? nullptr : &ts, nullptr);
            if (n == 0 && timed) wakeLead_.learn(nowPrecise() - aim);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo si {};
                if (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) return static_cast<int>(si.ssi_signo);
            }
            if (hup_) {
                pollfd probe{master_, POLLIN, 0};
                if (::poll(&probe, 1, 0) >= 0 && !(probe.revents & POLLHUP)) {
                    hup_ = false;
                    opened();
                }
                continue;
            }
            short re = fds[1].revents;
            if (re & POLLIN) {
                ssize_t got = ::read(master_, buf.data(), buf.size());
                if (got > 0) {
                    if (!open_) opened();
                    base_ = nowPrecise();
                    card_.receive(buf.data(), static_cast<size_t>(got), base_);
                    if (card_.unplugged()) return 0;
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                closed();
                continue;
            }
            if (re & (POLLHUP | POLLERR)) {
                closed();
                continue;
            }
            if (re & POLLOUT) flush();
        }
    }

private:
    struct Due {
        Bytes bytes;
        std::optional<LogEntry> entry;  // the reply this chunk starts
    };
    struct Unwritten {
        uint64_t end;  // the reply is written once this many bytes are
        LogEntry entry;
    };

    void opened() {
        open_ = true;
        MakeRaw(master_);
        card_.portOpened(SlaveSettings(master_), nowMs());
    }

    // A reply that never (or not wholly) left: logged as such.
    void notSent(LogEntry e) {
        e.note = true;
        e.summary = "not sent, the port closed first: " + e.summary;
        card_.logReply(std::move(e), nowMs());
    }

    void closed() {
        if (open_) card_.portClosed(nowMs());
        open_ = false;
        hup_ = true;
        // Replies to a closed port are lost.
        for (auto& u : unwritten_) notSent(std::move(u.entry));
        for (auto& [at, d] : due_)
            if (d.entry) notSent(std::move(*d.entry));
        unwritten_.clear();
        due_.clear();
        out_.clear();
        queued_ = written_ = 0;
    }

    void flush() {
        while (!out_.empty()) {
            ssize_t n = ::write(master_, out_.data(), out_.size());
            if (n > 0) {
                out_.erase(out_.begin(), out_.begin() + n);
                written_ += static_cast<uint64_t>(n);
                while (!unwritten_.empty() && unwritten_.front().end <= written_) {
                    card_.logReply(std::move(unwritten_.front().entry), nowMs());
                    unwritten_.pop_front();
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;  // poll for POLLOUT
            closed();
            return;
        }
    }

    Cartridge& card_;
    int master_;
    int sigfd_;
    // Milliseconds since the server started, with fractions.
    double nowPrecise() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_).count();
    }
    uint64_t nowMs() const { return static_cast<uint64_t>(nowPrecise()); }

    // How much earlier than its due time a sleep is aimed: the median
    // lateness of the last wakes. Aiming by the least lateness seen left
    // nearly every reply late by the spread of the wakes, which on a virtual
    // machine is tens of microseconds. Aimed by the median, the later half
    // of the wakes is late only by what it lies above the median, and the
    // earlier half sleeps again for the little that is left; on such a
    // machine replies went out 40-54 us late on average instead of 63-99.
    class WakeLead {
    public:
        double lead() const { return lead_; }
        void learn(double lateMs) {
            late_[next_++ % late_.size()] = std::max(0.0, lateMs);
            const size_t have = std::min(next_, late_.size());
            std::array<double, kKept> sorted{};
            std::copy_n(late_.begin(), have, sorted.begin());
            const auto middle = sorted.begin() + static_cast<long>(have / 2);
            std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<long>(have));
            lead_ = std::min(kMaxLeadMs, *middle);
        }

    private:
        static constexpr double kMaxLeadMs = 0.5;
        static constexpr size_t kKept = 32;
        std::array<double, kKept> late_{};
        size_t next_ = 0;
        double lead_ = 0;
    };

    std::chrono::steady_clock::time_point origin_;
    WakeLead wakeLead_;
    double base_ = 0;                 // the time of the last receive/wake call
    std::multimap<double, Due> due_;  // send time -> chunk (insertion order within a time)
    std::optional<LogEntry> entry_;     // the reply whose chunks come next
    Bytes out_;
    uint64_t queued_ = 0, written_ = 0;  // bytes put into out_ and written, since the port opened
    std::deque<Unwritten> unwritten_;
    bool open_ = false;
    bool hup_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Velkora cartridge simulator on a pseudo-terminal. Prints the terminal path on its first "
                 "line, then serves one card until SIGTERM or SIGINT."};
    CartridgeConfig cfg;
    std::string serialText = "00015123", auxText = "12345678", logPath, linkPath;
    app.add_option("--model", cfg.model,
                   "I for generation I, or the model code in hex: 0x80/0x81 (II), 0x82-0x85 (III), 0x89-0x8B (IV), "
                   "0x8C (V), 0x7F (VI test unit), 0x8D (VI); 0x00 and other codes are refused by hosts")
        ->capture_default_str();
    app.add_option("--blocks", cfg.blocks, "block count of a generation V card or the test unit")
        ->check(Whole(0, 65535))
        ->capture_default_str();
    app.add_option("--nmax", cfg.nmax, "sector count a generation VI card reports")
        ->check(Whole(0, 0xFFFFFFFFll))
        ->capture_default_str();
    app.add_option("--serial", serialText, "serial number, identity bytes 4-7 (HEX8)")->capture_default_str();
    app.add_option("--aux", auxText, "auxiliary number, identity bytes 0-3 (HEX8)")->capture_default_str();
    app.add_option("--image", cfg.imagePath, "raw image file backing the flash (loaded, then written through)");
    std::string preload;
    app.add_option("--preload", preload,
                   "raw image file loaded at start (not written back), or built-in content: demo (generation VI: "
                   "a filled file system)");
    app.add_option("--log", logPath, "request log file ('-' for standard error)");
    app.add_option("--link", linkPath, "also make this symbolic link to the terminal");

    auto& t = cfg.timing;
    const CLI::Validator kMs = Whole(0, 86400000);  // up to a day
    app.add_option("--latency-ms", t.replyLatencyMs, "reply latency")->check(kMs)->capture_default_str()->group("Timing");
    app.add_option("--chip-erase-ms", t.chipEraseMs, "whole-chip erase time")->check(kMs)->capture_default_str()->group("Timing");
    app.add_option("--sector-erase-ms", t.sectorEraseMs, "sector, block or pair erase time")
        ->check(kMs)->capture_default_str()
        ->group("Timing");
    app.add_option("--self-test-ms", t.selfTestMs, "progress phase of the self test")->check(kMs)->capture_default_str()->group("Timing");
    app.add_option("--pause-ms", t.requestPauseMs, "pause that ends a 7-byte A7/A8 on IV/V")
        ->check(kMs)->capture_default_str()
        ->group("Timing");
    app.add_option("--byte-timeout-ms", t.interByteTimeoutMs, "silence that drops an unfinished request")
        ->check(kMs)->capture_default_str()
        ->group("Timing");
    app.add_flag("--link-model", t.linkModel, "charge transfer time and a per-reply cost (USB full speed)")->group("Timing");
    app.add_option("--bytes-per-second", t.bytesPerSecond, "link model throughput")
        ->check(Positive())
        ->capture_default_str()
        ->group("Timing");
    app.add_option("--ack-ms", t.ackMs, "link model cost of each reply")->check(kMs)->capture_default_str()->group("Timing");

    auto& f = cfg.faults;
    app.add_flag("--never-answer", f.neverAnswer, "receive but never send")->group("Faults");
    app.add_option("--drop-first-replies", f.dropFirstReplies, "the first N requests are lost")
        ->check(Whole(0, 1000000))
        ->group("Faults");
    app.add_option("--no-ack-packet", f.noAckPacket, "data packet K (0-15) of every sector is never acknowledged")
        ->check(Whole(0, 15))
        ->group("Faults");
    app.add_flag("--bad-checksum", f.badChecksum, "framed replies carry a wrong checksum")->group("Faults");
    app.add_flag("--one-byte-chunks", f.oneByteChunks, "send replies one byte per write")->group("Faults");
    app.add_option("--garbage-before-reply", f.garbageBeforeReply, "N bytes 0x00 before every reply")
        ->check(Whole(0, 65536))
        ->group("Faults");
    app.add_option("--stop-after-sector-writes", f.stopAfterSectorWrites,
                   "power cut after N completed sector writes")
        ->check(Whole(1, 100000000))
        ->group("Faults");
    app.add_option("--unplug-after-sector-writes", f.unplugAfterSectorWrites,
                   "pull the cable after N completed sector writes: the terminal closes and the server ends")
        ->check(Whole(1, 100000000))
        ->group("Faults");
    app.add_flag("--self-test-fails", f.selfTestFails, "the A5/A6 self test reports failure")->group("Faults");
    app.add_flag("--self-test-wrong-sequence", f.selfTestWrongSequence,
                 "the A5/A6 self test ends with Z and a sequence number other than the request's")
        ->group("Faults");
    app.add_option("--loop-test-fail-sector", f.loopTestFailSector, "I/II: the loop test of sector N fails")
        ->check(Whole(0, 255))
        ->group("Faults");
    app.add_option("--loop-test-fail-times", f.loopTestFailTimes,
                   "... this many times, then passes (0: every time)")
        ->check(Whole(0, 1000000))
        ->group("Faults");
    app.add_option("--dirty-after-loop-sector", f.dirtyAfterLoopSector,
                   "I/II: the loop test of sector N leaves a 00 byte in it (the blank check fails)")
        ->check(Whole(0, 255))
        ->group("Faults");

    CLI11_PARSE(app, argc, argv);

    try {
        cfg.serial = ParseHex8(serialText, "--serial");
        cfg.aux = ParseHex8(auxText, "--aux");
    } catch (const CLI::ValidationError& e) {
        return app.exit(e);
    }

    try {
        if (!vkm::sim::IsNamedPreload(preload)) cfg.preloadPath = preload;
        std::unique_ptr<Cartridge> card = Cartridge::Create(cfg);
        if (std::string err; vkm::sim::IsNamedPreload(preload) && !vkm::sim::ApplyNamedPreload(*card, preload, &err))
            throw std::runtime_error(err);

        FileCloser logFile(logPath.empty() ? nullptr
                           : logPath == "-" ? stderr
                                            : std::fopen(logPath.c_str(), "w"));
        if (!logPath.empty() && !logFile.get()) throw std::runtime_error("cannot create " + logPath);
        card->keepLog(false);
        if (FILE* lf = logFile.get()) {
            card->setLogObserver([lf](const LogEntry& e) {
                std::fputs(LogLine(e).c_str(), lf);
                std::fflush(lf);
            });
        }

        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGHUP);  // a closed terminal ends the server too, link removed
        if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) throw std::runtime_error("sigprocmask failed");
        ::signal(SIGPIPE, SIG_IGN);
        UniqueFd sigfd(::signalfd(-1, &mask, SFD_CLOEXEC));
        if (sigfd.get() < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));

        UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
            ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        const char* slave = ::ptsname(master.get());
        if (!slave) throw std::runtime_error("ptsname failed");
        const std::string slavePath = slave;
        MakeRaw(master.get());

        SymlinkGuard link;
        if (!linkPath.empty()) link.make(slavePath, linkPath);

        std::printf("%s\n", slavePath.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "vkm-sim: %s on %s%s%s\n", card->model().name.c_str(), slavePath.c_str(),
                     cfg.imagePath.empty() ? "" : ", image ", cfg.imagePath.c_str());

        // Replies are due to the microsecond; the kernel's default 50 us of
        // timer slack would add to every one of them.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // The server stands in for hardware, which answers on time however
        // busy the host is. A short scheduler slice (a hint that kernels
        // with the earliest-deadline scheduler take from normal tasks, no
        // privilege needed) lets its wakes go ahead of batch work such as
        // a compiler; where the kernel does not take it, nothing changes.
        RequestShortSlice();
        PtyServer server(*card, master.get(), sigfd.get());
        int sig = server.run();
        std::fprintf(stderr, "vkm-sim: %s, stopping\n", sig == 0 ? "cable pulled" : strsignal(sig));
        return 0;  // the image is written through; the store closes it
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vkm-sim: %s\n", e.what());
        return 1;
    }
}
