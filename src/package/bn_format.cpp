#include "package/bn_format.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/hex.h"
#include "app/codepage.h"

namespace vkm::pkg {
namespace {

inline uint8_t Rotl(uint8_t v, unsigned r) {
    r &= 7;
    return r == 0 ? v : static_cast<uint8_t>((v << r) | (v >> (8 - r)));
}
inline uint8_t Rotr(uint8_t v, unsigned r) {
    r &= 7;
    return r == 0 ? v : static_cast<uint8_t>((v >> r) | (v << (8 - r)));
}

inline uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The effect of blank bytes on the checksum: one 256-byte block of 0xFF
// starting at a position that is a multiple of 256 maps the xor byte through
// a fixed table and adds a fixed amount to the sum; a sector is 256 blocks.
struct BlankTables {
    std::array<uint8_t, 256> block{};
    std::array<uint8_t, 256> sector{};
    uint8_t blockSum = 0;
    uint8_t sectorSum = 0;
};

const BlankTables& Blank() {
    static const BlankTables t = [] {
        BlankTables b;
        for (unsigned x = 0; x < 256; ++x) {
            uint8_t v = static_cast<uint8_t>(x);
            for (unsigned i = 1; i <= 256; ++i) v = static_cast<uint8_t>((v ^ 0xFF) + i);
            b.block[x] = v;
        }
        unsigned s = 0;
        for (unsigned i = 1; i <= 256; ++i) s += 0xFF + i;
        b.blockSum = static_cast<uint8_t>(s);
        b.sectorSum = static_cast<uint8_t>(b.blockSum * 256u);
        for (unsigned x = 0; x < 256; ++x) {
            uint8_t v = static_cast<uint8_t>(x);
            for (int k = 0; k < 256; ++k) v = b.block[v];
            b.sector[x] = v;
        }
        return b;
    }();
    return t;
}

// Sum of the positions a+1 .. a+n, mod 256.
uint8_t PositionSum(uint64_t a, uint64_t n) {
    unsigned __int128 first = a + 1, last = a + n;
    unsigned __int128 total = (first + last) * n / 2;
    return static_cast<uint8_t>(total);
}

// The format's arithmetic is all modulo 256, so byte lanes that wrap are
// exact: the bulk passes below run on 16-byte vectors (plain SSE2 on x86-64,
// whatever the target offers elsewhere) with a scalar tail.
using V16 = uint8_t __attribute__((vector_size(16)));
constexpr size_t kLanes = sizeof(V16);

inline V16 Load(const uint8_t* p) {
    V16 v;
    std::memcpy(&v, p, kLanes);
    return v;
}
inline void Store(uint8_t* p, V16 v) { std::memcpy(p, &v, kLanes); }
inline uint8_t LaneSum(V16 v) {
    uint8_t s = 0;
    for (size_t k = 0; k < kLanes; ++k) s = static_cast<uint8_t>(s + v[k]);
    return s;
}
inline uint8_t LaneXor(V16 v) {
    uint8_t x = 0;
    for (size_t k = 0; k < kLanes; ++k) x ^= v[k];
    return x;
}

// 8-bit sum and exclusive-or of a byte run, added to sum and x.
void SumXor(const uint8_t* p, size_t n, uint8_t& sum, uint8_t& x) {
    V16 vs{}, vx{};
    size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        const V16 v = Load(p + k);
        vs += v;
        vx ^= v;
    }
    uint8_t s = LaneSum(vs), xx = LaneXor(vx);
    for (; k < n; ++k) {
        s = static_cast<uint8_t>(s + p[k]);
        xx ^= p[k];
    }
    sum = static_cast<uint8_t>(sum + s);
    x ^= xx;
}

// 8-bit sum of a byte run.
uint8_t Sum8(const uint8_t* p, size_t n) {
    V16 vs{};
    size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) vs += Load(p + k);
    uint8_t s = LaneSum(vs);
    for (; k < n; ++k) s = static_cast<uint8_t>(s + p[k]);
    return s;
}

// What one decoding pass also yields: the 8-bit sum of the plain bytes (for
// the image checksum) and the sum and exclusive-or of the stored bytes (for
// the record's trailer).
struct DecodeSums {
    uint8_t plain = 0;
    uint8_t stored = 0;
    uint8_t storedXor = 0;
    void add(const DecodeSums& o) {
        plain = static_cast<uint8_t>(plain + o.plain);
        stored = static_cast<uint8_t>(stored + o.stored);
        storedXor ^= o.storedXor;
    }
};

