// A Link that passes everything on to another link: the base of links that
// stand between a session and its line to watch or change what passes (a
// recording, injected faults). They override only what they change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/ports.h"

namespace vkm {

class ForwardingLink : public Link {
public:
    explicit ForwardingLink(Link& inner) : inner_(inner) {}

    void setCommName(const std::string& name) override { inner_.setCommName(name); }
    std::string commName() const override { return inner_.commName(); }
    void setLineSettings(const LineSettings& s) override { inner_.setLineSettings(s); }
    LineSettings lineSettings() const override { return inner_.lineSettings(); }
    void OpenPort() override { inner_.OpenPort(); }
    void ClosePort() override { inner_.ClosePort(); }
    bool isOpen() const override { return inner_.isOpen(); }
    bool WriteData(const uint8_t* data, size_t len) override { return inner_.WriteData(data, len); }
    void setOnReceiveData(ReceiveHandler h) override { inner_.setOnReceiveData(std::move(h)); }
    void setReadIntervalTimeout(uint32_t ms) override { inner_.setReadIntervalTimeout(ms); }
    std::string lostReason() const override { return inner_.lostReason(); }

private:
    Link& inner_;
};

}  // namespace vkm
