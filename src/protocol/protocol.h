// The two request senders, the reply parsers and the raw writer. The state
// between a request and its reply lives in the session's ReplyRegisters,
// which only this class touches; a Protocol is a cheap view on a session:
// make one wherever it is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "app/session.h"
#include "protocol/command_set.h"

namespace vkm {

// Two upper-case hex digits and a blank per byte ("81 70 F1 ").
std::string HexBytes(const uint8_t* data, size_t len);

class Protocol {
public:
    explicit Protocol(Session& s) : s_(s) {}

    // Makes Comm1ReceiveData the link's receive handler. The handler only
    // refers to the session, so it stays valid as long as the session does.
    void attach();

    // --- Reply parsing (main thread, one chunk per call) ------------------
    // Hands a chunk to the parser of the current generation.
    void Comm1ReceiveData(const uint8_t* buffer, size_t count);
    // Generation I/II frames: header n, n payload bytes, additive checksum.
    void VKM1_2_ReceiveDataParser(const uint8_t* buffer, size_t count);
    // Generations III to VI: every chunk is a reply of its own.
    void VKM3_ReceiveDataParser(const uint8_t* buffer, size_t count);
    // Unknown generation codes: as generation III to VI.
    void general_ReceiveDataParser(const uint8_t* buffer, size_t count);

    // --- Senders ---------------------------------------------------------
    // Frames buffer (header with n in bits 0..6, n payload bytes) with its
    // checksum and sends it. Mode 0: re-send until a reply whose byte 1
    // echoes request byte 1 or 2 plus 0x40, or until total ms. Mode 1: send
    // once, wait up to replyWait for any reply, succeed. Other modes fail.
    bool Send_Package(const std::array<uint8_t, kReplyBufferSize>& buffer, int mode, uint32_t replyWait,
                      uint32_t total);
    // Sends count bytes as they are; mode 0 accepts a reply starting with
    // 0x5A, 0x5B or 0x5C (a lone 0x5A request: any reply).
    bool Send_Package_VKM3(const uint8_t* buffer, size_t count, int mode, uint32_t replyWait, uint32_t total);
    // Hands bytes to the serial port; true when queued.
    bool Comm1_WriteCommData(const uint8_t* bytes, uint16_t count);
    // 1, 2, ..., 255, 0, 1, ...: the sequence number of self-test requests.
    uint8_t Get_Command_Serial_Number();
    // The sequence number handed out last (0 before the first).
    uint8_t lastCommandSerial() const { return s_.wire.commandSerial_; }
    // Writes one 65,536-byte sector (data must hold at least that much) with
    // the write-back header and 16 acknowledged packets. Generations III to V
    // and the test unit only.
    bool WriteBack_Sector(uint32_t sector, std::span<const uint8_t> data);
    // Puts a generation VI card into command mode (the single byte AA).
    bool VKM6_enter_VKM6_CMD_mode();

    // Sends a request from the command set with its own sender and time-outs.
    // Raw requests report whether the bytes were queued.
    bool Send(const proto::Request& r);

    // --- Replies, for the operations --------------------------------------
    // Framed replies from now on, nothing received yet: call before sending
    // a request whose reply is awaited with awaitReply.
    void expectReply();
    // Waits up to ms for a complete reply (ends early when the line is
    // lost); true when one came.
    bool awaitReply(uint32_t ms);
    bool replyComplete() const { return s_.wire.complete_; }
    // The last framed reply (the first 128 bytes of it).
    const std::array<uint8_t, kReplyBufferSize>& reply() const { return s_.wire.reply_; }
    // Framed: the bytes held; bulk: the bytes still expected.
    int32_t replyCount() const { return s_.wire.count_; }
    // True between expectBulk and takeBulk/endBulk/expectReply.
    bool receivingBulk() const { return s_.wire.bulkMode_; }

    // Bulk reads: the next `count` bytes go into the bulk stream as they
    // come (the stream is emptied first when `fresh`), complete when all
    // have arrived.
    void expectBulk(size_t count, bool fresh = true);
    size_t bulkSize() const { return s_.wire.bulk_.size(); }
    std::span<const uint8_t> bulk() const { return s_.wire.bulk_; }
    // Hands the stream over and goes back to framed replies.
    std::vector<uint8_t> takeBulk();
    // Back to framed replies; the stream is dropped.
    void endBulk();

    // The identification reply of a scan is read framed whatever card was
    // connected before.
    void setScanFramed(bool on) { s_.wire.scanFramed_ = on; }

    // Everything back to the state of a new session (framed, nothing
    // held, memory of the bulk stream released).
    void reset();

private:
    void animate();
    // Bulk mode: keeps what is still expected of a chunk and counts all of it.
    void takeBulkChunk(const uint8_t* buffer, size_t count);
    void logRequest(const uint8_t* frame, size_t n);
    bool debugWanted() const;
    void fail();
    // Waits for ReplyComplete until tryEnd; with animateEvery > 0 the status
    // animation advances at that period while waiting.
    void waitReply(uint64_t tryEnd, uint32_t animateEvery);
    // Mode 1: send once, wait up to replyWait for any reply, report success.
    bool sendOnceAndWait(const uint8_t* bytes, size_t len, uint32_t replyWait);
    // The re-send loop shared by both senders: sendOnce queues the request
    // (false: the port refused it, give up), accepted judges a complete reply.
    bool sendWithRetries(const uint8_t* logged, size_t loggedLen, uint32_t replyWait, uint32_t total,
                         uint32_t animateEvery, const std::function<bool()>& sendOnce,
                         const std::function<bool()>& accepted);

    Session& s_;
    // The current request of sendWithRetries: since when the card has said
    // nothing, and when the request gives up (0: no request running).
    uint64_t silentSince_ = 0;
    uint64_t giveUpAt_ = 0;
};

}  // namespace vkm