// Plain byte = ((stored - A) mod 256) rotated left by R, sixteen bytes a
// step, with the three sums kept in vector lanes. One instance per rotate
// count keeps the shifts constant.
template <unsigned R>
struct VectorDecoder {
    explicit VectorDecoder(uint8_t a) : va(V16{} + a) {}
    void step(const uint8_t* __restrict in, uint8_t* __restrict out) {
        const V16 e = Load(in);
        vs += e;
        vx ^= e;
        V16 d = e - va;
        if constexpr (R != 0) d = (d << R) | (d >> (8 - R));
        Store(out, d);
        vp += d;
    }
    DecodeSums sums() const { return {LaneSum(vp), LaneSum(vs), LaneXor(vx)}; }
    V16 va, vp{}, vs{}, vx{};
};

template <unsigned R>
DecodeSums DecodeR(const uint8_t* __restrict in, size_t n, uint8_t a, uint8_t* __restrict out) {
    VectorDecoder<R> dec(a);
    size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) dec.step(in + k, out + k);
    DecodeSums r = dec.sums();
    for (; k < n; ++k) {
        const uint8_t e = in[k];
        r.stored = static_cast<uint8_t>(r.stored + e);
        r.storedXor ^= e;
        uint8_t d = static_cast<uint8_t>(e - a);
        if constexpr (R != 0) d = static_cast<uint8_t>((d << R) | (d >> (8 - R)));
        out[k] = d;
        r.plain = static_cast<uint8_t>(r.plain + d);
    }
    return r;
}

DecodeSums Decode(const uint8_t* in, size_t n, BnKey key, uint8_t* out) {
    const uint8_t a = key.offset;
    switch (key.rotate & 7u) {
        case 0: return DecodeR<0>(in, n, a, out);
        case 1: return DecodeR<1>(in, n, a, out);
        case 2: return DecodeR<2>(in, n, a, out);
        case 3: return DecodeR<3>(in, n, a, out);
        case 4: return DecodeR<4>(in, n, a, out);
        case 5: return DecodeR<5>(in, n, a, out);
        case 6: return DecodeR<6>(in, n, a, out);
        default: return DecodeR<7>(in, n, a, out);
    }
}

void DecodeInto(const uint8_t* in, size_t n, BnKey key, uint8_t* out) { Decode(in, n, key, out); }

const char* TrailerFault(uint8_t type) {
    switch (type) {
        case kRecHeader: return bnfault::HeaderTrailer;
        case kRecData: return bnfault::DataTrailer;
        default: return bnfault::EndTrailer;
    }
}

}  // namespace

uint8_t EncodeByte(uint8_t p, BnKey k) { return static_cast<uint8_t>(Rotr(p, k.rotate) + k.offset); }
uint8_t DecodeByte(uint8_t e, BnKey k) { return Rotl(static_cast<uint8_t>(e - k.offset), k.rotate); }

namespace {
// Eight steps of the chain over p[0..8), the positions i + 1 .. i + 8.
inline uint32_t Chain8(uint32_t v, const uint8_t* p, uint32_t i) {
    v = (v ^ p[0]) + i + 1;
    v = (v ^ p[1]) + i + 2;
    v = (v ^ p[2]) + i + 3;
    v = (v ^ p[3]) + i + 4;
    v = (v ^ p[4]) + i + 5;
    v = (v ^ p[5]) + i + 6;
    v = (v ^ p[6]) + i + 7;
    v = (v ^ p[7]) + i + 8;
    return v;
}
}  // namespace

uint8_t XorChain(const uint8_t* p, size_t n, uint8_t x, uint64_t pos) {
    // x = (x ^ byte) + i for i = pos + 1, pos + 2, ...: the one serial part
    // of the checksum. The low eight bits of xor and add depend only on the
    // low eight bits of their operands, so it runs in 32 bits, eight bytes
    // a round, and is cut at the end.
    uint32_t v = x;
    uint32_t i = static_cast<uint32_t>(pos);
    size_t k = 0;
    for (; k + 8 <= n; k += 8, i += 8) v = Chain8(v, p + k, i);
    for (; k < n; ++k) v = (v ^ p[k]) + ++i;
    return static_cast<uint8_t>(v);
}

