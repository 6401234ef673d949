/*
 * Holds the machinery shared by every card family. receive() hands incoming bytes to the
 * subclass's open data block (dataWanted/onData) or collects them in pending_ until parse()
 * reports a whole request. dispatch() then applies the lost-reply fault and the line-setting check
 * before calling the subclass's execute(). Requests that may still grow, and unfinished requests
 * or blocks, wait for wake() once the silence reaches wakeAtMs(); portClosed() discards them at
 * once. send() applies reply faults, works out when the reply's last byte leaves the card, logs it
 * and hands it to sink_, while the erase and self-test helpers set busyUntil_ so that later
 * requests find the card busy.
 */
#include "sim/card_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vkm::sim {

// Formats at most max bytes as space-separated uppercase pairs and appends " ..." when bytes were
// cut, so 30 bytes with max 24 give 24 pairs and then " ...".
std::string Hex(const uint8_t* p, size_t n, size_t max) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (!s.empty()) s += ' ';
        s += b;
    }
    if (n > max) s += " ...";
    return s;
}

std::string Hex16(uint32_t v) {
    char b[16];
    // Values above 0xFFFF get eight digits and the rest four: 0x12 prints "0x0012", 0x12345 prints
    // "0x00012345".
    std::snprintf(b, sizeof b, v > 0xFFFF ? "0x%08X" : "0x%04X", v);
    return b;
}

CardCore::CardCore(const CartridgeConfig& cfg) : Cartridge(cfg) {
    // A negative drop count acts as zero.
    dropsLeft_ = std::max(0, cfg.faults.dropFirstReplies);
    // A stop count of zero means the card starts without power; positive counts cut power only in
    // sectorWriteDone().
    if (cfg.faults.stopAfterSectorWrites == 0) poweredOff_ = true;
}

void CardCore::receive(const uint8_t* data, size_t len, double nowMs) {
    if (len == 0) return;
    const uint64_t wholeMs = static_cast<uint64_t>(nowMs);  // the card's own clock counts milliseconds
    // hostNow_ keeps the fractional time because reply delays are measured from it.
    hostNow_ = nowMs;
    now_ = wholeMs;
    clockMs_ = wholeMs;
    if (poweredOff_) {
        logHost(wholeMs, data, len, "ignored: the card has no power", false);
        return;
    }
    const Timing& t = cfg_.timing;
    if (t.linkModel && t.bytesPerSecond > 0) {
        // The bytes reach the card only after they have crossed the link.
        double start = std::max(nowMs, inFree_);
        inFree_ = start + static_cast<double>(len) * 1000.0 / t.bytesPerSecond;
        now_ = static_cast<uint64_t>(std::ceil(inFree_));
        arrival_ = inFree_;
    } else {
        arrival_ = nowMs;
    }
    lastByteMs_ = wholeMs;
    size_t i = 0;
    while (i < len) {
        // While a data block is open, bytes skip parsing. One transfer may finish the block and
        // carry on with request bytes in the same loop.
        if (size_t want = dataWanted(); want > 0) {
            size_t k = std::min(want, len - i);
            onData(data + i, k);
            i += k;
            continue;
        }
        // A new byte cancels any short-pause decision, so a 7-byte request can still grow into its
        // 9-byte form.
        pauseArmed_ = false;
        pending_.push_back(data[i++]);
        Parse r = parse(pending_);
        if (r == Parse::Need) continue;
        if (r == Parse::Refuse) {
            // Resynchronise: the rest of this transfer belongs to the bad request.
            Bytes all = pending_;
            all.insert(all.end(), data + i, data + len);
            pending_.clear();
            refuse(all, "no request starts like this");
            return;
        }
        // More bytes are already here, so the longer form is collected instead.
        if (r == Parse::CompleteUnlessMore && i < len) continue;
        if (r == Parse::CompleteUnlessMore) {
            pauseArmed_ = true;  // decided by wake() after the pause
            return;
        }
        if (i < len) {
            // A host waits for the reply before it sends anything else, so
            // bytes behind a whole request mean the transfer is not a request.
            Bytes all = pending_;
            all.insert(all.end(), data + i, data + len);
            pending_.clear();
            refuse(all, "bytes follow a complete request in the same transfer");
            return;
        }
        Bytes req;
        // Swapping leaves pending_ empty before execute() runs, so the next byte starts a fresh
        // request.
        req.swap(pending_);
        dispatch(req);
    }
}

