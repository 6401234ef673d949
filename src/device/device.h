// Detection of an attached cartridge: the port scan, identification, the
// ping of a connected card, the catalogue step and the window state that
// follows from it, and the release requests sent when the program closes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/session.h"
#include "app/wait_dialog.h"
#include "device/identify.h"
#include "protocol/protocol.h"

namespace vkm {

// The readers of the card's catalogue, run by detection after
// identification. A card counts as connected only once its reader has read
// the catalogue: a reader that is not installed fails the catalogue step and
// the detection says so (Device::problem()).
struct CatalogReaders {
    // Generations I to III: the file allocation table.
    std::function<bool(Session&)> readFat;
    // Generations IV, V and the test unit: mapping table, then the FAT.
    std::function<bool(Session&)> readMappingAndFat;
    // Generation VI, in command mode: allocation table, directory table and
    // the free-space match.
    std::function<bool(Session&)> mountVI;
    // Generation VI without a usable file system, after the user agreed
    // twice: write a fresh one. The card counts as connected when it succeeds.
    std::function<bool(Session&)> updateVIFileSystem;
};

// What detection leaves enabled or shown on the window, for the front end.
struct DeviceWindow {
    std::string serialField;  // the S/N fields of the three layouts
    std::string auxField;     // the auxiliary-number fields
    bool loadEnabled = false;
    bool eraseEnabled = false;
    bool programEnabled = false;    // program, verify, check and auto
    bool copyEnabled = false;       // copy to cartridge and "BURN"
    bool readEnabled = false;       // read, QC, QC-blank and QC-loop and the read range
    int readRangeMax = 0;
    int readRangeFrom = 0;
    int readRangeTo = 0;
    std::string readRangeFromText = "0000";
    std::string readRangeToText = "0000";
};

// A candidate port that could not be opened during the last scan.
struct PortOpenFailure {
    std::string port;
    std::string text;    // the serial component's own text ("Error opening serial port")
    std::string reason;  // the system's reason ("No such file or directory"); may be empty
};

struct DeviceOptions {
    // The serial devices in registry order; the scan walks them last first.
    std::function<std::vector<std::string>()> enumeratePorts;
    // The port typed by the user, used alone while AutoDetect is false.
    std::string typedPort;
    // Process priority switch: 1 normal, 2 high (default: SetPriority of
    // the session's operating system).
    std::function<void(int)> setPriority;
    // Refreshes the BMW installer's device status after detection steps.
    std::function<void()> bmwStatus;
    CatalogReaders catalog;
};

class Device {
public:
    // Installs the reply parser as the link's receive handler.
    Device(Session& s, DeviceOptions options = {});
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Scans the candidate ports, identifies the first that answers (the one
    // listed last) and leaves it open with its generation's line settings.
    bool Function_Device();
    // Pings a connected card, or scans and identifies, reads the catalogue
    // and prepares the window.
    void Function_Detect();
    // The release request of the connected generation, sent when the program
    // closes (I, II: 81 90 once, no wait beyond 300 ms; VI: 12 BE CB FB F7 D1).
    // The caller closes the port afterwards.
    void FormCloseRelease();

    // The candidate ports in registry order (the typed port alone while
    // AutoDetect is false).
    std::vector<std::string> CandidatePorts() const;

    const DeviceWindow& window() const { return window_; }
    // The fault code of the last refused identification, empty otherwise.
    const std::string& refusal() const { return refusal_; }
    // Why the last detection left the card disconnected, in words (no port
    // answered, command mode not acknowledged, no catalogue reader, the
    // catalogue did not read); empty after a successful detection.
    const std::string& problem() const { return problem_; }
    // True when the last detection identified a card (whether or not its
    // catalogue could then be read).
    bool identified() const { return identified_; }
    // The candidate ports of the last scan that could not be opened.
    const std::vector<PortOpenFailure>& openFailures() const { return openFailures_; }
    DeviceOptions& options() { return opt_; }

private:
    void connectedDisplay();
    void disconnectedDisplay();
    void readCatalogue();
    // Runs a catalogue reader; a missing one fails. `what` names the step.
    bool runReader(const std::function<bool(Session&)>& reader, const char* what);
    void notInCommandMode();
    void rebuildSectorImages();
    void applyIdentification(const Identification& id);
    void priority(int kind);
    void bmw();

    Session& s_;
    DeviceOptions opt_;
    DeviceWindow window_;
    TForm_Wait wait_;
    std::string refusal_;
    std::string problem_;
    std::vector<PortOpenFailure> openFailures_;
    bool identified_ = false;
    bool vi_ = false;  // the identified card is generation VI (not the test unit)
};

// Derives the generation VI geometry from the
// identification reply, logs it and stores the entry count in SectorCount.
bool VKM6_Decide_parameters(Session& s);

}  // namespace vkm
