// A Link between a session and another link that lets a test lose, change
// or hold back what the card sends, from any moment on: a reply that never
// arrives, a corrupted byte, a refusal in place of an acknowledgement, a card
// that goes silent. Requests pass unchanged (and can be watched).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/forwarding_link.h"

namespace vkm::test {

class FaultLink final : public ForwardingLink {
public:
    explicit FaultLink(Link& inner) : ForwardingLink(inner) {}

    // Called with every reply chunk before the session sees it; it may
    // change the bytes. False drops the chunk.
    std::function<bool(std::vector<uint8_t>& chunk)> onReply;
    // Called with every write of the host.
    std::function<void(const uint8_t* data, size_t len)> onWrite;
    // Nothing the card sends arrives any more.
    bool silent = false;
    // The line is cut: nothing passes either way (a pulled cable, a card
    // without power in the middle of a transfer).
    bool cut = false;

    bool WriteData(const uint8_t* data, size_t len) override {
        if (onWrite) onWrite(data, len);
        if (cut) return true;
        return ForwardingLink::WriteData(data, len);
    }
    void setOnReceiveData(ReceiveHandler h) override {
        ForwardingLink::setOnReceiveData([this, h = std::move(h)](const uint8_t* data, size_t len) {
            if (silent || cut) return;
            std::vector<uint8_t> chunk(data, data + len);
            if (onReply && !onReply(chunk)) return;
            if (!chunk.empty()) h(chunk.data(), chunk.size());
        });
    }
};

}  // namespace vkm::test