std::optional<uint64_t> CardCore::wakeAtMs() const {
    // A request that may still grow is settled after requestPauseMs of silence after its last
    // byte; an unfinished request or data block is settled after interByteTimeoutMs.
    if (pauseArmed_) return lastByteMs_ + cfg_.timing.requestPauseMs;
    if (!pending_.empty() || dataPartial()) return lastByteMs_ + cfg_.timing.interByteTimeoutMs;
    return std::nullopt;
}

void CardCore::wake(uint64_t nowMs) {
    auto due = wakeAtMs();
    // Calls before the due time do nothing, so a caller may wake the card as often as it likes.
    if (!due || nowMs < *due) return;
    hostNow_ = nowMs;
    clockMs_ = nowMs;
    // now_ never moves back, because the link model may already have pushed it past nowMs.
    now_ = std::max<uint64_t>(nowMs, now_);
    arrival_ = std::max<double>(static_cast<double>(nowMs), arrival_);
    if (pauseArmed_) {
        pauseArmed_ = false;
        Bytes req;
        req.swap(pending_);
        dispatch(req);
    } else if (!pending_.empty()) {
        logHost(nowMs, pending_.data(), pending_.size(), "dropped: unfinished request", false);
        pending_.clear();
    } else {
        resetTransfer("unfinished data block");
    }
}

void CardCore::portClosed(uint64_t nowMs) {
    Cartridge::portClosed(nowMs);
    hostNow_ = std::max(hostNow_, static_cast<double>(nowMs));  // what is dropped now is logged now
    if (!pending_.empty()) logHost(nowMs, pending_.data(), pending_.size(), "dropped: port closed", false);
    pending_.clear();
    pauseArmed_ = false;
    resetTransfer("port closed");
}

bool CardCore::lineOk(const Bytes& req) const {
    // Without strict line settings or an open port, every request passes. Otherwise only the
    // model's settings pass, plus the scan settings for identification.
    if (!cfg_.strictLineSettings || !portOpen_) return true;
    if (line_ == model_.lineSettings) return true;
    return isIdentify(req) && line_ == ScanLineSettings();
}

void CardCore::dispatch(const Bytes& req) {
    // Lost requests use up the fault count before the line check, so the first dropFirstReplies
    // complete requests vanish whatever settings they came at.
    if (dropsLeft_ > 0) {
        --dropsLeft_;
        logHost(hostNowMs(), req.data(), req.size(), "lost on the line (fault): " + describe(req), false);
        return;
    }
    if (!lineOk(req)) {
        refuse(req, "sent at line settings this card does not use");
        return;
    }
    execute(req);
}

void CardCore::refuse(const Bytes& req, const std::string& why) {
    logHost(hostNowMs(), req.data(), req.size(), "refused (" + why + ")", req.size() > 64);
}

Bytes CardCore::frame(uint8_t header, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 2);
    f.push_back(header);
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    // Example: frame(0x81, {0xB0}) sums 0x81 + 0xB0 = 0x131, keeps 0x31 and yields 81 B0 31.
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(sum);
    return f;
}

