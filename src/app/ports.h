// The only ways out of the headless core. Every front end (desktop window,
// command line, tests) and every transport (serial device, in-process
// simulator) plugs in through these small interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkm {

// ---------------------------------------------------------------------------
// Clock: the millisecond tick counter and Sleep.
//
// Time is kept as 64-bit milliseconds so deadlines never wrap; GetTickCount()
// gives the 32-bit tick shown in log lines.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() const = 0;
    uint32_t GetTickCount() const { return static_cast<uint32_t>(nowMs()); }
    virtual void Sleep(uint32_t ms) = 0;
    // A virtual clock may be moved forward by an idle event pump instead of
    // the pump blocking; a real clock cannot.
    virtual bool isVirtual() const { return false; }
    virtual void advanceTo(uint64_t /*ms*/) {}
};

// Wall-clock time from a monotonic source.
class RealClock final : public Clock {
public:
    RealClock();
    uint64_t nowMs() const override;
    void Sleep(uint32_t ms) override;

private:
    int64_t originNs_;
};

// Test time: stands still until Sleep or an idle pump moves it forward.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startMs = 1000) : now_(startMs) {}
    uint64_t nowMs() const override { return now_; }
    void Sleep(uint32_t ms) override { now_ += ms; }
    bool isVirtual() const override { return true; }
    void advanceTo(uint64_t ms) override {
        if (ms > now_) now_ = ms;
    }

private:
    uint64_t now_;
};

// ---------------------------------------------------------------------------
// EventPump: work posted from any thread, dispatched on the main thread.
class EventPump {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    virtual ~EventPump() = default;
    // Queue work for the main thread. Safe from any thread.
    virtual void post(Task fn) = 0;
    // Main thread only: run fn once the clock reaches dueMs. Returns an id
    // for cancelTimer. Timers run in due order, after already posted work.
    virtual TimerId postAt(uint64_t dueMs, Task fn) = 0;
    virtual void cancelTimer(TimerId id) = 0;
    // Main thread only: dispatch posted work and due timers until done()
    // returns true or the clock reaches deadlineMs. Blocks while idle (never
    // spins); with a virtual clock it moves the clock to the next due timer
    // or the deadline instead of blocking. Returns done().
    virtual bool pumpUntil(uint64_t deadlineMs, const std::function<bool()>& done) = 0;
    // Main thread only: dispatch whatever is due now, without waiting.
    virtual void processEvents() = 0;
};

// ---------------------------------------------------------------------------
// Link: a serial line to a cartridge (bytes out, chunks in on the main thread).
enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OneHalf = 1, Two = 2 };

struct LineSettings {
    uint32_t baud = 115200;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::Two;
    bool operator==(const LineSettings&) const = default;
};

// Raised by OpenPort; the texts are shown to the user as they are, with the
// system's reason beside them where there is one.
class ECommsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ECommsError(const std::string& text, std::string reason) : std::runtime_error(text), reason_(std::move(reason)) {}
    // Why, in the system's words ("No such file or directory"); may be empty.
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// ECommsError's texts: a port that cannot be opened, and one the link has
// open already.
inline constexpr const char* kPortOpenFailText = "Error opening serial port";
inline constexpr const char* kPortAlreadyOpenText = "This serial port already opened";

class Link {
public:
    // Called on the main thread with one received chunk; the bytes are only
    // valid during the call.
    using ReceiveHandler = std::function<void(const uint8_t* data, size_t len)>;

    virtual ~Link() = default;
    virtual void setCommName(const std::string& name) = 0;
    virtual std::string commName() const = 0;
    // Applies at once when the port is open.
    virtual void setLineSettings(const LineSettings& s) = 0;
    virtual LineSettings lineSettings() const = 0;
    // Throws ECommsError.
    virtual void OpenPort() = 0;
    // Bounded; does nothing when already closed.
    virtual void ClosePort() = 0;
    virtual bool isOpen() const = 0;
    // Queues a copy of the bytes; never blocks. False when closed or len == 0.
    virtual bool WriteData(const uint8_t* data, size_t len) = 0;
    virtual void setOnReceiveData(ReceiveHandler h) = 0;
    // The line's inter-byte read time-out, which the window sets at start-up;
    // a link without such a setting ignores it.
    virtual void setReadIntervalTimeout(uint32_t /*ms*/) {}
    // Why the open line is gone (the device hung up or vanished, a read or
    // write failed), in the system's words; empty while it works or while
    // closed. Set on the main thread when the event arrives; cleared by the
    // next OpenPort. Nothing sent on a lost line can be answered, so every
    // wait of the core ends as soon as it is set.
    virtual std::string lostReason() const { return {}; }
    bool lost() const { return !lostReason().empty(); }
};

