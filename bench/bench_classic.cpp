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
// The command line's event pump lets the main thread read each reply itself;
// the QtPump run goes through the window's pump instead, where the receive
// thread reads every reply and hands it on.
//
// The link model leaves out what the machine adds to every exchange: the
// pty hands each write on through a kernel worker, and every reply wakes a
// process. So the same run also replays the very bytes of the measured
// sectors with a bare loop (write the request, read the answer the measured
// run got and compare it, nothing else) against a fresh vkm-sim on its own
// pty; a simulator that answers differently stops the benchmark. bare_ms is
// that loop's time per sector, ratio_bare = sector_ms / bare_ms is what our
// own path adds over it, and bare_vs_model = bare_ms / model_ms is what the
// pty, the simulator and the machine add over the model.
//
// The second argument, awake, asks the system to keep idle processors out of
// their deeper sleep states while the benchmark runs (AwakeProcessors), as
// latency measurements usually do: with awake 0 every exchange also carries
// the machine's wake-up from idle, which on a virtual machine without halt
// polling is most of what bare_vs_model shows. The awake counter says
// whether the request was held (it needs the right to write
// /dev/cpu_dma_latency); both the measured run and the bare replay run under
// the same setting, so ratio_bare compares like with like either way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/forwarding_link.h"
#include "app/plain_event_pump.h"
#include "app/unique_fd.h"
#include "catalog/card_ops.h"
#include "device/device.h"
#include "device/sector_ops.h"
#include "package/srec.h"
#include "qt/qt_event_pump.h"
#include "serial/tcomm.h"
#include "awake_processors.h"
#include "qt_app.h"
#include "scratch_folder.h"
#include "sim_process.h"

using namespace vkm;
using vkm::bench::AwakeProcessors;
using vkm::bench::QtApp;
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

const std::vector<std::string> kSimArgs = {"--model", "0x8C", "--blocks", "1024", "--link-model", "--latency-ms", "0"};

// One write and what came back before the next one.
struct Exchange {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> reply;
};

// The serial component with every write and what answered it kept, for the
// bare replay.
class RecordingLink final : public ForwardingLink {
public:
    explicit RecordingLink(Link& inner) : ForwardingLink(inner) {}
    void record(bool on) { recording_ = on; }
    std::vector<Exchange>& exchanges() { return exchanges_; }
    // Where the measured part starts.
    void mark() { mark_ = exchanges_.size(); }
    size_t marked() const { return mark_; }

    bool WriteData(const uint8_t* data, size_t len) override {
        if (recording_) exchanges_.push_back({std::vector<uint8_t>(data, data + len), {}});
        return ForwardingLink::WriteData(data, len);
    }
    void setOnReceiveData(ReceiveHandler h) override {
        ForwardingLink::setOnReceiveData([this, h = std::move(h)](const uint8_t* data, size_t len) {
            if (recording_ && !exchanges_.empty()) exchanges_.back().reply.insert(exchanges_.back().reply.end(), data, data + len);
            if (h) h(data, len);
        });
    }

private:
    bool recording_ = false;
    std::vector<Exchange> exchanges_;
    size_t mark_ = 0;
};

// A terminal opened raw; none when it cannot be opened.
UniqueFd OpenRawTerminal(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (fd && ::tcgetattr(fd.get(), &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd.get(), TCSANOW, &t);
    }
    return fd;
}

// How long the replay waits for the terminal to take or give bytes.
constexpr int kReplayWaitMs = 2000;

// Writes all of `bytes`, each write bounded; false when they are not taken.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kReplayWaitMs) <= 0) return false;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads as many bytes as `expected` holds, each read bounded; false when they
// do not come or differ.
bool ReadExpected(int fd, const std::vector<uint8_t>& expected) {
    uint8_t buf[kSectorSize];
    size_t got = 0;
    while (got < expected.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReplayWaitMs) <= 0) return false;
        const ssize_t n = ::read(fd, buf, std::min(expected.size() - got, sizeof buf));
        if (n <= 0 || !std::equal(buf, buf + n, expected.begin() + static_cast<ptrdiff_t>(got))) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Replays the recorded exchanges against a fresh simulator; returns the
// milliseconds from the first measured write to the last measured reply,
// or nothing with why (no simulator, no terminal, an answer that did not
// come or differed from the measured run's, nothing measured to replay).
std::optional<double> ReplayBare(const std::vector<Exchange>& exchanges, size_t measuredFrom, std::string& why) {
    if (measuredFrom >= exchanges.size()) {
        why = "nothing was measured to replay";
        return std::nullopt;
    }
    SimProcess sim(kSimArgs);
    if (sim.pty().empty()) {
        why = "vkm-sim did not start for the bare replay";
        return std::nullopt;
    }
    const UniqueFd term = OpenRawTerminal(sim.pty());
    if (!term) {
        why = sim.pty() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::chrono::steady_clock::time_point t0;
    for (size_t i = 0; i < exchanges.size(); ++i) {
        if (i == measuredFrom) t0 = std::chrono::steady_clock::now();
        if (!WriteAll(term.get(), exchanges[i].sent) || !ReadExpected(term.get(), exchanges[i].reply)) {
            why = "the bare replay's exchange " + std::to_string(i) +
                  " did not get the answer the measured run got";
            return std::nullopt;
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <typename Pump>
void ProgramSectorsOverLinkModel(benchmark::State& state) {
    const AwakeProcessors awake(state.range(1) != 0);
    SimProcess sim(kSimArgs);
    if (sim.pty().empty()) {
        state.SkipWithError("vkm-sim did not start");
        return;
    }
    RealClock clock;
    Pump pump(clock);
    QuietHost host;
    TComm comm(pump);
    TCommProperties props = TCommProperties::MainWindow();
    props.ReadIntervalTimeout = static_cast<uint32_t>(state.range(0));
    comm.setProperties(props);
    RecordingLink link(comm);
    link.record(true);
    Session s(Edition{}, host, pump, clock, link);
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
    link.mark();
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
    link.record(false);
    device.FormCloseRelease();
    comm.ClosePort();
    std::string why;
    const std::optional<double> bare = ReplayBare(link.exchanges(), link.marked(), why);
    if (!bare) {
        state.SkipWithError(why.c_str());
        return;
    }
    const double bareMs = *bare;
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
    const double barePerSector = bareMs / static_cast<double>(sectors);
    state.counters["bare_ms"] = barePerSector;
    state.counters["ratio_bare"] = measured / barePerSector;
    state.counters["bare_vs_model"] = barePerSector / ModelMsPerSector();
    state.counters["awake"] = awake.held() ? 1 : 0;
    state.SetBytesProcessed(sectors * static_cast<int64_t>(kSectorSize));
}
void BM_ProgramSectorsOverLinkModel(benchmark::State& state) { ProgramSectorsOverLinkModel<PlainEventPump>(state); }

// The same through the window's event pump, where the receive thread reads
// every reply and hands it to the main thread.
void BM_ProgramSectorsOverLinkModelQtPump(benchmark::State& state) {
    QtApp();
    ProgramSectorsOverLinkModel<QtEventPump>(state);
}

BENCHMARK(BM_ProgramSectorsOverLinkModelQtPump)
    ->ArgNames({"read_interval_ms", "awake"})
    ->Args({10, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ProgramSectorsOverLinkModel)
    ->ArgNames({"read_interval_ms", "awake"})
    ->Args({10, 1})
    ->Args({0, 1})
    ->Args({10, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