namespace {

// The chain over p[0..n) while in[0..m) is decoded into out, sixteen bytes
// of each a round: the vector work fills the execution slots that the
// chain's byte-after-byte dependency leaves idle, so decoding the next
// sector costs next to nothing beside the chain of this one. Returns the new
// chain value; the decoded part's sums go to sums.
template <unsigned R>
uint8_t ChainWhileDecodingR(const uint8_t* __restrict p, size_t n, uint8_t x, uint64_t pos,
                            const uint8_t* __restrict in, size_t m, uint8_t a, uint8_t* __restrict out,
                            DecodeSums& sums) {
    VectorDecoder<R> dec(a);
    uint32_t v = x;
    uint32_t i = static_cast<uint32_t>(pos);
    const size_t rounds = std::min(n, m) / kLanes;
    for (size_t k = 0; k < rounds * kLanes; k += kLanes, i += kLanes) {
        dec.step(in + k, out + k);
        v = Chain8(v, p + k, i);
        v = Chain8(v, p + k + 8, i + 8);
    }
    const size_t done = rounds * kLanes;
    DecodeSums rest = DecodeR<R>(in + done, m - done, a, out + done);
    sums = dec.sums();
    sums.add(rest);
    return XorChain(p + done, n - done, static_cast<uint8_t>(v), pos + done);
}

uint8_t ChainWhileDecoding(const uint8_t* p, size_t n, uint8_t x, uint64_t pos, const uint8_t* in, size_t m, BnKey key,
                           uint8_t* out, DecodeSums& sums) {
    const uint8_t a = key.offset;
    switch (key.rotate & 7u) {
        case 0: return ChainWhileDecodingR<0>(p, n, x, pos, in, m, a, out, sums);
        case 1: return ChainWhileDecodingR<1>(p, n, x, pos, in, m, a, out, sums);
        case 2: return ChainWhileDecodingR<2>(p, n, x, pos, in, m, a, out, sums);
        case 3: return ChainWhileDecodingR<3>(p, n, x, pos, in, m, a, out, sums);
        case 4: return ChainWhileDecodingR<4>(p, n, x, pos, in, m, a, out, sums);
        case 5: return ChainWhileDecodingR<5>(p, n, x, pos, in, m, a, out, sums);
        case 6: return ChainWhileDecodingR<6>(p, n, x, pos, in, m, a, out, sums);
        default: return ChainWhileDecodingR<7>(p, n, x, pos, in, m, a, out, sums);
    }
}

}  // namespace

void ImageChecksum::addChained(size_t n, uint8_t plainSum, uint8_t xorAfter) {
    sum_ = static_cast<uint8_t>(sum_ + plainSum + PositionSum(pos_, n));
    xor_ = xorAfter;
    pos_ += n;
}

void ImageChecksum::update(const uint8_t* p, size_t n) {
    // Two passes: the additive sum (bytes plus positions) is split into
    // vector lanes; only the exclusive-or chain runs byte after byte.
    sum_ = static_cast<uint8_t>(sum_ + Sum8(p, n) + PositionSum(pos_, n));
    xor_ = XorChain(p, n, xor_, pos_);
    pos_ += n;
}

void ImageChecksum::addDecoded(const uint8_t* p, size_t n, uint8_t plainSum) {
    sum_ = static_cast<uint8_t>(sum_ + plainSum + PositionSum(pos_, n));
    xor_ = XorChain(p, n, xor_, pos_);
    pos_ += n;
}

void ImageChecksum::updateBlank(size_t n) {
    const BlankTables& b = Blank();
    static const std::array<uint8_t, 256> ff = [] {
        std::array<uint8_t, 256> a;
        a.fill(0xFF);
        return a;
    }();
    while (n > 0 && (pos_ & 0xFF) != 0) {
        size_t take = std::min<size_t>(n, 256 - (pos_ & 0xFF));
        update(ff.data(), take);
        n -= take;
    }
    while (n >= 65536 && (pos_ & 0xFFFF) == 0) {
        sum_ = static_cast<uint8_t>(sum_ + b.sectorSum);
        xor_ = b.sector[xor_];
        pos_ += 65536;
        n -= 65536;
    }
    while (n >= 256) {
        sum_ = static_cast<uint8_t>(sum_ + b.blockSum);
        xor_ = b.block[xor_];
        pos_ += 256;
        n -= 256;
    }
    if (n > 0) update(ff.data(), n);
}

namespace {
// Feeds image bytes [from, to) with sector 1 and bytes beyond the image
// counted as 0xFF.
void FeedPackageImage(ImageChecksum& c, std::span<const uint8_t> image, uint64_t from, uint64_t to) {
    uint64_t pos = from;
    while (pos < to) {
        const uint64_t take = std::min(to, (pos / kSectorBytes + 1) * kSectorBytes) - pos;
        const uint64_t have = pos / kSectorBytes == 1 || pos >= image.size()
                                  ? 0
                                  : std::min<uint64_t>(take, image.size() - pos);
        if (have > 0) c.update(image.data() + pos, have);
        if (have < take) c.updateBlank(take - have);
        pos += take;
    }
}
}  // namespace

