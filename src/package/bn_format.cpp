#include "package/bn_format.h"

#include <algorithm>
#include <cstring>
#include <new>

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

// 8-bit sum and exclusive-or of a byte run.
inline void SumXor(const uint8_t* p, size_t n, uint8_t& sum, uint8_t& x) {
    uint32_t s = 0;
    uint8_t xx = 0;
    for (size_t k = 0; k < n; ++k) {
        s += p[k];
        xx ^= p[k];
    }
    sum = static_cast<uint8_t>(sum + s);
    x ^= xx;
}

// Plain byte = ((stored - A) mod 256) rotated left by R; written as plain
// byte arithmetic so the compiler can vectorise it.
void DecodeInto(const uint8_t* __restrict in, size_t n, BnKey key, uint8_t* __restrict out) {
    const uint8_t a = key.offset;
    const unsigned r = key.rotate & 7u;
    if (r == 0) {
        for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(in[k] - a);
        return;
    }
    for (size_t k = 0; k < n; ++k) {
        const uint8_t d = static_cast<uint8_t>(in[k] - a);
        out[k] = static_cast<uint8_t>((d << r) | (d >> (8 - r)));
    }
}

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

void ImageChecksum::update(const uint8_t* p, size_t n) {
    // The low eight bits of xor and add depend only on the low eight bits of
    // their operands, so the chain runs in 32 bits and is cut at the end.
    uint32_t s = 0;
    uint32_t x = xor_;
    uint32_t i = static_cast<uint32_t>(pos_);
    for (size_t k = 0; k < n; ++k) {
        ++i;
        s += p[k];
        x = (x ^ p[k]) + i;
    }
    sum_ = static_cast<uint8_t>(sum_ + s + PositionSum(pos_, n));
    xor_ = static_cast<uint8_t>(x);
    pos_ += n;
}

