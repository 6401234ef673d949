// Generation VI (model 0x8D) and its test unit (0x7F). After identification
// the card answers only AA, which puts it into command mode; there requests
// carry their length in byte 0 (the number of bytes that follow) and the
// command in byte 1, numbers big-endian, and every request is acknowledged
// with "Z" first. Both replace the addressed sector on every write.
//
//   AA                                   enter command mode: "Z"
//   09 A0 a3 a2 a1 a0 00 00 00 10        write sector a: "Z", 16 packets, each "Z"
//   09 A1 a3 a2 a1 a0 00 00 00 10        read sector a: "Z"; each 02 5A 00 then
//   0D A8 a3 a2 a1 a0 00 00 00 10 00 00 x1 x0   returns exactly 4,096 bytes
//   02 5A 00                             continue a read
//   02 81 70 F3                          ping (reply 02 C1 70 33)
//   12 BE CB FB F7 D1                    release: "Z", the card leaves command mode
//   A2 s1 s0, A3, A5 q, A6 q             erase and self test as on generation III-V
// generation VI only:
//   04 AB z c1 c0                        write c packets (1..4096) into system area z
//                                        (only area 0 exists): "Z", each packet "Z";
//                                        0D A8 carries x = 00 01
// test unit only (16-bit physical sectors, a3 a2 = 00 00):
//   0D A7 00 00 p1 p0 00 00 00 10 00 00 s1 s0   system write of logical sector s
//   0A A0 / 0A A7 00 00 s1 s0 00 00 00 10       write-back of a sector (the length
//                                               byte says 10, 10 bytes come)
//   81 70 F1                             the framed ping of generations III-V
//   A1 / A8 s1 s0 00 00 00 10, then 5A   the generation III read, which the pair
//                                        erase uses to save the partner sector
#include <algorithm>

#include "sim/card_core.h"
#include "sim/card_families.h"

namespace vkm::sim {

namespace {

constexpr uint32_t kMaxSystemPackets = 4096;

class CardVI final : public CardCore {
public:
    explicit CardVI(const CartridgeConfig& cfg) : CardCore(cfg), test_(model_.family == Family::TestUnit) {}

protected:
    size_t dataWanted() const override {
        return state_ == State::Write || state_ == State::SystemWrite ? kPacketSize - packet_.size() : 0;
    }
    bool dataPartial() const override { return dataWanted() > 0 && !packet_.empty(); }

    void onData(const uint8_t* p, size_t n) override {
        packet_.insert(packet_.end(), p, p + n);
        if (packet_.size() < kPacketSize) return;
        auto [s, x] = Sum8Xor8(packet_.data(), packet_.size());
        bool sys = state_ == State::SystemWrite;
        std::string where = sys ? "the system area" : "sector " + Hex16(sector_);
        logData(packet_.data(), packet_.size(),
                "data packet " + std::to_string(index_) + " of " + where + " (sum " + Hex(&s, 1) + " xor " +
                    Hex(&x, 1) + ")");
        if (static_cast<int>(index_) == cfg_.faults.noAckPacket && !sys) {
            note("packet " + std::to_string(index_) + " dropped without acknowledgement (fault); sector write abandoned");
            packet_.clear();
            state_ = State::Idle;
            return;
        }
        if (sys)
            std::copy(packet_.begin(), packet_.end(), systemArea_.begin() + static_cast<long>(index_ * kPacketSize));
        else
            flash_->overwrite(sector_, index_ * kPacketSize, packet_.data(), kPacketSize);
        packet_.clear();
        ++index_;
        send(Bytes{0x5A}, 0, Kind::Ack, "packet " + std::to_string(index_ - 1) + " acknowledged");
        if (index_ == total_) {
            state_ = State::Idle;
            if (!sys) sectorWriteDone();
        }
    }

    void resetTransfer(const std::string& why) override {
        if (state_ == State::Write || state_ == State::SystemWrite)
            note("write abandoned at packet " + std::to_string(index_) + " (" + std::to_string(packet_.size()) +
                 " bytes): " + why);
        packet_.clear();
        state_ = State::Idle;
    }

