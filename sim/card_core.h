// Shared machinery of every card family: splitting the incoming byte stream
// into requests and data blocks, the silence-driven decisions, reply timing
// (latency, durations, optional link model), fault injection and the log.
#pragma once

#include <string>
#include <vector>

#include "sim/cartridge.h"

namespace vkm::sim {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n, size_t max = 24);
inline std::string Hex(const Bytes& b, size_t max = 24) { return Hex(b.data(), b.size(), max); }
std::string Hex16(uint32_t v);  // "0x0012"

class CardCore : public Cartridge {
public:
    explicit CardCore(const CartridgeConfig& cfg);

    void receive(const uint8_t* data, size_t len, double nowMs) override;
    std::optional<uint64_t> wakeAtMs() const override;
    void wake(uint64_t nowMs) override;
    void portClosed(uint64_t nowMs) override;

protected:
    enum class Parse {
        Need,                // more bytes needed
        Complete,            // the bytes so far are one whole request
        CompleteUnlessMore,  // whole, unless more bytes follow before a short pause
        Refuse               // no request this card knows starts like this
    };
    enum class Kind { Ack, Frame, Data, Tick };

    // Raw data phase: bytes still wanted for the current data block (0 while
    // the card parses requests), taking them, and giving up on an unfinished
    // block (silence or port closed).
    virtual size_t dataWanted() const { return 0; }
    virtual bool dataPartial() const { return false; }
    virtual void onData(const uint8_t* /*p*/, size_t /*n*/) {}
    virtual void resetTransfer(const std::string& /*why*/) {}
    // Request recognition and execution.
    virtual Parse parse(const Bytes& req) const = 0;
    virtual void execute(const Bytes& req) = 0;
    virtual std::string describe(const Bytes& req) const = 0;
    // True for the identification request (accepted at the scan settings).
    virtual bool isIdentify(const Bytes& req) const { return req.size() == 1 && req[0] == 0x80; }

    // Sends a reply afterMs after the card's normal latency.
    void send(Bytes bytes, uint32_t afterMs, Kind kind, std::string summary);
    // header, payload..., additive checksum of all preceding bytes.
    static Bytes frame(uint8_t header, const Bytes& payload);
    Bytes identificationFrame() const;
    void refuse(const Bytes& req, const std::string& why);
    void note(const std::string& text) { logNote(now_, text); }
    void logRequest(const Bytes& req) { logHost(hostNowMs(), req.data(), req.size(), describe(req)); }
    void logData(const uint8_t* p, size_t n, const std::string& summary) {
        logHost(hostNowMs(), p, n, summary, true);
    }
    bool busy() const { return now_ < busyUntil_; }
    // A sector write finished (its last acknowledgement already sent).
    void sectorWriteDone();
    // Erases the flash and emits the acknowledgement, the progress ticks and
    // the final reply of an A5/A6 self test; the card is busy until its end.
    void runSelfTest(uint8_t cmd, uint8_t seq, uint32_t ticks);
    // A2 s1 s0: erases the even/odd sector pair holding s and acknowledges
    // once the erase time has passed. A3: erases the whole chip likewise.
    void erasePair(const Bytes& req);
    // Answers a read continue with packet `index` (4,096 bytes) of `sector`
    // and nothing else.
    void sendReadPacket(uint32_t sector, size_t index);
    void eraseChip();

    uint64_t now_ = 0;      // when the current request is complete at the card
    double hostNow_ = 0;    // the time of the receive/wake call (base of reply delays)
    uint64_t hostNowMs() const { return static_cast<uint64_t>(hostNow_); }
    uint64_t busyUntil_ = 0;
    double arrival_ = 0;    // exact arrival time under the link model

private:
    void dispatch(const Bytes& req);
    bool lineOk(const Bytes& req) const;

    Bytes pending_;
    bool pauseArmed_ = false;
    uint64_t lastByteMs_ = 0;
    int dropsLeft_ = 0;
    double inFree_ = 0;
    double outFree_ = 0;
};

}  // namespace vkm::sim
