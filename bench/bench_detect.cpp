// CPU cost of a detection against a port that never answers: one scan of a
// pty whose master nobody reads, through the real serial component. The
// scan waits 1,000 ms for the identification reply; that wait must block,
// not spin. Reports cpu_per_wall (aim: below 0.02).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "serial/tcomm.h"

namespace {

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A pty pair whose master stays open and unread: the silent port.
struct SilentPty {
    SilentPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            const char* name = ptsname(master);
            if (name) path = name;
        }
    }
    ~SilentPty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string path;
};

class QuietHost final : public vkm::Host {};

void BM_DetectSilentPort(benchmark::State& state) {
    SilentPty pty;
    if (pty.path.empty()) {
        state.SkipWithError("no pty available");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        vkm::RealClock clock;
        vkm::PlainEventPump pump(clock);
        QuietHost host;
        vkm::TComm comm(pump);
        vkm::Session session(vkm::Edition{}, host, pump, clock, comm);
        session.st.AutoDetect = false;
        vkm::DeviceOptions options;
        options.typedPort = pty.path;
        vkm::Device device(session, options);

        const double c0 = CpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        device.Function_Detect();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += CpuSeconds() - c0;
        if (session.st.Connected) state.SkipWithError("a silent port answered");
    }
    state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_DetectSilentPort)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