    Parse parse(const Bytes& r) const override {
        auto sized = [&](size_t n) { return r.size() < n ? Parse::Need : Parse::Complete; };
        if (r[0] == 0x80 || r[0] == 0xAA) return Parse::Complete;
        if (!commandMode_) return Parse::Refuse;
        auto prefix = [&](const Bytes& want) {
            for (size_t i = 0; i < r.size() && i < want.size(); ++i)
                if (r[i] != want[i]) return false;
            return true;
        };
        switch (r[0]) {
        case 0x02:
            if (prefix({0x02, 0x5A, 0x00})) return sized(3);
            if (prefix({0x02, 0x81, 0x70, 0xF3})) return sized(4);
            return Parse::Refuse;
        case 0x09:
            if (r.size() >= 2 && r[1] != 0xA0 && r[1] != 0xA1) return Parse::Refuse;
            return sized(10);
        case 0x0D:
            if (r.size() >= 2 && r[1] != 0xA8 && !(test_ && r[1] == 0xA7)) return Parse::Refuse;
            return sized(14);
        case 0x0A:
            if (!test_ || (r.size() >= 2 && r[1] != 0xA0 && r[1] != 0xA7)) return Parse::Refuse;
            return sized(10);
        case 0x04:
            if (test_ || (r.size() >= 2 && r[1] != 0xAB)) return Parse::Refuse;
            return sized(5);
        case 0x12:
            return prefix({0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}) ? sized(6) : Parse::Refuse;
        case 0x81:
            if (!test_) return Parse::Refuse;
            return prefix({0x81, 0x70, 0xF1}) ? sized(3) : Parse::Refuse;
        case 0xA1:
        case 0xA8:
            if (!test_) return Parse::Refuse;
            if (r.size() > 3 && !prefix({r[0], r[1], r[2], 0x00, 0x00, 0x00, 0x10})) return Parse::Refuse;
            return sized(7);
        case 0x5A: return test_ ? Parse::Complete : Parse::Refuse;
        case 0xA2: return sized(3);
        case 0xA3: return Parse::Complete;
        case 0xA5:
        case 0xA6: return sized(2);
        default: return Parse::Refuse;
        }
    }

    std::string describe(const Bytes& r) const override {
        if (r[0] == 0x80) return "identify";
        if (r[0] == 0xAA) return "enter command mode";
        if (r.size() >= 10 && (r[0] == 0x09 || r[0] == 0x0D || r[0] == 0x0A)) {
            bool write = r[1] == 0xA0 || r[1] == 0xA7;
            std::string s = std::string(write ? "write sector " : "read sector ") + Hex16(address(r));
            if (r.size() == 14) s += " (logical " + Hex16(static_cast<uint32_t>(r[12] << 8 | r[13])) + ")";
            return s;
        }
        if (r[0] == 0xA1 || r[0] == 0xA8)
            return "read sector " + Hex16(static_cast<uint32_t>(r[1] << 8 | r[2])) + " (generation III layout)";
        if ((r[0] == 0x02 && r.size() == 3) || r[0] == 0x5A) return "continue read";
        if (r[0] == 0x02 || r[0] == 0x81) return "ping";
        if (r[0] == 0x04) return "write system area";
        if (r[0] == 0x12) return "release";
        if (r[0] == 0xA2) return "erase the pair of sector " + Hex16(static_cast<uint32_t>(r[1] << 8 | r[2]));
        if (r[0] == 0xA3) return "erase the flash";
        if (r[0] == 0xA5 || r[0] == 0xA6) return "self test";
        return "request";
    }

