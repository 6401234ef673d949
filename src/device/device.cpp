/*
 * Finds the cartridge on a serial port, identifies it, reads its catalogue and sets the window's
 * and display's state to match. Function_Detect is the entry: a card already connected is only
 * pinged. Otherwise Function_Device probes each candidate port at fixed scan settings and reopens
 * the answering one at the settings identification gives, and readCatalogue then picks the reader
 * for the card's generation. Either outcome ends in connectedDisplay or disconnectedDisplay, while
 * problem_, refusal_ and openFailures_ keep why detection failed.
 */
#include "device/device.h"

#include <algorithm>
#include <cstdio>

#include "app/hex.h"
#include "app/logs.h"
#include "app/wait_dialog.h"

namespace vkm {

namespace {

// Progress values are percentages of the wait dialog's bar.
constexpr int kWaitMax = 100;  // range of the wait dialog's bar

// Every port is probed at these line settings; the card's own settings (id.line) are applied only
// when its port is reopened.
const LineSettings kScanLine{9600, Parity::Mark, StopBits::One};

std::string Hex8(uint32_t v) { return Hex(v, 8); }

}  // namespace

// Bytes 11 to 14 of the last reply are read big-endian as nmax: bytes 00 02 00 00 give 0x00020000.
// It needs the identify reply still in the protocol's buffer, and it replaces the sector count
// with the 64 KB-aligned one. It always returns true.
bool VKM6_Decide_parameters(Session& s) {
    Debug_function_trace(s, "VKM6_Decide_parameters");
    const auto& rb = Protocol(s).reply();
    const uint32_t nmax = (static_cast<uint32_t>(rb[11]) << 24) | (static_cast<uint32_t>(rb[12]) << 16) |
                          (static_cast<uint32_t>(rb[13]) << 8) | rb[14];
    const VKM6Geometry g = VKM6_ComputeGeometry(nmax);
    WriteIdentity(s.st).Vkm6 = g;
    Memo2_Lines_Add(s, "", "VKM6_N_max= " + Hex8(g.VKM6_N_max));
    Memo2_Lines_Add(s, "", "VKM6_N_max_alligned64KB= " + Hex8(g.VKM6_N_max_alligned64KB));
    Memo2_Lines_Add(s, "", "VKM6_N_AllocationTable= " + Hex8(g.VKM6_N_AllocationTable));
    Memo2_Lines_Add(s, "", "VKM6_N_dirTable= " + std::to_string(g.VKM6_N_dirTable));
    Memo2_Lines_Add(s, "", "VKM6_N_MaxFileDirItems= " + std::to_string(g.VKM6_N_MaxFileDirItems));
    WriteIdentity(s.st).SectorCount = g.VKM6_N_max_alligned64KB;
    return true;
}

Device::Device(Session& s, DeviceOptions options) : s_(s), opt_(std::move(options)), wait_(s) {
    Protocol(s_).attach();
}

// A priority hook in the options replaces SetPriority; Function_Detect sets 2 for the scan and 1
// afterwards.
void Device::priority(int kind) {
    if (opt_.setPriority) {
        opt_.setPriority(kind);
    } else {
        SetPriority(s_, kind);
    }
}

void Device::bmw() {
    if (opt_.bmwStatus) opt_.bmwStatus();
}

// With AutoDetect off only the typed port is tried, none when nothing was typed; with it on, the
// enumerator's list is used, empty without an enumerator.
std::vector<std::string> Device::CandidatePorts() const {
    if (!s_.st.AutoDetect) {
        if (opt_.typedPort.empty()) return {};
        return {opt_.typedPort};
    }
    if (!opt_.enumeratePorts) return {};
    return opt_.enumeratePorts();
}

void Device::applyIdentification(const Identification& id) {
    SessionState& st = s_.st;
    CardIdentity& card = WriteIdentity(st);
    card.SectorCount = id.sectorCount;
    card.TwoChip = id.twoChip;
    card.ChipSelect0 = id.chipSelect0;
    card.ChipSelect1 = id.chipSelect1;
    card.RootSoftwareName = id.rootSoftwareName;
    card.SystemSectors = id.systemSectors;
    // The table in use starts at the first pair; the table reader moves it.
    st.classic.TableSectors = {id.systemSectors[0], id.systemSectors[1]};
    // This overwrites the SectorCount set above, reading the identify reply the protocol still
    // holds.
    if (id.generationVI) VKM6_Decide_parameters(s_);
}

bool Device::Function_Device() {
    Debug_function_trace(s_, "Function_Device");
    SessionState& st = s_.st;
    Protocol proto(s_);

    const std::vector<std::string> ports = CandidatePorts();
    window_.eraseEnabled = false;
    window_.programEnabled = false;
    window_.readEnabled = false;
    UI_Device_status(s_, Msg(s_, msg::Detecting), colour::Black);
    s_.host.setStatus2("");
    proto.expectReply();
    WriteIdentity(st).SectorCount = 1;
    refusal_.clear();
    problem_.clear();
    openFailures_.clear();

    bool found = false;
    const size_t count = ports.size();
    // Ports are tried from the last to the first; with none the loop does not run. Each port is
    // closed after its probe, answered or not.
    for (size_t idx = count; idx-- > 0;) {
        s_.pause(10);
        s_.link.setCommName(ports[idx]);
        s_.link.setLineSettings(kScanLine);
        try {
            s_.link.OpenPort();
        } catch (const ECommsError& e) {
            // A port that cannot be opened is skipped; why is kept for the
            // front end and the debug log.
            openFailures_.push_back({ports[idx], e.what(), e.reason()});
            Memo2_Lines_Add(s_, "", ports[idx] + ": " + e.what() + (e.reason().empty() ? "" : " (" + e.reason() + ")"));
            continue;
        }
        s_.pause(1);
        Memo2_Lines_Add(s_, kProtocolTag, "< 80 >");
        proto.expectReply();
        proto.setScanFramed(true);
        proto::Request identify = proto::MakeRequest(proto::Cmd::Identify);
        proto.Send(identify);
        const bool answered = proto.awaitReply(identify.replyWait);
        proto.setScanFramed(false);
        s_.link.ClosePort();
        // Only a reply whose second byte is 0xC0 counts as a card; any other answer moves on to
        // the next port.
        if (answered && proto.reply()[1] == 0xC0) {
            found = true;
            break;
        }
        // Counts the ports tried so far: with 4 ports, index 3 gives 0, index 1 gives 50, index 0
        // gives 75. Ports that fail to open, and the found one, add nothing.
        wait_.setProgress(static_cast<int>((count - idx - 1) * kWaitMax / count));
    }
    if (!found) {
        // With 3 ports that all fail to open, the reason is that none could be opened; if only 2
        // fail, the third opened but did not answer.
        problem_ = count == 0                        ? "no serial port to scan"
                   : openFailures_.size() == count ? "no port could be opened"
                                                   : "no cartridge answered identification";
        wait_.setProgress(kWaitMax);
        return false;
    }

    const auto& reply = proto.reply();
    CardIdentity& card = WriteIdentity(st);
    // Reply bytes 2 to 9 are the eight identity bytes: the first four give the aux text, the last
    // four the serial text.
    std::copy(reply.begin() + 2, reply.begin() + 10, card.DeviceIdentity.begin());
    card.AuxNumberText = HexQuad(card.DeviceIdentity.data());
    card.SerialNumberText = HexQuad(card.DeviceIdentity.data() + 4);
    // applyIdentification replaces this default once the model is accepted.
    card.RootSoftwareName = "OBDII";

    const Identification id = IdentifyReply(reply, s_.edition.appMode);
    card.ModelCode = id.modelCode;
    if (id.setsGeneration) card.Generation = id.generation;
    if (!id.accepted) {
        refusal_ = id.fault;
        problem_ = "the cartridge's model is refused (fault " + id.fault + ")";
        ShowFault(s_, id.fault);
        // Fault 0003 gets the program-error box with the fault's text; every other fault asks for
        // a software update.
        if (id.fault == "0003") {
            s_.host.messageBox(Msg(s_, msg::ProgramError) + " " + FaultText(s_, id.fault), MsgKind::Warning);
        } else {
            s_.host.messageBox(Msg(s_, msg::UpdateInstallSoftware), MsgKind::Warning);
        }
        wait_.setProgress(kWaitMax);
        return false;
    }

    applyIdentification(id);
    vi_ = id.generationVI;
    // The scan closed the port, so it is reopened at the line settings identification chose.
    s_.link.setLineSettings(id.line);
    try {
        s_.link.OpenPort();
    } catch (const ECommsError& e) {
        // The card answered but its port cannot be reopened.
        problem_ = s_.link.commName() + ": " + e.what() + (e.reason().empty() ? "" : " (" + e.reason() + ")");
        wait_.setProgress(kWaitMax);
        return false;
    }
    if (id.enterCommandMode && !proto.VKM6_enter_VKM6_CMD_mode()) {
        // The test unit must acknowledge command mode; one that does not is
        // not connected.
        notInCommandMode();
        wait_.setProgress(kWaitMax);
        return false;
    }

    window_.serialField = SerialNumberShown(st.card.Generation, st.card.DeviceIdentity);
    window_.auxField = st.card.AuxNumberText;
    for (const std::string& line : id.logLines) s_.host.infoLogAppend(line);
    wait_.setProgress(kWaitMax);
    return true;
}

void Device::notInCommandMode() {
    problem_ = "the cartridge did not acknowledge command mode (AA)";
    Memo2_Lines_Add(s_, "", "Command mode not acknowledged: the cartridge is not connected");
}

// A missing reader and a failed read both set problem_ and return false; a successful read leaves
// problem_ as it was. Callers decide Connected.
bool Device::runReader(const std::function<bool(Session&)>& reader, const char* what) {
    if (!reader) {
        problem_ = std::string("no reader of the ") + what + " is installed";
        Memo2_Lines_Add(s_, "", "No catalogue reader installed (" + std::string(what) + "): not connected");
        return false;
    }
    if (reader(s_)) return true;
    problem_ = std::string("the ") + what + " could not be read";
    return false;
}

void Device::readCatalogue() {
    SessionState& st = s_.st;
    constexpr const char* kFat = "file allocation table";
    constexpr const char* kMapped = "mapping table and file allocation table";
    switch (st.card.Generation) {
        case gen::I:
        case gen::II:
        case gen::III:
            if (!runReader(opt_.catalog.readFat, kFat)) st.Connected = false;
            break;
        case gen::IV:
        case gen::V:
            if (!runReader(opt_.catalog.readMappingAndFat, kMapped)) st.Connected = false;
            break;
        case gen::VI_Test:
            if (!vi_) {
                // The test unit keeps its code and carries a mapping table
                // like generations IV and V.
                if (!runReader(opt_.catalog.readMappingAndFat, kMapped)) st.Connected = false;
                break;
            }
            // Connected is cleared first, so any early break leaves the card disconnected; from
            // here the generation is VI, which later selects Ping6 and Release6.
            st.Connected = false;
            WriteIdentity(st).Generation = gen::VI;
            // A card that did not enter command mode is not connected, and
            // nothing may be asked about its file system.
            if (!Protocol(s_).VKM6_enter_VKM6_CMD_mode()) {
                notInCommandMode();
                break;
            }
            st.Connected = true;
            if (!runReader(opt_.catalog.mountVI, "generation VI file system")) st.Connected = false;
            // After a failed mount the file-system update runs only if both questions are answered
            // Yes.
            if (!st.Connected && s_.host.messageBox(Msg(s_, msg::FsTooOld), MsgKind::Confirmation) == Answer::Yes &&
                s_.host.messageBox(Msg(s_, msg::FsUpdateErases), MsgKind::Confirmation) == Answer::Yes) {
                st.Connected = runReader(opt_.catalog.updateVIFileSystem, "generation VI file system update");
            }
            // A successful update leaves the failed mount's reason in problem_, so it is cleared.
            if (st.Connected) problem_.clear();
            break;
        // Any other generation, VI among them, reads nothing and leaves Connected as it is.
        default:
            break;
    }
}

void Device::rebuildSectorImages() {
    SessionState& st = s_.st;
    wait_.Show();
    wait_.setLabel("Initializing....");
    int percent = 10;
    wait_.setProgress(percent);
    st.BlankSector.resize(kSectorSize);
    // Nine slices take the bar from 10 to 100; the pump runs between slices
    // so the window stays alive.
    constexpr size_t kSlices = 9;
    // Rounded up so nine slices cover the sector: 4096 bytes give slices of 456, the last 448
    // long, and the bar rises from 10 to 100.
    const size_t slice = (kSectorSize + kSlices - 1) / kSlices;
    for (size_t from = 0; from < kSectorSize; from += slice) {
        const size_t to = std::min(kSectorSize, from + slice);
        std::fill(st.BlankSector.begin() + from, st.BlankSector.begin() + to, 0xFF);
        percent = std::min(kWaitMax, percent + 10);
        wait_.setProgress(percent);
        s_.pump.processEvents();
    }
    wait_.Close();
}

void Device::connectedDisplay() {
    SessionState& st = s_.st;
    UI_Device_status(s_, Msg(s_, msg::DeviceExist), colour::Blue);
    bmw();
    s_.host.setStatus2("");
    rebuildSectorImages();
    st.SectorRecords.assign(st.card.SectorCount, SectorRecord{});

    window_.loadEnabled = true;
    window_.eraseEnabled = true;
    window_.programEnabled = false;
    window_.copyEnabled = false;
    window_.readEnabled = true;
    // The read range ends at the last sector index, capped at 32766: 1024 sectors give 1023, 40000
    // give 32766.
    window_.readRangeMax = st.card.SectorCount >= 32768 ? 32766 : static_cast<int>(st.card.SectorCount) - 1;
    s_.display.CustomerStep = 2;
    s_.display.LoadButtonsEnabled = true;
    s_.display.CustomerLoadEnabled = true;
    s_.display.InstallButtonsEnabled = false;
    UI_Program_ProgressBar_Status(s_, 0, 1);

    WriteIdentity(st).SerialNumberKey = SerialNumberKeyOf(st.card.DeviceIdentity);
}

void Device::disconnectedDisplay() {
    SessionState& st = s_.st;
    CardIdentity& card = WriteIdentity(st);
    card.SerialNumberText.clear();
    card.AuxNumberText.clear();
    window_.serialField.clear();
    window_.auxField.clear();
    UI_Device_status(s_, Msg(s_, msg::DeviceNotExist), colour::Red);
    bmw();
    s_.host.setStatus2("");

    window_.eraseEnabled = false;
    window_.programEnabled = false;
    window_.readEnabled = false;
    window_.loadEnabled = false;
    window_.copyEnabled = false;
    window_.readRangeMax = 0;
    window_.readRangeFrom = window_.readRangeTo = 0;
    window_.readRangeFromText = window_.readRangeToText = "0000";

    s_.display.ProgramSize = "00000000";
    s_.display.Checksum = "00000000";
    s_.display.FileName.clear();
    s_.display.SoftwareId.clear();
    s_.display.ProgramTime.clear();
    s_.display.CustomerStep = 1;
    s_.display.LoadButtonsEnabled = false;
    s_.display.CustomerLoadEnabled = false;
    s_.display.ProgramButtonsEnabled = false;
    s_.display.InstallButtonsEnabled = false;
    UI_Program_ProgressBar_Status(s_, 0, 1);

    st.BlankSector.clear();
    Protocol(s_).endBulk();
    st.LoadedImage.clear();
    st.LoadedPackages.clear();
}

void Device::Function_Detect() {
    Debug_function_trace(s_, "Function_Detect");
    SessionState& st = s_.st;
    Protocol proto(s_);
    BusyScope busy(s_);
    s_.host.setWindowEnabled(false);

    identified_ = false;
    if (st.Connected) {
        problem_.clear();
        // An answered ping keeps the current display and returns with the window enabled again.
        if (proto.Send(proto::MakeRequest(st.card.Generation == gen::VI ? proto::Cmd::Ping6 : proto::Cmd::Ping))) {
            UI_Device_status(s_, Msg(s_, msg::DeviceExist), colour::Blue);
            identified_ = true;
            s_.host.setStatus2("");
            s_.host.setWindowEnabled(true);
            return;
        }
        if (st.card.Generation == gen::I || st.card.Generation == gen::II) proto.Send(proto::MakeRequest(proto::Cmd::Release));
        st.Connected = false;
        problem_ = "the connected cartridge no longer answers";
        s_.link.ClosePort();
    } else {
        // A fresh scan clears both logs and the shown numbers and closes any open port before
        // Function_Device opens ports one by one.
        window_.serialField.clear();
        window_.auxField.clear();
        s_.host.infoLogClear();
        s_.host.debugLogClear();
        s_.link.ClosePort();
        wait_.Show();
        wait_.setLabel(Msg(s_, msg::Detecting));
        bmw();
        priority(2);
        st.Connected = Function_Device();
        identified_ = st.Connected;
        priority(1);
        wait_.setProgress(kWaitMax);
        wait_.Close();
        // The catalogue read can still clear Connected, which then leads to the disconnected
        // display.
        if (st.Connected) readCatalogue();
    }

    s_.host.setWindowEnabled(true);
    if (st.Connected) {
        connectedDisplay();
    } else {
        disconnectedDisplay();
    }
}

void Device::FormCloseRelease() {
    Debug_function_trace(s_, "FormClose");
    SessionState& st = s_.st;
    // Nothing reaches a card whose line is gone.
    if (!st.Connected || s_.link.lost()) return;
    Protocol proto(s_);
    if (st.card.Generation == gen::I || st.card.Generation == gen::II) {
        proto.Send(proto::MakeRequest(proto::Cmd::Release));
    } else if (st.card.Generation == gen::VI) {
        proto.Send(proto::MakeRequest(proto::Cmd::Release6));
    }
}

}  // namespace vkm
