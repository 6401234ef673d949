// Throughput and reply latency of the serial component over a pty against a
// plain read/write loop over the same pty, in the same run, and the CPU an
// idle open port costs.
//
// Counters: plain_MBps and tcomm_MBps (mebibytes per second); for the round
// trips plain_us and tcomm_us (microseconds per request and its one-byte
// acknowledgement, what each of the 17 requests of a sector write waits for);
// ratio (plain time / component time; 1.0 means the component adds nothing);
// and for the idle port cpu_s_per_s (process CPU seconds per wall-clock second).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/support/pty_pair.h"
#include "app/plain_event_pump.h"
#include "run_alternating.h"
#include "serial/tcomm.h"

using namespace vkm;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kTransfer = 32u << 20;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads n bytes from a non-blocking descriptor, 32 KiB at a time.
void ReadAll(int fd, size_t n) {
    std::vector<uint8_t> buf(TComm::kReadChunk);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), n - got));
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
}

// Writes n bytes to a non-blocking descriptor in 4 KiB writes (the size of
// one sector packet).
void WriteAll(int fd, const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, std::min<size_t>(4096, data.size() - off));
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
}

struct Rig {
    test::PtyPair pty;
    RealClock clock;
    PlainEventPump pump{clock};
    TComm comm{pump};
    size_t received = 0;

    explicit Rig(uint32_t readInterval) {
        TCommProperties p = TCommProperties::MainWindow();
        p.CommName = pty.slavePath();
        p.ReadIntervalTimeout = readInterval;
        comm.setProperties(p);
        comm.setOnReceiveData([this](const uint8_t*, size_t n) { received += n; });
    }
};

void Report(benchmark::State& state, double plainSec, double tcommSec) {
    double mib = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / (1 << 20);
    state.counters["plain_MBps"] = mib / plainSec;
    state.counters["tcomm_MBps"] = mib / tcommSec;
    state.counters["ratio"] = plainSec / tcommSec;
    state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * 2 * state.iterations());
}

// Device → host: what a sector read-back does.
void BM_ReceiveTCommVsPlain(benchmark::State& state) {
    Rig rig(10);
    std::vector<uint8_t> data(kTransfer, 0x5A);
    double plainSec = 0, tcommSec = 0;
    auto viaTComm = [&] {
        rig.comm.OpenPort();
        rig.received = 0;
        auto t0 = Steady::now();
        std::thread writer([&] { WriteAll(rig.pty.master(), data); });
        rig.pump.pumpUntil(rig.clock.nowMs() + 60000, [&] { return rig.received >= kTransfer; });
        tcommSec += Seconds(Steady::now() - t0);
        writer.join();
        rig.comm.ClosePort();
    };
    auto plain = [&] {
        auto t0 = Steady::now();
        std::thread writer([&] { WriteAll(rig.pty.master(), data); });
        ReadAll(rig.pty.slave(), kTransfer);
        plainSec += Seconds(Steady::now() - t0);
        writer.join();
    };
    RunAlternating(state, viaTComm, plain);
    Report(state, plainSec, tcommSec);
}
BENCHMARK(BM_ReceiveTCommVsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The device side of a round trip: answers every byte it reads with one "Z",
// until stopped.
class Acknowledger {
public:
    explicit Acknowledger(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Acknowledger() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        uint8_t buf[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t k = 0; k < n; ++k) {
                const uint8_t z = 0x5A;
                while (::write(fd_, &z, 1) != 1) {
                    pollfd o{fd_, POLLOUT, 0};
                    ::poll(&o, 1, 50);
                }
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Request and acknowledgement, one at a time, as the senders of a sector
// write run them (a one-byte request stands for each; the card's own time is
// left out). The component's time includes the hand-off to and from the main
// thread; the plain loop writes and reads the descriptor itself.
void BM_RoundTripTCommVsPlain(benchmark::State& state) {
    constexpr int kTrips = 200;
    Rig rig(10);
    Acknowledger card(rig.pty.master());
    double plainSec = 0, tcommSec = 0;
    const uint8_t request = 0x5A;
    auto viaTComm = [&] {
        rig.comm.OpenPort();
        rig.received = 0;
        auto t0 = Steady::now();
        for (int k = 1; k <= kTrips; ++k) {
            rig.comm.WriteData(&request, 1);
            rig.pump.pumpUntil(rig.clock.nowMs() + 5000, [&] { return rig.received >= static_cast<size_t>(k); });
        }
        tcommSec += Seconds(Steady::now() - t0);
        rig.comm.ClosePort();
    };
    auto plain = [&] {
        const int fd = rig.pty.slave();
        uint8_t reply;
        auto t0 = Steady::now();
        for (int k = 0; k < kTrips; ++k) {
            while (::write(fd, &request, 1) != 1) {
            }
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 5000);
                if (::read(fd, &reply, 1) == 1) break;
            }
        }
        plainSec += Seconds(Steady::now() - t0);
    };
    RunAlternating(state, viaTComm, plain);
    const double trips = static_cast<double>(kTrips) * static_cast<double>(state.iterations());
    state.counters["plain_us"] = plainSec / trips * 1e6;
    state.counters["tcomm_us"] = tcommSec / trips * 1e6;
    state.counters["ratio"] = plainSec / tcommSec;
}
BENCHMARK(BM_RoundTripTCommVsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Host → device: 4 KiB packets as the senders queue them.
void BM_TransmitTCommVsPlain(benchmark::State& state) {
    Rig rig(10);
    std::vector<uint8_t> data(kTransfer, 0xA5);
    double plainSec = 0, tcommSec = 0;
    auto viaTComm = [&] {
        rig.comm.OpenPort();
        auto t0 = Steady::now();
        std::thread reader([&] { ReadAll(rig.pty.master(), kTransfer); });
        for (size_t off = 0; off < kTransfer; off += 4096) rig.comm.WriteData(data.data() + off, 4096);
        reader.join();
        tcommSec += Seconds(Steady::now() - t0);
        rig.comm.ClosePort();
    };
    auto plain = [&] {
        auto t0 = Steady::now();
        std::thread reader([&] { ReadAll(rig.pty.master(), kTransfer); });
        WriteAll(rig.pty.slave(), data);
        reader.join();
        plainSec += Seconds(Steady::now() - t0);
    };
    RunAlternating(state, viaTComm, plain);
    Report(state, plainSec, tcommSec);
}
BENCHMARK(BM_TransmitTCommVsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An open port with nothing to do: both threads and the pump wait.
void BM_IdleOpenPortCpu(benchmark::State& state) {
    Rig rig(10);
    rig.comm.OpenPort();
    rig.pump.pumpUntil(rig.clock.nowMs() + 100, [] { return false; });
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = ProcessCpuSeconds();
        auto t0 = Steady::now();
        rig.pump.pumpUntil(rig.clock.nowMs() + 2000, [] { return false; });
        wall += Seconds(Steady::now() - t0);
        cpu += ProcessCpuSeconds() - c0;
    }
    state.counters["cpu_s_per_s"] = cpu / wall;
}
BENCHMARK(BM_IdleOpenPortCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
