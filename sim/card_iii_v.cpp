// Generations III, IV and V: raw requests with the command in byte 0, every
// request acknowledged with "Z" (0x5A) first; sectors move as 16 packets of
// 4,096 bytes. Generation III flash is NOR (a write without erase ANDs into
// the old content); IV and V replace the addressed sector on every write.
//
//   80                       identification
//   81 70 F1                 ping (framed reply 81 B0 31)
//   A0 s1 s0 00 00 00 10     write sector s: "Z", then 16 packets, each "Z"
//   A7 s1 s0 00 00 00 10     the same (system write); IV and V also take
//     [a1 a0]                 9 bytes, the logical sector appended, when the
//                             two bytes follow within a short pause
//   A1 s1 s0 00 00 00 10     read sector s: "Z"; then each 5A returns 4,096
//   A8 ... (as A7)           bytes and nothing else
//   A2 s1 s0                 erase the 128 KB pair holding s: "Z" when done
//   A3                       erase the flash: "Z" when done
//   A5 q / A6 q              self test: erase, "Z", progress ticks "[" (A5)
//                             or "\" (A6), then "Z" q (or D0 q on failure)
#include <algorithm>

#include "sim/card_core.h"
#include "sim/card_families.h"

namespace vkm::sim {

namespace {

class CardIII_V final : public CardCore {
public:
    explicit CardIII_V(const CartridgeConfig& cfg) : CardCore(cfg) {}

protected:
    size_t dataWanted() const override { return state_ == State::Write ? kPacketSize - packet_.size() : 0; }
    bool dataPartial() const override { return state_ == State::Write && !packet_.empty(); }

    void onData(const uint8_t* p, size_t n) override {
        packet_.insert(packet_.end(), p, p + n);
        if (packet_.size() < kPacketSize) return;
        auto [s, x] = Sum8Xor8(packet_.data(), packet_.size());
        std::string what = "data packet " + std::to_string(index_) + " of sector " + Hex16(sector_) + " (sum " +
                           Hex(&s, 1) + " xor " + Hex(&x, 1) + ")";
        logData(packet_.data(), packet_.size(), what);
        if (static_cast<int>(index_) == cfg_.faults.noAckPacket) {
            note("packet " + std::to_string(index_) + " dropped without acknowledgement (fault); sector write abandoned");
            packet_.clear();
            state_ = State::Idle;
            return;
        }
        if (model_.family == Family::III)
            flash_->programAnd(sector_, index_ * kPacketSize, packet_.data(), kPacketSize);
        else
            flash_->overwrite(sector_, index_ * kPacketSize, packet_.data(), kPacketSize);
        packet_.clear();
        ++index_;
        send(Bytes{0x5A}, 0, Kind::Ack, "packet " + std::to_string(index_ - 1) + " acknowledged");
        if (index_ == 16) {
            state_ = State::Idle;
            sectorWriteDone();
        }
    }

    void resetTransfer(const std::string& why) override {
        if (state_ == State::Write)
            note("sector write abandoned at packet " + std::to_string(index_) + " (" +
                 std::to_string(packet_.size()) + " bytes): " + why);
        packet_.clear();
        state_ = State::Idle;
    }

    Parse parse(const Bytes& r) const override {
        const bool longForms = model_.family != Family::III;
        auto sized = [&](size_t n) { return r.size() < n ? Parse::Need : Parse::Complete; };
        auto sectorRequest = [&](bool mayBeLong) {
            if (r.size() < 7) return Parse::Need;
            if (r[3] != 0 || r[4] != 0 || r[5] != 0 || r[6] != 0x10) return Parse::Refuse;
            if (r.size() == 7) return mayBeLong ? Parse::CompleteUnlessMore : Parse::Complete;
            return r.size() < 9 ? Parse::Need : Parse::Complete;
        };
        switch (r[0]) {
        case 0x80: return Parse::Complete;
        case 0x81:
            if (r.size() < 3) return (r.size() == 2 && r[1] != 0x70) ? Parse::Refuse : Parse::Need;
            return r[2] == 0xF1 ? Parse::Complete : Parse::Refuse;
        case 0xA0:
        case 0xA1: return sectorRequest(false);
        case 0xA7:
        case 0xA8: return sectorRequest(longForms);
        case 0xA2: return sized(3);
        case 0xA3: return Parse::Complete;
        case 0xA5:
        case 0xA6: return sized(2);
        case 0x5A: return Parse::Complete;
        default: return Parse::Refuse;
        }
    }

    std::string describe(const Bytes& r) const override {
        auto s16 = [&](size_t i) { return Hex16(static_cast<uint32_t>(r[i] << 8 | r[i + 1])); };
        switch (r[0]) {
        case 0x80: return "identify";
        case 0x81: return "ping";
        case 0xA0:
        case 0xA7:
            return "write sector " + s16(1) + (r.size() == 9 ? " (logical " + s16(7) + ")" : "");
        case 0xA1:
        case 0xA8:
            return "read sector " + s16(1) + (r.size() == 9 ? " (logical " + s16(7) + ")" : "");
        case 0xA2: return "erase the pair of sector " + s16(1);
        case 0xA3: return "erase the flash";
        case 0xA5: return "self test: blank";
        case 0xA6: return "self test: loop";
        case 0x5A: return "continue read";
        default: return "request";
        }
    }

    void execute(const Bytes& r) override {
        logRequest(r);
        if (busy()) {
            note("busy: request ignored");
            return;
        }
        const uint8_t cmd = r[0];
        if (cmd != 0x5A) state_ = State::Idle;  // any other request ends a read
        switch (cmd) {
        case 0x80:
            send(identificationFrame(), 0, Kind::Frame, "identification");
            return;
        case 0x81:
            send(frame(0x81, {0xB0}), 0, Kind::Frame, "pong");
            return;
        case 0xA0:
        case 0xA7:
        case 0xA1:
        case 0xA8: {
            uint32_t s = static_cast<uint32_t>(r[1] << 8 | r[2]);
            if (s >= model_.sectors) return refuse(r, "sector beyond the flash");
            sector_ = s;
            index_ = 0;
            packet_.clear();
            bool write = cmd == 0xA0 || cmd == 0xA7;
            if (write && model_.family != Family::III) flash_->erase(s);  // the card replaces the sector
            state_ = write ? State::Write : State::Read;
            send(Bytes{0x5A}, 0, Kind::Ack, write ? "ready for 16 packets" : "ready to send");
            return;
        }
        case 0x5A:
            if (state_ != State::Read) return refuse(r, "no read in progress");
            sendReadPacket(sector_, index_);
            if (++index_ == 16) state_ = State::Idle;
            return;
        case 0xA2:
            return erasePair(r);
        case 0xA3:
            return eraseChip();
        case 0xA5:
        case 0xA6: {
            uint32_t ticks = model_.family == Family::III ? (cmd == 0xA5 ? 3 : 2) * model_.sectors
                                                           : (cmd == 0xA5 ? 384u : 256u);
            runSelfTest(cmd, r[1], ticks);
            return;
        }
        default:
            refuse(r, "unknown request");
        }
    }

private:
    enum class State { Idle, Write, Read };
    State state_ = State::Idle;
    uint32_t sector_ = 0;
    size_t index_ = 0;  // next packet of the sector
    Bytes packet_;
};

}  // namespace

std::unique_ptr<Cartridge> MakeCardIII_V(const CartridgeConfig& cfg) { return std::make_unique<CardIII_V>(cfg); }

}  // namespace vkm::sim