    void execute(const Bytes& r) override {
        logRequest(r);
        if (busy()) {
            note("busy: request ignored");
            return;
        }
        const bool cont = (r[0] == 0x02 && r.size() == 3) || r[0] == 0x5A;
        if (!cont) state_ = State::Idle;  // any other request ends a read
        switch (r[0]) {
        case 0x80:
            send(identificationFrame(), 0, Kind::Frame, "identification");
            return;
        case 0xAA:
            commandMode_ = true;
            send(Bytes{0x5A}, 0, Kind::Ack, "command mode");
            return;
        case 0x02:
            if (!cont) {
                send(frame(0x02, {0xC1, 0x70}), 0, Kind::Frame, "pong");
                return;
            }
            [[fallthrough]];
        case 0x5A:
            if (state_ != State::Read) return refuse(r, "no read in progress");
            sendReadPacket(sector_, index_);
            if (++index_ == 16) state_ = State::Idle;
            return;
        case 0x81:
            send(frame(0x81, {0xB0}), 0, Kind::Frame, "pong");
            return;
        case 0x09:
        case 0x0D:
        case 0x0A: {
            if (r[6] != 0 || r[7] != 0 || r[8] != 0 || r[9] != 0x10) return refuse(r, "unexpected transfer size");
            if (r.size() == 14) {
                bool tail = test_ ? (r[10] == 0 && r[11] == 0)
                                  : (r[10] == 0 && r[11] == 0 && r[12] == 0 && r[13] == 1);
                if (!tail) return refuse(r, "unexpected logical sector field");
            }
            if (test_ && (r[2] != 0 || r[3] != 0)) return refuse(r, "the test unit takes 16-bit sectors");
            uint32_t a = address(r);
            if (a >= model_.sectors) return refuse(r, "sector beyond the flash");
            bool write = r[1] == 0xA0 || r[1] == 0xA7;
            sector_ = a;
            index_ = 0;
            total_ = 16;
            packet_.clear();
            if (write) flash_->erase(a);  // the card replaces the sector
            state_ = write ? State::Write : State::Read;
            send(Bytes{0x5A}, 0, Kind::Ack, write ? "ready for 16 packets" : "ready to send");
            return;
        }
        case 0x04: {
            uint32_t count = static_cast<uint32_t>(r[3] << 8 | r[4]);
            if (r[2] != 0) return refuse(r, "no such system area");
            if (count == 0 || count > kMaxSystemPackets) return refuse(r, "packet count out of range");
            systemArea_.assign(count * kPacketSize, 0xFF);
            index_ = 0;
            total_ = count;
            packet_.clear();
            state_ = State::SystemWrite;
            send(Bytes{0x5A}, 0, Kind::Ack, "ready for " + std::to_string(count) + " packets");
            return;
        }
        case 0x12:
            commandMode_ = false;
            send(Bytes{0x5A}, 0, Kind::Ack, "released, command mode left");
            return;
        case 0xA1:
        case 0xA8: {
            uint32_t a = static_cast<uint32_t>(r[1] << 8 | r[2]);
            if (a >= model_.sectors) return refuse(r, "sector beyond the flash");
            sector_ = a;
            index_ = 0;
            total_ = 16;
            packet_.clear();
            state_ = State::Read;
            send(Bytes{0x5A}, 0, Kind::Ack, "ready to send");
            return;
        }
        case 0xA2:
            return erasePair(r);
        case 0xA3:
            return eraseChip();
        case 0xA5:
        case 0xA6:
            runSelfTest(r[0], r[1], r[0] == 0xA5 ? 384u : 256u);
            return;
        default:
            refuse(r, "unknown request");
        }
    }

private:
    enum class State { Idle, Write, Read, SystemWrite };

    static uint32_t address(const Bytes& r) {
        return static_cast<uint32_t>(r[2]) << 24 | static_cast<uint32_t>(r[3]) << 16 |
               static_cast<uint32_t>(r[4]) << 8 | r[5];
    }

    const bool test_;
    bool commandMode_ = false;
    State state_ = State::Idle;
    uint32_t sector_ = 0;
    size_t index_ = 0;
    size_t total_ = 16;
    Bytes packet_;
};

// A card with a model code no host accepts: it answers the identification
// and nothing else.
class CardUnknown final : public CardCore {
public:
    explicit CardUnknown(const CartridgeConfig& cfg) : CardCore(cfg) {}

protected:
    Parse parse(const Bytes& r) const override { return r[0] == 0x80 ? Parse::Complete : Parse::Refuse; }
    std::string describe(const Bytes&) const override { return "identify"; }
    void execute(const Bytes& r) override {
        logRequest(r);
        send(identificationFrame(), 0, Kind::Frame, "identification");
    }
};

}  // namespace

std::unique_ptr<Cartridge> MakeCardVI(const CartridgeConfig& cfg) { return std::make_unique<CardVI>(cfg); }
std::unique_ptr<Cartridge> MakeCardUnknown(const CartridgeConfig& cfg) { return std::make_unique<CardUnknown>(cfg); }

}  // namespace vkm::sim
