// Peak memory of the BMW installer while it installs a 1 GB .bn2 package
// into an in-process generation VI card (the simulator behind SimLink on a
// virtual clock), set against the program's size when idle.
//
// The package is written to a temporary folder first, in 1 MB pieces. Its
// data are erased bytes (0xFF): the simulator's flash keeps only sectors
// that differ from erased, so the card itself needs no memory for them and
// what grows is the host side (installer, file system, protocol) plus the
// simulator's transient buffers. With --pattern the data are a pattern
// instead; the simulator then holds every unit written, and that figure
// (its stored sectors x 64 KB) is subtracted and printed beside it. The
// simulator's exchange log, which keeps every request and packet for the
// tests, is switched off.
//
// The peak is the kernel's high-water mark (VmHWM), reset through
// /proc/self/clear_refs once the card is detected, so set-up and the file
// generation do not count. Prints one line of figures; exit 1 when the run
// failed or the growth is 64 MB or more.
//
//   bench_bmw_memory [--size-mb N] [--pattern] [--dir DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "app/plain_event_pump.h"
#include "bmw/bmw_installer.h"
#include "engine/card_engine.h"
#include "package/bn2_format.h"
#include "sim/cartridge.h"
#include "sim/named_preload.h"
#include "sim/sim_link.h"

using namespace vkm;

namespace {

// A figure of /proc/self/status in KB ("VmRSS", "VmHWM").
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
    return -1;
}

bool ResetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return static_cast<bool>(f);
}

// A package of `entries` files of `unitsEach` units each.
bool WritePackage(const std::string& path, uint32_t entries, uint32_t unitsEach, bool pattern) {
    const uint64_t bytesEach = static_cast<uint64_t>(unitsEach) * 65536;
    const FileWriteResult r = WriteFileAtomic(path, [&](AtomicFile& f) {
        std::vector<uint8_t> head;
        pkg::AppendBn2Header(head, static_cast<uint16_t>(entries), {'B', 'E', 'N', 'C'});
        if (!f.write(head)) return false;
        std::vector<uint8_t> chunk(1 << 20, 0xFF);
        for (uint32_t e = 0; e < entries; ++e) {
            head.clear();
            pkg::AppendBn2EntryHeader(head, {"BENCH\\PART" + std::to_string(e) + ".dat",
                                             static_cast<uint32_t>(bytesEach), 1, 0, 1, 0});
            if (!f.write(head)) return false;
            for (uint64_t done = 0; done < bytesEach; done += chunk.size()) {
                if (pattern)
                    for (size_t k = 0; k < chunk.size(); k += 4096) chunk[k] = static_cast<uint8_t>(e + done / 4096 + k);
                if (!f.write(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytesEach - done))))
                    return false;
            }
        }
        return true;
    });
    if (!r) std::fprintf(stderr, "bench_bmw_memory: %s\n", r.error.c_str());
    return r.ok;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t sizeMb = 1024;
    bool pattern = false;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size-mb" && i + 1 < argc) {
            sizeMb = std::stoull(argv[++i]);
        } else if (a == "--pattern") {
            pattern = true;
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_bmw_memory [--size-mb N] [--pattern] [--dir DIR]\n");
            return 64;
        }
    }
    // 64 MB files (1,024 units) up to the size asked for.
    const uint32_t unitsEach = 1024;
    const uint32_t entries = static_cast<uint32_t>(std::max<uint64_t>(1, sizeMb / 64));
    const uint32_t units = entries * unitsEach;
    const std::string path = (std::filesystem::path(dir) / ("bench-bmw-" + std::to_string(::getpid()) + ".bn2")).string();
    if (!WritePackage(path, entries, unitsEach, pattern)) return 1;
    struct Remove {
        std::string p;
        ~Remove() { std::filesystem::remove(p); }
    } remove{path};

    sim::CartridgeConfig cfg;
    cfg.model = "0x8D";
    cfg.nmax = units + 4096;  // room for the package besides the tables
    std::shared_ptr<sim::Cartridge> cart = sim::Cartridge::Create(cfg);
    // The simulator's exchange log (every request and packet, kept for the
    // tests) would grow with the data; it is the simulator's, not ours.
    cart->keepLog(false);
    std::string err;
    if (!sim::ApplyNamedPreload(*cart, "demo", &err)) {
        std::fprintf(stderr, "bench_bmw_memory: %s\n", err.c_str());
        return 1;
    }
    VirtualClock clock{20000};
    PlainEventPump pump(clock);
    sim::SimLink link(pump, clock, cart);
    Host host;
    EngineOptions o;
    o.edition = Edition{3, 0};
    o.enumeratePorts = [] { return std::vector<std::string>{"/dev/ttyACM0"}; };
    o.vi.setPriority = [](int) {};
    CardEngine engine(host, pump, clock, link, o);
    engine.start();
    engine.detect();
    if (!engine.connected()) {
        std::fprintf(stderr, "bench_bmw_memory: the simulated card was not detected\n");
        return 1;
    }

    const bool peakReset = ResetPeak();
    const long idleKb = StatusKb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    const bmw::PackageReport r = engine.bmw().Program_BN2(path, bmw::FlagMode::Set);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peakKb = peakReset ? StatusKb("VmHWM") : -1;
    const long simKb = static_cast<long>(cart->flash().storedSectors() * 64);
    const long growthKb = peakKb - idleKb - (pattern ? simKb : 0);

    std::printf("package %llu MB (%u units, %u entries, %s data): %s, %u units written in %.1f s\n",
                static_cast<unsigned long long>(static_cast<uint64_t>(units) * 65536 >> 20), units, entries,
                pattern ? "patterned" : "erased", bmw::ResultName(r.result), r.units, seconds);
    std::printf("idle RSS %ld KB, peak RSS %ld KB, simulator flash %ld KB, installer growth %ld KB (%.1f MB)\n",
                idleKb, peakKb, simKb, growthKb, growthKb / 1024.0);
    if (!peakReset) std::printf("(the peak could not be reset: it includes set-up)\n");
    return r.ok() && r.units == units && growthKb < 64 * 1024 ? 0 : 1;
}
