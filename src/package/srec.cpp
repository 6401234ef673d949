#include "package/srec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "package/bn_format.h"

namespace vkm::pkg {
namespace {

// Value of a hexadecimal digit (either case), or 0xFF for any other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['A' + c] = static_cast<uint8_t>(10 + c);
        t['a' + c] = static_cast<uint8_t>(10 + c);
    }
    return t;
}();

// Value of len digits at p; -1 when one is not hexadecimal.
inline int64_t HexValue(const uint8_t* p, size_t len) {
    int64_t v = 0;
    for (size_t k = 0; k < len; ++k) {
        const uint8_t d = kHexValue[p[k]];
        if (d > 15) return -1;
        v = (v << 4) | d;
    }
    return v;
}

inline bool LineEnd(uint8_t c) { return c == '\n' || c == '\r'; }

// How often the progress callback is told, in bytes of text.
constexpr size_t kProgressStep = 1 << 16;

}  // namespace

SrecResult ParseSrec(std::span<const uint8_t> text, const SrecOptions& opt) {
    SrecResult r;
    const uint8_t* t = text.data();
    const size_t size = text.size();
    const uint64_t maxBytes = uint64_t{opt.maxSectors} * kSectorBytes;

    r.image.assign(uint64_t{std::min(opt.prefillSectors, opt.maxSectors)} * kSectorBytes, 0xFF);
    size_t nextProgress = kProgressStep;
    // A line ends at CR, LF or CR LF. The fields of a record are read from
    // its start; as they hold no line end, the search for the end of the
    // line starts where they stop.
    for (size_t p = 0; p < size;) {
        const uint8_t* line = t + p;
        const size_t rest = size - p;
        size_t scan = 0;  // where the line end is looked for
        if (rest >= 4 && line[0] == 'S' && line[1] >= '1' && line[1] <= '3') {
            const size_t addrDigits = 2 * (size_t(line[1] - '0') + 1);
            const int64_t count = HexValue(line + 2, 2);
            const int64_t address = rest >= 4 + addrDigits ? HexValue(line + 4, addrDigits) : -1;
            const int64_t dataCount = count - static_cast<int64_t>(addrDigits / 2) - 1;
            scan = 2;
            if (count >= 0 && address >= 0 && dataCount >= 0) {
                const uint8_t* d = line + 4 + addrDigits;
                const size_t avail = (rest - 4 - addrDigits) / 2;
                const size_t want = std::min<size_t>(static_cast<size_t>(dataCount), avail);
                // The pairs up to the first one that is not hexadecimal.
                size_t n = 0;
                while (n < want && (kHexValue[d[2 * n]] | kHexValue[d[2 * n + 1]]) <= 15) ++n;
                const uint64_t end = static_cast<uint64_t>(address) + n;
                if (end > maxBytes) {
                    r.fault = kSrecFault;
                    std::vector<uint8_t>().swap(r.image);
                    r.endAddress = end;
                    return r;
                }
                if (end > r.image.size()) r.image.resize((end + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0xFF);
                uint8_t* out = r.image.data() + address;
                for (size_t k = 0; k < n; ++k)
                    out[k] = static_cast<uint8_t>((kHexValue[d[2 * k]] << 4) | kHexValue[d[2 * k + 1]]);
                r.endAddress = std::max(r.endAddress, end);
                scan = 4 + addrDigits + 2 * n;
            }
        }
        while (scan < rest && !LineEnd(line[scan])) ++scan;
        p += scan;
        if (p < size) {
            const bool cr = t[p] == '\r';
            ++p;                                      // the CR or the LF
            if (cr && p < size && t[p] == '\n') ++p;  // CR LF is one line end
        }
        if (opt.progress && p >= nextProgress) {
            opt.progress(p, size);
            nextProgress = p + kProgressStep;
        }
    }
    if (opt.progress) opt.progress(size, size);

    if (r.endAddress == 0) {
        r.fault = kSrecFault;
        std::vector<uint8_t>().swap(r.image);
        return r;
    }
    r.programSectors = static_cast<uint32_t>((r.endAddress + kSectorBytes - 1) / kSectorBytes);
    r.checksum = PlainImageChecksum(r.image, r.endAddress);
    r.image.resize(uint64_t{r.programSectors} * kSectorBytes, 0xFF);
    return r;
}

SectorSums SumSector(std::span<const uint8_t> sector) {
    SectorSums s;
    uint32_t sum = 0;
    uint8_t x = 0, all = 0xFF;
    for (uint8_t b : sector) {
        sum += b;
        x ^= b;
        all &= b;
    }
    s.nonBlank = all != 0xFF;
    s.sum8 = static_cast<uint8_t>(sum);
    s.xor8 = x;
    return s;
}

std::string WriteSrec(std::span<const uint8_t> image, size_t bytesPerLine, bool keepBlank) {
    static constexpr char hex[] = "0123456789ABCDEF";
    bytesPerLine = std::clamp<size_t>(bytesPerLine, 1, 250);
    std::string out;
    auto record = [&](char type, uint32_t address, size_t addrBytes, const uint8_t* data, size_t n) {
        const size_t count = addrBytes + n + 1;
        uint32_t sum = static_cast<uint32_t>(count);
        out.push_back('S');
        out.push_back(type);
        auto put = [&](uint8_t b) {
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        };
        put(static_cast<uint8_t>(count));
        for (size_t k = addrBytes; k-- > 0;) {
            uint8_t b = static_cast<uint8_t>(address >> (8 * k));
            sum += b;
            put(b);
        }
        for (size_t k = 0; k < n; ++k) {
            sum += data[k];
            put(data[k]);
        }
        put(static_cast<uint8_t>(~sum));
        out += "\r\n";
    };
    const uint8_t head[] = {'v', 'k', 'm'};
    record('0', 0, 2, head, sizeof head);
    for (size_t a = 0; a < image.size(); a += bytesPerLine) {
        const size_t n = std::min(bytesPerLine, image.size() - a);
        const uint8_t* d = image.data() + a;
        // The last line always goes out so the image keeps its length.
        if (!keepBlank && a + n < image.size() && std::all_of(d, d + n, [](uint8_t b) { return b == 0xFF; }))
            continue;
        record('3', static_cast<uint32_t>(a), 4, d, n);
    }
    record('7', 0, 4, nullptr, 0);
    return out;
}

}  // namespace vkm::pkg
