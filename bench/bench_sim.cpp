// The simulated card's own cost per 64 KB sector (so it never dominates a
// host benchmark), and the throughput the link model predicts for a sector
// round trip over USB full speed.
#include <cmath>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sim/cartridge.h"

namespace {

using vkm::sim::Cartridge;
using vkm::sim::CartridgeConfig;
using Bytes = std::vector<uint8_t>;

struct Driver {
    explicit Driver(CartridgeConfig cfg) : card(Cartridge::Create(cfg)) {
        card->setReplySink([this](Bytes c, double d) {
            last = now + static_cast<uint64_t>(std::ceil(d));
            got += c.size();
        });
    }
    void send(const Bytes& b) {
        card->receive(b.data(), b.size(), now);
        if (last > now) now = last;
    }
    // One sector written and read back with generation III-V requests.
    void roundTrip(uint16_t s, const Bytes& data) {
        send({0xA0, uint8_t(s >> 8), uint8_t(s), 0, 0, 0, 0x10});
        for (size_t k = 0; k < 16; ++k) send(Bytes(data.begin() + long(k * 4096), data.begin() + long((k + 1) * 4096)));
        send({0xA1, uint8_t(s >> 8), uint8_t(s), 0, 0, 0, 0x10});
        for (int k = 0; k < 16; ++k) send({0x5A});
    }
    std::unique_ptr<Cartridge> card;
    uint64_t now = 0, last = 0;
    size_t got = 0;
};

Bytes Data() {
    Bytes d(65536);
    std::mt19937 rng(1);
    for (auto& b : d) b = uint8_t(rng());
    return d;
}

void BM_SectorRoundTripCpu(benchmark::State& state) {
    CartridgeConfig cfg;
    cfg.model = state.range(0) ? "0x8C" : "0x84";
    Driver d(cfg);
    d.card->keepLog(false);
    Bytes data = Data();
    uint16_t s = 0;
    for (auto _ : state) {
        d.roundTrip(s, data);
        s = uint16_t((s + 2) % 200);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 65536);
    state.SetLabel(cfg.model);
}
BENCHMARK(BM_SectorRoundTripCpu)->Arg(0)->Arg(1);

// Simulated time of a write + read of one sector with the link model; the
// counter is the throughput a host could reach over the modelled link.
void BM_SectorRoundTripLinkModel(benchmark::State& state) {
    CartridgeConfig cfg;
    cfg.model = "0x8C";
    cfg.timing.linkModel = true;
    Driver d(cfg);
    d.card->keepLog(false);
    Bytes data = Data();
    uint64_t simulated = 0;
    for (auto _ : state) {
        uint64_t t0 = d.now;
        d.roundTrip(4, data);
        simulated += d.now - t0;
    }
    double seconds = double(simulated) / 1000.0;
    state.counters["simulated_MBps"] = seconds > 0 ? double(state.iterations()) * 2 * 65536 / 1e6 / seconds : 0;
    state.counters["simulated_ms_per_sector"] = double(simulated) / double(state.iterations()) / 2;
}
BENCHMARK(BM_SectorRoundTripLinkModel);

}  // namespace

BENCHMARK_MAIN();