uint16_t PackageImageChecksum(std::span<const uint8_t> image, uint64_t n) {
    ImageChecksum c;
    FeedPackageImage(c, image, 0, n);
    return c.value();
}

uint16_t PlainImageChecksum(std::span<const uint8_t> image, uint64_t n) {
    ImageChecksum c;
    uint64_t have = std::min<uint64_t>(n, image.size());
    c.update(image.data(), have);
    if (have < n) c.updateBlank(n - have);
    return c.value();
}

std::string Hex4(uint16_t v) { return Hex(v, 4); }

// ---------------------------------------------------------------------------

VKM_FatData ReadFatEntry(const uint8_t* p) {
    VKM_FatData e;
    e.Kind = p[0];
    e.Attr = p[1];
    for (size_t l = 0; l < 3; ++l) std::memcpy(e.Title[l].data(), p + 2 + 26 * l, kTitleLineLength);
    e.StartSector = Be16(p + 80);
    e.SectorLength = Be16(p + 82);
    std::memcpy(e.Description.data(), p + 84, kDescriptionSize);
    return e;
}

void WriteFatEntry(const VKM_FatData& e, uint8_t* p) {
    p[0] = e.Kind;
    p[1] = e.Attr;
    for (size_t l = 0; l < 3; ++l) std::memcpy(p + 2 + 26 * l, e.Title[l].data(), kTitleLineLength);
    p[80] = static_cast<uint8_t>(e.StartSector >> 8);
    p[81] = static_cast<uint8_t>(e.StartSector);
    p[82] = static_cast<uint8_t>(e.SectorLength >> 8);
    p[83] = static_cast<uint8_t>(e.SectorLength);
    std::memcpy(p + 84, e.Description.data(), kDescriptionSize);
}

size_t FatEntryOffset(size_t k) {
    return k <= kFatFirstEntries ? 108 + (k - 1) * kFatEntrySize
                                 : kFatSecondBlockOffset + (k - kFatFirstEntries - 1) * kFatEntrySize;
}

void NormaliseDescription(VKM_FatData& e, const AnsiToUtf8Fn& toUtf8) {
    const size_t checked = e.Kind == 1 ? 28 : 96;
    uint8_t* text = e.Description.data() + 1;
    if (Isutf8(text, checked)) return;
    size_t n = 0;
    while (n < checked - 1 && text[n] != 0) ++n;
    std::string_view ansi(reinterpret_cast<const char*>(text), n);
    std::string u = toUtf8 ? toUtf8(ansi) : ToUtf8FromAnsi("CP1252", ansi);
    // At most 95 bytes; a kind 1 entry keeps its text within its 28 bytes so
    // the byte after it (moved to byte 127 when the catalogue is written)
    // survives. Cut on a character boundary, NUL-terminated.
    size_t cap = e.Kind == 1 ? checked - 1 : 95;
    if (u.size() > cap) {
        size_t cut = cap;
        while (cut > 0 && (static_cast<uint8_t>(u[cut]) & 0xC0) == 0x80) --cut;
        u.resize(cut);
    }
    std::memset(text, 0, checked);
    std::memcpy(text, u.data(), u.size());
}

// ---------------------------------------------------------------------------

