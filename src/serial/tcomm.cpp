#include "serial/tcomm.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vkm {

// ---------------------------------------------------------------------------
// Properties and the device control block

TCommProperties TCommProperties::MainWindow() {
    TCommProperties p;
    p.CommName = "COM1";
    p.BaudRate = 115200;
    p.dtrControl = DtrControl::DtrDisable;
    p.TxContinueOnXoff = false;
    p.Outx_XonXoffFlow = false;
    p.Inx_XonXoffFlow = false;
    p.rtsControl = RtsControl::RtsDisable;
    p.stopBits = StopBits::Two;
    return p;
}

namespace {
void copyNameAndTimeouts(TCommProperties& to, const TCommProperties& from) {
    to.CommName = from.CommName;
    to.ReadIntervalTimeout = from.ReadIntervalTimeout;
    to.ReadTotalTimeoutMultiplier = from.ReadTotalTimeoutMultiplier;
    to.ReadTotalTimeoutConstant = from.ReadTotalTimeoutConstant;
    to.WriteTotalTimeoutMultiplier = from.WriteTotalTimeoutMultiplier;
    to.WriteTotalTimeoutConstant = from.WriteTotalTimeoutConstant;
}
}  // namespace

bool TCommProperties::lineDiffers(const TCommProperties& o) const {
    TCommProperties a = *this;
    copyNameAndTimeouts(a, o);
    return !(a == o);
}

bool TCommProperties::timeoutsDiffer(const TCommProperties& o) const {
    return ReadIntervalTimeout != o.ReadIntervalTimeout ||
           ReadTotalTimeoutMultiplier != o.ReadTotalTimeoutMultiplier ||
           ReadTotalTimeoutConstant != o.ReadTotalTimeoutConstant ||
           WriteTotalTimeoutMultiplier != o.WriteTotalTimeoutMultiplier ||
           WriteTotalTimeoutConstant != o.WriteTotalTimeoutConstant;
}

uint32_t DcbFlags(const TCommProperties& p) {
    uint32_t f = dcb::fBinary;
    if (p.ParityCheck) f |= dcb::fParity;
    if (p.Outx_CtsFlow) f |= dcb::fOutxCtsFlow;
    if (p.Outx_DsrFlow) f |= dcb::fOutxDsrFlow;
    switch (p.dtrControl) {
        case DtrControl::DtrEnable: f |= dcb::DtrControlEnable; break;
        case DtrControl::DtrHandshake: f |= dcb::DtrControlHandshake; break;
        case DtrControl::DtrDisable: break;
    }
    if (p.DsrSensitivity) f |= dcb::fDsrSensitivity;
    if (p.TxContinueOnXoff) f |= dcb::fTXContinueOnXoff;
    if (p.Outx_XonXoffFlow) f |= dcb::fOutX;
    if (p.Inx_XonXoffFlow) f |= dcb::fInX;
    if (p.ReplaceWhenParityError) f |= dcb::fErrorChar;
    if (p.IgnoreNullChar) f |= dcb::fNull;
    switch (p.rtsControl) {
        case RtsControl::RtsEnable: f |= dcb::RtsControlEnable; break;
        case RtsControl::RtsHandshake: f |= dcb::RtsControlHandshake; break;
        case RtsControl::RtsTransmissionAvailable: f |= dcb::RtsControlToggle; break;
        case RtsControl::RtsDisable: break;
    }
    return f;
}

Dcb BuildDcb(const TCommProperties& p) {
    Dcb d;
    d.BaudRate = p.BaudRate;
    d.flags = DcbFlags(p);
    d.XonLim = p.XonLimit;
    d.XoffLim = p.XoffLimit;
    d.ByteSize = static_cast<uint8_t>(static_cast<uint8_t>(p.byteSize) + 5);
    d.Parity = static_cast<uint8_t>(p.parity);
    d.StopBits = static_cast<uint8_t>(p.stopBits);
    d.XonChar = p.XonChar;
    d.XoffChar = p.XoffChar;
    d.ErrorChar = p.ReplacedChar;
    return d;
}

unsigned BaudToSpeed(uint32_t baud) {
    static constexpr std::pair<uint32_t, speed_t> kSpeeds[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, speed] : kSpeeds)
        if (rate == baud) return speed;
    return 0;
}

