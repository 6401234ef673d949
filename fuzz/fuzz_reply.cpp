// libFuzzer target: the reply parsers on arbitrary chunks from the line, and
// identification of every framed reply they complete.
//
// Input: byte 0 chooses the parser state (bits 0-2 the generation code, bit
// 3 bulk mode, bit 4 a scan's framed reading, bit 5 protocol lines in the
// debug log), bytes 1-2 the bulk byte count expected (big-endian); then
// chunks, each a length byte (chunk of length + 1 bytes) and its bytes.
#include <cstdlib>

#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "device/identify.h"
#include "protocol/protocol.h"

namespace {

void CheckIdentification(const std::array<uint8_t, vkm::kReplyBufferSize>& reply) {
    for (uint8_t appMode = 0; appMode < 4; ++appMode) {
        const vkm::Identification id = vkm::IdentifyReply(reply, appMode);
        if (id.accepted == !id.fault.empty()) std::abort();  // a refusal always says why
        if (id.accepted && (id.sectorCount == 0 || id.logLines.empty())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    vkm::NullLink link;
    vkm::Host host;
    vkm::VirtualClock clock;
    vkm::PlainEventPump pump(clock);
    vkm::Session s(vkm::Edition{}, host, pump, clock, link);
    vkm::SessionState& st = s.st;
    vkm::Protocol proto(s);

    // 7 is no generation: the parser falls back to the framing of III and later.
    WriteIdentity(st).Generation = static_cast<vkm::CardGeneration>(data[0] & 7);
    const bool bulk = (data[0] & 8) != 0;
    const bool scan = (data[0] & 16) != 0;
    proto.setScanFramed(scan);
    st.DebugLogOn = true;
    st.DebugFilter = (data[0] & 32) == 0;
    const int32_t expected = data[1] << 8 | data[2];
    if (bulk) {
        proto.expectBulk(static_cast<size_t>(expected));
    } else {
        proto.expectReply();
    }
    const bool framedI_II = scan || st.card.Generation <= vkm::gen::II;

    size_t at = 3, received = 0;
    bool reachedZero = false;
    while (at < size) {
        size_t len = size_t{data[at++]} + 1;
        if (len > size - at) len = size - at;
        if (len == 0) break;
        const std::array<uint8_t, vkm::kReplyBufferSize> before = proto.reply();
        proto.Comm1ReceiveData(data + at, len);
        at += len;
        received += len;

        if (bulk) {
            // Only what was expected is kept, however much the card sends.
            if (proto.bulkSize() != std::min<size_t>(received, static_cast<size_t>(expected))) std::abort();
            if (proto.reply() != before) std::abort();  // bulk data never reaches the reply buffer
            if (proto.replyCount() == 0) reachedZero = true;
            if (proto.replyComplete() != reachedZero) std::abort();
            continue;
        }
        if (proto.replyCount() < 0) std::abort();
        if (!framedI_II) {
            // Each chunk is a reply of its own, at most the buffer's size.
            if (!proto.replyComplete() || proto.replyCount() != static_cast<int32_t>(std::min(len, vkm::kReplyBufferSize)))
                std::abort();
        } else if (proto.replyComplete()) {
            // A complete frame lies inside the buffer and its checksum holds.
            const int32_t n = proto.reply()[0] & 0x7F, held = proto.replyCount();
            if ((held != n + 2 && held != n + 6) || held > static_cast<int32_t>(vkm::kReplyBufferSize)) std::abort();
            if (vkm::proto::FrameChecksum(proto.reply().data(), static_cast<size_t>(held - 1)) !=
                proto.reply()[static_cast<size_t>(held - 1)])
                std::abort();
            CheckIdentification(proto.reply());
            std::array<uint8_t, 8> identity{};
            std::copy(proto.reply().begin() + 2, proto.reply().begin() + 10, identity.begin());
            for (const vkm::CardGeneration g : vkm::kAllGenerations)
                if (vkm::SerialNumberShown(g, identity).empty()) std::abort();
            if (vkm::SerialNumberKeyOf(identity).size() != 8) std::abort();
        }
        // What a sender does before it waits for the next reply.
        proto.expectReply();
    }
    return 0;
}
