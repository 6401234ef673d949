/*
 * Holds one constant table of command rows, indexed by Cmd, and builds ready-to-send Request
 * values from it. Each row gives a name, sender, mode, template length, a byte template in which P
 * marks parameter slots, a reply wait, a total time-out and the accepted reply. A compile-time
 * check ties each row's position to its Cmd value, so Command can look a row up by plain index.
 * MakeRequest copies the row's sender, mode and time-outs, fills fixed bytes and parameter slots
 * in template order, and for RawFramed rows appends the FrameChecksum byte.
 */
#include "protocol/command_set.h"

#include <stdexcept>

namespace vkm::proto {

namespace {

using A = Accept;
using S = Sender;

// Template helper: up to 14 bytes, the rest unused.
constexpr std::array<int16_t, kMaxTemplate> T(std::initializer_list<int16_t> b) {
    // Unused entries stay 0; MakeRequest reads only the first length entries of a row, so they
    // never reach a request.
    std::array<int16_t, kMaxTemplate> a{};
    size_t i = 0;
    // The list goes in from the front, so a row's template entries line up with the request bytes
    // they become.
    for (int16_t v : b) a[i++] = v;
    return a;
}

// Rows must follow the order of Cmd. Rows with the same bytes, such as StartProgram3 and
// StartProgram45, differ only in their time-outs. DataPacket and DataPacketShort have length 0, so
// MakeRequest gives them no template bytes and a count of 0.
constexpr std::array<CommandSpec, static_cast<size_t>(Cmd::Count_)> kTable = {{
    {Cmd::Identify, "identify", S::Raw, 0, 1, T({0x80}), ReplyWaitStandard, ReplyWaitStandard, A::Identify},
    {Cmd::Ping, "ping", S::SP, 0, 2, T({0x81, 0x70}), ReplyWaitShort, TotalPing, A::Echo40},
    {Cmd::Ping6, "ping VI", S::SP, 0, 3, T({0x02, 0x81, 0x70}), ReplyWaitShort, TotalPing, A::Echo40},
    {Cmd::Release, "release", S::SP, 1, 2, T({0x81, 0x90}), ReplyWaitShort, ReplyWaitShort, A::None},
    {Cmd::WriteRegister, "write register", S::SP, 0, 3, T({0x82, P, P}), ReplyWaitStandard, TotalStandard,
     A::Echo40},
    {Cmd::WriteRegisterLong, "write register (erase)", S::SP, 0, 3, T({0x82, P, P}), ReplyWaitStandard, TotalLong,
     A::Echo40},
    {Cmd::ProgramSector12, "program sector", S::SP, 0, 4, T({0x83, 0x10, 0xFF, 0xFF}), ReplyWaitStandard,
     TotalStandard, A::Echo40},
    {Cmd::ReadSector12, "read sector", S::SP, 0, 4, T({0x83, 0x20, 0xFF, 0xFF}), ReplyWaitStandard, TotalStandard,
     A::Echo40},
    {Cmd::CheckSector12, "check sector", S::RawFramed, 0, 2, T({0x81, 0x30}), ReplyWaitCheck, ReplyWaitCheck,
     A::Framed},
    {Cmd::QcStep12, "quality-control step", S::RawFramed, 0, 3, T({0x82, 0xB0, P}), ReplyWaitCheck, ReplyWaitCheck,
     A::Framed},
    {Cmd::QcStepA0_12, "quality-control step A0", S::RawFramed, 0, 3, T({0x82, 0xA0, P}), ReplyWaitCheck,
     ReplyWaitCheck, A::Framed},
    {Cmd::StartProgram3, "start programming", S::SP3, 0, 7, T({0xA0, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitStandard, TotalStandard, A::Ack},
    {Cmd::StartProgram45, "start programming", S::SP3, 0, 7, T({0xA0, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitSector, TotalSector, A::Ack},
    {Cmd::StartProgram45Sys, "start system write", S::SP3, 0, 9, T({0xA7, P, P, 0x00, 0x00, 0x00, 0x10, P, P}),
     ReplyWaitSector, TotalSector, A::Ack},
    {Cmd::DataPacket, "data packet", S::SP3, 0, 0, T({}), ReplyWaitStandard, TotalStandard, A::Ack},
    {Cmd::DataPacketShort, "data packet", S::SP3, 0, 0, T({}), ReplyWaitStandard, ReplyWaitStandard, A::Ack},
    {Cmd::StartRead3, "start reading", S::SP3, 0, 7, T({0xA1, P, P, 0x00, 0x00, 0x00, 0x10}), ReplyWaitStandard,
     TotalStandard, A::AckThenBulk},
    {Cmd::StartRead45, "start reading", S::SP3, 0, 7, T({0xA1, P, P, 0x00, 0x00, 0x00, 0x10}), ReplyWaitSector,
     TotalSector, A::AckThenBulk},
    {Cmd::StartRead45Logical, "start reading (mapped)", S::SP3, 0, 9,
     T({0xA8, P, P, 0x00, 0x00, 0x00, 0x10, P, P}), ReplyWaitSector, TotalSector, A::AckThenBulk},
    {Cmd::Continue, "continue", S::SP3, 0, 1, T({0x5A}), ReplyWaitStandard, TotalStandard, A::AnyReply},
    {Cmd::EraseBlock, "erase block", S::SP3, 0, 3, T({0xA2, P, P}), TotalLong, TotalLong, A::Ack},
    {Cmd::EraseChip, "erase chip", S::SP3, 0, 1, T({0xA3}), ReplyWaitVeryLong, TotalLong, A::Ack},
    {Cmd::QcBlank, "quality-control blank test", S::SP3, 0, 2, T({0xA5, P}), ReplyWaitVeryLong, TotalStandard,
     A::Ack},
    {Cmd::QcLoop, "quality-control loop test", S::SP3, 0, 2, T({0xA6, P}), ReplyWaitVeryLong, TotalStandard,
     A::Ack},
    {Cmd::WriteBack3, "write back", S::SP3, 0, 7, T({P, P, P, 0x00, 0x00, 0x00, 0x10}), ReplyWaitStandard,
     TotalStandard, A::Ack},
    {Cmd::WriteBackT6, "write back", S::SP3, 0, 10, T({0x0A, P, 0x00, 0x00, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitStandard, TotalStandard, A::Ack},
    {Cmd::EnterCmdMode6, "enter command mode", S::SP3, 0, 1, T({0xAA}), ReplyWaitStandard, TotalStandard, A::Ack},
    {Cmd::StartProgram6, "start programming", S::SP3, 0, 10, T({0x09, 0xA0, P, P, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitSector, TotalSector, A::Ack},
    {Cmd::StartRead6, "start reading", S::SP3, 0, 10, T({0x09, 0xA1, P, P, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitSector, TotalSector, A::AckThenBulk},
    {Cmd::StartRead6Logical, "start reading (mapped)", S::SP3, 0, 14,
     T({0x0D, 0xA8, P, P, P, P, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), ReplyWaitSector, TotalSector,
     A::AckThenBulk},
    {Cmd::Continue6, "continue", S::SP3, 0, 3, T({0x02, 0x5A, 0x00}), ReplyWaitSector, TotalSector, A::Ack},
    {Cmd::WriteSystem6, "write system area", S::SP3, 0, 5, T({0x04, 0xAB, P, P, P}), ReplyWaitSector, TotalSector,
     A::Ack},
    {Cmd::Release6, "release VI", S::SP3, 0, 6, T({0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}), ReplyWaitStandard,
     TotalStandard, A::Ack},
    {Cmd::ProgramT6, "start programming", S::SP3, 0, 10, T({0x09, 0xA0, 0x00, 0x00, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitSector, TotalSector, A::Ack},
    {Cmd::ProgramT6Sys, "start system write", S::SP3, 0, 14,
     T({0x0D, 0xA7, 0x00, 0x00, P, P, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, P, P}), ReplyWaitSector, TotalSector,
     A::Ack},
    {Cmd::ReadT6, "start reading", S::SP3, 0, 10, T({0x09, 0xA1, 0x00, 0x00, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitSector, TotalSector, A::AckThenBulk},
    {Cmd::ReadT6Logical, "start reading (mapped)", S::SP3, 0, 14,
     T({0x0D, 0xA8, 0x00, 0x00, P, P, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, P, P}), ReplyWaitSector, TotalSector,
     A::AckThenBulk},
    {Cmd::StartProgram3Sys, "start system write", S::SP3, 0, 7, T({0xA7, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitStandard, TotalStandard, A::Ack},
    {Cmd::StartRead3Logical, "start reading (catalogue)", S::SP3, 0, 7, T({0xA8, P, P, 0x00, 0x00, 0x00, 0x10}),
     ReplyWaitStandard, TotalStandard, A::AckThenBulk},
}};

// The table is indexed by Cmd: catch a misplaced row at compile time.
constexpr bool TableInOrder() {
    // Compares each row's id with its index; a misplaced row, or a missing one that shifts the
    // rows after it, makes this false and stops the build.
    for (size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<size_t>(kTable[i].id) != i) return false;
    return true;
}
static_assert(TableInOrder(), "command table rows must follow the order of Cmd");

}  // namespace

// at() throws std::out_of_range for Count_ or any larger value instead of reading past the table.
const CommandSpec& Command(Cmd c) { return kTable.at(static_cast<size_t>(c)); }

const std::array<CommandSpec, static_cast<size_t>(Cmd::Count_)>& CommandTable() { return kTable; }

// The sum is cut to its low 8 bits, e.g. 82 B0 05 sums to 0x137 and gives 0x37.
uint8_t FrameChecksum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Example: MakeRequest(Cmd::EraseBlock, {0x01, 0x2C}) gives A2 01 2C with count 3;
// MakeRequest(Cmd::CheckSector12) gives 81 30 B1 with count 3, the last byte being the appended
// checksum.
Request MakeRequest(Cmd c, std::initializer_list<uint8_t> params) {
    const CommandSpec& spec = Command(c);
    Request r;
    r.cmd = c;
    r.sender = spec.sender;
    r.mode = spec.mode;
    r.replyWait = spec.replyWait;
    r.total = spec.total;
    // Parameters are used strictly in the order their P slots appear in the template.
    auto p = params.begin();
    // For length-0 rows this loop does not run, so any parameter passed is rejected as one too
    // many.
    for (size_t i = 0; i < spec.length; ++i) {
        if (spec.pattern[i] == P) {
            if (p == params.end()) throw std::invalid_argument("too few parameters for " + std::string(spec.name));
            r.bytes[i] = *p++;
        } else {
            r.bytes[i] = static_cast<uint8_t>(spec.pattern[i]);
        }
    }
    // Together with the check in the loop, the parameter count must equal the number of P slots
    // exactly.
    if (p != params.end()) throw std::invalid_argument("too many parameters for " + std::string(spec.name));
    r.count = spec.length;
    // Only RawFramed rows get their checksum here, over the template bytes, so count becomes
    // length + 1; SP rows get theirs from Send_Package, and SP3 rows carry none.
    if (spec.sender == Sender::RawFramed) r.bytes[r.count++] = FrameChecksum(r.bytes.data(), spec.length);
    return r;
}

}  // namespace vkm::proto
