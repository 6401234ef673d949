// Sector transfer of a generation VI card: 10-byte length-prefixed
// requests, 16 acknowledged packets of 4,096 bytes per sector, and reads
// fetched packet by packet in bulk mode.
#include <algorithm>
#include <cstring>

#include "app/logs.h"
#include "device/sector_ops.h"
#include "fs6/vkm6_card.h"
#include "protocol/protocol.h"

namespace vkm {

namespace {

constexpr uint32_t kPacketRetryPauseMs = 700;    // between attempts of a sector write
constexpr uint32_t kSystemRetryPauseMs = 7000;   // between attempts of a system-space write

// Gives the big-endian bytes of v, used for the sector number in a program request.
std::array<uint8_t, 4> Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Copies len bytes of src from offset into out, 0xFF where src ends.
void CopyPadded(const std::vector<uint8_t>& src, uint64_t offset, std::span<uint8_t> out) {
    // Everything past the end of src reads as 0xFF. For example, a 100-byte src at offset 60 into
    // a 64-byte out copies 40 bytes and leaves 24 bytes at 0xFF; an offset at or past the end
    // gives all 0xFF.
    std::fill(out.begin(), out.end(), 0xFF);
    if (offset >= src.size()) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), src.size() - offset));
    std::memcpy(out.data(), src.data() + offset, n);
}

}  // namespace

uint16_t VKM6_SystemSpacePackets(size_t bytes) {
    // Rounds up to whole sectors before counting packets, then caps at 0xFFFF to fit the 16-bit
    // count; 70000 bytes take 2 sectors, so 32 packets.
    const size_t blocks = (bytes + kSectorSize - 1) / kSectorSize;
    return static_cast<uint16_t>(std::min<size_t>(blocks * proto::kPacketsPerSector, 0xFFFF));
}

// Fills out with one sector's bytes, choosing the source by where sector lies: directory table,
// allocation table or data area; block is the sector's index within that source.
void VKM6Card::positionSource(uint32_t sector, uint32_t block, std::span<uint8_t> out) {
    const VKM6Geometry& g = fs_.geometry();
    SessionState& st = s_.st;
    if (sector < g.VKM6_N_dirTable) {
        CopyPadded(dirImage_, static_cast<uint64_t>(block) * kSectorSize, out);
    } else if (sector >= VKM6_EndDataUnit(g)) {
        CopyPadded(allocImage_, 0, out);  // the one-sector image, whatever the block
    } else if (st.Bn2Loaded) {
        std::fill(out.begin(), out.end(), 0xFF);
        if (!source_.is_open()) return;
        // Clears the eof or fail state left by an earlier short read; without this, seekg and read
        // would do nothing.
        source_.clear();
        source_.seekg(static_cast<std::streamoff>(sourceOffset_ + static_cast<uint64_t>(block) * kSectorSize));
        source_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        const std::streamsize got = std::max<std::streamsize>(0, source_.gcount());
        // gcount is the number of bytes actually read, so a final partial sector ends in 0xFF.
        std::fill(out.begin() + got, out.end(), 0xFF);  // past the end of the package
    } else if (st.RawImageLoaded) {
        CopyPadded(st.ProgramImage, static_cast<uint64_t>(block) * kSectorSize, out);
    } else {
        CopyPadded(st.LoadedImage, static_cast<uint64_t>(block) * kSectorSize, out);
    }
}

// Sends count packets of kPacketSize bytes each and stops at the first one not answered; count 0
// returns true.
bool VKM6Card::sendPackets(const uint8_t* data, uint32_t count, bool systemSpace) {
    Protocol proto(s_);
    const proto::CommandSpec& packet = proto::Command(proto::Cmd::DataPacketShort);
    for (uint32_t k = 0; k < count; ++k) {
        if (proto.Send_Package_VKM3(data + static_cast<size_t>(k) * proto::kPacketSize, proto::kPacketSize,
                                    packet.mode, packet.replyWait, packet.total))
            continue;
        // The sector write names the byte offset, the system write the packets sent.
        logLine("send_write_pkg_no_response,pkg: " +
                std::to_string(systemSpace ? k : k * static_cast<uint32_t>(proto::kPacketSize)));
        return false;
    }
    return true;
}

bool VKM6Card::writeAttempts(const char* busyText, const proto::Request& request, std::vector<uint8_t>& data,
                             bool systemSpace, uint32_t pauseMs, const std::function<void()>& position) {
    SessionState& st = s_.st;
    // The busy flag keeps a second write from starting while one runs; the caller gets false after
    // the message.
    if (st.Flag_test_busy) {
        s_.host.messageBox(busyText, MsgKind::Information);
        return false;
    }
    st.Flag_test_busy = true;
    Protocol proto(s_);
    const uint32_t packets = static_cast<uint32_t>(data.size() / proto::kPacketSize);
    bool ok = false;
    for (int32_t attempts = st.RetryCount; Attempt(s_, attempts, st.RetryCount) && !ok; --attempts) {
        // Running position on each attempt refills data before the request, so the sector buffer
        // is read from its source on every try.
        if (position) position();
        if (!proto.Send(request)) continue;  // an unanswered request uses its attempt
        if (sendPackets(data.data(), packets, systemSpace)) {
            ok = true;
        } else {
            // Only a failed packet run pauses; a failed request goes straight to the next attempt.
            s_.pause(pauseMs);
        }
    }
    if (!ok) ShowFault(s_, "0032");
    // The busy flag is cleared on success and failure alike, after any fault is shown.
    st.Flag_test_busy = false;
    return ok;
}

bool VKM6Card::VKM6_program_sector(uint32_t sector, uint8_t /*mode*/, uint32_t block) {
    Debug_function_trace(s_, "VKM6_program_sector");
    // Starts zeroed; the position callback fills it through positionSource before each attempt.
    std::vector<uint8_t> data(kSectorSize);
    const auto a = Be32(sector);
    // The request carries the sector number as four big-endian bytes; the mode parameter is not
    // used.
    return writeAttempts("VKM6_program_sector-- (Flag_test_busy  = TRUE)",
                         proto::MakeRequest(proto::Cmd::StartProgram6, {a[0], a[1], a[2], a[3]}), data, false,
                         kPacketRetryPauseMs, [&] { positionSource(sector, block, data); });
}

std::vector<uint8_t> VKM6Card::VKM6_Function_ReadSector(uint32_t sector, uint8_t form) {
    return VKM6_ReadSector(s_, sector, form).bytes;
}

bool VKM6Card::VKM6_WriteSystemSpace(uint8_t area, uint16_t firstBlock, uint16_t count) {
    Debug_function_trace(s_, "VKM6_WriteSystemSpace");
    std::vector<uint8_t> data(static_cast<size_t>(count) * proto::kPacketSize);
    // Filled once from the program image, starting firstBlock sectors in and padded with 0xFF past
    // its end; there is no position callback, so every attempt resends the same bytes.
    CopyPadded(s_.st.ProgramImage, static_cast<uint64_t>(firstBlock) * kSectorSize, data);
    // The request bytes are the area, then the packet count with the high byte first.
    return writeAttempts(
        "VKM6_program_sVKM6_WriteSystemSpace, (Flag_test_busy  = TRUE)",
        proto::MakeRequest(proto::Cmd::WriteSystem6, {area, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}),
        data, true, kSystemRetryPauseMs, {});
}

}  // namespace vkm