// ---------------------------------------------------------------------------
// Host: everything a user sees or answers. Every method has a harmless
// default so a front end only implements what it shows.
enum class MsgKind : uint8_t { Information, Warning, Error, Confirmation };
enum class Answer : uint8_t { Ok, Yes, No, Cancel };

// Colours use the Windows colour values of the original layout (0x00BBGGRR).
namespace colour {
constexpr uint32_t Black = 0;
constexpr uint32_t Blue = 16711680;
constexpr uint32_t Red = 255;
}  // namespace colour

// Which progress bar a value is for.
enum class ProgressBar : uint8_t {
    Program,      // the programming bars (engineering, customer step 3, card, BMW)
    Wait,         // the bar of the wait dialog
    Other
};

struct FileDialogRequest {
    std::string title;
    std::string filter;        // "Name |*.ext|Name |*.ext"
    int filterIndex = 1;       // 1-based, as the dialog reports it
    std::string initialDir;
    bool multiSelect = false;
};

struct FileDialogResult {
    std::vector<std::string> files;
    int filterIndex = 1;       // the filter the user left selected
};

class Host {
public:
    virtual ~Host() = default;

    // The two status lines under the panes.
    virtual void setStatus1(const std::string&) {}
    virtual void setStatus2(const std::string&) {}
    // The device-status fields of every layout plus status line 1.
    virtual void deviceStatus(const std::string& text, uint32_t /*colour*/) { setStatus1(text); }

    // Information log (the operation log on the main window).
    virtual void infoLogAppend(const std::string&) {}
    virtual void infoLogClear() {}
    // Text colour of the information log (colour:: values).
    virtual void infoLogColour(uint32_t /*colour*/) {}
    // Debug log: lines arrive already filtered (see DebugLog).
    virtual void debugLogAppend(const std::string&) {}
    virtual void debugLogClear() {}
    virtual void debugLogEnabled(bool) {}

    virtual void setProgress(ProgressBar, int /*position*/, int /*max*/) {}
    // Maxima of the programming bars the front end shows (engineering,
    // customer step 3, customer card, BMW: as many as the layout has).
    virtual std::vector<int> programBarMaxima() const { return {100}; }
    // Position of programming bar `index` (into programBarMaxima()).
    virtual void setProgramBar(size_t index, int position) {
        std::vector<int> maxima = programBarMaxima();
        setProgress(ProgressBar::Program, position, index < maxima.size() ? maxima[index] : 100);
    }
    // The count behind the programming bars (done of total units, usually
    // sectors), for front ends that print a rate and the time left.
    virtual void workProgress(int /*done*/, int /*total*/) {}

    // The non-modal wait dialog of long operations.
    virtual void waitDialogShow(const std::string& /*label*/) {}
    virtual void waitDialogCaption(const std::string&) {}
    virtual void waitDialogLabel(const std::string&) {}
    virtual void waitDialogProgress(int /*percent*/) {}
    virtual void waitDialogClose() {}

    // Message boxes: Confirmation asks Yes/No; the others answer Ok.
    virtual Answer messageBox(const std::string& /*text*/, MsgKind kind) {
        return kind == MsgKind::Confirmation ? Answer::No : Answer::Ok;
    }
    virtual void beep() {}

    virtual std::optional<FileDialogResult> openFileDialog(const FileDialogRequest&) { return std::nullopt; }
    virtual std::optional<std::string> saveFileDialog(const FileDialogRequest&) { return std::nullopt; }

    virtual void openUrl(const std::string&) {}

    // The main window is disabled while an operation runs.
    virtual void setWindowEnabled(bool) {}
    virtual void setWindowTitle(const std::string&) {}
    // A note laid over the whole window (for example after the USB driver
    // was replaced); a box where the front end has no such panel.
    virtual void showNote(const std::string& text) { messageBox(text, MsgKind::Information); }
};

}  // namespace vkm
