// Generations I and II: framed requests (header 0x80 | n, n payload bytes,
// additive checksum), replies in the same frame with the first payload byte
// plus 0x40 and the rest of the request echoed; NOR flash driven through
// control registers and the unlock/erase command sequence.
//
// Registers (82 r v):
//   1      bank: the sector (its chip follows from the number)
//   2      generation I: 0 latches register 1 as the selected sector;
//          generation II: flash address bits 15..8
//   3      generation II: flash address bits 7..0
//   4      generation II: data byte; writes (address, data) to the flash
//   5      generation I: flash command byte (the card supplies the address)
//   A0, B0 quality control of sector v (blank test, loop test)
// Generation II selects a sector by writing register 1.
#include <algorithm>

#include "sim/card_core.h"
#include "sim/card_families.h"

namespace vkm::sim {

namespace {

constexpr size_t kBlock8K = 8192;

class CardI_II final : public CardCore {
public:
    explicit CardI_II(const CartridgeConfig& cfg) : CardCore(cfg), genI_(model_.family == Family::I) {}

protected:
    size_t dataWanted() const override { return state_ == State::ProgramData ? kSimSectorSize - got_ : 0; }
    // The host hands the sector over in 4,096-byte writes: only silence in
    // the middle of one ends the transfer.
    bool dataPartial() const override { return state_ == State::ProgramData && got_ % kPacketSize != 0; }

    void onData(const uint8_t* p, size_t n) override {
        flash_->programAnd(static_cast<uint32_t>(progSector_), got_, p, n);
        // Log the data in the 4,096-byte writes a host makes.
        size_t off = 0;
        while (off < n) {
            size_t k = std::min(n - off, kPacketSize - got_ % kPacketSize);
            auto [s, x] = Sum8Xor8(p + off, k);
            logData(p + off, k,
                    "data " + std::to_string(got_) + "+" + std::to_string(k) + " of sector " +
                        Hex16(static_cast<uint32_t>(progSector_)) + " (sum " + Hex(&s, 1) + " xor " + Hex(&x, 1) + ")");
            got_ += k;
            off += k;
        }
        if (got_ < kSimSectorSize) return;
        state_ = State::Idle;
        auto [sum, x] = flash_->checksum(static_cast<uint32_t>(progSector_));
        send(frame(0x83, {0x7F, sum, x}), 0, Kind::Frame,
             "sector " + Hex16(static_cast<uint32_t>(progSector_)) + " programmed, checksum " + Hex(&sum, 1) + " " +
                 Hex(&x, 1));
        sectorWriteDone();
    }

    void resetTransfer(const std::string& why) override {
        if (state_ == State::ProgramData)
            note("sector write abandoned after " + std::to_string(got_) + " bytes: " + why);
        state_ = State::Idle;
    }

    Parse parse(const Bytes& r) const override {
        if ((state_ == State::ReadAwaitData || state_ == State::ReadAwaitSum) && r[0] == 0x00) return Parse::Complete;
        if (!(r[0] & 0x80)) return Parse::Refuse;
        size_t n = r[0] & 0x7F;
        if (n == 0) return Parse::Complete;  // the identification byte 80 alone
        if (n > 3) return Parse::Refuse;
        return r.size() < n + 2 ? Parse::Need : Parse::Complete;
    }

    std::string describe(const Bytes& r) const override {
        if (r.size() == 1 && r[0] == 0x00) return "release the next read block";
        if (r.size() == 1) return "identify";
        size_t n = r[0] & 0x7F;
        if (n == 1 && r[1] == 0x70) return "ping";
        if (n == 1 && r[1] == 0x90) return "release";
        if (n == 1 && r[1] == 0x30) return "check selected sector";
        if (n == 2) return "register " + Hex(&r[1], 1) + " := " + Hex(&r[2], 1);
        if (n == 3 && r[1] == 0x10) return "program selected sector";
        if (n == 3 && r[1] == 0x20) return "read selected sector";
        return "request";
    }

