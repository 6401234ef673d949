// vkm watch [--json]: the window's detection without the window. The
// detection timer starts as on first display, device-change notifications
// (udev hot-plug, and the open port hanging up) re-arm it as the window's
// handler does, and every change of the cartridge is printed as one line (or
// one JSON object): found with its identity, identified but failed (and
// why), refused, gone. Runs until
// SIGINT, SIGTERM or SIGHUP, which reach the event pump through a signalfd,
// then closes as the window does and exits 0.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/logs.h"
#include "cli/card_cli.h"
#include "cli/signals.h"
#include "cli/commands.h"
#include "shell/device_change.h"
#include "device/identify.h"
#include "serial/hotplug.h"

namespace vkm::cli {

namespace {

std::string UtcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

constexpr int kSerialLabel = 18;  // "S/N :"

// What watch last saw on the line.
struct Seen {
    enum class Kind { None, Connected, Failed, Refused } kind = Kind::None;
    std::string key;  // serial number, or fault code
    bool operator==(const Seen&) const = default;
};

class Watch {
public:
    Watch(CardCli& card, bool json) : card_(card), json_(json) {}

    // Runs one detection (the timer's) and reports what changed: a card
    // found, a card identified but not connected (and why), a refused
    // model, or the card gone.
    void detect() {
        card_.host().infoLog.clear();
        card_.device().Function_Detect();
        const SessionState& st = card_.st();
        Seen now;
        if (st.Connected) {
            now = {Seen::Kind::Connected, card_.device().window().serialField};
        } else if (card_.device().identified()) {
            now = {Seen::Kind::Failed, SerialNumberShown(st.card.Generation, st.card.DeviceIdentity)};
        } else if (!card_.device().refusal().empty()) {
            now = {Seen::Kind::Refused, card_.device().refusal()};
        }
        if (now == seen_) return;
        if (seen_.kind != Seen::Kind::None && (now.kind == Seen::Kind::None || now.key != seen_.key)) gone();
        seen_ = now;
        switch (now.kind) {
            case Seen::Kind::Connected: identified("found", ""); break;
            case Seen::Kind::Failed: identified("failed", card_.device().problem()); break;
            case Seen::Kind::Refused: refused(now.key); break;
            case Seen::Kind::None: break;
        }
    }

    bool outputFailed() const { return !std::cout; }

private:
    void emit(const nlohmann::json& j, const std::string& text) {
        if (json_) {
            std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            std::cout << text << '\n';
        }
        std::cout.flush();
    }

    std::string port() const { return card_.session().link.commName(); }
    std::string serialText(const std::string& serial) const {
        return Msg(card_.session(), kSerialLabel) + " " + serial;
    }

    // A card identified: connected ("found"), or not ("failed", with why).
    void identified(const char* event, const std::string& problem) {
        const SessionState& st = card_.st();
        const std::vector<std::string>& log = card_.host().infoLog;
        nlohmann::json j{{"event", event},
                         {"time", UtcNow()},
                         {"port", port()},
                         {"generation", ToCode(st.card.Generation)},
                         {"model", st.card.ModelCode},
                         {"sector_count", st.card.SectorCount},
                         {"serial", seen_.key},
                         {"aux", HexQuad(st.card.DeviceIdentity.data())},
                         {"log", log}};
        std::string text = std::string(event) + ": " + Printable(log.empty() ? "cartridge" : log.front()) + ", " +
                           serialText(seen_.key) + " (aux " + HexQuad(st.card.DeviceIdentity.data()) + ") on " +
                           Printable(port());
        if (!problem.empty()) {
            j["problem"] = problem;
            text += ": " + problem;
        }
        emit(j, text);
    }

    void gone() {
        nlohmann::json j{{"event", "gone"}, {"time", UtcNow()}, {"port", port()}};
        std::string text = "gone: ";
        if (seen_.kind == Seen::Kind::Refused) {
            j["fault"] = seen_.key;
            text += "the refused cartridge";
        } else {
            j["serial"] = seen_.key;
            text += serialText(seen_.key);
        }
        emit(j, text + " on " + Printable(port()));
    }

    void refused(const std::string& fault) {
        emit({{"event", "refused"}, {"time", UtcNow()}, {"port", port()}, {"fault", fault}},
             "refused: " + FaultText(card_.session(), fault) + " on " + Printable(port()));
    }

    CardCli& card_;
    bool json_;
    Seen seen_;
};

int RunWatch(const Context& ctx, bool json) {
    SignalsToPump signals;  // before any thread starts
    if (!signals.ok()) {
        std::cerr << "vkm watch: cannot watch for signals: " << std::strerror(errno) << '\n';
        return exitcode::Failed;
    }
    CliHost::Options ho;
    ho.quiet = true;
    CardCli card(ctx, ho);
    // The timer drives detection only while the ports are discovered; a
    // port given with --port becomes the one discovered port.
    if (!ctx.port.empty()) {
        card.st().AutoDetect = true;
        card.device().options().enumeratePorts = [port = ctx.port] { return std::vector<std::string>{port}; };
    }
    Watch watch(card, json);
    MainForm& form = card.form();
    form.hooks().Function_Detect = [&watch] { watch.detect(); };

    // Hot-plug as the window receives it; the open port hanging up (its
    // device went away) counts as one too.
    UdevDeviceChangeSource hotplug(card.pump());
    if (!hotplug.active())
        std::cerr << "vkm watch: no device-change notifications on this system; a new cartridge is noticed only "
                     "at start\n";
    ConnectDeviceChanges(card.session(), hotplug, form.Timer1());
    card.comm().setOnRequestHangup([&card, &form] {
        WinCallBackOBJ1OsCallBack(card.session(), form.Timer1(), DeviceChangeMessage(DeviceChange::RemoveComplete));
    });

    bool stop = false;
    signals.start(card.pump(), [&stop](int) { stop = true; });
    form.FormShow();
    while (!stop && !watch.outputFailed()) {
        card.pump().pumpUntil(card.session().clock.nowMs() + 60000, [&] { return stop || watch.outputFailed(); });
    }
    card.comm().setOnRequestHangup(nullptr);
    signals.stop();
    return exitcode::Ok;  // a failed write to stdout is reported at exit (74)
}

}  // namespace

void registerWatchCommand(CLI::App& app, Context& ctx) {
    auto* watch = app.add_subcommand(
        "watch",
        "Detect as the window does, headless: print each cartridge found (with its identity), refused or gone, "
        "until interrupted");
    auto json = std::make_shared<bool>(false);
    watch->add_flag("--json", *json, "Print each event as one JSON object");
    watch->callback([&ctx, json] { ctx.exitCode = RunWatch(ctx, *json); });
}

}  // namespace vkm::cli
