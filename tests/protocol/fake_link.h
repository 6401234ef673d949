// A scripted Link for exact-timing protocol tests: records every write with
// its time and lets the test answer each write with chunks delivered through
// the event pump after chosen delays.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/ports.h"

namespace vkm::test {

class FakeLink final : public Link {
public:
    struct Write {
        uint64_t atMs;
        std::vector<uint8_t> bytes;
    };
    struct Chunk {
        uint32_t delayMs;
        std::vector<uint8_t> bytes;
    };
    // Called for every accepted write; returns the reply chunks.
    using Script = std::function<std::vector<Chunk>(const std::vector<uint8_t>& sent, size_t writeIndex)>;

    FakeLink(EventPump& pump, Clock& clock) : pump_(pump), clock_(clock) {}

    void setCommName(const std::string& n) override { name_ = n; }
    std::string commName() const override { return name_; }
    void setLineSettings(const LineSettings& s) override { settings_ = s; }
    LineSettings lineSettings() const override { return settings_; }
    void OpenPort() override {
        if (open_) throw ECommsError("This serial port already opened");
        if (failOpen || unopenable.count(name_)) throw ECommsError("Error opening serial port");
        open_ = true;
        ++opens;
    }
    void ClosePort() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool WriteData(const uint8_t* data, size_t len) override {
        if (!open_ || len == 0) return false;
        writes.push_back({clock_.nowMs(), std::vector<uint8_t>(data, data + len)});
        if (script) {
            for (auto& c : script(writes.back().bytes, writes.size() - 1)) deliver(c.delayMs, std::move(c.bytes));
        }
        return true;
    }
    void setOnReceiveData(ReceiveHandler h) override { handler_ = std::move(h); }

    // Delivers a chunk through the pump after delayMs.
    void deliver(uint32_t delayMs, std::vector<uint8_t> bytes) {
        pump_.postAt(clock_.nowMs() + delayMs, [this, b = std::move(bytes)] {
            if (handler_) handler_(b.data(), b.size());
        });
    }

    Script script;
    std::vector<Write> writes;
    bool failOpen = false;
    std::set<std::string> unopenable;
    int opens = 0;

private:
    EventPump& pump_;
    Clock& clock_;
    std::string name_;
    LineSettings settings_;
    bool open_ = false;
    ReceiveHandler handler_;
};

// A generation I/II frame: header n, payload, additive checksum.
inline std::vector<uint8_t> Frame(uint8_t header, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f(payload.size() + 2);
    f[0] = header;
    uint8_t sum = header;
    for (size_t i = 0; i < payload.size(); ++i) {
        f[i + 1] = payload[i];
        sum = static_cast<uint8_t>(sum + payload[i]);
    }
    f.back() = sum;
    return f;
}

}  // namespace vkm::test
