// vkm ports: the candidate ports in the order the scan tries them.
// vkm [--port PATH] detect [--json]: one detection, then the close a window
// does (release request of the generation, port closed).
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/logs.h"
#include "app/main_form.h"
#include "app/plain_event_pump.h"
#include "cli/commands.h"
#include "device/device.h"
#include "serial/port_discovery.h"
#include "serial/tcomm.h"

namespace vkm::cli {

namespace {

constexpr int kSerialLabel = 18;  // "S/N :"

// Prints the information log as it is written (unless collecting for JSON);
// message boxes go to stderr and every question is answered No. Debug lines
// and status lines stay off stdout.
class DetectHost final : public Host {
public:
    explicit DetectHost(bool collectOnly) : collectOnly_(collectOnly) {}

    void infoLogAppend(const std::string& line) override {
        log.push_back(line);
        if (!collectOnly_) std::cout << line << '\n' << std::flush;
    }
    Answer messageBox(const std::string& text, MsgKind kind) override {
        std::cerr << text << '\n';
        return kind == MsgKind::Confirmation ? Answer::No : Answer::Ok;
    }

    std::vector<std::string> log;

private:
    bool collectOnly_;
};

std::vector<std::string> ScanOrder(const Context& ctx) {
    std::vector<std::string> ports = CandidatePorts(ctx.port.empty(), ctx.port);
    return {ports.rbegin(), ports.rend()};
}

int RunDetect(const Context& ctx, bool json) {
    RealClock clock;
    PlainEventPump pump(clock);
    DetectHost host(json);
    TComm comm(pump);
    TCommProperties props = TCommProperties::MainWindow();
    props.ReadIntervalTimeout = 10;
    comm.setProperties(props);
    Session session(Edition{}, host, pump, clock, comm);
    session.st.AutoDetect = ctx.port.empty();

    DeviceOptions options;
    options.enumeratePorts = [] { return EnumerateSerialPorts(); };
    options.typedPort = ctx.port;
    Device device(session, options);
    device.Function_Detect();

    const SessionState& st = session.st;
    const bool connected = st.Connected;
    const int status = connected ? 0 : (device.refusal().empty() ? 1 : 2);
    const std::string serial = connected ? device.window().serialField : "";
    const std::string aux = connected ? device.window().auxField : "";

    // Close as the window does: the generation's release, then the port.
    MainForm form(session, DeviceHooks(device));
    form.FormClose();

    const std::string faultPrefix = FaultText(session, "");
    std::optional<std::string> fault;
    for (const std::string& line : host.log)
        if (line.rfind(faultPrefix, 0) == 0) fault = line.substr(faultPrefix.size());

    if (json) {
        nlohmann::json j;
        j["connected"] = connected;
        j["generation"] = st.Generation;
        j["model"] = st.ModelCode;
        j["sector_count"] = st.SectorCount;
        j["system_sectors"] = std::vector<uint16_t>(st.SystemSectors.begin(), st.SystemSectors.end());
        j["serial"] = serial;
        j["aux"] = aux;
        j["log"] = host.log;
        j["fault"] = fault ? nlohmann::json(*fault) : nlohmann::json(nullptr);
        std::cout << j.dump() << '\n';
    } else if (connected) {
        std::cout << Msg(session, kSerialLabel) << " " << serial << " (aux " << aux << ")\n";
    } else if (status == 1) {
        std::cout << Msg(session, msg::DeviceNotExist) << '\n';
    }
    return status;
}

}  // namespace

void registerDeviceCommands(CLI::App& app, Context& ctx) {
    auto* ports = app.add_subcommand("ports", "List the candidate serial ports in the order the scan tries them");
    ports->callback([&ctx] {
        for (const std::string& p : ScanOrder(ctx)) std::cout << p << '\n';
        ctx.exitCode = 0;
    });

    auto* detect = app.add_subcommand(
        "detect", "Identify the attached cartridge (exit 0 identified, 1 none answered, 2 refused model)");
    auto json = std::make_shared<bool>(false);
    detect->add_flag("--json", *json, "Print the result as one JSON object");
    detect->callback([&ctx, json] { ctx.exitCode = RunDetect(ctx, *json); });
}

}  // namespace vkm::cli