namespace {

// A data record that lies inside the announced image, as found by the first
// pass over the file; its trailer is checked while it is decoded.
struct DataRecord {
    uint32_t sector;
    BnKey key;
    uint32_t len;
    const uint8_t* payload;
    size_t start;             // file position of the record
    size_t end;               // file position after it
    uint8_t headSum, headXor;  // the frame header's share of the trailer
    const uint8_t* trailer;
    bool trailerOk(const DecodeSums& s) const {
        return trailer[0] == static_cast<uint8_t>(headSum + s.stored) && trailer[1] == (headXor ^ s.storedXor);
    }
};

std::string Hex8(uint64_t v) { return Hex(v & 0xFFFFFFFFull, 8); }

std::string TrailerProblem(size_t start) { return "record at byte " + std::to_string(start) + " fails its trailer check"; }

BnDecodeResult DecodeBnUnguarded(std::span<const uint8_t> file, const BnDecodeOptions& opt) {
    BnDecodeResult r;
    auto fail = [&r](const char* code, std::string problem) -> BnDecodeResult& {
        r.fault = code;
        r.problem = std::move(problem);
        std::vector<uint8_t>().swap(r.image);
        r.entries.clear();
        return r;
    };
    const uint8_t* f = file.data();
    const size_t size = file.size();

    // Pass 1: the records in file order, nothing decoded but the header and
    // the catalogue. Data that lie at or beyond the image size the header
    // announces are checked and dropped: they can never be part of a good
    // image, so nothing is allocated for them. The trailers of the other data
    // records are checked as they are decoded in pass 2; a fault found here
    // only counts when no data record before it fails its trailer.
    std::vector<DataRecord> records;
    auto failAfterData = [&](const char* code, std::string problem) -> BnDecodeResult& {
        for (const DataRecord& d : records) {
            uint8_t sum = d.headSum, x = d.headXor;
            SumXor(d.payload, d.len, sum, x);
            if (d.trailer[0] != sum || d.trailer[1] != x) return fail(bnfault::DataTrailer, TrailerProblem(d.start));
        }
        return fail(code, std::move(problem));
    };
    size_t pos = 0;
    bool sawRecord = false;
    bool sawHeader = false;
    uint64_t n = 0;         // image size from the header
    uint16_t expected = 0;  // image checksum from the header
    uint64_t writePos = 0;
    uint32_t lastData = 0;
    for (bool end = false; !end;) {
        if (size - pos < 2)
            return sawRecord ? failAfterData(bnfault::EndTrailer, "the file ends before its end record")
                             : fail(bnfault::NoRecord, "no record starts in the file");
        const size_t start = pos;
        const uint8_t type = f[pos];
        const uint8_t check = f[pos + 1];
        pos += 2;
        const uint8_t comp = static_cast<uint8_t>(~type);
        bool longForm;
        if (check == comp) {
            longForm = false;
        } else if (check == static_cast<uint8_t>(comp + 1) || check == static_cast<uint8_t>(comp + 2)) {
            longForm = true;
        } else {
            if (pos > 7) return fail(bnfault::NoRecord, "no record starts at byte " + std::to_string(start));
            continue;
        }
        if (type != kRecHeader && type != kRecData && type != kRecEnd) continue;  // consumed alone
        sawRecord = true;

        const size_t hdrLen = longForm ? 7 : 6;
        const char* trailerFault = TrailerFault(type);
        if (size - start < hdrLen + 2) return failAfterData(trailerFault, "the file ends inside a record");
        const uint8_t* h = f + start;
        const uint32_t address = longForm ? Be16(h + 2) : h[2];
        const BnKey key = BnKey::fromByte(longForm ? h[4] : h[3]);
        const size_t len = size_t{Be16(longForm ? h + 5 : h + 4)} + 1;
        if (size - start - hdrLen < len + 2) return failAfterData(trailerFault, "the file ends inside a record");
        const uint8_t* payload = h + hdrLen;
        const uint8_t* trailer = payload + len;
        pos = start + hdrLen + len + 2;
        uint8_t headSum = 0, headXor = 0;
        SumXor(h, hdrLen, headSum, headXor);

        if (type == kRecData) {
            const uint64_t at = uint64_t{address} * kSectorBytes;
            if (address >= opt.maxSectors) {
                r.writePosition = at + len;
                r.expectedLength = n;
                return failAfterData(bnfault::ImageLength,
                                     "sector " + std::to_string(address) + " lies beyond the largest image");
            }
            if (at < n) {
                records.push_back({address, key, static_cast<uint32_t>(len), payload, start, pos, headSum, headXor, trailer});
            } else {
                uint8_t sum = headSum, x = headXor;
                SumXor(payload, len, sum, x);
                if (trailer[0] != sum || trailer[1] != x) return failAfterData(trailerFault, TrailerProblem(start));
            }
            writePos = at + len;
            lastData = address;
            continue;
        }
        uint8_t sum = headSum, x = headXor;
        SumXor(payload, len, sum, x);
        if (trailer[0] != sum || trailer[1] != x) return failAfterData(trailerFault, TrailerProblem(start));
        if (type == kRecHeader) {
            if (len < 14) return failAfterData(bnfault::HeaderTrailer, "header record too short");
            std::array<uint8_t, 14> hp;
            DecodeInto(payload, 14, key, hp.data());
            n = uint64_t{Be32(hp.data())} + 1;
            expected = static_cast<uint16_t>((hp[4] << 8) | hp[5]);
            std::copy(hp.begin() + 6, hp.end(), r.identity.begin());
            sawHeader = true;
        } else {
            r.catalogue.resize(len);
            DecodeInto(payload, len, key, r.catalogue.data());
            // Without a header record the image size and checksum are never
            // given, and the length and checksum checks below would pass on
            // an empty image: a file that lost its start is refused instead.
            if (!sawHeader) return failAfterData(bnfault::NoRecord, "no header record before the end record");
            if (writePos != n) {
                r.writePosition = writePos;
                r.expectedLength = n;
                return failAfterData(bnfault::ImageLength, "the data end at " + Hex8(writePos) +
                                                               ", the header announces " + Hex8(n) + " bytes");
            }
            end = true;
        }
    }

    // Pass 2, in sector order (the last record of a sector in file order
    // wins; a record only ever covers its own sector). Each sector is decoded
    // in one vector pass that also sums it and its record's trailer, then its
    // bytes go through the exclusive-or chain; sector 1 and the gaps count as
    // blank. The image grows sector by sector at its end, so each sector is
    // written while it is in the cache.
    // A record was kept against the size the header before it announced; a
    // later header may announce less. What lies beyond the final size is not
    // part of the image (and the image reserved below has no room for it).
    std::erase_if(records, [n](const DataRecord& d) { return uint64_t{d.sector} * kSectorBytes >= n; });
    std::stable_sort(records.begin(), records.end(),
                     [](const DataRecord& a, const DataRecord& b) { return a.sector < b.sector; });
    const uint64_t imageBytes = (uint64_t{lastData} + 1) * kSectorBytes;
    uint64_t payloadBytes = 0;
    for (const DataRecord& d : records) payloadBytes += d.len;
    // An image that is mostly blank gaps is only built once the checksum has
    // passed, so a small file cannot make the reader allocate a large one.
    const bool direct = opt.keepImage && imageBytes <= 2 * payloadBytes + (uint64_t{64} << 20);
    std::vector<uint8_t> scratch;
    if (direct) {
        r.image.reserve(imageBytes);  // never moves while sectors are added
    } else {
        scratch.resize(2 * kSectorBytes);  // this sector and the pending one
    }
    // Room for a sector at the end of the image (blank up to it).
    auto sectorAt = [&](uint32_t sector) -> uint8_t* {
        const uint64_t at = uint64_t{sector} * kSectorBytes;
        r.image.resize(at, 0xFF);
        r.image.resize(at + kSectorBytes);
        return r.image.data() + at;
    };
    const DataRecord* badTrailer = nullptr;
    auto checkTrailer = [&](const DataRecord& d, const DecodeSums& sums) {
        if (!d.trailerOk(sums) && (badTrailer == nullptr || d.start < badTrailer->start)) badTrailer = &d;
    };

    ImageChecksum running;
    // A decoded sector whose bytes still have to go through the chain: it
    // does so while the next sector is decoded.
    struct Pending {
        const uint8_t* p = nullptr;
        size_t n = 0;
        uint8_t plainSum = 0;
    } pending;
    auto flush = [&] {
        if (pending.p != nullptr) running.addDecoded(pending.p, pending.n, pending.plainSum);
        pending = {};
    };
    for (size_t g = 0; g < records.size();) {
        size_t e = g + 1;
        while (e < records.size() && records[e].sector == records[g].sector) ++e;
        const DataRecord& first = records[g];
        const uint64_t at = uint64_t{first.sector} * kSectorBytes;
        // The pending sector (if any) sits in the other scratch half.
        uint8_t* dst = direct ? sectorAt(first.sector)
                              : scratch.data() + (pending.p == scratch.data() ? kSectorBytes : 0);
        const uint64_t cover = std::min<uint64_t>(kSectorBytes, n - at);  // bytes the checksum covers
        if (e - g == 1 && first.len >= cover && first.sector != 1) {
            // One record covers what the checksum sees: decode and sum it,
            // while the pending sector runs through the chain.
            DecodeSums sums;
            if (pending.p != nullptr) {
                const uint8_t x = ChainWhileDecoding(pending.p, pending.n, running.xorByte(), running.position(),
                                                     first.payload, first.len, first.key, dst, sums);
                running.addChained(pending.n, pending.plainSum, x);
            } else {
                sums = Decode(first.payload, first.len, first.key, dst);
            }
            checkTrailer(first, sums);
            if (first.len != cover) sums.plain = Sum8(dst, cover);  // the checksum sees the covered bytes only
            if (first.len < kSectorBytes) std::memset(dst + first.len, 0xFF, kSectorBytes - first.len);
            running.updateBlank(at - running.position());
            pending = {dst, cover, sums.plain};
        } else {
            flush();
            running.updateBlank(at - running.position());
            std::memset(dst, 0xFF, kSectorBytes);
            for (size_t k = g; k < e; ++k)
                checkTrailer(records[k], Decode(records[k].payload, records[k].len, records[k].key, dst));
            if (first.sector == 1) {
                running.updateBlank(cover);
            } else {
                running.update(dst, cover);
            }
        }
        if (opt.progress) opt.progress(records[e - 1].end, size);
        g = e;
    }
    flush();
    if (badTrailer != nullptr) return fail(bnfault::DataTrailer, TrailerProblem(badTrailer->start));
    running.updateBlank(n - running.position());
    r.checksum = running.value();
    if (r.checksum != expected)
        return fail(bnfault::ImageChecksum,
                    "image checksum " + Hex4(r.checksum) + ", the header says " + Hex4(expected));
    if (opt.keepImage) {
        if (!direct) {
            r.image.reserve(imageBytes);
            for (size_t g = 0; g < records.size();) {
                size_t e = g + 1;
                while (e < records.size() && records[e].sector == records[g].sector) ++e;
                const uint64_t at = uint64_t{records[g].sector} * kSectorBytes;
                r.image.resize(at + kSectorBytes, 0xFF);
                for (size_t k = g; k < e; ++k)
                    DecodeInto(records[k].payload, records[k].len, records[k].key, r.image.data() + at);
                g = e;
            }
        }
        r.image.resize(imageBytes, 0xFF);
    }
    if (opt.progress) opt.progress(size, size);

    const auto& cat = r.catalogue;
    if (cat.size() < 108 || !((cat[0] == 0x55 && cat[1] == 0xAA) || (cat[0] == 0xA1 && cat[1] == 0x1E)))
        return fail(bnfault::TableSignature, "the catalogue sector has no table signature");
    const size_t count = Be16(cat.data() + 106);
    if (count > kFatMaxEntries || (count > 0 && FatEntryOffset(count) + kFatEntrySize > cat.size()))
        return fail(bnfault::TableSignature, "the catalogue claims " + std::to_string(count) + " entries");
    r.entries.reserve(count);
    for (size_t k = 1; k <= count; ++k) {
        VKM_FatData e = ReadFatEntry(cat.data() + FatEntryOffset(k));
        NormaliseDescription(e, opt.toUtf8);
        r.entries.push_back(std::move(e));
    }
    return r;
}
}  // namespace