// Identification reply: header 0x80 | n, then
//   [1]      0xC0
//   [2..5]   auxiliary number (identity bytes 0..3, big-endian)
//   [6..9]   serial number (identity bytes 4..7, big-endian)
// generation I ends here (n = 9, so its model byte is the last serial byte);
// every other model carries five more bytes and its model code (n = 15):
//   [10..14] 0, except generation V and the test unit: block count at
//            [13..14]; generation VI: its 32-bit count at [11..14]
//   [15]     model code
// and the additive checksum of bytes 0..n.
Bytes CardCore::identificationFrame() const {
    Bytes p;
    p.push_back(0xC0);
    // Big-endian order: aux 0x01020304 is sent as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(cfg_.aux >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(cfg_.serial >> s));
    if (model_.family != Family::I) {
        Bytes extra(5, 0);
        if (model_.family == Family::V || model_.family == Family::TestUnit) {
            extra[3] = static_cast<uint8_t>(cfg_.blocks >> 8);
            extra[4] = static_cast<uint8_t>(cfg_.blocks);
        } else if (model_.family == Family::VI) {
            for (int k = 0; k < 4; ++k) extra[1 + k] = static_cast<uint8_t>(cfg_.nmax >> (24 - 8 * k));
        }
        p.insert(p.end(), extra.begin(), extra.end());
        p.push_back(model_.modelCode);
    }
    // The header carries the payload length: 9 for generation I (0x89) and 15 for the others
    // (0x8F).
    return frame(static_cast<uint8_t>(0x80 | p.size()), p);
}

void CardCore::send(Bytes bytes, uint32_t afterMs, Kind kind, std::string summary) {
    // Without power, or with the never-answer fault, only a note is logged. Neither outFree_ nor
    // the sink is touched.
    if (cfg_.faults.neverAnswer || poweredOff_) {
        logNote(now_, "not sent (" + std::string(poweredOff_ ? "no power" : "never answers") + "): " + summary);
        return;
    }
    const Faults& f = cfg_.faults;
    if (kind == Kind::Frame && f.badChecksum && !bytes.empty()) {
        // Only framed replies get the damaged checksum: their last byte is raised by one.
        bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
        summary += " [bad checksum]";
    }
    if (f.garbageBeforeReply > 0) {
        // Garbage goes in after the checksum change, so it counts towards transmission time and
        // appears in the log.
        bytes.insert(bytes.begin(), static_cast<size_t>(f.garbageBeforeReply), uint8_t{0x00});
        summary += " [" + std::to_string(f.garbageBeforeReply) + " garbage bytes first]";
    }
    const Timing& t = cfg_.timing;
    // Example: arrival 15, latency 2, afterMs 0, 1,000 bytes/s, 3 bytes and ackMs 1 give ready 17
    // and tx 4. On a free line done is 21, and with hostNow_ 5 the delay is 16.
    double ready = arrival_ + t.replyLatencyMs + afterMs;
    double done = ready;
    if (t.linkModel && t.bytesPerSecond > 0) {
        double tx = static_cast<double>(bytes.size()) * 1000.0 / t.bytesPerSecond + t.ackMs;
        if (afterMs == 0) {
            // Immediate replies share the line one after another.
            done = std::max(ready, outFree_) + tx;
            outFree_ = done;
        } else {
            // Delayed replies do not reserve the line, so outFree_ stays as it was.
            done = ready + tx;
        }
    }
    uint64_t doneMs = static_cast<uint64_t>(std::ceil(done));
    const double delay = std::max(0.0, done - hostNow_);

    LogEntry e;
    e.timeMs = doneMs;
    e.fromHost = false;
    e.data = kind == Kind::Data;
    // Data replies are logged with their first 16 bytes only; other replies are logged whole.
    e.bytes.assign(bytes.begin(), bytes.begin() + static_cast<long>(e.data ? std::min<size_t>(16, bytes.size())
                                                                            : bytes.size()));
    e.summary = std::move(summary);
    if (replyLogSink_) {
        replyLogSink_(std::move(e));
    } else {
        logEntry(std::move(e));
    }

    if (!sink_) return;
    if (f.oneByteChunks) {
        // Each byte is handed over in its own call with the same delay.
        for (uint8_t b : bytes) sink_(Bytes{b}, delay);
    } else {
        sink_(std::move(bytes), delay);
    }
}

