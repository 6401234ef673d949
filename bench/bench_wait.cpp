// CPU cost of waiting: CPU seconds spent per second of an idle pumpUntil, for
// each event pump, beside a plain sleep_for as the baseline of the same run.
// Counter "cpu_per_wall" is CPU seconds per wall second (0.01 = 1% of a core).
// The Qt pump is measured when this program is built with Qt Core and the Qt
// pump library linked.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "app/plain_event_pump.h"

#if __has_include(<QCoreApplication>)
#include "qt/qt_event_pump.h"
#include "qt_app.h"
#define VKM_BENCH_QT 1
#endif

namespace {

constexpr int kWaitMs = 250;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs wait() once per iteration and reports CPU per wall second.
template <typename Wait>
void measure(benchmark::State& state, Wait wait) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = processCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        wait();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += processCpuSeconds() - c0;
    }
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
    state.counters["wall_s"] = wall;
}

void BM_SleepFor(benchmark::State& state) {
    measure(state, [] { std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs)); });
}

void BM_PlainPumpIdle(benchmark::State& state) {
    vkm::RealClock clock;
    vkm::PlainEventPump pump(clock);
    measure(state, [&] { pump.pumpUntil(clock.nowMs() + kWaitMs, [] { return false; }); });
}

// The detection timer's connected rhythm: a timer every 100 ms during the wait.
void BM_PlainPumpWithTimer(benchmark::State& state) {
    vkm::RealClock clock;
    vkm::PlainEventPump pump(clock);
    std::function<void()> tick = [&] { pump.postAt(clock.nowMs() + 100, tick); };
    pump.postAt(clock.nowMs() + 100, tick);
    measure(state, [&] { pump.pumpUntil(clock.nowMs() + kWaitMs, [] { return false; }); });
}

#ifdef VKM_BENCH_QT
void BM_QtPumpIdle(benchmark::State& state) {
    vkm::bench::QtApp();
    vkm::RealClock clock;
    vkm::QtEventPump pump(clock);
    measure(state, [&] { pump.pumpUntil(clock.nowMs() + kWaitMs, [] { return false; }); });
}

void BM_QtPumpWithTimer(benchmark::State& state) {
    vkm::bench::QtApp();
    vkm::RealClock clock;
    vkm::QtEventPump pump(clock);
    std::function<void()> tick = [&] { pump.postAt(clock.nowMs() + 100, tick); };
    pump.postAt(clock.nowMs() + 100, tick);
    measure(state, [&] { pump.pumpUntil(clock.nowMs() + kWaitMs, [] { return false; }); });
}
#endif

}  // namespace

BENCHMARK(BM_SleepFor)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPumpIdle)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPumpWithTimer)->Iterations(8)->Unit(benchmark::kMillisecond);
#ifdef VKM_BENCH_QT
BENCHMARK(BM_QtPumpIdle)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtPumpWithTimer)->Iterations(8)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
