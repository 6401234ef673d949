// How long the main thread goes without dispatching its event queue while a
// long card operation runs over the real serial path (TComm, a pty, a
// vkm-sim process): a probe thread posts a stamped task every 2 ms, and the
// longest wait between a post and its dispatch is the longest time the
// window could not have redrawn or answered a click.
//
// Counters: max_gap_ms (the longest wait), p99_gap_ms, probes (how many were
// dispatched), and baseline_max_gap_ms / ratio: the same probe while the
// main thread only pumps for the same time, measured in the same run.
// Cases: a generation I chip erase (the card answers busy frames for 34 s a chip)
// and an install of a sample package on generation III.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/plain_event_pump.h"
#include "catalog/card_ops.h"
#include "device/device.h"
#include "package/package_load.h"
#include "serial/tcomm.h"
#include "scratch_folder.h"
#include "sim_process.h"
#include "ui/classic_catalogue.h"
#include "ui/classic_operations.h"
#include "ui/views.h"
#include "ui/workflows.h"

using namespace vkm;
using vkm::bench::ScratchFolder;
using vkm::bench::SimProcess;

namespace {

using Steady = std::chrono::steady_clock;

// Posts a stamped task every 2 ms until stopped; each dispatch records how
// long it waited.
class GapProbe {
public:
    explicit GapProbe(EventPump& pump) : pump_(pump), gaps_(std::make_shared<Gaps>()) {
        thread_ = std::thread([this] { run(); });
    }
    ~GapProbe() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Milliseconds waited by each dispatched probe (main thread only).
    std::vector<double> waits() const { return gaps_->waits; }

private:
    struct Gaps {
        std::vector<double> waits;  // main thread only
    };
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopping_; })) {
            const auto posted = Steady::now();
            pump_.post([gaps = gaps_, posted] {
                gaps->waits.push_back(std::chrono::duration<double, std::milli>(Steady::now() - posted).count());
            });
        }
    }
    EventPump& pump_;
    std::shared_ptr<Gaps> gaps_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

class QuietHost final : public Host {};

void Report(benchmark::State& state, std::vector<double> waits, std::vector<double> baseline) {
    auto maxOf = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::sort(waits.begin(), waits.end());
    state.counters["probes"] = static_cast<double>(waits.size());
    state.counters["max_gap_ms"] = maxOf(waits);
    state.counters["p99_gap_ms"] = waits.empty() ? 0.0 : waits[waits.size() * 99 / 100];
    state.counters["baseline_max_gap_ms"] = maxOf(baseline);
    state.counters["ratio"] = maxOf(baseline) > 0 ? maxOf(waits) / maxOf(baseline) : 0.0;
}

// One card on a vkm-sim process, detected with the catalogue readers.
struct Rig {
    explicit Rig(std::vector<std::string> simArgs) : sim(std::move(simArgs)) {
        if (sim.pty().empty() || !scratch.use(s.st)) return;
        comm.setProperties(TCommProperties::MainWindow());
        s.st.AutoDetect = false;
        DeviceOptions o;
        o.typedPort = sim.pty();
        o.catalog = ClassicCatalogReaders(JournalPrompt::Report);
        device.emplace(s, o);
        device->Function_Detect();
    }
    ~Rig() {
        if (device) device->FormCloseRelease();
        comm.ClosePort();
    }
    // The probe while the main thread does nothing but pump for ms.
    std::vector<double> idleBaseline(uint64_t ms) {
        GapProbe probe(pump);
        pump.pumpUntil(clock.nowMs() + ms, [] { return false; });
        probe.stop();
        pump.processEvents();
        return probe.waits();
    }
    ScratchFolder scratch;  // outlives the session's work: declared first
    SimProcess sim;
    RealClock clock;
    PlainEventPump pump{clock};
    QuietHost host;
    TComm comm{pump};
    Session s{Edition{}, host, pump, clock, comm};
    std::optional<Device> device;
};

void BM_PumpGapGenerationIErase(benchmark::State& state) {
    Rig rig({"--model", "I", "--chip-erase-ms", "34000"});
    if (!rig.s.st.Connected) {
        state.SkipWithError("no generation I card on the pty");
        return;
    }
    std::vector<double> waits, baseline = rig.idleBaseline(1000);
    for (auto _ : state) {
        GapProbe probe(rig.pump);
        if (!Function_Erase(rig.s)) state.SkipWithError("the erase failed");
        probe.stop();
        rig.pump.processEvents();
        waits = probe.waits();
    }
    Report(state, waits, baseline);
}
BENCHMARK(BM_PumpGapGenerationIErase)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PumpGapGenerationIIIInstall(benchmark::State& state) {
    Rig rig({"--model", "0x84", "--preload", "demo"});
    if (!rig.s.st.Connected) {
        state.SkipWithError("no generation III card on the pty");
        return;
    }
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string package = (exe.parent_path().parent_path() / "samples" / "TOYOTA.BN").string();
    std::vector<double> waits, baseline = rig.idleBaseline(1000);
    for (auto _ : state) {
        SessionState& st = rig.s.st;
        FileManagerViews views(rig.s, [&st] { return ClassicCardCatalogue(st); });
        st.LoadFilter = filter::Bn;
        if (!Function_LoadFromFile(rig.s, package)) {
            state.SkipWithError("samples/TOYOTA.BN did not load (build package_samples)");
            return;
        }
        views.ItemFAT_OUT();
        views.ItemFAT_IN();
        FileManagerWorkflows flows(rig.s, views, ClassicCardOperations(rig.s, views));
        GapProbe probe(rig.pump);
        flows.Button_InstallClick();
        probe.stop();
        rig.pump.processEvents();
        waits = probe.waits();
    }
    Report(state, waits, baseline);
}
BENCHMARK(BM_PumpGapGenerationIIIInstall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