BnDecodeResult DecodeBn(std::span<const uint8_t> file, const BnDecodeOptions& opt) {
    try {
        return DecodeBnUnguarded(file, opt);
    } catch (const std::bad_alloc&) {
        // An image too large for this machine is refused like a wrong length.
        BnDecodeResult r;
        r.fault = bnfault::ImageLength;
        r.problem = "not enough memory for the image";
        return r;
    }
}

// ---------------------------------------------------------------------------

BnKey BnKeySource::draw() {
    std::uniform_int_distribution<int> rot(1, 6), off(1, 14);
    BnKey k;
    k.rotate = static_cast<uint8_t>(rot(rng_));
    k.offset = static_cast<uint8_t>(off(rng_));
    return k;
}

BnKey BnKeySource::first() {
    last_ = draw();
    return last_;
}

BnKey BnKeySource::next() {
    BnKey k;
    do {
        k = draw();
    } while (k.rotate == last_.rotate || k.offset == last_.offset);
    last_ = k;
    return k;
}

void AppendBnRecord(std::vector<uint8_t>& out, uint8_t type, uint32_t sector, BnKey key,
                    std::span<const uint8_t> payload, bool longForm) {
    const uint32_t lenField = static_cast<uint32_t>(payload.size() - 1);
    std::array<uint8_t, 7> h{};
    size_t hl;
    if (longForm) {
        h = {type, static_cast<uint8_t>(~type + 1), static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector),
             key.byte(), static_cast<uint8_t>(lenField >> 8), static_cast<uint8_t>(lenField)};
        hl = 7;
    } else {
        h = {type, static_cast<uint8_t>(~type), static_cast<uint8_t>(sector), key.byte(),
             static_cast<uint8_t>(lenField >> 8), static_cast<uint8_t>(lenField), 0};
        hl = 6;
    }
    const size_t base = out.size();
    out.resize(base + hl + payload.size() + 2);
    uint8_t* o = out.data() + base;
    std::memcpy(o, h.data(), hl);
    std::array<uint8_t, 256> enc;
    for (unsigned p = 0; p < 256; ++p) enc[p] = EncodeByte(static_cast<uint8_t>(p), key);
    uint8_t* po = o + hl;
    for (size_t k = 0; k < payload.size(); ++k) po[k] = enc[payload[k]];
    uint8_t sum = 0, x = 0;
    SumXor(po, payload.size(), sum, x);
    SumXor(o, hl, sum, x);
    po[payload.size()] = sum;
    po[payload.size() + 1] = x;
}

