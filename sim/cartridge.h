// A simulated Velkora cartridge, independent of any transport: bytes from the
// host go in with the time they arrived, reply chunks come out through a sink
// together with the delay after which the card sends them.
//
// One class of card per family:
//   I, II      framed requests (header, payload, additive checksum), control
//              registers, NOR flash with unlock/erase command sequences;
//   III, IV, V acknowledgement-first replies, 4,096-byte packets, pair erase,
//              chip erase, self test;
//   VI, test   command mode (AA), length-prefixed requests, sector transfer,
//   unit       system space (VI).
// See sim/README.md for the identification reply layout and every choice the
// card makes where the host side leaves it open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports.h"
#include "sim/flash_store.h"

namespace vkm::sim {

struct Timing {
    uint32_t replyLatencyMs = 1;      // card processing time before any reply
    uint32_t chipEraseMs = 36000;     // whole-chip erase (I/II hosts reject < 33,600 ms)
    uint32_t sectorEraseMs = 700;     // sector, 8 KB block or sector-pair erase
    uint32_t selfTestMs = 20000;      // progress phase of the A5/A6 self test
    uint32_t requestPauseMs = 20;     // pause that ends a 7-byte A7/A8 on IV/V
    uint32_t interByteTimeoutMs = 200;  // an unfinished request or packet is dropped after this silence
    // Optional physical link model (USB full speed by default): requests
    // take len / bytesPerSecond to arrive, replies the same to leave, each
    // reply costs ackMs more, and the two directions are serialised.
    bool linkModel = false;
    double bytesPerSecond = 1.2e6;
    uint32_t ackMs = 1;
};

struct Faults {
    bool neverAnswer = false;      // the card receives but never sends a byte
    int dropFirstReplies = 0;      // the first N requests are lost on the line: no effect, no reply
    int noAckPacket = -1;          // data packet K (0..15) of a sector is never acknowledged
    bool badChecksum = false;      // framed replies carry a wrong checksum byte
    bool oneByteChunks = false;    // every reply is sent as 1-byte chunks
    int garbageBeforeReply = 0;    // N bytes 0x00 go out before every reply
    int stopAfterSectorWrites = -1;  // after N completed sector writes the card goes silent
    int unplugAfterSectorWrites = -1;  // after N completed sector writes the cable is pulled
    bool selfTestFails = false;    // the A5/A6 self test ends with 0xD0
    bool selfTestWrongSequence = false;  // the A5/A6 self test ends with "Z" and the sequence number + 1
    uint32_t selfTestTickFactor = 1;     // the A5/A6 self test sends this many times its progress ticks
    int loopTestFailSector = -1;   // I/II: the B0 loop test of this sector reports failure ...
    int loopTestFailTimes = 0;     // ... this many times, then passes (0: every time)
    int dirtyAfterLoopSector = -1; // I/II: the loop test of this sector leaves a 0x00 byte in it
};

struct CartridgeConfig {
    // "I" for generation I, or the model code in hex: "0x80".."0x8D", "0x7F",
    // "0x00" (answers as a 0x84 card after identification), any other code
    // (answers identification only).
    std::string model = "0x84";
    uint32_t blocks = 1024;           // generation V and test unit block count
    uint32_t nmax = 30000;            // the count a generation VI card reports
    uint32_t serial = 0x00015123;     // identity bytes 4..7
    uint32_t aux = 0x12345678;        // identity bytes 0..3
    std::string imagePath;            // optional raw image, written through
    std::string preloadPath;          // optional raw image loaded but not written back
    bool strictLineSettings = false;  // refuse requests sent at the wrong line settings
    Timing timing;
    Faults faults;
};

enum class Family : uint8_t { I, II, III, IV, V, VI, TestUnit, Unknown };

// What a model code stands for.
struct ModelInfo {
    Family family = Family::Unknown;
    uint8_t modelCode = 0;            // last payload byte of the identification reply
    uint32_t sectors = 0;             // addressable 64 KB sectors of the flash
    uint32_t chipSectors = 0;         // sectors per flash chip (I, II)
    LineSettings lineSettings;        // settings the host uses after identification
    std::string name;                 // "Velkora III (0x84)"
};

// Parses a model text and describes it; throws std::invalid_argument on a
// text that is neither "I" nor a hex byte, or on an impossible block count.
ModelInfo DescribeModel(const CartridgeConfig& cfg);
// The settings of the identification scan: 9600 baud, Mark parity, 1 stop bit.
LineSettings ScanLineSettings();

struct LogEntry {
    uint64_t timeMs = 0;              // arrival (host) or send time (card)
    bool fromHost = true;
    std::vector<uint8_t> bytes;       // whole request/reply; first 16 bytes of data blocks
    std::string summary;              // "A0 write sector 0x0012", "data packet 3 of sector 0x0012 ...", ...
    bool data = false;                // a data packet or bulk block (bytes cut to 16)
    bool note = false;                // an event of the card itself (port opened, power cut, ...)
};

class Cartridge {
public:
    // delayMs counts from the time of the receive/wake call; under the link
    // model it has fractions of a millisecond, as a real line does.
    using ReplySink = std::function<void(std::vector<uint8_t> chunk, double delayMs)>;
    using LogObserver = std::function<void(const LogEntry&)>;

