// A Link with no line behind it: for sessions that never talk to a cartridge
// (loading package files from the command line, tests of pure session logic).
#pragma once

#include "app/ports.h"

namespace vkm {

class NullLink final : public Link {
public:
    void setCommName(const std::string&) override {}
    std::string commName() const override { return {}; }
    void setLineSettings(const LineSettings&) override {}
    LineSettings lineSettings() const override { return {}; }
    void OpenPort() override { throw ECommsError(kPortOpenFailText); }
    void ClosePort() override {}
    bool isOpen() const override { return false; }
    bool WriteData(const uint8_t*, size_t) override { return false; }
    void setOnReceiveData(ReceiveHandler) override {}
};

}  // namespace vkm