void ImageChecksum::decodeAndUpdate(const uint8_t* __restrict in, size_t n, BnKey key, uint8_t* __restrict out,
                                    uint8_t& storedSum, uint8_t& storedXor) {
    const uint8_t a = key.offset;
    const unsigned r = key.rotate & 7u;
    uint32_t ts = 0, tx = 0, s = 0;
    uint32_t x = xor_;
    uint32_t i = static_cast<uint32_t>(pos_);
    for (size_t k = 0; k < n; ++k) {
        const uint8_t e = in[k];
        ts += e;
        tx ^= e;
        const uint8_t d = static_cast<uint8_t>(e - a);
        const uint8_t p = r == 0 ? d : static_cast<uint8_t>((d << r) | (d >> (8 - r)));
        out[k] = p;
        ++i;
        s += p;
        x = (x ^ p) + i;
    }
    storedSum = static_cast<uint8_t>(storedSum + ts);
    storedXor = static_cast<uint8_t>(storedXor ^ tx);
    sum_ = static_cast<uint8_t>(sum_ + s + PositionSum(pos_, n));
    xor_ = static_cast<uint8_t>(x);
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

std::string Hex4(uint16_t v) {
    static constexpr char d[] = "0123456789ABCDEF";
    return {d[(v >> 12) & 15], d[(v >> 8) & 15], d[(v >> 4) & 15], d[v & 15]};
}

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
    std::string u = toUtf8 ? toUtf8(ansi) : AnsiToUtf8(ansi, 0);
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
BnDecodeResult DecodeBnUnguarded(std::span<const uint8_t> file, const BnDecodeOptions& opt) {
    BnDecodeResult r;
    auto fail = [&r](const char* code) -> BnDecodeResult& {
        r.fault = code;
        std::vector<uint8_t>().swap(r.image);
        r.entries.clear();
        return r;
    };
    const uint8_t* f = file.data();
    const size_t size = file.size();
    size_t pos = 0;
    bool sawRecord = false;
    bool sawHeader = false;
    uint64_t n = 0;             // image size from the header
    uint16_t expected = 0;      // image checksum from the header
    uint64_t writePos = 0;
    uint32_t lastData = 0;
    bool end = false;
    // The checksum is taken while sectors arrive in ascending order: `sum`
    // covers the image up to `frontier`, gaps counted blank. A record below
    // the frontier (or a header after data) spoils it; it is then taken again
    // over the finished image.
    ImageChecksum running;
    uint64_t frontier = 0;
    bool runningValid = true;
    bool sawData = false;
    const uint64_t maxBytes = uint64_t{opt.maxSectors} * kSectorBytes;

    while (!end) {
        // Find a record start: a valid type pair.
        if (size - pos < 2) return fail(sawRecord ? bnfault::EndTrailer : bnfault::NoRecord);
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
            if (pos > 7) return fail(bnfault::NoRecord);
            continue;
        }
        if (type != kRecHeader && type != kRecData && type != kRecEnd) continue;  // consumed alone
        sawRecord = true;

        const size_t hdrLen = longForm ? 7 : 6;
        if (size - start < hdrLen + 2) return fail(TrailerFault(type));
        const uint8_t* h = f + start;
        const uint32_t address = longForm ? Be16(h + 2) : h[2];
        const BnKey key = BnKey::fromByte(longForm ? h[4] : h[3]);
        const size_t len = size_t{Be16(longForm ? h + 5 : h + 4)} + 1;
        if (size - start - hdrLen < len + 2) return fail(TrailerFault(type));
        const uint8_t* payload = h + hdrLen;

        const uint8_t* trailer = payload + len;
        pos = start + hdrLen + len + 2;
        uint8_t sum = 0, x = 0;
        SumXor(h, hdrLen, sum, x);
        if (type != kRecData) {
            SumXor(payload, len, sum, x);
            if (trailer[0] != sum || trailer[1] != x) return fail(TrailerFault(type));
        }

        if (type == kRecHeader) {
            if (len < 14) return fail(bnfault::HeaderTrailer);
            std::array<uint8_t, 14> hp;
            DecodeInto(payload, 14, key, hp.data());
            if (sawData) runningValid = false;
            n = uint64_t{Be32(hp.data())} + 1;
            expected = static_cast<uint16_t>((hp[4] << 8) | hp[5]);
            std::copy(hp.begin() + 6, hp.end(), r.identity.begin());
            sawHeader = true;
        } else if (type == kRecData) {
            if (address >= opt.maxSectors) {
                r.writePosition = uint64_t{address} * kSectorBytes + len;
                r.expectedLength = n;
                return fail(bnfault::ImageLength);
            }
            const uint64_t at = uint64_t{address} * kSectorBytes;
            if (r.image.size() < at + kSectorBytes) {
                // Sectors may arrive in any order; the image grows in whole
                // blank sectors up to the one addressed.
                // Room for the image the header announces is taken at once.
                const uint64_t want = at + kSectorBytes;
                if (r.image.capacity() < want) {
                    const uint64_t announced = std::min((n / kSectorBytes + 1) * kSectorBytes, maxBytes);
                    r.image.reserve(std::max({want, announced, uint64_t{r.image.capacity()} * 2}));
                }
                r.image.resize(want, 0xFF);
            }
            // Decoded straight into the image; a bad trailer fails the file,
            // which drops the image.
            uint8_t* dst = r.image.data() + at;
            sawData = true;
            if (runningValid && at >= frontier && address != 1) {
                running.updateBlank(at - frontier);
                running.decodeAndUpdate(payload, len, key, dst, sum, x);
                frontier = at + len;
            } else {
                SumXor(payload, len, sum, x);
                DecodeInto(payload, len, key, dst);
                if (runningValid && at >= frontier) {
                    running.updateBlank(at - frontier + len);  // sector 1 counts as blank
                    frontier = at + len;
                } else {
                    runningValid = false;
                }
            }
            if (trailer[0] != sum || trailer[1] != x) return fail(bnfault::DataTrailer);
            writePos = at + len;
            lastData = address;
        } else {
            r.catalogue.resize(len);
            DecodeInto(payload, len, key, r.catalogue.data());
            // Without a header record the image size and checksum are never
            // given, and the length and checksum checks below would pass on
            // an empty image: a file that lost its start is refused instead.
            if (!sawHeader) return fail(bnfault::NoRecord);
            if (writePos != n) {
                r.writePosition = writePos;
                r.expectedLength = n;
                return fail(bnfault::ImageLength);
            }
            end = true;
        }
        if (opt.progress) opt.progress(pos, size);
    }

    // The image covers the write position, which equals n.
    if (runningValid && frontier <= n) {
        // The rest up to n is blank unless a record wrote it.
        FeedPackageImage(running, r.image, frontier, n);
        r.checksum = running.value();
    } else {
        r.checksum = PackageImageChecksum(r.image, n);
    }
    if (r.checksum != expected) return fail(bnfault::ImageChecksum);
    r.image.resize((uint64_t{lastData} + 1) * kSectorBytes, 0xFF);

    const auto& cat = r.catalogue;
    if (cat.size() < 108 || !((cat[0] == 0x55 && cat[1] == 0xAA) || (cat[0] == 0xA1 && cat[1] == 0x1E)))
        return fail(bnfault::TableSignature);
    const size_t count = Be16(cat.data() + 106);
    if (count > kFatMaxEntries || (count > 0 && FatEntryOffset(count) + kFatEntrySize > cat.size()))
        return fail(bnfault::TableSignature);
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

std::vector<uint8_t> EncodeBn(std::span<const uint8_t> image, const std::array<uint8_t, 8>& identity,
                              BnKeySource& keys) {
    const uint64_t size = image.size();
    if (size % kSectorBytes != 0) return {};
    const uint64_t c = size / kSectorBytes;
    if (c < 3 || c > 65536) return {};

    auto sector = [&](uint64_t s) { return image.subspan(s * kSectorBytes, kSectorBytes); };
    auto blank = [](std::span<const uint8_t> s) {
        return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0xFF; });
    };
    std::vector<uint64_t> written;
    for (uint64_t s = 0; s < c; ++s)
        if (s != 1 && (s == c - 1 || !blank(sector(s)))) written.push_back(s);

    std::vector<uint8_t> out;
    out.reserve(6 + kBnHeaderPayload + 2 + (written.size() + 1) * (kSectorBytes + 9));

    const uint16_t sum = PackageImageChecksum(image, size);
    std::array<uint8_t, kBnHeaderPayload> hp{};
    const uint32_t last = static_cast<uint32_t>(size - 1);
    hp[0] = static_cast<uint8_t>(last >> 24);
    hp[1] = static_cast<uint8_t>(last >> 16);
    hp[2] = static_cast<uint8_t>(last >> 8);
    hp[3] = static_cast<uint8_t>(last);
    hp[4] = static_cast<uint8_t>(sum >> 8);
    hp[5] = static_cast<uint8_t>(sum);
    std::copy(identity.begin(), identity.end(), hp.begin() + 6);
    AppendBnRecord(out, kRecHeader, 0, keys.first(), hp, false);

    for (uint64_t s : written)
        AppendBnRecord(out, kRecData, static_cast<uint32_t>(s), keys.next(), sector(s), s > 255);
    AppendBnRecord(out, kRecEnd, 0, keys.next(), sector(1), false);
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
