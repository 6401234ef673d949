#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/hex.h"
#include "app/logs.h"

namespace vkm {

namespace {


// Framed-mode byte count beyond which nothing can still complete a frame;
// keeps the counter from overflowing under an endless stream of garbage.
constexpr int32_t kFramedCountCap = 1 << 30;

}  // namespace

std::string HexBytes(const uint8_t* data, size_t len) { return HexBytes(std::span<const uint8_t>(data, len)); }

void Protocol::attach() {
    Session* s = &s_;
    s_.link.setOnReceiveData([s](const uint8_t* data, size_t len) { Protocol(*s).Comm1ReceiveData(data, len); });
}

bool Protocol::debugWanted() const {
    // Protocol lines carry the protocol tag: they only show with the log on
    // and the filter unticked. Skip building them otherwise (bulk chunks are
    // large and arrive often).
    return s_.st.DebugLogOn && !s_.st.DebugFilter;
}

// ---------------------------------------------------------------------------
// Reply parsing

void Protocol::Comm1ReceiveData(const uint8_t* buffer, size_t count) {
    Debug_function_trace(s_, "Comm1ReceiveData");
    // The identification reply of a scan is always a generation I/II frame,
    // whatever card was connected before: read it framed so a reply split
    // over several chunks is assembled and its checksum checked.
    if (s_.wire.scanFramed_) {
        VKM1_2_ReceiveDataParser(buffer, count);
        return;
    }
    switch (s_.st.card.Generation) {
        case gen::I:
        case gen::II:
            VKM1_2_ReceiveDataParser(buffer, count);
            break;
        case gen::III:
        case gen::IV:
        case gen::V:
        case gen::VI:
        case gen::VI_Test:
            VKM3_ReceiveDataParser(buffer, count);
            break;
        default:
            general_ReceiveDataParser(buffer, count);
            break;
    }
}

void Protocol::takeBulkChunk(const uint8_t* buffer, size_t count) {
    ReplyRegisters& w = s_.wire;
    // Only the bytes still expected are kept: a card that sends more makes
    // the read fail (the count goes below zero and never completes), but
    // cannot make the stream grow without end while the read waits.
    const size_t wanted = w.count_ > 0 ? static_cast<size_t>(w.count_) : 0;
    w.bulk_.insert(w.bulk_.end(), buffer, buffer + std::min(count, wanted));
    const int64_t left = int64_t{w.count_} - static_cast<int64_t>(std::min<size_t>(count, kFramedCountCap));
    w.count_ = static_cast<int32_t>(std::max<int64_t>(left, -kFramedCountCap));
}

void Protocol::general_ReceiveDataParser(const uint8_t* buffer, size_t count) {
    Debug_function_trace(s_, "general_ReceiveDataParser");
    VKM3_ReceiveDataParser(buffer, count);
}

void Protocol::VKM1_2_ReceiveDataParser(const uint8_t* buffer, size_t count) {
    ReplyRegisters& w = s_.wire;
    if (w.bulkMode_) {
        takeBulkChunk(buffer, count);
        if (w.count_ == 0) w.complete_ = true;
        return;
    }

    // Append at ReplyCount, never past the 128-byte buffer. Bytes beyond it
    // are dropped but still counted, so an oversize frame can never reach a
    // count at which it would be examined: it stays incomplete (a bad frame)
    // until the sender's next try resets the count.
    int32_t at = std::max<int32_t>(w.count_, 0);
    if (static_cast<size_t>(at) < kReplyBufferSize) {
        size_t room = kReplyBufferSize - static_cast<size_t>(at);
        std::memcpy(w.reply_.data() + at, buffer, std::min(room, count));
    }
    w.count_ = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(at) + count, kFramedCountCap));

    const int32_t n = w.reply_[0] & 0x7F;
    const int32_t held = w.count_;
    if (held != n + 2 && held != n + 6) return;
    if (held > static_cast<int32_t>(kReplyBufferSize)) return;

    uint8_t sum = proto::FrameChecksum(w.reply_.data(), static_cast<size_t>(held - 1));
    if (debugWanted()) {
        Memo2_Lines_Add(s_, kProtocolTag,
                        "[ " + std::to_string(s_.clock.GetTickCount()) + " " +
                            HexBytes(w.reply_.data(), static_cast<size_t>(held)) + "]");
    }
    if (w.reply_[static_cast<size_t>(held - 1)] == sum) w.complete_ = true;
}

