// File-manager panes: building both panes (item table, merged rows, folder
// tree with its totals, the root's list) from a catalogue of 65,536 entries,
// against a plain copy of the same records for both panes in the same run.
//
// Counters: copy_ms and views_ms per iteration (both panes), ratio =
// views_ms / copy_ms. Argument: 0 puts the rows in 256 folders two levels
// deep, 1 puts them all in the root (a root list of 65,536 rows), 2 is 0 with
// names and folders stored in the legacy code page (Big5) instead of UTF-8.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "app/session.h"
#include "run_alternating.h"
#include "ui/views.h"

using namespace vkm;

namespace {

constexpr size_t kEntries = 65536;

void Put(std::array<char, kTitleLineLength>& line, const std::string& text) {
    std::memcpy(line.data(), text.data(), std::min(text.size(), line.size()));
}

// Every 16th entry shares the sectors and folder of the one before it.
std::vector<VKM_FatData> Catalogue(bool inRoot, bool legacy) {
    std::vector<VKM_FatData> v(kEntries);
    char buf[64];
    for (size_t i = 0; i < kEntries; ++i) {
        VKM_FatData& e = v[i];
        e.Kind = 2;
        const bool shares = i % 16 == 15;
        e.StartSector = static_cast<uint32_t>(shares ? i - 1 : i);
        e.SectorLength = 1 + i % 7;
        std::snprintf(buf, sizeof buf, legacy ? "\xA5\x78\xA5\x5F MAKER %05zu" : "VEHICLE MAKER %05zu", i);
        Put(e.Title[0], buf);
        std::snprintf(buf, sizeof buf, "91 V%zu.%zu", 1 + i % 4, i % 10);
        Put(e.Title[1], buf);
        Put(e.Title[2], "EUROPE");
        if (!inRoot) {
            const size_t folderOf = shares ? i - 1 : i;
            std::snprintf(buf, sizeof buf, legacy ? "\xB3\x5C %02zu\\BRAND %02zu" : "REGION %02zu\\BRAND %02zu",
                          (folderOf / 256) % 16, (folderOf / 16) % 16);
            std::memcpy(e.Description.data() + 1, buf, std::strlen(buf));
        }
    }
    return v;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_BuildBothPanes(benchmark::State& state) {
    const std::vector<VKM_FatData> entries = Catalogue(state.range(0) == 1, state.range(0) == 2);
    std::vector<uint8_t> fresh(kEntries, 0);
    for (size_t i = 0; i < kEntries; i += 97) fresh[i] = 1;

    Host host;
    VirtualClock clock;
    PlainEventPump pump(clock);
    NullLink link;
    Session s(Edition{2, static_cast<uint8_t>(state.range(0) == 2 ? 1 : 0)}, host, pump, clock, link);
    WriteIdentity(s.st).SectorCount = 1'048'576;
    FileManagerViews views(s, [&] {
        return CardCatalogue{gen::V, entries, fresh, s.st.card.SectorCount, 0, 0};
    });

    std::vector<VKM_FatData> pcCopy, cardCopy;
    double copyMs = 0, viewsMs = 0;
    auto plain = [&] {
        pcCopy.clear();
        cardCopy.clear();
        auto t0 = std::chrono::steady_clock::now();
        pcCopy = entries;
        cardCopy = entries;
        benchmark::DoNotOptimize(pcCopy.data());
        benchmark::DoNotOptimize(cardCopy.data());
        copyMs += Ms(std::chrono::steady_clock::now() - t0);
    };
    auto build = [&] {
        s.st.LoadedPackages = entries;  // what a load leaves; not timed
        auto t0 = std::chrono::steady_clock::now();
        views.ItemFAT_IN();
        views.ItemFAT_OUT();
        benchmark::DoNotOptimize(views.card().list().data());
        viewsMs += Ms(std::chrono::steady_clock::now() - t0);
    };
    RunAlternating(state, build, plain);
    const auto n = static_cast<double>(state.iterations());
    state.counters["copy_ms"] = copyMs / n;
    state.counters["views_ms"] = viewsMs / n;
    state.counters["ratio"] = viewsMs / copyMs;
    state.counters["rows"] = static_cast<double>(views.card().items().size());
    state.counters["root_list"] = static_cast<double>(views.card().list().size());
}

}  // namespace

BENCHMARK(BM_BuildBothPanes)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
