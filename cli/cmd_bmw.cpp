// vkm bmw install FILE.bn2... [--no-system-flag]: BMW programming-data
// packages onto the generation VI card, one package after another.
// vkm bmw factory [--dir DIR]: the factory run, every family in its order
// and the check package last (without the system flag).
// Progress (rate, time left) and the installer's status go to stderr; the
// summary, one line (or with --json one object) per package, to stdout.
// The exit status is 0 only when every package was installed.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/data_files.h"
#include "bmw/bmw_installer.h"
#include "cli/card_cli.h"
#include "cli/commands.h"
#include "cli/signals.h"

namespace vkm::cli {

namespace {

// Holds the arguments of both subcommands: files is read only by install, dir only by factory, and
// noSystemFlag selects FlagMode::Clear instead of FlagMode::Set.
struct BmwArgs {
    std::vector<std::string> files;
    std::string dir;
    bool noSystemFlag = false;
    bool json = false;
};

// system_flag is true only for FlagMode::Set, and the fault key is present only when the report
// has a fault text.
nlohmann::json PackageJson(const bmw::PackageReport& p) {
    nlohmann::json j = {{"name", p.name},
                        {"path", p.path},
                        {"system_flag", p.flag == bmw::FlagMode::Set},
                        {"result", bmw::ResultName(p.result)},
                        {"installed", p.installed},
                        {"replaced", p.replaced},
                        {"kept", p.kept},
                        {"deleted", p.deleted},
                        {"failed", p.failed},
                        {"units", p.units},
                        {"elapsed_ms", p.elapsedMs}};
    if (!p.fault.empty()) j["fault"] = p.fault;
    return j;
}

// Produces text such as "x.bn2: <result>, 2 installed, 1 replaced, 0 kept, 0 deleted". The failed
// count appears only when it is nonzero, and the name and fault pass through Printable because
// they come from files or the card.
std::string PackageLine(const bmw::PackageReport& p) {
    std::string t = Printable(p.name) + ": " + bmw::ResultName(p.result) + ", " + std::to_string(p.installed) +
                    " installed, " + std::to_string(p.replaced) + " replaced, " + std::to_string(p.kept) +
                    " kept, " + std::to_string(p.deleted) + " deleted";
    if (p.failed != 0) t += ", " + std::to_string(p.failed) + " failed";
    if (!p.fault.empty()) t += " (" + Printable(p.fault) + ")";
    return t;
}

// Prints the summary; the exit status of the run.
int Summary(const std::vector<bmw::PackageReport>& packages, bool json, const std::string& tail) {
    // An empty report list starts with all set to false, so a run that installed nothing, for
    // instance one cancelled before its first package, exits Failed.
    bool all = !packages.empty();
    for (const auto& p : packages) all = all && p.ok();
    if (json) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& p : packages) arr.push_back(PackageJson(p));
        // Indent 2 with ensure_ascii off; invalid UTF-8 in names or faults is replaced rather than
        // making dump() throw.
        std::cout << arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        for (const auto& p : packages) std::cout << PackageLine(p) << '\n';
        // The tail (missing packages, done text) appears only in the text form; the JSON array
        // leaves it out.
        if (!tail.empty()) std::cout << tail << '\n';
    }
    std::cout << std::flush;
    return all ? exitcode::Ok : exitcode::Failed;
}

enum class Mode { Install, Factory };