void Protocol::VKM3_ReceiveDataParser(const uint8_t* buffer, size_t count) {
    ReplyRegisters& w = s_.wire;
    if (w.bulkMode_) {
        takeBulkChunk(buffer, count);
        if (debugWanted()) {
            Memo2_Lines_Add(s_, kProtocolTag,
                            "[ Batch_Read--" + std::to_string(s_.clock.GetTickCount()) + " " +
                                HexBytes(buffer, count) + "]--Read_LEN =" + std::to_string(count));
        }
        if (w.count_ == 0) w.complete_ = true;
        return;
    }

    // Each chunk replaces the previous reply. Only the first 128 bytes are
    // kept (the senders look at the first bytes only); ReplyCount is the
    // number of bytes held, so it never indexes past the buffer.
    size_t kept = std::min(count, kReplyBufferSize);
    std::memcpy(w.reply_.data(), buffer, kept);
    w.count_ = static_cast<int32_t>(kept);
    if (debugWanted()) {
        Memo2_Lines_Add(s_, kProtocolTag,
                        "[Default-- " + HexBytes(buffer, count) + "]--Read_LEN =" + std::to_string(count));
    }
    w.complete_ = true;
}

// ---------------------------------------------------------------------------
// Senders

void Protocol::animate() {
    ReplyRegisters& w = s_.wire;
    w.progressTick_ = w.progressTick_ + 1;
    if (w.progressTick_ >= 5) w.progressTick_ = 0;
    std::string text = Msg(s_, msg::PleaseWait) + std::string(w.progressTick_ + 1, '>');
    // A card that stays silent under a long time-out: say what is awaited
    // and for how long, so nobody takes the wait for a hang.
    const uint64_t now = s_.clock.nowMs();
    constexpr uint64_t kSilenceShownMs = 3000;
    if (giveUpAt_ > now && silentSince_ != 0 && now - silentSince_ >= kSilenceShownMs &&
        giveUpAt_ - silentSince_ >= 10000) {
        text += "  (the card has not answered for " + std::to_string((now - silentSince_) / 1000) +
                " s; waiting up to " + std::to_string((giveUpAt_ - now + 999) / 1000) + " s more)";
    }
    s_.host.setStatus2(text);
}

void Protocol::logRequest(const uint8_t* frame, size_t n) {
    if (!debugWanted()) return;
    Memo2_Lines_Add(s_, kProtocolTag, "");
    Memo2_Lines_Add(s_, kProtocolTag,
                    "< " + std::to_string(s_.clock.GetTickCount()) + " " + HexBytes(frame, n) + ">");
}

void Protocol::fail() { ShowFault(s_, "0000"); }

void Protocol::waitReply(uint64_t tryEnd, uint32_t animateEvery) {
    const ReplyRegisters& w = s_.wire;
    auto done = [&w] { return w.complete_; };
    if (animateEvery == 0) {
        s_.waitUntil(tryEnd, done);
        return;
    }
    for (;;) {
        // A lost line ends the wait as it ends waitUntil: without this the
        // loop would go round without waiting until tryEnd.
        uint64_t now = s_.clock.nowMs();
        if (w.complete_ || s_.link.lost() || now >= tryEnd) return;
        uint64_t next = std::min<uint64_t>(tryEnd, now + animateEvery);
        if (s_.waitUntil(next, done)) return;
        if (s_.clock.nowMs() < tryEnd) animate();
    }
}

bool Protocol::Comm1_WriteCommData(const uint8_t* bytes, uint16_t count) {
    Debug_function_trace(s_, "Comm1_WriteCommData");
    return s_.link.WriteData(bytes, count);
}

