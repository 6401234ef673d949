// TComm: the serial port component over POSIX termios.
//
// The port is opened non-blocking; a receive thread and a transmit thread
// wait on the port and on a "close" eventfd, so neither can get stuck in a
// read or write and ClosePort is always bounded. Received chunks and the
// line events reach their handlers on the main thread through the
// EventPump; bytes to send reach the transmit thread as owned copies in a
// queue, unless the caller can write them at once. When the pump can watch
// descriptors (ReadableWatch), the main thread reads the port itself while
// it waits in the pump, which saves the hand-off from the receive thread on
// every reply; the receive thread reads whatever arrives at other times.
// Handlers are only ever called on the thread that runs the pump, and never
// with anything of a port that has been closed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ports.h"
#include "app/readable_watch.h"

struct termios;

namespace vkm {

enum class DtrControl : uint8_t { DtrEnable = 0, DtrDisable = 1, DtrHandshake = 2 };
enum class RtsControl : uint8_t { RtsEnable = 0, RtsDisable = 1, RtsHandshake = 2, RtsTransmissionAvailable = 3 };
enum class ByteSize : uint8_t { _5 = 0, _6 = 1, _7 = 2, _8 = 3 };

// The published properties with the component's own defaults.
struct TCommProperties {
    std::string CommName = "COM2";  // a device path on this platform
    uint32_t BaudRate = 9600;
    bool ParityCheck = false;
    bool Outx_CtsFlow = false;
    bool Outx_DsrFlow = false;
    DtrControl dtrControl = DtrControl::DtrEnable;
    bool DsrSensitivity = false;
    bool TxContinueOnXoff = true;
    bool Outx_XonXoffFlow = true;
    bool Inx_XonXoffFlow = true;
    bool ReplaceWhenParityError = false;
    bool IgnoreNullChar = false;
    RtsControl rtsControl = RtsControl::RtsEnable;
    uint16_t XonLimit = 500;
    uint16_t XoffLimit = 500;
    ByteSize byteSize = ByteSize::_8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    uint8_t XonChar = 17;
    uint8_t XoffChar = 19;
    uint8_t ReplacedChar = 0;
    // Time-outs in milliseconds, kept as published. They never delay a
    // received byte: every read is posted as soon as it returns (a reply
    // reaches the main thread at once), and a write that stops short is
    // continued with its remainder until ClosePort.
    uint32_t ReadIntervalTimeout = 100;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;

    // The values the main window gives its component (CommName "COM1" is
    // replaced by each candidate port during identification; the read
    // interval becomes 10 ms after start-up).
    static TCommProperties MainWindow();

    bool operator==(const TCommProperties&) const = default;

    // True when the two differ in a property that goes into the device
    // control block (everything but the name and the time-outs).
    bool lineDiffers(const TCommProperties& o) const;
    bool timeoutsDiffer(const TCommProperties& o) const;
};

// Device control block flag bits.
namespace dcb {
constexpr uint32_t fBinary = 0x0001;
constexpr uint32_t fParity = 0x0002;
constexpr uint32_t fOutxCtsFlow = 0x0004;
constexpr uint32_t fOutxDsrFlow = 0x0008;
constexpr uint32_t DtrControlEnable = 0x0010;
constexpr uint32_t DtrControlHandshake = 0x0020;
constexpr uint32_t DtrControlMask = 0x0030;
constexpr uint32_t fDsrSensitivity = 0x0040;
constexpr uint32_t fTXContinueOnXoff = 0x0080;
constexpr uint32_t fOutX = 0x0100;
constexpr uint32_t fInX = 0x0200;
constexpr uint32_t fErrorChar = 0x0400;
constexpr uint32_t fNull = 0x0800;
constexpr uint32_t RtsControlEnable = 0x1000;
constexpr uint32_t RtsControlHandshake = 0x2000;
constexpr uint32_t RtsControlToggle = 0x3000;
constexpr uint32_t RtsControlMask = 0x3000;
}  // namespace dcb

// The device control block computed from the properties.
struct Dcb {
    uint32_t BaudRate = 0;
    uint32_t flags = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 8;   // 5..8
    uint8_t Parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t StopBits = 0;   // 0 one, 1 one and a half, 2 two
    uint8_t XonChar = 17;
    uint8_t XoffChar = 19;
    uint8_t ErrorChar = 0;
    bool operator==(const Dcb&) const = default;
};

uint32_t DcbFlags(const TCommProperties& p);
Dcb BuildDcb(const TCommProperties& p);

// Writes the block into a termios record read from the port (raw mode,
// receiver on, modem control lines ignored). Returns false when the baud
// rate has no termios speed; the record then keeps its old speed.
// Mapping: byte size → CS5..CS8; parity → PARENB/PARODD, mark and space
// through CMSPAR; fParity → INPCK (a byte with a parity error then reads as
// NUL, the replacement character); one and a half stop bits → CSTOPB (two);
// CTS flow or RTS handshake → CRTSCTS; fOutX → IXON, fInX → IXOFF with the
// XON/XOFF characters in VSTART/VSTOP. DSR flow and sensitivity, DTR
// handshake, continue-on-XOFF and the XON/XOFF limits have no termios
// counterpart and are left to the driver.
bool ApplyDcbToTermios(const Dcb& d, termios& t);

// The termios speed constant for a baud rate, or 0 when there is none.
unsigned BaudToSpeed(uint32_t baud);

// Receive error bits reported through OnReceiveError.
namespace ce {
constexpr uint32_t RxOver = 0x0001;   // input buffer overflow
constexpr uint32_t Overrun = 0x0002;  // hardware overrun
constexpr uint32_t RxParity = 0x0004;
constexpr uint32_t Frame = 0x0008;
constexpr uint32_t Break = 0x0010;
}  // namespace ce

// Modem state bits reported through OnModemStateChange.
namespace modem {
constexpr uint32_t CarrierDetect = 8;
constexpr uint32_t Ring = 4;
}  // namespace modem

class TComm final : public Link {
public:
    static constexpr size_t kReadChunk = 32768;
    static constexpr int kCloseWaitMs = 10000;

