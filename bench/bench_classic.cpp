// Programming 64 sectors of a generation V card through the whole real path:
// the sector routine, the senders, TComm, a pty and a vkm-sim process with
// its USB full-speed link model. The baseline is the link model's own
// minimum time for the same bytes: every request crosses the link at the
// modelled rate, every acknowledgement costs its bytes and the per-reply
// cost, nothing else.
//
// Counters: sector_ms (measured per sector), model_ms (the minimum per
// sector), ratio (measured / minimum; aim <= 1.03), ratio_median (the
// median sector / minimum: on a busy machine the mean carries every sector
// that waited for a processor, the median hardly any), and model_whole_ms /
// ratio_whole against the same minimum with every reply on a whole
// millisecond, as the in-process simulator on its virtual clock schedules
// it (vkm-sim on a pty sends each reply to the microsecond). The argument is
// the serial component's read interval: 10 ms as the window sets it, and 0;
// the two agree, since every read is handed on to the main thread at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "catalog/card_ops.h"
#include "device/device.h"
#include "device/sector_ops.h"
#include "package/srec.h"
#include "serial/tcomm.h"
#include "scratch_folder.h"
#include "sim_process.h"

using namespace vkm;
using vkm::bench::ScratchFolder;
using vkm::bench::SimProcess;

namespace {

constexpr uint16_t kSectors = 64;
constexpr double kBytesPerSecond = 1.2e6;  // vkm-sim's USB full-speed link model
constexpr double kAckMs = 1.0;

// The minimum the link model allows for one sector: the 7-byte command, 16
// packets of 4,096 bytes, 17 one-byte acknowledgements each with its cost.
// With whole: as the simulator schedules it, each acknowledgement on the
// next whole millisecond.
double ModelMsPerSector(bool whole = false) {
    auto exchange = [whole](double requestBytes) {
        const double ms = requestBytes * 1000.0 / kBytesPerSecond + 1.0 * 1000.0 / kBytesPerSecond + kAckMs;
        return whole ? std::ceil(ms) : ms;
    };
    return exchange(7.0) + 16.0 * exchange(4096.0);
}

class QuietHost final : public Host {};

void BM_ProgramSectorsOverLinkModel(benchmark::State& state) {
    SimProcess sim({"--model", "0x8C", "--blocks", "1024", "--link-model", "--latency-ms", "0"});
    if (sim.pty().empty()) {
        state.SkipWithError("vkm-sim did not start");
        return;
    }
    RealClock clock;
    PlainEventPump pump(clock);
    QuietHost host;
    TComm comm(pump);
    TCommProperties props = TCommProperties::MainWindow();
    props.ReadIntervalTimeout = static_cast<uint32_t>(state.range(0));
    comm.setProperties(props);
    Session s(Edition{}, host, pump, clock, comm);
    ScratchFolder scratch;
    if (!scratch.use(s.st)) {
        state.SkipWithError("no temporary folder for the session's files");
        return;
    }
    s.st.AutoDetect = false;
    DeviceOptions o;
    o.typedPort = sim.pty();
    o.catalog = ClassicCatalogReaders(JournalPrompt::Report);  // detection ends with the catalogue
    Device device(s, o);
    device.Function_Detect();
    if (!s.st.Connected) {
        state.SkipWithError("no card on the pty");
        return;
    }
    // 64 planned sectors of data.
    s.st.SectorRecords.assign(s.st.card.SectorCount, SectorRecord{});
    for (uint16_t i = 0; i < kSectors; ++i) {
        std::vector<uint8_t> d(kSectorSize);
        for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(k * 7 + i);
        s.st.LoadedImage.insert(s.st.LoadedImage.end(), d.begin(), d.end());
        const pkg::SectorSums sums = pkg::SumSector(d);
        s.st.SectorRecords[i] = {true, true, sums.sum8, sums.xor8, i};
    }
    EnsureMappingTables(s.st);

    double seconds = 0;
    int64_t sectors = 0;
    std::vector<double> sectorMs;  // each sector's own time
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto last = t0;
        for (uint16_t i = 0; i < kSectors; ++i) {
            if (!Function_ProgramSector(s, i, 0, 0)) {
                state.SkipWithError("a sector failed");
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            sectorMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
        seconds += std::chrono::duration<double>(last - t0).count();
        sectors += kSectors;
    }
    device.FormCloseRelease();
    comm.ClosePort();
    const double measured = seconds * 1000.0 / static_cast<double>(sectors);
    state.counters["sector_ms"] = measured;
    state.counters["model_ms"] = ModelMsPerSector();
    state.counters["ratio"] = measured / ModelMsPerSector();
    // The median sector against the same minimum: what the path costs when
    // the machine's other work does not get in the way.
    std::nth_element(sectorMs.begin(), sectorMs.begin() + static_cast<ptrdiff_t>(sectorMs.size() / 2), sectorMs.end());
    state.counters["ratio_median"] = sectorMs[sectorMs.size() / 2] / ModelMsPerSector();
    state.counters["model_whole_ms"] = ModelMsPerSector(true);
    state.counters["ratio_whole"] = measured / ModelMsPerSector(true);
    state.SetBytesProcessed(sectors * static_cast<int64_t>(kSectorSize));
}
BENCHMARK(BM_ProgramSectorsOverLinkModel)
    ->ArgName("read_interval_ms")
    ->Arg(10)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