bool Protocol::Send_Package(const std::array<uint8_t, kReplyBufferSize>& buffer, int mode, uint32_t replyWait,
                            uint32_t total) {
    Debug_function_trace(s_, "Send_Package");
    ReplyRegisters& w = s_.wire;

    // Frame: header, n payload bytes, checksum. n is at most 127, so the
    // n + 1 bytes read always lie inside the 128-byte buffer.
    const size_t n = buffer[0] & 0x7F;
    std::array<uint8_t, kReplyBufferSize + 1> frame{};
    std::memcpy(frame.data(), buffer.data(), n + 1);
    frame[n + 1] = proto::FrameChecksum(frame.data(), n + 1);
    const size_t len = n + 2;

    if (mode == 1) return sendOnceAndWait(frame.data(), len, replyWait);
    if (mode != 0) {
        fail();
        return false;
    }

    w.bulkMode_ = false;
    const uint8_t want1 = static_cast<uint8_t>(buffer[1] + 0x40);
    const uint8_t want2 = static_cast<uint8_t>(buffer[2] + 0x40);
    return sendWithRetries(
        frame.data(), len, replyWait, total, 0,
        [this, &frame, len] {
            Comm1_WriteCommData(frame.data(), static_cast<uint16_t>(len));
            return true;  // an unsent frame simply stays unanswered
        },
        [&w, want1, want2] { return w.reply_[1] == want1 || w.reply_[1] == want2; });
}

bool Protocol::Send_Package_VKM3(const uint8_t* buffer, size_t count, int mode, uint32_t replyWait,
                                 uint32_t total) {
    Debug_function_trace(s_, "Send_Package_VKM3");
    const ReplyRegisters& w = s_.wire;
    const uint16_t len = static_cast<uint16_t>(std::min<size_t>(count, std::numeric_limits<uint16_t>::max()));

    if (mode == 1) {
        s_.host.messageBox("Feautre not supportSend_Package_VKM3--Single", MsgKind::Information);
        return sendOnceAndWait(buffer, len, replyWait);
    }
    if (mode != 0 || count == 0 || count > std::numeric_limits<uint16_t>::max()) {
        fail();
        return false;
    }

    const bool loneContinue = count == 1 && buffer[0] == 0x5A;
    return sendWithRetries(
        buffer, len, replyWait, total, 200,
        // A refused write means the port is closed; it stays closed for the
        // rest of this request, so re-sending at once would only spin until
        // the deadline. Fail instead.
        [this, buffer, len] { return Comm1_WriteCommData(buffer, len); },
        [&w, loneContinue] {
            const uint8_t r0 = w.reply_[0];
            return r0 == 0x5A || r0 == 0x5B || r0 == 0x5C || loneContinue;
        });
}

bool Protocol::sendOnceAndWait(const uint8_t* bytes, size_t len, uint32_t replyWait) {
    ReplyRegisters& w = s_.wire;
    logRequest(bytes, len);
    w.complete_ = false;
    w.count_ = 0;
    Comm1_WriteCommData(bytes, static_cast<uint16_t>(len));
    s_.waitUntil(s_.clock.nowMs() + replyWait, [&w] { return w.complete_; });
    return true;
}

bool Protocol::sendWithRetries(const uint8_t* logged, size_t loggedLen, uint32_t replyWait, uint32_t total,
                               uint32_t animateEvery, const std::function<bool()>& sendOnce,
                               const std::function<bool()>& accepted) {
    ReplyRegisters& w = s_.wire;
    const int32_t retries = s_.st.RetryCount;
    int32_t budget = retries;
    const uint64_t deadline = s_.clock.nowMs() + total;
    silentSince_ = s_.clock.nowMs();
    giveUpAt_ = deadline;
    while (s_.clock.nowMs() < deadline) {
        animate();
        logRequest(logged, loggedLen);
        w.complete_ = false;
        // In bulk mode the reader's expected byte count stays untouched.
        if (!w.bulkMode_) w.count_ = 0;
        const uint64_t tryEnd = s_.clock.nowMs() + replyWait;
        if (!sendOnce()) break;
        waitReply(tryEnd, animateEvery);
        // A vanished card answers nothing more: no further tries.
        if (s_.link.lost() && !w.complete_) break;
        if (w.complete_) {
            silentSince_ = s_.clock.nowMs();
            if (accepted()) return true;
            // A complete reply that does not match: a busy card. Under the
            // long time-out the unanswered-try budget starts afresh.
            if (total == proto::TotalLong) {
                budget = retries;
                s_.pause(500);
            }
            continue;
        }
        if (total == proto::TotalLong) {
            if (budget == 0) break;
            --budget;
        }
    }
    fail();
    return false;
}