bool ApplyDcbToTermios(const Dcb& d, termios& t) {
    // Raw binary line: no translation, no echo, no signals, no canonical
    // input; reads never wait in the driver (the receive thread polls).
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    switch (d.ByteSize) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    switch (d.Parity) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (d.flags & dcb::fParity) t.c_iflag |= INPCK;
    // POSIX has no one and a half stop bits: it becomes two.
    if (d.StopBits != 0) t.c_cflag |= CSTOPB;
    if ((d.flags & dcb::fOutxCtsFlow) || (d.flags & dcb::RtsControlMask) == dcb::RtsControlHandshake)
        t.c_cflag |= CRTSCTS;
    if (d.flags & dcb::fOutX) t.c_iflag |= IXON;
    if (d.flags & dcb::fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(d.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(d.XoffChar);
    // VMIN 1 makes an empty non-blocking read fail with EAGAIN (with 0 it
    // would return 0, the same as end of file).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t s = BaudToSpeed(d.BaudRate);
    if (s == 0) return false;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return true;
}

// ---------------------------------------------------------------------------
// State shared with the threads

struct TComm::Handlers {
    ReceiveHandler onReceiveData;
    std::function<void(uint32_t)> onReceiveError;
    std::function<void()> onRequestHangup;
    std::function<void(uint32_t)> onModemStateChange;
    std::function<void()> onSendDataEmpty;
    // Serial number of the open port (0 while closed); main thread only.
    uint64_t openPort = 0;
    // Why the open port is gone (Link::lostReason); main thread only.
    std::string lostReason;
};

// The threads' way to the event pump. ClosePort cuts it after the bounded
// joins, so a thread that had to be left behind can never post into a pump
// (or a component) that no longer exists.
class TComm::Poster {
public:
    explicit Poster(EventPump& pump) : pump_(&pump) {}
    void post(EventPump::Task fn) {
        std::lock_guard<std::mutex> lock(mu_);
        if (pump_) pump_->post(std::move(fn));
    }
    void cut() {
        std::lock_guard<std::mutex> lock(mu_);
        pump_ = nullptr;
    }

private:
    std::mutex mu_;
    EventPump* pump_;  // guarded by mu_
};

// Everything the two threads touch. The threads co-own it, so it outlives
// them even in the (never expected) case that one has to be left behind.
struct TComm::Port {
    int fd = -1;
    int closeFd = -1;  // eventfd, set once by ClosePort and never reset
    int wakeFd = -1;   // eventfd, counts queued writes for the transmit thread
    int rxEpoll = -1;  // the receive thread's wait: closeFd, and fd as an exclusive waiter
    bool exclusive = false;
    uint64_t serial = 0;  // which opening of the component this is (1, 2, ...)

    // The NUL filter may change while the threads run.
    std::atomic<bool> ignoreNull{false};
    bool watchModem = false;

    // One reader at a time: the receive thread, or the main thread while
    // the event pump waits (the pump's watch). A read and the post of what
    // it got happen under readMu, so chunks reach the pump in the order
    // they were read, whichever thread read them.
    std::mutex readMu;
    bool haveIcount = false;              // guarded by readMu
    serial_icounter_struct icPrev{};      // guarded by readMu
    ReadableWatch::WatchId watch = 0;     // the pump's watch of fd; main thread only

    // The hand-off to the transmit thread.
    std::mutex queueMu;
    std::deque<std::vector<uint8_t>> queue;  // guarded by queueMu
    bool txRunning = true;                   // guarded by queueMu
    bool txWriting = false;                  // the transmit thread holds a buffer; guarded by queueMu
    std::shared_ptr<std::atomic<bool>> sendDataEmpty;
    std::shared_ptr<Poster> poster;

    // Thread completion, for the bounded joins.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool rxDone = false;  // guarded by doneMu
    bool txDone = false;  // guarded by doneMu
    std::thread rx;
    std::thread tx;

    ~Port() {
        if (fd >= 0) {
            if (exclusive) ::ioctl(fd, TIOCNXCL);  // a pty keeps the flag past our close
            ::close(fd);
        }
        if (closeFd >= 0) ::close(closeFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (rxEpoll >= 0) ::close(rxEpoll);
    }

    void markDone(bool Port::*flag) {
        {
            std::lock_guard<std::mutex> lock(doneMu);
            this->*flag = true;
        }
        doneCv.notify_all();
    }

    // Joins the thread once it has finished, waiting at most timeoutMs; a
    // thread that does not finish in time is left to end on its own.
    void joinBounded(std::thread& t, bool Port::*flag, int timeoutMs) {
        if (!t.joinable()) return;
        bool finished;
        {
            std::unique_lock<std::mutex> lock(doneMu);
            finished = doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return this->*flag; });
        }
        if (finished)
            t.join();
        else
            t.detach();
    }
};

namespace {

using Steady = std::chrono::steady_clock;
using HandlersPtr = std::weak_ptr<TComm::Handlers>;
using PosterPtr = std::shared_ptr<TComm::Poster>;

// Tags of the receive thread's epoll entries.
constexpr uint32_t kCloseTag = 0;
constexpr uint32_t kPortTag = 1;

// Runs f(handlers) on the main thread, unless by then the component is gone
// or the port the event came from (`serial`) has been closed: nothing of a
// closed port reaches a handler after ClosePort, so bytes read before a close
// can never be taken for the start of the next port's reply.
template <class F>
void postEvent(TComm::Poster& pump, const HandlersPtr& h, uint64_t serial, F f) {
    pump.post([h, serial, f = std::move(f)] {
        if (auto handlers = h.lock(); handlers && handlers->openPort == serial) f(*handlers);
    });
}

// The line is gone: the reason is kept for Link::lostReason (the first one
// wins) and the hang-up handler runs.
void markLost(TComm::Handlers& x, const std::string& reason) {
    if (!x.lostReason.empty()) return;
    x.lostReason = reason;
    if (x.onRequestHangup) x.onRequestHangup();
}

void postHangup(TComm::Poster& pump, const HandlersPtr& h, uint64_t serial, std::string reason) {
    postEvent(pump, h, serial, [reason = std::move(reason)](TComm::Handlers& x) { markLost(x, reason); });
}

// The system's words for the failure in errno, or for a hang-up without one.
std::string LostReason(int err) { return err != 0 ? std::strerror(err) : "the device hung up"; }

bool readIcount(int fd, serial_icounter_struct& ic) { return ::ioctl(fd, TIOCGICOUNT, &ic) == 0; }

uint32_t errorBitsSince(const serial_icounter_struct& a, const serial_icounter_struct& b) {
    uint32_t bits = 0;
    if (b.buf_overrun != a.buf_overrun) bits |= ce::RxOver;
    if (b.overrun != a.overrun) bits |= ce::Overrun;
    if (b.parity != a.parity) bits |= ce::RxParity;
    if (b.frame != a.frame) bits |= ce::Frame;
    if (b.brk != a.brk) bits |= ce::Break;
    return bits;
}

// Reads what the driver holds, up to buf's size, with one read, and posts
// it as one chunk with any receive errors that came with it. One read
// empties the driver (or fills buf). A second read would find nothing, and
// on a terminal it first waits for the kernel to finish handing on what is
// still arriving: a process wake on every reply, which made programming a
// sector 1.5% slower. What comes later wakes a reader again. Both readers
// call this: the receive thread, and the main thread while the event pump
// waits. Returns false when the device is gone, with err the reason (0: a
// hang-up). events: the poll bits that announced the port.
bool ReadAndPost(TComm::Port& p, std::vector<uint8_t>& buf, const HandlersPtr& h, uint32_t events, int& err) {
    TComm::Poster& pump = *p.poster;
    std::lock_guard<std::mutex> lock(p.readMu);
    ssize_t got = 0;
    do {
        got = ::read(p.fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    // Nothing to read is EAGAIN, or 0 on a tty whose VMIN was changed behind
    // our back. Only a failed read, or a hang-up with nothing read, means the
    // device is gone (a vanished pty master reads as EIO or end of file).
    const bool failed = got < 0 && errno != EAGAIN;
    if (failed) err = errno;
    const bool gone = failed || (n == 0 && (events & (POLLHUP | POLLERR | POLLNVAL)));
    if (n > 0) {
        std::vector<uint8_t> chunk;
        if (p.ignoreNull.load(std::memory_order_relaxed)) {
            chunk.reserve(n);
            std::copy_if(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), std::back_inserter(chunk),
                         [](uint8_t b) { return b != 0; });
        } else {
            chunk.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        }
        if (!chunk.empty())
            postEvent(pump, h, p.serial, [c = std::move(chunk)](TComm::Handlers& x) {
                if (x.onReceiveData) x.onReceiveData(c.data(), c.size());
            });
        serial_icounter_struct ic{};
        if (p.haveIcount && readIcount(p.fd, ic)) {
            const uint32_t bits = errorBitsSince(p.icPrev, ic);
            p.icPrev = ic;
            if (bits)
                postEvent(pump, h, p.serial, [bits](TComm::Handlers& x) {
                    if (x.onReceiveError) x.onReceiveError(bits);
                });
        }
    }
    return !gone;
}

// The receive thread. Whatever a read returns (up to 32,768 bytes) is posted
// at once as one chunk: a reply reaches the main thread as soon as it has
// arrived, instead of after a pause of silence. Chunk boundaries carry no
// meaning for the parsers, which reassemble, and the inter-byte time-out of
// the line could only ever end a read later than this, never earlier.
// Nothing is held back, so a close leaves nothing behind to deliver; what was
// posted but not yet dispatched is dropped on the main thread (see
// postEvent).
//
// The thread waits on the port as an exclusive waiter registered after the
// event pump's watch (when the pump has one): while the main thread waits
// in the pump, the kernel wakes it, not this thread, and it reads the reply
// itself without a hand-off; this thread reads whatever arrives otherwise.
void ReceiveLoop(std::shared_ptr<TComm::Port> p, PosterPtr poster, HandlersPtr h) {
    TComm::Poster& pump = *poster;
    constexpr int kModemPollMs = 250;
    const uint64_t serial = p->serial;
    std::vector<uint8_t> buf(TComm::kReadChunk);

    int modemLines = 0;
    bool watchModem = p->watchModem && ::ioctl(p->fd, TIOCMGET, &modemLines) == 0;
    Steady::time_point nextModemCheck = Steady::now() + std::chrono::milliseconds(kModemPollMs);

    auto msUntil = [](Steady::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Steady::now()).count();
        return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
    };

    for (;;) {
        epoll_event events[2];
        const int r = ::epoll_wait(p->rxEpoll, events, 2, watchModem ? msUntil(nextModemCheck) : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            postHangup(pump, h, serial, LostReason(errno));
            break;
        }
        bool closing = false;
        uint32_t portEvents = 0;
        for (int i = 0; i < r; ++i) {
            if (events[i].data.u32 == kCloseTag)
                closing = true;
            else
                portEvents = events[i].events;
        }
        if (closing) break;
        if (portEvents) {
            int err = 0;
            if (!ReadAndPost(*p, buf, h, portEvents, err)) {
                postHangup(pump, h, serial, LostReason(err));
                break;
            }
        }
        if (watchModem && Steady::now() >= nextModemCheck) {
            nextModemCheck = Steady::now() + std::chrono::milliseconds(kModemPollMs);
            int lines = 0;
            if (::ioctl(p->fd, TIOCMGET, &lines) == 0) {
                uint32_t bits = 0;
                if ((lines ^ modemLines) & TIOCM_CD) bits |= modem::CarrierDetect;
                if ((lines & TIOCM_RI) && !(modemLines & TIOCM_RI)) bits |= modem::Ring;
                modemLines = lines;
                if (bits)
                    postEvent(pump, h, serial, [bits](TComm::Handlers& x) {
                        if (x.onModemStateChange) x.onModemStateChange(bits);
                    });
            }
        }
    }
    ::tcflush(p->fd, TCIFLUSH);
    p->markDone(&TComm::Port::rxDone);
}

// Writes what the driver takes at once without waiting; returns the count
// written, or -1 with errno set when the port failed.
ssize_t writeNow(int fd, const uint8_t* data, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t w = ::write(fd, data + off, len - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return -1;
        break;
    }
    return static_cast<ssize_t>(off);
}

// Writes all of buf; false when the port failed (err says why), and sets
// closed when the close event ended the wait.
bool writeAll(TComm::Port& p, const std::vector<uint8_t>& buf, bool& closed, int& err) {
    size_t off = 0;
    while (off < buf.size()) {
        ssize_t w = ::write(p.fd, buf.data() + off, buf.size() - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) {
            err = errno;
            return false;
        }
        // The driver's queue is full: wait until it takes more or we close.
        for (;;) {
            pollfd fds[2] = {{p.closeFd, POLLIN, 0}, {p.fd, POLLOUT, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = errno;
                return false;
            }
            if (fds[0].revents) {
                closed = true;
                return true;
            }
            if (fds[1].revents & (POLLERR | POLLNVAL)) return false;
            if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLOUT)) return false;
            break;
        }
    }
    return true;
}

// The transmit thread: writes the queued copies in order; announces each
// empty phase once through OnSendDataEmpty.
void TransmitLoop(std::shared_ptr<TComm::Port> p, PosterPtr poster, HandlersPtr h) {
    TComm::Poster& pump = *poster;
    const uint64_t serial = p->serial;
    bool announced = false;
    for (;;) {
        std::vector<uint8_t> buf;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(p->queueMu);
            p->txWriting = false;
            if (!p->queue.empty()) {
                buf = std::move(p->queue.front());
                p->queue.pop_front();
                p->txWriting = have = true;
            } else {
                p->sendDataEmpty->store(true);
            }
        }
        if (!have) {
            if (!announced) {
                announced = true;
                postEvent(pump, h, serial, [](TComm::Handlers& x) {
                    if (x.onSendDataEmpty) x.onSendDataEmpty();
                });
            }
            pollfd fds[2] = {{p->closeFd, POLLIN, 0}, {p->wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[0].revents) break;
            uint64_t count;
            while (::read(p->wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            continue;
        }
        announced = false;
        bool closed = false;
        int err = 0;
        if (!writeAll(*p, buf, closed, err)) {
            postHangup(pump, h, serial, LostReason(err));
            break;
        }
        if (closed) break;
    }
    ::tcflush(p->fd, TCOFLUSH);
    {
        std::lock_guard<std::mutex> lock(p->queueMu);
        p->queue.clear();
        p->txRunning = false;
        p->txWriting = false;
        p->sendDataEmpty->store(true);
    }
    p->markDone(&TComm::Port::txDone);
}

}  // namespace

// ---------------------------------------------------------------------------
// TComm

TComm::TComm(EventPump& pump)
    : pump_(pump),
      watcher_(dynamic_cast<ReadableWatch*>(&pump)),
      handlers_(std::make_shared<Handlers>()),
      sendDataEmpty_(std::make_shared<std::atomic<bool>>(true)) {}

TComm::~TComm() { ClosePort(); }

void TComm::setCommName(const std::string& name) { props_.CommName = name; }

void TComm::setLineSettings(const LineSettings& s) {
    TCommProperties p = props_;
    p.BaudRate = s.baud;
    p.parity = s.parity;
    p.stopBits = s.stopBits;
    setProperties(p);
}

LineSettings TComm::lineSettings() const { return LineSettings{props_.BaudRate, props_.parity, props_.stopBits}; }

void TComm::setProperties(const TCommProperties& p) {
    bool line = props_.lineDiffers(p);
    props_ = p;
    if (!port_ || !line) return;
    // Nothing the card would answer can pass a line it cannot be set to:
    // the line counts as lost, with the reason.
    if (std::string why = applyLine(*port_); !why.empty()) markLost(*handlers_, why);
}

void TComm::setBaudRate(uint32_t baud) {
    TCommProperties p = props_;
    p.BaudRate = baud;
    setProperties(p);
}

void TComm::setParity(Parity parity) {
    TCommProperties p = props_;
    p.parity = parity;
    setProperties(p);
}

void TComm::setStopBits(StopBits stopBits) {
    TCommProperties p = props_;
    p.stopBits = stopBits;
    setProperties(p);
}

void TComm::setReadIntervalTimeout(uint32_t ms) {
    TCommProperties p = props_;
    p.ReadIntervalTimeout = ms;
    setProperties(p);
}

bool TComm::SendDataEmpty() const { return sendDataEmpty_->load(); }

void TComm::setOnReceiveData(ReceiveHandler h) { handlers_->onReceiveData = std::move(h); }
void TComm::setOnReceiveError(std::function<void(uint32_t)> h) { handlers_->onReceiveError = std::move(h); }
void TComm::setOnRequestHangup(std::function<void()> h) { handlers_->onRequestHangup = std::move(h); }
void TComm::setOnModemStateChange(std::function<void(uint32_t)> h) { handlers_->onModemStateChange = std::move(h); }
void TComm::setOnSendDataEmpty(std::function<void()> h) { handlers_->onSendDataEmpty = std::move(h); }

int TComm::fd() const { return port_ ? port_->fd : -1; }

// Reads the current settings, overwrites them from the device control block
// and sets the modem lines. Returns why the line could not be set (a baud
// rate without a termios speed, a refused tcsetattr), or nothing; the line
// then keeps its old settings. A pty refuses the modem-line calls, which is
// fine: the card does not use them.
std::string TComm::applyLine(Port& port) const {
    Dcb d = BuildDcb(props_);
    port.ignoreNull.store((d.flags & dcb::fNull) != 0);
    termios t{};
    if (::tcgetattr(port.fd, &t) != 0) return std::string("cannot read the line settings: ") + std::strerror(errno);
    if (!ApplyDcbToTermios(d, t)) return "no such baud rate: " + std::to_string(props_.BaudRate);
    if (::tcsetattr(port.fd, TCSANOW, &t) != 0)
        return "cannot set the line to " + std::to_string(props_.BaudRate) + " baud: " + std::strerror(errno);
    int dtr = TIOCM_DTR;
    ::ioctl(port.fd, (d.flags & dcb::DtrControlMask) ? TIOCMBIS : TIOCMBIC, &dtr);
    int rts = TIOCM_RTS;
    uint32_t rtsMode = d.flags & dcb::RtsControlMask;
    if (rtsMode != dcb::RtsControlHandshake) ::ioctl(port.fd, rtsMode ? TIOCMBIS : TIOCMBIC, &rts);
    return {};
}

void TComm::OpenPort() {
    if (port_) throw ECommsError(kPortAlreadyOpenText);
    int fd = ::open(props_.CommName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ECommsError(kPortOpenFailText, std::strerror(errno));
    auto p = std::make_shared<Port>();
    p->fd = fd;
    p->sendDataEmpty = sendDataEmpty_;
    // Exclusive use: TIOCEXCL refuses further opens (except to root), the
    // lock refuses a second open by any cooperating process, root or not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw ECommsError(kPortOpenFailText,
                          errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno));
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        throw ECommsError("Cannot setup comm buffer", std::string("not a serial line: ") + std::strerror(errno));
    p->exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    ::tcflush(fd, TCIOFLUSH);
    sendDataEmpty_->store(true);
    p->watchModem = static_cast<bool>(handlers_->onModemStateChange);

    if (std::string why = applyLine(*p); !why.empty()) throw ECommsError("Cannot setup comm buffer", why);

    p->closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->rxEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event closeEv{};
    closeEv.events = EPOLLIN;
    closeEv.data.u32 = kCloseTag;
    if (p->closeFd < 0 || p->wakeFd < 0 || p->rxEpoll < 0 ||
        ::epoll_ctl(p->rxEpoll, EPOLL_CTL_ADD, p->closeFd, &closeEv) != 0)
        throw ECommsError("Unable to create event", std::strerror(errno));
    p->haveIcount = readIcount(fd, p->icPrev);

    p->serial = ++openings_;
    p->poster = std::make_shared<Poster>(pump_);
    // The pump's watch first, the receive thread's exclusive wait after it:
    // the kernel then wakes the main thread for what arrives while it waits
    // in the pump, and the receive thread otherwise.
    if (watcher_) {
        std::weak_ptr<Port> weakPort = p;
        p->watch = watcher_->watchReadable(fd, [this, weakPort](uint32_t events) {
            if (auto port = weakPort.lock()) readOnMainThread(port, events);
        });
    }
    epoll_event portEv{};
    portEv.events = EPOLLIN | EPOLLEXCLUSIVE;
    portEv.data.u32 = kPortTag;
    if (::epoll_ctl(p->rxEpoll, EPOLL_CTL_ADD, fd, &portEv) != 0) {
        const int err = errno;
        dropWatch(*p);
        throw ECommsError("Unable to create event", std::strerror(err));
    }
    HandlersPtr weak = handlers_;
    try {
        p->rx = std::thread(ReceiveLoop, p, p->poster, weak);
    } catch (const std::system_error&) {
        dropWatch(*p);
        p->poster->cut();
        throw ECommsError("Unable to create read thread");
    }
    try {
        p->tx = std::thread(TransmitLoop, p, p->poster, weak);
    } catch (const std::system_error&) {
        dropWatch(*p);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(p->closeFd, &one, sizeof one);
        p->joinBounded(p->rx, &Port::rxDone, kCloseWaitMs);
        p->poster->cut();
        throw ECommsError("Unable to create write thread");
    }
    handlers_->openPort = p->serial;
    handlers_->lostReason.clear();
    port_ = std::move(p);
}

std::string TComm::lostReason() const { return port_ ? handlers_->lostReason : std::string(); }

void TComm::dropWatch(Port& port) {
    if (watcher_ && port.watch) watcher_->unwatch(port.watch);
    port.watch = 0;
}

void TComm::readOnMainThread(const std::shared_ptr<Port>& port, uint32_t events) {
    if (mainBuf_.size() != kReadChunk) mainBuf_.resize(kReadChunk);
    int err = 0;
    if (ReadAndPost(*port, mainBuf_, handlers_, events, err)) return;
    // The device is gone: said after the chunks read before, like the
    // receive thread says it; the watch ends, or the hang-up would wake
    // every wait at once from now on.
    postHangup(*port->poster, handlers_, port->serial, LostReason(err));
    dropWatch(*port);
}

void TComm::ClosePort() {
    if (!port_) return;
    std::shared_ptr<Port> p = std::move(port_);
    dropWatch(*p);            // before the descriptor can close
    handlers_->openPort = 0;  // what the threads posted and is not yet dispatched is dropped
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(p->closeFd, &one, sizeof one);
    ::tcflush(p->fd, TCIFLUSH);
    p->joinBounded(p->rx, &Port::rxDone, kCloseWaitMs);
    ::tcflush(p->fd, TCOFLUSH);
    sendDataEmpty_->store(true);
    p->joinBounded(p->tx, &Port::txDone, kCloseWaitMs);
    sendDataEmpty_->store(true);
    // A thread left behind posts nothing from now on. The descriptors close
    // with the last owner of p: here, or in that thread.
    p->poster->cut();
    handlers_->lostReason.clear();
}

bool TComm::WriteData(const uint8_t* data, size_t len) {
    if (!port_ || len == 0 || data == nullptr) return false;
    if (!handlers_->lostReason.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(port_->queueMu);
        // After a write failure the transmit thread has ended; what would be
        // queued now could never leave, so it is dropped (the loss shows as
        // an unanswered request, as the hang-up event does).
        if (!port_->txRunning) return true;
        if (port_->queue.empty() && !port_->txWriting) {
            // Nothing is waiting: write from here, which saves the hand-off
            // to the transmit thread on every request. The port is
            // non-blocking, so this never waits; what the driver does not
            // take at once goes to the transmit thread.
            sendDataEmpty_->store(false);
            const ssize_t w = writeNow(port_->fd, data, len);
            if (w < 0) {
                sendDataEmpty_->store(true);
                markLost(*handlers_, LostReason(errno));
                return false;
            }
            if (static_cast<size_t>(w) == len) {
                sendDataEmpty_->store(true);
                // An empty phase of its own, announced as the thread would.
                if (handlers_->onSendDataEmpty)
                    postEvent(*port_->poster, handlers_, port_->serial, [](TComm::Handlers& x) {
                        if (x.onSendDataEmpty) x.onSendDataEmpty();
                    });
                return true;
            }
            data += w;
            len -= static_cast<size_t>(w);
        }
        port_->queue.emplace_back(data, data + len);
        sendDataEmpty_->store(false);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(port_->wakeFd, &one, sizeof one);
    return true;
}

}  // namespace vkm