    explicit TComm(EventPump& pump);
    ~TComm() override;
    TComm(const TComm&) = delete;
    TComm& operator=(const TComm&) = delete;

    // Link
    void setCommName(const std::string& name) override;
    std::string commName() const override { return props_.CommName; }
    void setLineSettings(const LineSettings& s) override;
    LineSettings lineSettings() const override;
    void OpenPort() override;
    void ClosePort() override;
    bool isOpen() const override { return port_ != nullptr; }
    // Writes at once from the caller's thread when nothing is queued and the
    // driver takes the bytes; otherwise queues them for the transmit thread.
    bool WriteData(const uint8_t* data, size_t len) override;
    void setOnReceiveData(ReceiveHandler h) override;
    // Set when the receive or transmit side finds the device gone (a
    // hang-up, EIO, ENODEV), when a write fails, or when the line settings
    // cannot be applied; OnRequestHangup runs at the same time.
    std::string lostReason() const override;

    // All properties at once: re-applies the line settings while open when
    // they changed.
    const TCommProperties& properties() const { return props_; }
    void setProperties(const TCommProperties& p);
    void setBaudRate(uint32_t baud);
    void setParity(Parity parity);
    void setStopBits(StopBits stopBits);
    void setReadIntervalTimeout(uint32_t ms) override;

    // True while nothing waits to be written. Any thread may read it.
    bool SendDataEmpty() const;

    // Line events, called on the main thread when assigned.
    void setOnReceiveError(std::function<void(uint32_t errorBits)> h);
    void setOnRequestHangup(std::function<void()> h);
    // Carrier detect and ring are watched only when a handler is assigned
    // before OpenPort (the watch polls the modem lines every 250 ms).
    void setOnModemStateChange(std::function<void(uint32_t bits)> h);
    void setOnSendDataEmpty(std::function<void()> h);

    // The open file descriptor, or -1 (for diagnostics and tests).
    int fd() const;

    struct Handlers;
    struct Port;
    class Poster;

private:
    std::string applyLine(Port& port) const;
    // The pump's watch found the port ready: read it on the main thread.
    void readOnMainThread(const std::shared_ptr<Port>& port, uint32_t events);
    void dropWatch(Port& port);

    EventPump& pump_;
    ReadableWatch* watcher_;  // the pump's descriptor watch, or null
    TCommProperties props_;
    std::shared_ptr<Handlers> handlers_;  // posted tasks hold weak references
    std::shared_ptr<Port> port_;          // null while closed
    std::shared_ptr<std::atomic<bool>> sendDataEmpty_;
    uint64_t openings_ = 0;  // serial number of the last OpenPort
    std::vector<uint8_t> mainBuf_;  // the main thread's read buffer
};

}  // namespace vkm
