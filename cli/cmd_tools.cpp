// The maintenance tools:
//   vkm doctor [--json] [--install-udev-rule [--rules-dir DIR]]
//       the link check of every candidate serial port (or of --port): the
//       cdc_acm driver, the right to open it, ModemManager, our udev rule;
//       --install-udev-rule writes the rule (needs root).
//   vkm cf-test FIRST LAST [--erase-only] --yes [--json]
//       the flash test of generations IV, V and the test unit.
//   vkm logo [--dry-run] [--json]
//       the start-up image of a generation V or VI card: which one the card
//       takes (--dry-run writes nothing), and writing it.
//   vkm clear-catalogue --yes
//       clears the catalogue; the journal keeps it for 'vkm recover'.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/card_cli.h"
#include "cli/commands.h"
#include "tools/maintenance_tools.h"

namespace vkm::cli {

namespace {

using Json = nlohmann::ordered_json;

// Flushes straight away so that a failed write shows in the stream state before it is checked; the
// callers turn false into exitcode::IoError.
bool Out(const std::string& text) {
    std::cout << text;
    std::cout.flush();
    return static_cast<bool>(std::cout);
}

// The system's facts, for one typed port only when --port is given.
class OnePortProbe final : public LinkProbe {
public:
    // Only the typed port is listed, whether or not the system lists it. Its facts and the system
    // environment still come from the wrapped probe, which this object owns.
    OnePortProbe(std::unique_ptr<LinkProbe> inner, std::string port) : inner_(std::move(inner)), port_(std::move(port)) {}
    std::vector<std::string> ports() override { return {port_}; }
    PortFacts port(const std::string& p) override { return inner_->port(p); }
    LinkEnvironment environment() override { return inner_->environment(); }

private:
    std::unique_ptr<LinkProbe> inner_;
    std::string port_;
};

// One port's report as a JSON object. The checks keep the order of r.findings, and "fix" is named
// even for a port that passed.
Json ReportJson(const LinkReport& r) {
    Json checks = Json::array();
    for (const LinkFinding& f : r.findings)
        checks.push_back({{"check", LinkCheckName(f.check)}, {"ok", f.ok}, {"detail", f.detail}});
    return Json{{"port", r.port},    {"card", r.card}, {"ok", r.ok},         {"checks", checks},
                {"fix", LinkFixName(r.fix)}, {"why", r.why}, {"advice", r.advice}};
}

// Works in two modes. With install it only writes the udev rule and prints that rule's path on
// stdout. Otherwise it checks the ports and prints the reports as JSON or as tab-separated text.
int RunDoctor(const Context& ctx, bool json, bool install, const std::string& rulesDir) {
    if (install) {
        std::string why;
        if (!InstallUdevRule(&why, rulesDir)) {
            std::cerr << "vkm doctor: " << why << '\n';
            return exitcode::Failed;
        }
        // With no --rules-dir, the path printed is built from the first folder UdevRuleFolders()
        // returns, followed by "/" and the rule's file name.
        const std::string dir = rulesDir.empty() ? UdevRuleFolders().front() : rulesDir;
        std::cerr << "vkm doctor: the rule applies from the next plug-in: un-plug the card and plug it in again\n";
        return Out(dir + "/" + kUdevRuleName + "\n") ? exitcode::Ok : exitcode::IoError;
    }
    std::unique_ptr<LinkProbe> probe = MakeSystemLinkProbe();
    // With --port the probe is wrapped, so CheckLinks sees just that one port, even one that is
    // not the card's.
    if (!ctx.port.empty()) probe = std::make_unique<OnePortProbe>(std::move(probe), ctx.port);
    const LinkEnvironment env = probe->environment();
    const UsbIds ids = CardUsbIds();
    const std::vector<LinkReport> reports = CheckLinks(*probe, ids, false);
    // Passed: every card port (every port, when one was named) passes.
    bool ok = true;
    // Example: a card port that passes and a non-card port that fails leave ok true, so the exit
    // status is Ok. Name that failing port with --port and ok turns false.
    for (const LinkReport& r : reports)
        if (!r.ok && (r.card || !ctx.port.empty())) ok = false;
    if (json) {
        Json ports = Json::array();
        for (const LinkReport& r : reports) ports.push_back(ReportJson(r));
        const Json j{{"usb_id", ids.vendor + ":" + ids.product},
                     {"modemmanager_running", env.modemManagerRunning},
                     {"rule_files", env.ruleFiles},
                     {"ports", ports}};
        // Dumps compact (indent -1). The replace handler swaps bytes that are not valid UTF-8 in a
        // detail or advice string for a replacement character instead of letting dump throw.
        if (!Out(j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) return exitcode::IoError;
        return ok ? exitcode::Ok : exitcode::Failed;
    }
    // When no port is found, stdout stays empty and ok is still true, so the command exits Ok.
    if (reports.empty()) std::cerr << "vkm doctor: no serial ports found\n";
    std::string text;
    // One line per port (port, ok/fail, card id or "-"), then its findings indented by two blanks.
    // A "fix" line is added only when the port failed.
    for (const LinkReport& r : reports) {
        text += r.port + "\t" + (r.ok ? "ok" : "fail") + "\t" + (r.card ? "card " + ids.vendor + ":" + ids.product : "-") +
                "\n";
        for (const LinkFinding& f : r.findings)
            text += std::string("  ") + LinkCheckName(f.check) + "\t" + (f.ok ? "ok" : "fail") + "\t" +
                    Printable(f.detail) + "\n";
        if (!r.ok) text += std::string("  fix\t") + LinkFixName(r.fix) + "\t" + r.advice + "\n";
    }
    if (!Out(text)) return exitcode::IoError;
    return ok ? exitcode::Ok : exitcode::Failed;
}

// The --yes check comes before the card is opened, so without it nothing is sent to the card and
// the status is exitcode::Usage.
int RunCfTest(const Context& ctx, uint32_t first, uint32_t last, bool eraseOnly, bool yes, bool json) {
    if (!yes) {
        std::cerr << "vkm cf-test: the test overwrites sectors " << first << " to " << last
                  << " of the card (what they hold is lost); pass --yes to go ahead\n";
        return exitcode::Usage;
    }
    CardCli card(ctx, CliHost::Options{});
    if (int rc = card.detect(); rc != exitcode::Ok) return rc;
    MaintenanceTools& tools = card.engine().tools();
    // --erase-only picks test_for_del_sector_only; otherwise the full test runs over the same
    // range.
    const FlashTestResult r = eraseOnly ? tools.test_for_del_sector_only(first, last)
                                        : tools.Button_CF_testClick(first, last);
    card.host().endProgress();
    // Whether the card's generation has this test is known only from the result, so the run is
    // attempted first and refused afterwards.
    if (!r.supported) {
        std::cerr << "vkm cf-test: the flash test runs on generation IV, V and test-unit cards only\n";
        return exitcode::Refused;
    }
    // A reversed range is only warned about: an empty result is still printed and the exit status
    // still comes from r.ok().
    if (last < first) std::cerr << "vkm cf-test: the range " << first << ".." << last << " is empty; nothing tested\n";
    if (json) {
        Json sectors = Json::array();
        for (const FlashTestSector& x : r.sectors) sectors.push_back({{"sector", x.sector}, {"ok", x.ok}});
        const Json j{{"result", r.ok() ? "pass" : "fail"}, {"erase_only", eraseOnly}, {"sectors", sectors},
                     {"cancelled", r.cancelled}, {"ms", r.ms}};
        if (!Out(j.dump() + "\n")) return exitcode::IoError;
    } else {
        std::string text;
        for (const FlashTestSector& x : r.sectors) text += std::to_string(x.sector) + "\t" + (x.ok ? "ok" : "error") + "\n";
        if (!Out(text)) return exitcode::IoError;
    }
    // Cancellation wins over pass/fail, but only after the sectors done so far have been printed.
    if (r.cancelled) return exitcode::Interrupted;
    return r.ok() ? exitcode::Ok : exitcode::Failed;
}

// The dry run only asks which image the card takes and writes nothing. Without it, write_LOGOClick
// writes the image and the outcome sets the exit status.
int RunLogo(const Context& ctx, bool dryRun, bool json) {
    CardCli card(ctx, CliHost::Options{});
    if (int rc = card.detect(); rc != exitcode::Ok) return rc;
    MaintenanceTools& tools = card.engine().tools();
    const SessionState& st = card.st();
    // Used only for the dry run's warning; the dry run still prints logoForCard()'s answer
    // whatever the generation.
    const bool takesLogo = st.card.Generation == gen::V || st.card.Generation == gen::VI;
    if (dryRun) {
        card.host().endProgress();
        const LogoImage image = tools.logoForCard();
        if (!takesLogo) std::cerr << "vkm logo: only generation V and VI cards take a start-up image\n";
        if (json) {
            // The image None becomes JSON null; "aux" is the card's aux number text as the session
            // holds it.
            const Json j{{"image", image == LogoImage::None ? Json(nullptr) : Json(LogoImageName(image))},
                         {"aux", st.card.AuxNumberText}};
            return Out(j.dump() + "\n") ? exitcode::Ok : exitcode::IoError;
        }
        return Out(std::string(LogoImageName(image)) + "\n") ? exitcode::Ok : exitcode::IoError;
    }
    const LogoResult r = tools.write_LOGOClick();
    card.host().endProgress();
    // Any detail the write reports goes to stderr, whatever the outcome.
    if (!r.detail.empty()) std::cerr << "vkm logo: " << r.detail << '\n';
    if (json) {
        const Json j{{"image", r.image == LogoImage::None ? Json(nullptr) : Json(LogoImageName(r.image))},
                     {"aux", r.aux},
                     {"written", r.written()},
                     {"outcome", LogoOutcomeName(r.outcome)}};
        if (!Out(j.dump() + "\n")) return exitcode::IoError;
    } else if (!Out(std::string(LogoImageName(r.image)) + (r.written() ? " written" : "") + "\n")) {
        return exitcode::IoError;
    }
    // Written and NoImage both exit Ok, and WrongGeneration exits Refused. Failed and ImageMissing
    // fall through to Failed, as does any other value.
    switch (r.outcome) {
        case LogoOutcome::Written:
        case LogoOutcome::NoImage: return exitcode::Ok;
        case LogoOutcome::WrongGeneration: return exitcode::Refused;
        case LogoOutcome::Failed:
        case LogoOutcome::ImageMissing: break;
    }
    return exitcode::Failed;
}

// --yes is checked before the card is opened. After that, the host's own confirmations are
// answered yes through ho.yes.
int RunClear(const Context& ctx, bool yes) {
    if (!yes) {
        std::cerr << "vkm clear-catalogue: this clears the card's catalogue (the card lists nothing afterwards; "
                     "'vkm recover' puts it back); pass --yes to go ahead\n";
        return exitcode::Usage;
    }
    CliHost::Options ho;
    ho.yes = true;
    CardCli card(ctx, ho);
    if (int rc = card.detect(); rc != exitcode::Ok) return rc;
    // Only the Classic family has a catalogue; a generation VI card is refused with
    // exitcode::Usage, not Refused.
    if (card.family() != CardFamily::Classic) {
        card.host().endProgress();
        std::cerr << "vkm clear-catalogue: generation VI cards have no catalogue to clear; 'vkm format' "
                     "re-initializes their file system\n";
        return exitcode::Usage;
    }
    const ClearResult r = card.engine().tools().Button3Click(false);
    card.host().endProgress();
    // Any outcome other than Cleared fails, with the result's detail on stderr.
    if (r.outcome != ClearOutcome::Cleared) {
        std::cerr << "vkm clear-catalogue: " << r.detail << '\n';
        return exitcode::Failed;
    }
    std::string text = "cleared\n";
    // With a journal id, stdout reads "cleared<TAB>id" and stderr gives the matching recover
    // command; without one, stdout is just "cleared".
    if (!r.journalId.empty()) {
        std::cerr << "vkm clear-catalogue: 'vkm recover --entry " << r.journalId << " --yes' puts the catalogue back\n";
        text = "cleared\t" + r.journalId + "\n";
    }
    return Out(text) ? exitcode::Ok : exitcode::IoError;
}

}  // namespace

// Every option is bound to a shared_ptr that its callback captures, so the parsed values outlive
// this function. ctx is captured by reference and must outlive the parse.
void registerToolsCommands(CLI::App& app, Context& ctx) {
    {
        auto json = std::make_shared<bool>(false);
        auto install = std::make_shared<bool>(false);
        auto dir = std::make_shared<std::string>();
        CLI::App* sub = app.add_subcommand(
            "doctor", "Check the serial ports for what breaks the card's link (driver, access, ModemManager, udev rule)");
        sub->add_flag("--json", *json, kJsonHelp);
        sub->add_flag("--install-udev-rule", *install, "Write the program's udev rule (needs root)");
        sub->add_option("--rules-dir", *dir, "Where --install-udev-rule writes (default: /etc/udev/rules.d)");
        sub->callback([&ctx, json, install, dir] { ctx.exitCode = RunDoctor(ctx, *json, *install, *dir); });
    }
    {
        auto first = std::make_shared<uint32_t>(0);
        auto last = std::make_shared<uint32_t>(0);
        auto eraseOnly = std::make_shared<bool>(false);
        auto yes = std::make_shared<bool>(false);
        auto json = std::make_shared<bool>(false);
        CLI::App* sub = app.add_subcommand(
            "cf-test", "Flash test (generation IV, V, test unit): write a pattern into sectors FIRST to LAST");
        // FIRST and LAST are parsed into uint32_t, so a negative or too-large value is rejected by
        // the parser.
        sub->add_option("FIRST", *first, "First sector (decimal)")->required();
        sub->add_option("LAST", *last, "Last sector (decimal); below FIRST tests nothing")->required();
        // The flag's value is passed to RunCfTest, which picks test_for_del_sector_only instead of
        // the full flash test.
        sub->add_flag("--erase-only", *eraseOnly, "Program the sectors with erase-first set only");
        sub->add_flag("-y,--yes", *yes, "Confirm: the sectors' content is lost");
        sub->add_flag("--json", *json, kJsonHelp);
        sub->callback([&ctx, first, last, eraseOnly, yes, json] {
            ctx.exitCode = RunCfTest(ctx, *first, *last, *eraseOnly, *yes, *json);
        });
    }
    {
        auto dry = std::make_shared<bool>(false);
        auto json = std::make_shared<bool>(false);
        CLI::App* sub = app.add_subcommand("logo", "Write the start-up image a generation V or VI card takes");
        sub->add_flag("--dry-run", *dry, "Print the image the card takes (A, B or none); write nothing");
        sub->add_flag("--json", *json, kJsonHelp);
        sub->callback([&ctx, dry, json] { ctx.exitCode = RunLogo(ctx, *dry, *json); });
    }
    {
        auto yes = std::make_shared<bool>(false);
        CLI::App* sub = app.add_subcommand(
            "clear-catalogue", "Clear the card's catalogue (generations I to V); 'vkm recover' puts it back");
        sub->add_flag("-y,--yes", *yes, "Confirm: the card lists nothing afterwards");
        sub->callback([&ctx, yes] { ctx.exitCode = RunClear(ctx, *yes); });
    }
}

}  // namespace vkm::cli