    void execute(const Bytes& r) override {
        if (r.size() == 1 && r[0] == 0x00) {
            logRequest(r);
            releaseRead();
            return;
        }
        size_t n = r[0] & 0x7F;
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
        if (n > 0 && r.back() != sum) {
            refuse(r, "bad checksum");
            return;
        }
        logRequest(r);
        if (busy()) {
            sendBusy(r);
            return;
        }
        state_ = State::Idle;  // any request ends a read in progress
        if (n == 0) {
            send(identificationFrame(), 0, Kind::Frame, "identification");
            return;
        }
        Bytes p(r.begin() + 1, r.end() - 1);
        if (n == 1 && p[0] == 0x70) return ack(p, 0, "pong");
        if (n == 1 && p[0] == 0x90) return note("released by the host (no reply)");
        if (n == 1 && p[0] == 0x30) {
            if (selected_ < 0) return refuse(r, "no sector selected");
            auto [s, x] = flash_->checksum(static_cast<uint32_t>(selected_));
            send(frame(0x83, {0x70, s, x}), 0, Kind::Frame,
                 "checksum of sector " + Hex16(static_cast<uint32_t>(selected_)) + ": " + Hex(&s, 1) + " " + Hex(&x, 1));
            return;
        }
        if (n == 2) return writeRegister(r, p[0], p[1]);
        if (n == 3 && (p[0] == 0x10 || p[0] == 0x20) && p[1] == 0xFF && p[2] == 0xFF) {
            if (selected_ < 0) return refuse(r, "no sector selected");
            ack(p, 0, p[0] == 0x10 ? "ready for 65,536 bytes" : "ready to send");
            if (p[0] == 0x10) {
                state_ = State::ProgramData;
                progSector_ = selected_;
                got_ = 0;
            } else {
                state_ = State::ReadAwaitData;
            }
            return;
        }
        refuse(r, "unknown request");
    }

private:
    enum class State { Idle, ProgramData, ReadAwaitData, ReadAwaitSum };

    // Reply frame: first payload byte + 0x40, the rest echoed.
    void ack(const Bytes& payload, uint32_t afterMs, const std::string& what) {
        Bytes p = payload;
        p[0] = static_cast<uint8_t>(p[0] + 0x40);
        send(frame(static_cast<uint8_t>(0x80 | p.size()), p), afterMs, Kind::Frame, what);
    }

    // While an erase runs the card answers every request with a complete
    // frame that matches none of its bytes, and never restarts the erase.
    void sendBusy(const Bytes& r) {
        uint8_t m1 = r.size() > 2 ? static_cast<uint8_t>(r[1] + 0x40) : 0xFF;
        uint8_t m2 = r.size() > 3 ? static_cast<uint8_t>(r[2] + 0x40) : 0xFF;
        uint8_t b = 0x00;
        while (b == m1 || b == m2 || b == 0xC0) ++b;
        send(frame(0x81, {b}), 0, Kind::Frame, "busy erasing");
    }

    void releaseRead() {
        if (state_ == State::ReadAwaitData) {
            state_ = State::ReadAwaitSum;
            send(flash_->sector(static_cast<uint32_t>(selected_)), 0, Kind::Data,
                 "sector " + Hex16(static_cast<uint32_t>(selected_)) + " data, 65,536 bytes");
        } else if (state_ == State::ReadAwaitSum) {
            state_ = State::Idle;
            auto [s, x] = flash_->checksum(static_cast<uint32_t>(selected_));
            send(frame(0x83, {0x7F, s, x}), 0, Kind::Frame,
                 "checksum of sector " + Hex16(static_cast<uint32_t>(selected_)) + ": " + Hex(&s, 1) + " " + Hex(&x, 1));
        }
    }

    void writeRegister(const Bytes& r, uint8_t reg, uint8_t v) {
        const Bytes p{reg, v};
        switch (reg) {
        case 0x01:
            if (v >= model_.sectors) return refuse(r, "sector beyond the flash");
            bank_ = v;
            if (!genI_) selected_ = v;
            return ack(p, 0, "bank " + Hex16(v));
        case 0x02:
            if (genI_) {
                if (v != 0) return refuse(r, "register 2 takes only 0");
                selected_ = bank_;
                return ack(p, 0, "sector " + Hex16(static_cast<uint32_t>(bank_)) + " selected");
            }
            addrHi_ = v;
            return ack(p, 0, "address high");
        case 0x03:
            if (genI_) return refuse(r, "no such register");
            addrLo_ = v;
            return ack(p, 0, "address low");
        case 0x04:
            if (genI_) return refuse(r, "no such register");
            return flashWrite(p, v, static_cast<uint16_t>(addrHi_ << 8 | addrLo_));
        case 0x05:
            if (!genI_) return refuse(r, "no such register");
            return flashWrite(p, v, 0);
        case 0xA0:
        case 0xB0:
            return qualityControl(r, reg, v);
        default:
            return refuse(r, "no such register");
        }
    }

