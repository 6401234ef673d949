// vkm ports: the candidate ports in the order the scan tries them.
// vkm detect [--json]: one detection, then the close a window does (release
// request of the generation, port closed).
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/logs.h"
#include "cli/card_cli.h"
#include "cli/card_commands.h"
#include "cli/commands.h"
#include "serial/port_discovery.h"

namespace vkm::cli {

namespace {

constexpr int kSerialLabel = 18;  // "S/N :"

std::vector<std::string> ScanOrder(const Context& ctx) {
    std::vector<std::string> ports = CandidatePorts(ctx.port.empty(), ctx.port);
    return {ports.rbegin(), ports.rend()};
}

// The result on stdout: with a card, the lines detection wrote to the
// information log and the serial number; without one, the device status.
// Why there is none, and the fault of a refused model, go to stderr.
int RunDetect(const Context& ctx, bool json) {
    CliHost::Options ho;
    ho.quiet = true;  // the log is printed as the result, not as it is written
    CardCli card(ctx, ho);
    const FaultWatch faults(card.session());
    const int status = card.detect();
    const SessionState& st = card.st();
    const bool connected = st.Connected;
    const std::vector<std::string>& log = card.host().infoLog;
    const std::string serial = connected ? card.device().window().serialField : "";
    const std::string aux = connected ? card.device().window().auxField : "";

    // The code of a refused model (detection shows it); none otherwise.
    const Fault shown = faults.shown();
    const std::optional<std::string> fault =
        shown.code.empty() ? std::nullopt : std::optional<std::string>(shown.code);

    if (json) {
        nlohmann::json j;
        j["connected"] = connected;
        j["generation"] = ToCode(st.card.Generation);
        j["model"] = st.card.ModelCode;
        j["sector_count"] = st.card.SectorCount;
        // The first pair is the mapping table in use (IV, V: the slot the
        // table was found in), the rest as the identification names them.
        std::vector<uint16_t> system(st.card.SystemSectors.begin(), st.card.SystemSectors.end());
        if (st.card.Generation != gen::VI) std::copy_n(st.classic.TableSectors.begin(), 2, system.begin());
        j["system_sectors"] = system;
        j["serial"] = serial;
        j["aux"] = aux;
        j["log"] = log;
        j["fault"] = fault ? nlohmann::json(*fault) : nlohmann::json(nullptr);
        j["problem"] = connected ? nlohmann::json(nullptr) : nlohmann::json(card.device().problem());
        const std::string hint = ViNoFileSystemHint(card);
        j["hint"] = hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(hint);
        std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else if (connected) {
        for (const std::string& line : log) std::cout << line << '\n';
        std::cout << Msg(card.session(), kSerialLabel) << " " << serial << " (aux " << aux << ")\n";
    } else {
        std::cout << Msg(card.session(), msg::DeviceNotExist) << '\n';
        if (const std::string hint = ViNoFileSystemHint(card); !hint.empty()) std::cerr << "vkm: " << hint << '\n';
    }
    return status;
}

}  // namespace

void registerDeviceCommands(CLI::App& app, Context& ctx) {
    auto* ports = app.add_subcommand("ports", "List the candidate serial ports in the order the scan tries them");
    ports->callback([&ctx] {
        for (const std::string& p : ScanOrder(ctx)) std::cout << Printable(p) << '\n';
        ctx.exitCode = exitcode::Ok;
    });

    auto* detect = app.add_subcommand(
        "detect", "Identify the attached cartridge (exit 0 identified, 1 none answered, 2 refused model)");
    auto json = std::make_shared<bool>(false);
    detect->add_flag("--json", *json, "Print the result as one JSON object");
    detect->callback([&ctx, json] { ctx.exitCode = RunDetect(ctx, *json); });
}

}  // namespace vkm::cli