void CardCore::sectorWriteDone() {
    ++sectorWrites_;
    int stop = cfg_.faults.stopAfterSectorWrites;
    if (stop > 0 && sectorWrites_ >= static_cast<uint32_t>(stop)) {
        poweredOff_ = true;
        note("power cut (fault) after " + std::to_string(sectorWrites_) + " sector writes");
    }
    int unplug = cfg_.faults.unplugAfterSectorWrites;
    // The unplugged_ flag lets the cable fault and its note fire only once.
    if (unplug > 0 && sectorWrites_ >= static_cast<uint32_t>(unplug) && !unplugged_) {
        poweredOff_ = unplugged_ = true;
        note("cable pulled (fault) after " + std::to_string(sectorWrites_) + " sector writes");
    }
}

void CardCore::runSelfTest(uint8_t cmd, uint8_t seq, uint32_t ticks) {
    const Timing& t = cfg_.timing;
    // The card erases the whole flash first and acknowledges when that is done.
    flash_->eraseAll();
    send(Bytes{0x5A}, t.chipEraseMs, Kind::Ack, std::string("self test ") + (cmd == 0xA5 ? "A5" : "A6") +
                                                    " started (flash erased)");
    // Progress ticks at least 2 ms apart so that each one arrives on its own.
    double step = ticks ? std::max(2.0, static_cast<double>(t.selfTestMs) / ticks) : 2.0;
    uint8_t tick = cmd == 0xA5 ? 0x5B : 0x5C;
    double at = t.chipEraseMs;
    // The tick factor is applied after the step is fixed, so extra ticks stretch the test past
    // selfTestMs. A factor of 0 counts as 1.
    ticks *= std::max<uint32_t>(cfg_.faults.selfTestTickFactor, 1);
    for (uint32_t k = 0; k < ticks; ++k) {
        at += step;
        send(Bytes{tick}, static_cast<uint32_t>(std::lround(at)), Kind::Tick,
             "progress " + std::to_string(k + 1) + "/" + std::to_string(ticks));
    }
    at += step;
    uint32_t end = static_cast<uint32_t>(std::lround(at));
    if (cfg_.faults.selfTestFails)
        send(Bytes{0xD0, seq}, end, Kind::Ack, "self test failed (fault)");
    else if (cfg_.faults.selfTestWrongSequence)
        send(Bytes{0x5A, static_cast<uint8_t>(seq + 1)}, end, Kind::Ack, "self test passed, wrong sequence number (fault)");
    else
        send(Bytes{0x5A, seq}, end, Kind::Ack, "self test passed");
    // The card stays busy until the final reply's offset from now_ plus the latency.
    busyUntil_ = now_ + t.replyLatencyMs + end;
}

void CardCore::erasePair(const Bytes& r) {
    const Timing& t = cfg_.timing;
    // Bytes 1 and 2 form the sector number big-endian; parse() makes the family's A2 request at
    // least 3 bytes long.
    uint32_t s = static_cast<uint32_t>(r[1] << 8 | r[2]);
    if (s >= model_.sectors) return refuse(r, "sector beyond the flash");
    // Example: s = 5 clears bit 0 to give 4, so sectors 4 and 5 are erased. The odd partner is
    // skipped when it lies beyond the flash.
    uint32_t even = s & ~1u;
    flash_->erase(even);
    if (even + 1 < model_.sectors) flash_->erase(even + 1);
    busyUntil_ = now_ + t.replyLatencyMs + t.sectorEraseMs;
    send(Bytes{0x5A}, t.sectorEraseMs, Kind::Ack, "sectors " + Hex16(even) + " and " + Hex16(even + 1) + " erased");
}

void CardCore::sendReadPacket(uint32_t sector, size_t index) {
    Bytes block(kPacketSize);
    // Packet index starts at byte index × 4,096 of the sector.
    flash_->read(sector, index * kPacketSize, block.data(), block.size());
    send(std::move(block), 0, Kind::Data, "packet " + std::to_string(index) + " of sector " + Hex16(sector));
}

void CardCore::eraseChip() {
    const Timing& t = cfg_.timing;
    flash_->eraseAll();
    // The chip-erase acknowledgement and the end of busy both fall chipEraseMs after the normal
    // latency.
    busyUntil_ = now_ + t.replyLatencyMs + t.chipEraseMs;
    send(Bytes{0x5A}, t.chipEraseMs, Kind::Ack, "flash erased");
}

}  // namespace vkm::sim