    // The flash command sequence: AA, 55, 80, AA, 55, then 10 (chip erase)
    // or 30 (erase the sector, or on generation II's boundary sectors the
    // 8 KB block, that holds the address). Generation II also checks the
    // unlock addresses AAAA / 5555.
    void flashWrite(const Bytes& p, uint8_t data, uint16_t addr) {
        static constexpr uint8_t kData[5] = {0xAA, 0x55, 0x80, 0xAA, 0x55};
        static constexpr uint16_t kAddr[5] = {0xAAAA, 0x5555, 0xAAAA, 0xAAAA, 0x5555};
        auto fits = [&](int step) { return data == kData[step] && (genI_ || addr == kAddr[step]); };
        if (seq_ < 5) {
            seq_ = fits(seq_) ? seq_ + 1 : (fits(0) ? 1 : 0);
            return ack(p, 0, "flash write " + Hex(&data, 1));
        }
        seq_ = 0;
        const Timing& t = cfg_.timing;
        if (data == 0x10 && (genI_ || addr == 0xAAAA)) {
            uint32_t chip = static_cast<uint32_t>(bank_) / model_.chipSectors;
            for (uint32_t s = chip * model_.chipSectors; s < (chip + 1) * model_.chipSectors; ++s) flash_->erase(s);
            busyUntil_ = now_ + t.replyLatencyMs + t.chipEraseMs;
            note("chip " + std::to_string(chip) + " erasing for " + std::to_string(t.chipEraseMs) + " ms");
            return ack(p, t.chipEraseMs, "chip " + std::to_string(chip) + " erased");
        }
        if (data == 0x30) {
            uint32_t s = static_cast<uint32_t>(bank_);
            std::string what;
            if (!genI_ && ((s & 0x7F) == 0 || (s & 0x7F) == 0x7F)) {
                size_t block = addr / kBlock8K;
                flash_->erase(s, block * kBlock8K, kBlock8K);
                what = "block " + std::to_string(block) + " of sector " + Hex16(s) + " erased";
            } else {
                flash_->erase(s);
                what = "sector " + Hex16(s) + " erased";
            }
            busyUntil_ = now_ + t.replyLatencyMs + t.sectorEraseMs;
            return ack(p, t.sectorEraseMs, what);
        }
        ack(p, 0, "flash write " + Hex(&data, 1) + " (sequence reset)");
    }

    // Blank test (A0): the sector must be erased. Loop test (B0): the card
    // writes and reads patterns itself and leaves the sector erased. The
    // reply is C3 (A0 + 0x40) or F0, then 00 00 for a pass or 01 01.
    void qualityControl(const Bytes& r, uint8_t reg, uint8_t sector) {
        if (sector >= model_.sectors) return refuse(r, "sector beyond the flash");
        const Faults& f = cfg_.faults;
        bool ok = true;
        uint32_t after = 0;
        std::string fault;
        if (reg == 0xA0) {
            ok = flash_->isErased(sector);
        } else {
            flash_->erase(sector);
            after = cfg_.timing.sectorEraseMs;
            busyUntil_ = now_ + cfg_.timing.replyLatencyMs + after;
            if (static_cast<int>(sector) == f.loopTestFailSector &&
                (f.loopTestFailTimes == 0 || loopFailures_ < f.loopTestFailTimes)) {
                ++loopFailures_;
                ok = false;
                fault = " (fault " + std::to_string(loopFailures_) + ")";
            }
            if (static_cast<int>(sector) == f.dirtyAfterLoopSector) {
                const uint8_t zero = 0x00;
                flash_->programAnd(sector, kSimSectorSize / 2, &zero, 1);
                fault += " (fault: a 00 byte left at 0x8000)";
            }
        }
        uint8_t code = ok ? 0x00 : 0x01;
        send(frame(0x83, {static_cast<uint8_t>(reg + 0x40), code, code}), after, Kind::Frame,
             std::string(reg == 0xA0 ? "blank test" : "loop test") + " of sector " + Hex16(sector) +
                 (ok ? " passed" : " failed") + fault);
    }

    const bool genI_;
    State state_ = State::Idle;
    int bank_ = 0;          // register 1
    int selected_ = -1;     // the sector program/read/check work on
    uint8_t addrHi_ = 0, addrLo_ = 0;
    int seq_ = 0;           // position in the flash command sequence
    int progSector_ = 0;
    size_t got_ = 0;
    int loopFailures_ = 0;  // loop tests failed by the loopTestFailSector fault
};

}  // namespace

std::unique_ptr<Cartridge> MakeCardI_II(const CartridgeConfig& cfg) { return std::make_unique<CardI_II>(cfg); }

}  // namespace vkm::sim
