// The cartridge command set: every request the program sends, with its
// bytes, sender, time-outs and the reply it accepts, in one table. Every
// operation builds its requests from here (MakeRequest) instead of writing
// bytes of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vkm::proto {

// Time-outs in milliseconds; callers choose among these.
constexpr uint32_t ReplyWaitStandard = 1000;    // wait for one reply after each send
constexpr uint32_t ReplyWaitShort = 300;        // ping and release
constexpr uint32_t TotalStandard = 2000;        // total time of an ordinary request
constexpr uint32_t TotalPing = 500;             // total time of the ping
constexpr uint32_t TotalLong = 200000;          // erase and long operations; counted re-sends
constexpr uint32_t ReplyWaitVeryLong = 2400000; // whole-chip erase, self-test of III and later
// Wider windows of the generation IV/V/VI sector commands.
constexpr uint32_t ReplyWaitSector = 5000;
constexpr uint32_t TotalSector = 10000;
// Reply wait of the raw check and quality-control frames of generations I/II.
constexpr uint32_t ReplyWaitCheck = 10000;

constexpr size_t kPacketSize = 4096;       // one data packet of a sector transfer
constexpr size_t kPacketsPerSector = 16;

// Which routine sends a request.
enum class Sender : uint8_t {
    Raw,        // Comm1_WriteCommData, bytes as they are
    RawFramed,  // Comm1_WriteCommData of a generation I/II frame (checksum appended here)
    SP,         // Send_Package: generation I/II framing, checksum added by the sender
    SP3,        // Send_Package_VKM3: bytes as they are, acknowledgement reply
};

// What reply a request accepts.
enum class Accept : uint8_t {
    Identify,    // framed reply with reply[1] = C0
    Echo40,      // reply[1] = request byte 1 or 2 plus 0x40
    Ack,         // reply[0] is 'Z' (0x5A), 0x5B or 0x5C
    AnyReply,    // any completed reply (the single byte 5A)
    None,        // fire and forget
    Framed,      // a framed reply the operation judges itself
    AckThenBulk, // acknowledgement, then a bulk transfer
    Bulk,        // bulk data straight away
};

enum class Cmd : uint8_t {
    Identify,            // 80, raw during the port scan
    Ping,                // 81 70 (I, II; also III to V and the test unit)
    Ping6,               // 02 81 70 (VI)
    Release,             // 81 90 (I, II)
    WriteRegister,       // 82 r v (I, II)
    WriteRegisterLong,   // 82 r v, final step of an erase (I, II)
    ProgramSector12,     // 83 10 FF FF, then 16 raw packets (I, II)
    ReadSector12,        // 83 20 FF FF, then bulk receive (I, II)
    CheckSector12,       // 81 30 + checksum, raw (I, II)
    QcStep12,            // 82 B0 v + checksum, raw (I, II)
    QcStepA0_12,         // 82 A0 v + checksum, raw (I, II)
    StartProgram3,       // A0 s1 s0 00 00 00 10 (III)
    StartProgram45,      // A0 s1 s0 00 00 00 10 (IV, V)
    StartProgram45Sys,   // A7 s1 s0 00 00 00 10 a1 a0 (IV, V system write)
    DataPacket,          // 4096 data bytes, 1000/2000
    DataPacketShort,     // 4096 data bytes, 1000/1000
    StartRead3,          // A1 s1 s0 00 00 00 10 (III)
    StartRead45,         // A1 s1 s0 00 00 00 10 (IV, V)
    StartRead45Logical,  // A8 s1 s0 00 00 00 10 a1 a0 (IV, V, logical sector through the mapping)
    Continue,            // 5A (III to V)
    EraseBlock,          // A2 s1 s0 (III and later)
    EraseChip,           // A3 (III and later)
    QcBlank,             // A5 q (III and later)
    QcLoop,              // A6 q (III and later)
    WriteBack3,          // A7/A0 s1 s0 00 00 00 10 (III to V)
    WriteBackT6,         // 0A A7/A0 00 00 s1 s0 00 00 00 10 (test unit)
    EnterCmdMode6,       // AA (VI)
    StartProgram6,       // 09 A0 a3 a2 a1 a0 00 00 00 10 (VI)
    StartRead6,          // 09 A1 a3 a2 a1 a0 00 00 00 10 (VI)
    StartRead6Logical,   // 0D A8 a3 a2 a1 a0 00 00 00 10 00 00 00 01 (VI)
    Continue6,           // 02 5A 00 (VI and the test unit)
    WriteSystem6,        // 04 AB z c1 c0 (VI)
    Release6,            // 12 BE CB FB F7 D1 (VI)
    ProgramT6,           // 09 A0 00 00 p1 p0 00 00 00 10 (test unit)
    ProgramT6Sys,        // 0D A7 00 00 p1 p0 00 00 00 10 00 00 s1 s0 (test unit)
    ReadT6,              // 09 A1 00 00 p1 p0 00 00 00 10 (test unit)
    ReadT6Logical,       // 0D A8 00 00 p1 p0 00 00 00 10 00 00 s1 s0 (test unit)
    StartProgram3Sys,    // A7 s1 s0 00 00 00 10 (III, the catalogue sector)
    StartRead3Logical,   // A8 s1 s0 00 00 00 10 (III, the catalogue sector; also the pair erase's partner read)
    Count_
};

// A byte of a request template: a fixed value, or a parameter slot (P)
// filled in order by MakeRequest.
constexpr int16_t P = -1;
constexpr size_t kMaxTemplate = 14;

struct CommandSpec {
    Cmd id;
    std::string_view name;
    Sender sender;
    uint8_t mode;        // sender mode: 0 wait for the accepted reply, 1 fire and forget
    uint8_t length;      // template bytes (without the frame checksum); 0 = caller's data
    std::array<int16_t, kMaxTemplate> pattern;
    uint32_t replyWait;  // ms
    uint32_t total;      // ms
    Accept accept;
};

// The table, indexed by Cmd.
const CommandSpec& Command(Cmd c);
const std::array<CommandSpec, static_cast<size_t>(Cmd::Count_)>& CommandTable();

// A request ready for its sender.
struct Request {
    Cmd cmd = Cmd::Identify;
    std::array<uint8_t, 128> bytes{};
    size_t count = 0;  // bytes to send (for RawFramed including the checksum)
    Sender sender = Sender::Raw;
    uint8_t mode = 0;
    uint32_t replyWait = 0;
    uint32_t total = 0;
};

// Fills the template's parameter slots in order. The number of parameters
// must match the template's slots (std::invalid_argument otherwise).
Request MakeRequest(Cmd c, std::initializer_list<uint8_t> params = {});

// Additive checksum of a generation I/II frame: sum of bytes, modulo 256.
uint8_t FrameChecksum(const uint8_t* bytes, size_t n);

}  // namespace vkm::proto
