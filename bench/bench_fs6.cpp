// Generation VI file system, host-side work of a mount: decoding the
// allocation table and the directory table of a card of 1,048,574 sectors
// holding 10,000 files in 100 folders, the free-space check, and building
// the catalogue list with its per-file chain checks. The link is left out:
// the table bytes are read from the simulated flash once, before timing.
// Each figure is set against a plain read (memcpy) of the same table bytes
// in the same run; the full check (vkm fsck) is timed as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "device/identify.h"
#include "fs6/vkm6.h"
#include "sim/flash_store.h"
#include "sim/vi_fs.h"

using namespace vkm;

namespace {

constexpr uint32_t kNmax = 1'048'574;
constexpr int kFolders = 100, kFilesPerFolder = 100;

struct Card {
    VKM6Geometry g = VKM6_ComputeGeometry(kNmax);
    std::vector<uint8_t> dir, alloc;  // the table sectors as read from the card
    uint32_t units = 0;

    Card() {
        sim::FlashStore flash(kNmax + 256);
        sim::ViCardBuilder b(flash, kNmax, false);
        b.format();
        b.installSystem(40, 1);
        uint32_t seed = 2;
        for (int f = 0; f < kFolders; ++f)
            for (int i = 0; i < kFilesPerFolder; ++i, ++seed) {
                const uint32_t n = 1 + seed * 7919 % 97;  // 1 to 97 units
                b.install("VEHICLES\\F" + std::to_string(f), "FILE" + std::to_string(i), n, seed);
                units += n;
            }
        // Deletes and re-installs scatter the free chain and some files.
        for (int f = 0; f < kFolders; f += 3) b.remove("VEHICLES\\F" + std::to_string(f), "FILE7");
        for (int f = 0; f < kFolders; f += 3) b.install("VEHICLES\\F" + std::to_string(f), "FILE7", 150, 99);
        b.flush();
        dir.resize(static_cast<size_t>(g.VKM6_N_dirTable) * 65536);
        for (uint32_t s = 0; s < g.VKM6_N_dirTable; ++s) flash.read(s, 0, dir.data() + s * 65536, 65536);
        alloc.resize(static_cast<size_t>(g.VKM6_N_AllocationTable) * 65536);
        for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i)
            flash.read(VKM6_AllocSectorOnCard(g, i), 0, alloc.data() + i * 65536, 65536);
    }
};

const Card& TheCard() {
    static const Card card;  // built once per run; read-only afterwards
    return card;
}

// What the mount does on the host once the sectors have arrived.
size_t Mount(VKM6& fs, const Card& c) {
    fs.setGeometry(c.g);
    for (uint32_t i = 0; i < c.g.VKM6_N_AllocationTable; ++i)
        fs.loadAllocSector(i, std::span<const uint8_t>(c.alloc.data() + i * 65536, 65536));
    fs.clearNodes();
    for (uint32_t s = 0; s < c.g.VKM6_N_dirTable; ++s)
        if (!fs.loadDirSector(s, std::span<const uint8_t>(c.dir.data() + s * 65536, 65536))) return 0;
    fs.VKM6_Match_check_free_space();
    fs.VKM6_Build_FAT_OUT_UI();
    return fs.catalogue().size();
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Best time of a plain read of every table byte (memcpy into a buffer).
double PlainReadMs(const Card& c) {
    std::vector<uint8_t> to(c.dir.size() + c.alloc.size());
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), c.dir.data(), c.dir.size());
        std::memcpy(to.data() + c.dir.size(), c.alloc.data(), c.alloc.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        best = std::min(best, Ms(std::chrono::steady_clock::now() - t0));
    }
    return best;
}

void Report(benchmark::State& state, double bestMs, double plainMs) {
    state.counters["best_ms"] = bestMs;
    state.counters["plain_read_ms"] = plainMs;
    state.counters["ratio_to_plain_read"] = bestMs / plainMs;
    state.counters["table_MB"] = static_cast<double>(TheCard().dir.size() + TheCard().alloc.size()) / 1e6;
}

void BM_MountAndList(benchmark::State& state) {
    const Card& c = TheCard();
    const double plain = PlainReadMs(c);
    double best = 1e9;
    size_t listed = 0;
    for (auto _ : state) {
        VKM6 fs(1, 0);
        const auto t0 = std::chrono::steady_clock::now();
        listed = Mount(fs, c);
        best = std::min(best, Ms(std::chrono::steady_clock::now() - t0));
        benchmark::DoNotOptimize(listed);
    }
    if (listed != 1 + kFolders * kFilesPerFolder) state.SkipWithError("the catalogue list is incomplete");
    Report(state, best, plain);
    state.counters["files"] = static_cast<double>(listed);
}
BENCHMARK(BM_MountAndList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullCheck(benchmark::State& state) {
    const Card& c = TheCard();
    VKM6 fs(1, 0);
    Mount(fs, c);
    const double plain = PlainReadMs(c);
    double best = 1e9;
    size_t problems = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        problems = fs.VKM6_Verify().size();
        best = std::min(best, Ms(std::chrono::steady_clock::now() - t0));
    }
    if (problems != 0) state.SkipWithError("the card has problems");
    Report(state, best, plain);
}
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