uint8_t Protocol::Get_Command_Serial_Number() {
    Debug_function_trace(s_, "Get_Command_Serial_Number");
    s_.wire.commandSerial_ = static_cast<uint8_t>(s_.wire.commandSerial_ + 1);
    return s_.wire.commandSerial_;
}

bool Protocol::WriteBack_Sector(uint32_t sector, std::span<const uint8_t> data) {
    Debug_function_trace(s_, "WriteBack_Sector");
    const CardGeneration g = s_.st.card.Generation;
    if (g != gen::III && g != gen::IV && g != gen::V && g != gen::VI_Test) return false;
    // Never send a sector made up partly of whatever lies behind the data.
    if (data.size() < kSectorSize) return false;

    const uint8_t code = sector == 1 ? 0xA7 : 0xA0;
    const uint8_t s1 = static_cast<uint8_t>(sector >> 8), s0 = static_cast<uint8_t>(sector);
    proto::Request head = g == gen::VI_Test ? proto::MakeRequest(proto::Cmd::WriteBackT6, {code, s1, s0})
                                            : proto::MakeRequest(proto::Cmd::WriteBack3, {code, s1, s0});
    if (!Send(head)) return false;
    const proto::CommandSpec& packet = proto::Command(proto::Cmd::DataPacket);
    for (size_t k = 0; k < proto::kPacketsPerSector; ++k) {
        if (!Send_Package_VKM3(data.data() + k * proto::kPacketSize, proto::kPacketSize, packet.mode,
                               packet.replyWait, packet.total))
            return false;
    }
    return true;
}

bool Protocol::VKM6_enter_VKM6_CMD_mode() {
    Debug_function_trace(s_, "VKM6_enter_VKM6_CMD_mode");
    Memo2_Lines_Add(s_, "", "Enter VKM6 CMD mode, send $AA to VKM6 device");
    return Send(proto::MakeRequest(proto::Cmd::EnterCmdMode6));
}

bool Protocol::Send(const proto::Request& r) {
    switch (r.sender) {
        case proto::Sender::Raw:
        case proto::Sender::RawFramed:
            return Comm1_WriteCommData(r.bytes.data(), static_cast<uint16_t>(r.count));
        case proto::Sender::SP: {
            std::array<uint8_t, kReplyBufferSize> buffer{};
            std::copy(r.bytes.begin(), r.bytes.end(), buffer.begin());
            return Send_Package(buffer, r.mode, r.replyWait, r.total);
        }
        case proto::Sender::SP3:
            return Send_Package_VKM3(r.bytes.data(), r.count, r.mode, r.replyWait, r.total);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Replies, for the operations

void Protocol::expectReply() {
    ReplyRegisters& w = s_.wire;
    w.bulkMode_ = false;
    w.complete_ = false;
    w.count_ = 0;
}

bool Protocol::awaitReply(uint32_t ms) {
    const ReplyRegisters& w = s_.wire;
    return s_.waitUntil(s_.clock.nowMs() + ms, [&w] { return w.complete_; });
}

void Protocol::expectBulk(size_t count, bool fresh) {
    ReplyRegisters& w = s_.wire;
    if (fresh) {
        w.bulk_.clear();
        w.bulk_.reserve(count);
    }
    w.bulkMode_ = true;
    w.complete_ = false;
    w.count_ = static_cast<int32_t>(std::min<size_t>(count, kFramedCountCap));
}

std::vector<uint8_t> Protocol::takeBulk() {
    ReplyRegisters& w = s_.wire;
    w.bulkMode_ = false;
    std::vector<uint8_t> out;
    out.swap(w.bulk_);
    return out;
}

void Protocol::endBulk() {
    s_.wire.bulkMode_ = false;
    s_.wire.bulk_.clear();
}

void Protocol::reset() {
    ReplyRegisters& w = s_.wire;
    const uint8_t serial = w.commandSerial_;
    w = ReplyRegisters{};
    w.commandSerial_ = serial;
}

}  // namespace vkm
