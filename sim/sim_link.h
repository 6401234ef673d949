// A simulated cartridge behind the Link port, in process: what the host
// writes reaches the card at once, and the card's replies come back as
// received chunks on the main thread through EventPump::postAt, so with a
// VirtualClock a whole exchange runs instantly and deterministically.
// Main thread only (WriteData schedules through EventPump::postAt); the pump
// and the clock must outlive the link.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ports.h"
#include "sim/cartridge.h"

namespace vkm::sim {

class SimLink final : public vkm::Link {
public:
    SimLink(vkm::EventPump& pump, vkm::Clock& clock, CartridgeConfig cfg);
    SimLink(vkm::EventPump& pump, vkm::Clock& clock, std::shared_ptr<Cartridge> cartridge);
    ~SimLink() override;
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    Cartridge& cartridge() { return *cart_; }
    std::shared_ptr<Cartridge> sharedCartridge() { return cart_; }

    // Port names behind which the card sits (default: every name). A name
    // in the silent set opens but nothing answers; any other name fails to
    // open with ECommsError("Error opening serial port").
    void setAnsweringPorts(std::vector<std::string> names);
    void setSilentPorts(std::vector<std::string> names);

    // vkm::Link
    void setCommName(const std::string& name) override { name_ = name; }
    std::string commName() const override { return name_; }
    void setLineSettings(const LineSettings& s) override;
    LineSettings lineSettings() const override { return settings_; }
    void OpenPort() override;
    void ClosePort() override;
    bool isOpen() const override { return open_; }
    bool WriteData(const uint8_t* data, size_t len) override;
    void setOnReceiveData(ReceiveHandler h) override { handler_ = std::move(h); }
    std::string lostReason() const override { return lost_; }

    // Pulls the cable: the open line is lost at once (as a pty whose other
    // end closed: "Input/output error") and the port cannot be opened again
    // until plugIn(). The card's unplug fault does the same by itself.
    void pullCable();
    void plugIn() { unplugged_ = false; }

    // Counters for tests.
    size_t openCount() const { return openCount_; }
    size_t bytesWritten() const { return bytesWritten_; }

private:
    void install();
    void scheduleWake();
    void checkUnplugged();
    bool answers(const std::string& name) const;

    vkm::EventPump& pump_;
    vkm::Clock& clock_;
    std::shared_ptr<Cartridge> cart_;
    std::string name_;
    LineSettings settings_;
    bool open_ = false;
    bool toCard_ = false;            // the open port is the one the card sits behind
    bool allAnswer_ = true;
    std::set<std::string> answering_;
    std::set<std::string> silent_;
    ReceiveHandler handler_;
    uint64_t session_ = 0;           // bumps on every open/close: stale deliveries are dropped
    std::set<vkm::EventPump::TimerId> pending_;
    vkm::EventPump::TimerId wakeTimer_ = 0;
    uint64_t wakeAt_ = 0;
    size_t openCount_ = 0;
    size_t bytesWritten_ = 0;
    std::string lost_;        // why the open line is gone; empty while it works
    bool unplugged_ = false;  // the cable is out: opening fails
    bool cardUnplugSeen_ = false;
};

}  // namespace vkm::sim