int RunBmw(const Context& ctx, Mode mode, const BmwArgs& a) {
    std::string folder = a.dir;
    // When factory is given no --dir, the installed or nearby "bmw" data folder is used, and if
    // none is found the command fails before any port is opened.
    if (mode == Mode::Factory && folder.empty()) {
        const std::optional<std::string> found = FindDataFolder("bmw");
        if (!found) {
            std::cerr << "vkm bmw factory: no package folder was found (installed or beside vkm); pass --dir DIR\n";
            return exitcode::Failed;
        }
        folder = *found;
    }
    // Ctrl-C cancels at the next unit; a second one ends the program at once.
    SignalsToPump signals;
    CliHost::Options ho;
    CardCli card(ctx, ho);
    int interrupts = 0;
    // The first signal ends the progress line and requests a cancel from the session; any later
    // signal exits at once with status 130.
    if (signals.ok()) signals.start(card.pump(), [&](int) {
        if (interrupts++ > 0) std::_Exit(exitcode::Interrupted);
        card.host().endProgress();
        std::cerr << "vkm: interrupted; stopping after the unit being written (again to stop at once)\n";
        card.session().requestCancel();
    });
    const int rc = [&] {
        if (int d = card.detect(); d != exitcode::Ok) return d;
        // A signal that arrives during detection stops the run before any check or write.
        if (interrupts > 0) return exitcode::Interrupted;
        // Both the engine's family and the detected generation must be VI.
        if (card.family() != CardFamily::VI || card.st().card.Generation != gen::VI) {
            std::cerr << "vkm bmw: the BMW packages go on a generation VI card only\n";
            return exitcode::Usage;
        }
        // Any problem that VKM6_Verify reports refuses the whole run, so nothing is written to a
        // file system that is already inconsistent.
        if (const auto p = card.vi().fs().VKM6_Verify(); !p.empty()) {
            std::cerr << "vkm bmw: the file system has " << p.size()
                      << " problem(s); nothing was changed. Run 'vkm fsck' to see them and 'vkm fsck --repair' "
                         "to mend them\n";
            return exitcode::Failed;
        }
        bmw::BmwInstaller& inst = card.engine().bmw();
        bmw::BmwInstaller::Hooks h;
        // Both hooks end the progress line first, so a status message starts on its own line
        // instead of being appended to the redrawn bar.
        h.status = [&](const std::string& t) {
            card.host().endProgress();
            std::cerr << Printable(t) << '\n';
        };
        h.display = [&](int, const std::string& t) {
            card.host().endProgress();
            std::cerr << Printable(t) << '\n';
        };
        inst.setHooks(h);
        if (mode == Mode::Install) {
            std::vector<bmw::PackageReport> reports;
            const bmw::FlagMode flag = a.noSystemFlag ? bmw::FlagMode::Clear : bmw::FlagMode::Set;
            for (const std::string& f : a.files) {
                // Cancellation is checked only between packages; a package that has started runs
                // through its installer, and the reports gathered so far are still summarised.
                if (card.session().cancelRequested()) break;
                reports.push_back(inst.BMWProgdata_update(f, flag));
            }
            card.host().endProgress();
            return Summary(reports, a.json, "");
        }
        const bmw::FactoryReport rep = inst.factory(folder);
        card.host().endProgress();
        std::string tail;
        // The missing names form one line ending in a newline, followed by the done text, which
        // gets whole seconds: 12345 ms becomes 12.
        if (!rep.missing().empty()) {
            tail = "missing:";
            for (const auto& m : rep.missing()) tail += " " + Printable(m);
            tail += "\n";
        }
        tail += bmw::FactoryDoneText(rep.elapsedMs / 1000);
        return Summary(rep.packages, a.json, tail);
    }();
    signals.stop();
    // Same rule as RunOnCard: after an interrupt a run that still returned Ok keeps 0, and any
    // other status becomes Interrupted.
    return interrupts > 0 && rc != exitcode::Ok ? exitcode::Interrupted : rc;
}

}  // namespace

void registerBmwCommands(CLI::App& app, Context& ctx) {
    auto* bmw = app.add_subcommand("bmw", "BMW programming data on a generation VI cartridge");
    // Plain "vkm bmw" with no install or factory is rejected by the parser.
    bmw->require_subcommand(1);
    {
        // The shared_ptr keeps the arguments alive after registration returns, because the
        // callback runs later, after parsing.
        auto a = std::make_shared<BmwArgs>();
        auto* sub = bmw->add_subcommand("install", "Install .bn2 packages, one after another");
        sub->add_option("FILE", a->files, "Package files (.bn2)")->required();
        sub->add_flag("--no-system-flag", a->noSystemFlag, "Install the files without the system flag");
        sub->add_flag("--json", a->json, "Print one JSON object per package");
        sub->callback([&ctx, a] { ctx.exitCode = RunBmw(ctx, Mode::Install, *a); });
    }
    {
        auto a = std::make_shared<BmwArgs>();
        auto* sub = bmw->add_subcommand("factory", "Install every family in the factory order, then the check package");
        // ExistingDirectory rejects a missing folder while arguments are parsed, before the card
        // is touched.
        sub->add_option("--dir", a->dir, "Folder of the packages (default: the installed package folder)")
            ->check(CLI::ExistingDirectory);
        sub->add_flag("--json", a->json, "Print one JSON object per package");
        sub->callback([&ctx, a] { ctx.exitCode = RunBmw(ctx, Mode::Factory, *a); });
    }
}

}  // namespace vkm::cli