    // Throws std::invalid_argument on a bad configuration and
    // std::runtime_error when the image file cannot be used.
    static std::unique_ptr<Cartridge> Create(const CartridgeConfig& cfg);
    virtual ~Cartridge();
    Cartridge(const Cartridge&) = delete;
    Cartridge& operator=(const Cartridge&) = delete;

    // Bytes the host sent, arriving at nowMs (a transport with a finer clock
    // passes the fraction of the millisecond too). Emits zero or more reply
    // chunks through the sink, each with its delay relative to nowMs; chunks
    // of one call are emitted in sending order.
    virtual void receive(const uint8_t* data, size_t len, double nowMs) = 0;
    // Decisions that depend on silence (the short pause after a 7-byte
    // A7/A8, dropping an unfinished request): the transport calls wake() once
    // the clock reaches wakeAtMs().
    virtual std::optional<uint64_t> wakeAtMs() const = 0;
    virtual void wake(uint64_t nowMs) = 0;

    void setReplySink(ReplySink sink) { sink_ = std::move(sink); }

    // The host closed or opened the port at nowMs: the request parser starts
    // afresh; flash, registers and mode stay as a real card keeps them.
    virtual void portClosed(uint64_t nowMs);
    virtual void portOpened(const LineSettings& settings, uint64_t nowMs);
    virtual void lineSettingsChanged(const LineSettings& settings);

    FlashStore& flash() { return *flash_; }
    const FlashStore& flash() const { return *flash_; }
    const CartridgeConfig& config() const { return cfg_; }
    const ModelInfo& model() const { return model_; }

    const std::vector<LogEntry>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    // Every entry also goes to the observer; keepLog(false) stops the
    // in-memory copy (a long-running server logs to a file instead).
    void setLogObserver(LogObserver obs) { observer_ = std::move(obs); }
    void keepLog(bool keep) { keepLog_ = keep; }
    // A transport that writes replies later than the card schedules them
    // takes each reply's entry here instead of the log, just before the
    // reply's chunks reach the sink, and logs it (logReply) once the reply
    // is really written.
    void setReplyLogSink(std::function<void(LogEntry)> sink) { replyLogSink_ = std::move(sink); }
    void logReply(LogEntry e, uint64_t writtenMs) {
        e.timeMs = writtenMs;
        logEntry(std::move(e));
    }

    uint32_t completedSectorWrites() const { return sectorWrites_; }
    bool poweredOff() const { return poweredOff_; }
    // The cable was pulled (the unplug fault): the transport closes the line
    // as a vanished USB device does.
    bool unplugged() const { return unplugged_; }
    // Generation VI system space written with 04 AB (area 0 only).
    const std::vector<uint8_t>& systemArea() const { return systemArea_; }

protected:
    explicit Cartridge(const CartridgeConfig& cfg);

    void logEntry(LogEntry e);
    void logHost(uint64_t t, const uint8_t* data, size_t len, std::string summary, bool isData = false);
    void logNote(uint64_t t, std::string summary);

    CartridgeConfig cfg_;
    ModelInfo model_;
    std::unique_ptr<FlashStore> flash_;
    ReplySink sink_;
    std::vector<LogEntry> log_;
    LogObserver observer_;
    std::function<void(LogEntry)> replyLogSink_;
    bool keepLog_ = true;
    uint32_t sectorWrites_ = 0;
    bool poweredOff_ = false;
    bool unplugged_ = false;
    std::vector<uint8_t> systemArea_;
    LineSettings line_;
    bool portOpen_ = false;
    uint64_t clockMs_ = 0;            // the latest time the card has seen
};

}  // namespace vkm::sim
