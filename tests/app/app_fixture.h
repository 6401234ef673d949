// A session on a virtual clock with a host that also records the calls the
// shell makes beyond the common recording host.
#pragma once

#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "app/session.h"
#include "support/recording_host.h"

namespace vkm::test {

// A link that only records: it keeps the port name and read interval, counts closes, and never
// delivers received data.
class CountingLink final : public Link {
public:
    void setCommName(const std::string& n) override { name = n; }
    std::string commName() const override { return name; }
    void setLineSettings(const LineSettings&) override {}
    LineSettings lineSettings() const override { return {}; }
    void OpenPort() override { open = true; }
    void ClosePort() override {
        ++closes;
        open = false;
        // The count and the closed state change before the throw, so a test sees the close even
        // when it throws.
        if (throwOnClose) throw ECommsError("close failed");
    }
    bool isOpen() const override { return open; }
    // A write succeeds only on an open port with at least one byte, and the bytes are discarded.
    bool WriteData(const uint8_t*, size_t len) override { return open && len > 0; }
    void setOnReceiveData(ReceiveHandler) override {}
    void setReadIntervalTimeout(uint32_t ms) override { readInterval = ms; }
    std::string lostReason() const override { return lost; }

    std::string name;
    std::string lost;  // set: the line is lost, for this reason
    uint32_t readInterval = 100;
    bool open = false;
    bool throwOnClose = false;
    int closes = 0;
};

class AppHost : public RecordingHost {
public:
    void debugLogEnabled(bool e) override { debugEnabled.push_back(e); }
    void setWindowTitle(const std::string& t) override { title = t; }
    void showNote(const std::string& t) override { notes.push_back(t); }
    void waitDialogCaption(const std::string& c) override { waitCaption = c; }
    void waitDialogLabel(const std::string& l) override { waitLabel = l; }
    // By default there is one program bar, with a maximum of 100.
    std::vector<int> programBarMaxima() const override { return maxima; }
    void setProgramBar(size_t index, int position) override { bars.push_back({index, position}); }

    struct Bar {
        size_t index;
        int position;
        // The defaulted equality lets tests compare the recorded bars directly.
        bool operator==(const Bar&) const = default;
    };
    std::vector<bool> debugEnabled;
    std::string title, waitCaption;
    std::vector<std::string> notes;
    std::vector<int> maxima{100};
    std::vector<Bar> bars;
};

struct AppRig {
    // Members are built in declaration order, so clock, host and link already exist when pump and
    // s take them.
    explicit AppRig(uint8_t appMode = 2, uint8_t lang = 0)
        : pump(clock), s(Edition{appMode, lang}, host, pump, clock, link) {}
    // Lets virtual time pass, running whatever falls due.
    void runFor(uint64_t ms) { pump.pumpUntil(clock.nowMs() + ms, [] { return false; }); }

    VirtualClock clock{10'000};
    PlainEventPump pump;
    AppHost host;
    CountingLink link;
    Session s;
};

}  // namespace vkm::test