bool EncodeBnTo(uint64_t sectors, const std::function<std::span<const uint8_t>(uint64_t)>& sector,
                const std::array<uint8_t, 8>& identity, BnKeySource& keys,
                const std::function<bool(std::span<const uint8_t>)>& sink) {
    if (sectors < 3 || sectors > 65536) return false;
    // The checksum first (the header carries it), with sector 1 blank.
    ImageChecksum sum;
    for (uint64_t s = 0; s < sectors; ++s) {
        if (s == 1) {
            sum.updateBlank(kSectorBytes);
        } else {
            const std::span<const uint8_t> b = sector(s);
            sum.update(b.data(), b.size());
        }
    }
    std::array<uint8_t, kBnHeaderPayload> hp{};
    const uint32_t last = static_cast<uint32_t>(sectors * kSectorBytes - 1);
    hp[0] = static_cast<uint8_t>(last >> 24);
    hp[1] = static_cast<uint8_t>(last >> 16);
    hp[2] = static_cast<uint8_t>(last >> 8);
    hp[3] = static_cast<uint8_t>(last);
    hp[4] = static_cast<uint8_t>(sum.value() >> 8);
    hp[5] = static_cast<uint8_t>(sum.value());
    std::copy(identity.begin(), identity.end(), hp.begin() + 6);
    std::vector<uint8_t> record;
    record.reserve(kSectorBytes + 9);
    auto put = [&](uint8_t type, uint32_t address, BnKey key, std::span<const uint8_t> payload, bool longForm) {
        record.clear();
        AppendBnRecord(record, type, address, key, payload, longForm);
        return sink(record);
    };
    if (!put(kRecHeader, 0, keys.first(), hp, false)) return false;
    auto blank = [](std::span<const uint8_t> b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
    };
    for (uint64_t s = 0; s < sectors; ++s) {
        if (s == 1) continue;
        const std::span<const uint8_t> b = sector(s);
        if (s != sectors - 1 && blank(b)) continue;
        if (!put(kRecData, static_cast<uint32_t>(s), keys.next(), b, s > 255)) return false;
    }
    return put(kRecEnd, 0, keys.next(), sector(1), false);
}

