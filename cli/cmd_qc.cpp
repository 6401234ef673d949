// vkm qc [--step blank|loop] [--json]: the quality-control test of the card
// found (generations I to V and the test unit): the whole test, or its
// blank (step 1) or loop (step 2) step alone. Progress goes to stderr (the
// sectors of generations I and II, the self test's ticks and the elapsed
// time on III and later); the final status to stdout: "Q.C test OK!!", or
// "Q.C test fail!!" with the fault code ("Blank data ..." / "Loop data ..."
// for one step). A sector of a generation I/II card that fails its test is
// read back into <serial>_SEC<ss>.DBG in the current folder.
// Exit status: 0 passed, 1 failed, 2 the card's model is refused or has no
// such test (generation VI).
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/logs.h"
#include "cli/card_cli.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "qc/quality_control.h"

namespace vkm::cli {

namespace {

struct QcArgs {
    std::string step;  // empty: the whole test
    bool json = false;
};

// The self test's ticks and the elapsed time as lines on stderr: at every
// tenth of the ticks the card is expected to send, and at least every 10 s.
class TickPrinter {
public:
    void operator()(const QcProgress& p) {
        if (!p.selfTest) return;
        if (p.stage != stage_ || p.elapsedMs < lastMs_) {
            stage_ = p.stage;
            lastTenth_ = -1;
            lastMs_ = 0;
        }
        const int tenth = p.total ? static_cast<int>(10ull * p.done / p.total) : 0;
        if (tenth == lastTenth_ && p.elapsedMs < lastMs_ + 10000) return;
        lastTenth_ = tenth;
        lastMs_ = p.elapsedMs;
        char line[160];
        std::snprintf(line, sizeof line, "Self test (%s): %u/%u ticks, %.1f s", QcStageName(p.stage), p.done, p.total,
                      static_cast<double>(p.elapsedMs) / 1000.0);
        std::cerr << line << '\n';
    }

private:
    QcStage stage_ = QcStage::Blank;
    int lastTenth_ = -1;
    uint64_t lastMs_ = 0;
};

int RunQc(const Context& ctx, const QcArgs& args) {
    SignalsToPump signals;
    CardCli card(ctx, CliHost::Options{});
    int interrupts = 0;
    if (signals.ok()) signals.start(card.pump(), [&](int) {
        if (interrupts++ > 0) std::_Exit(exitcode::Interrupted);
        card.host().endProgress();
        std::cerr << "vkm qc: interrupted; a generation I/II test stops after its sector, a self test runs to its "
                     "end (again to stop at once)\n";
        card.session().requestCancel();
    });
    const int rc = [&] {
        if (int d = card.detect(); d != exitcode::Ok) return d;
        if (!QualityControl::Supported(card.st().card.Generation)) {
            std::cerr << "vkm qc: the quality-control test is for generations I to V and the test unit; this is a "
                         "generation VI card\n";
            return exitcode::Refused;
        }
        QualityControl& qc = card.engine().qc();
        TickPrinter ticks;
        qc.setProgressListener([&ticks](const QcProgress& p) { ticks(p); });
        const QcResult r = args.step == "blank"  ? qc.Button_QC_BlankClick()
                           : args.step == "loop" ? qc.Button_QC_LoopClick()
                                                 : qc.Button_QCClick();
        qc.setProgressListener({});
        card.host().endProgress();
        if (r.refused) return exitcode::Refused;
        const Fault& fault = r.fault;
        if (args.json) {
            nlohmann::ordered_json j;
            j["result"] = r.passed ? "pass" : "fail";
            j["fault"] = fault.code.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fault.code);
            if (!fault.reason.empty()) j["reason"] = fault.reason;
            j["stages"] = nlohmann::ordered_json::array();
            for (const QcStageResult& s : r.stages)
                j["stages"].push_back({{"stage", QcStageName(s.stage)}, {"result", s.ok ? "pass" : "fail"}});
            j["ms"] = r.ms;
            std::cout << j.dump() << '\n';
        } else {
            const int step = args.step.empty() ? -1 : args.step == "blank" ? 0 : 1;
            std::cout << QcStatusText(step, r.passed) << FaultSuffix(card.session(), fault) << '\n';
        }
        if (!std::cout) return exitcode::IoError;
        return r.passed ? exitcode::Ok : exitcode::Failed;
    }();
    signals.stop();
    return interrupts > 0 && rc != exitcode::Ok ? exitcode::Interrupted : rc;
}

}  // namespace

void registerQcCommands(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<QcArgs>();
    auto* qc = app.add_subcommand(
        "qc", "Quality-control test of the cartridge (erases it): blank test, loop test, and on I-III the test image");
    qc->add_option("--step", args->step, "Run one step only: blank (step 1) or loop (step 2)")
        ->check(CLI::IsMember({"blank", "loop"}));
    qc->add_flag("--json", args->json, kJsonHelp);
    qc->callback([&ctx, args] { ctx.exitCode = RunQc(ctx, *args); });
}

}  // namespace vkm::cli
