// Package formats: .bn decode, .hx parse and .bn encode throughput, each
// against memcpy of the same bytes in the same run, the .bn decode also
// against the image checksum's exclusive-or chain alone over the same bytes
// (the one part of decoding that cannot run in vector lanes:
// chain_ratio = decode MB/s / chain MB/s), and the peak memory of loading a
// 2,048-sector .bn file into a session.
//
// Peak memory is measured in a fresh child process (this program started
// again with --peak-child FILE): it reads VmHWM (the peak resident set) from
// /proc/self/status before and after Function_LoadFromFile and reports the
// growth. A fresh process keeps the benchmark's own buffers out of the figure.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "app/session.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "package/package_load.h"
#include "package/srec.h"

using namespace vkm;
using namespace vkm::pkg;

namespace {

constexpr size_t kSec = 65536;

std::vector<uint8_t> FilledImage(size_t sectors) {
    std::vector<uint8_t> img(sectors * kSec);
    uint32_t x = 2463534242u;
    for (auto& b : img) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    auto fat = BuildFatSector(std::vector<VKM_FatData>{MakeFatEntry(2, 0, "BENCH", "", "", 0,
                                                                    static_cast<uint32_t>(sectors), "")});
    std::copy(fat.begin(), fat.end(), img.begin() + kSec);
    return img;
}

std::vector<uint8_t> EncodeImage(const std::vector<uint8_t>& img) {
    BnKeySource keys(1);
    return EncodeBn(img, {}, keys);
}

// memcpy throughput over n bytes, in MB/s (best of a few rounds).
double MemcpyMBps(size_t n) {
    std::vector<uint8_t> a(n, 1), b(n);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, n / s / 1e6);
    }
    return best;
}

void Report(benchmark::State& state, size_t bytesPerIteration, double memcpyMBps) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
    state.counters["memcpy_MBps"] = memcpyMBps;
    state.counters["MBps"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytesPerIteration) / 1e6, benchmark::Counter::kIsRate);
}

// Seconds the exclusive-or chain alone takes over the bytes.
double ChainSeconds(const std::vector<uint8_t>& bytes) {
    auto t0 = std::chrono::steady_clock::now();
    uint8_t x = XorChain(bytes.data(), bytes.size(), 0, 0);
    benchmark::DoNotOptimize(x);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round times a decode and the chain alone over the same file, one
// after the other; the figures are the best round of each, which is what the
// code costs when the machine lets it run.
void BM_BnDecode(benchmark::State& state) {
    const auto file = EncodeImage(FilledImage(static_cast<size_t>(state.range(0))));
    const double mc = MemcpyMBps(file.size());
    double bestDecode = 1e9, bestChain = 1e9;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = DecodeBn(file);
        bestDecode = std::min(bestDecode, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r.ok()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r.image.data());
        state.PauseTiming();
        bestChain = std::min(bestChain, ChainSeconds(file));
        state.ResumeTiming();
    }
    Report(state, file.size(), mc);
    state.counters["decode_MBps"] = static_cast<double>(file.size()) / bestDecode / 1e6;
    state.counters["chain_MBps"] = static_cast<double>(file.size()) / bestChain / 1e6;
    state.counters["chain_ratio"] = bestChain / bestDecode;
}
BENCHMARK(BM_BnDecode)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BnEncode(benchmark::State& state) {
    const auto img = FilledImage(static_cast<size_t>(state.range(0)));
    const double mc = MemcpyMBps(img.size());
    for (auto _ : state) {
        BnKeySource keys(7);
        auto f = EncodeBn(img, {}, keys);
        benchmark::DoNotOptimize(f.data());
    }
    Report(state, img.size(), mc);
}
BENCHMARK(BM_BnEncode)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HxParse(benchmark::State& state) {
    std::vector<uint8_t> img = FilledImage(static_cast<size_t>(state.range(0)));
    const std::string text = WriteSrec(img, 32, true);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const double mc = MemcpyMBps(bytes.size());
    SrecOptions opt;
    opt.prefillSectors = 0;
    for (auto _ : state) {
        auto r = ParseSrec(bytes, opt);
        if (!r.ok()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r.image.data());
    }
    Report(state, bytes.size(), mc);
}
BENCHMARK(BM_HxParse)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Peak memory of a load.

long VmHwmKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}


// Child: load the file, print "<growth kB> <image bytes>".
int PeakChild(const char* path) {
    Host host;
    RealClock clock;
    PlainEventPump pump(clock);
    NullLink link;
    Session s(Edition{1, 0}, host, pump, clock, link);
    s.st.LoadFilter = filter::Bn;
    const long before = VmHwmKb();
    const bool ok = Function_LoadFromFile(s, path).ok;
    const long after = VmHwmKb();
    std::printf("%ld %zu\n", ok ? after - before : -1L, s.st.LoadedImage.size());
    return ok ? 0 : 1;
}

void BM_LoadPeakMemory(benchmark::State& state) {
    const size_t sectors = static_cast<size_t>(state.range(0));
    char dir[] = "/tmp/vkm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temp dir");
        return;
    }
    const std::string path = std::string(dir) + "/peak.bn";
    {
        auto file = EncodeImage(FilledImage(sectors));
        WriteWholeFile(path, file);
    }
    long growthKb = -1;
    size_t imageBytes = 0;
    for (auto _ : state) {
        std::string cmd = "/proc/self/exe --peak-child " + path;
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            cmd = std::string(self) + " --peak-child " + path;
        }
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%ld %zu", &growthKb, &imageBytes) != 2) state.SkipWithError("child failed");
        if (p != nullptr) pclose(p);
    }
    std::remove(path.c_str());
    rmdir(dir);
    state.counters["image_MB"] = imageBytes / 1e6;
    state.counters["peak_growth_MB"] = growthKb * 1024 / 1e6;
    state.counters["peak_over_image"] = imageBytes ? growthKb * 1024.0 / static_cast<double>(imageBytes) : 0;
}
BENCHMARK(BM_LoadPeakMemory)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak-child") == 0) return PeakChild(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