std::vector<uint8_t> EncodeBn(std::span<const uint8_t> image, const std::array<uint8_t, 8>& identity,
                              BnKeySource& keys) {
    const uint64_t size = image.size();
    if (size % kSectorBytes != 0) return {};
    std::vector<uint8_t> out;
    const bool ok = EncodeBnTo(
        size / kSectorBytes, [&](uint64_t s) { return image.subspan(s * kSectorBytes, kSectorBytes); }, identity, keys,
        [&](std::span<const uint8_t> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
            return true;
        });
    if (!ok) return {};
    return out;
}

VKM_FatData MakeFatEntry(uint8_t kind, uint8_t attr, std::string_view title1, std::string_view title2,
                         std::string_view title3, uint32_t start, uint32_t length, std::string_view description) {
    VKM_FatData e;
    e.Kind = kind;
    e.Attr = attr;
    const std::string_view t[3] = {title1, title2, title3};
    for (size_t l = 0; l < 3; ++l) std::memcpy(e.Title[l].data(), t[l].data(), std::min(t[l].size(), kTitleLineLength));
    e.StartSector = start;
    e.SectorLength = length;
    std::memcpy(e.Description.data() + 1, description.data(), std::min<size_t>(description.size(), 95));
    return e;
}

std::vector<uint8_t> BuildFatSector(std::span<const VKM_FatData> entries, uint16_t sectorCount) {
    std::vector<uint8_t> s(kSectorBytes, 0x00);
    s[0] = 0xA1;
    s[1] = 0x1E;
    s[2] = 0x02;
    s[3] = 0x00;
    s[4] = static_cast<uint8_t>(sectorCount >> 8);
    s[5] = static_cast<uint8_t>(sectorCount);
    const size_t count = std::min(entries.size(), kFatMaxEntries);
    s[106] = static_cast<uint8_t>(count >> 8);
    s[107] = static_cast<uint8_t>(count);
    for (size_t k = 1; k <= count; ++k) WriteFatEntry(entries[k - 1], s.data() + FatEntryOffset(k));
    return s;
}

}  // namespace vkm::pkg
