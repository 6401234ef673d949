/*
 * Turns a cartridge configuration into a model description (family, sector counts, line settings
 * after identification, display name) and implements the transport-independent parts of the
 * Cartridge base: port bookkeeping and logging. The constructor runs DescribeModel before sizing
 * the flash store, so a bad model text or block count throws before any flash exists. Every log
 * entry, whether from the host, the card or a note, passes through logEntry.
 */
#include "sim/cartridge.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>


namespace vkm::sim {

namespace {

LineSettings settings(uint32_t baud, Parity p, StopBits s) {
    LineSettings l;
    l.baud = baud;
    l.parity = p;
    l.stopBits = s;
    return l;
}

// Accepts one or two hex digits, with or without a 0x prefix, and returns -1 for anything else.
// For example, "0x8D" becomes 8*16+13 = 141, while "0x" alone and "0x123" both give -1.
int parseModelCode(const std::string& text) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 2) return -1;
    int v = 0;
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return v;
}

// Always two uppercase digits, so code 13 becomes "0x0D".
std::string codeText(uint8_t code) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", code);
    return b;
}

}  // namespace

LineSettings ScanLineSettings() { return settings(9600, Parity::Mark, StopBits::One); }

ModelInfo DescribeModel(const CartridgeConfig& cfg) {
    ModelInfo m;
    // Default for every coded family; generation II swaps in Mark parity and unknown codes fall
    // back to the scan settings.
    const LineSettings later = settings(230400, Parity::None, StopBits::Two);
    if (cfg.model == "I" || cfg.model == "i") {
        m.family = Family::I;
        m.modelCode = static_cast<uint8_t>(cfg.serial);  // the last identity byte
        m.sectors = 128;
        m.chipSectors = 64;
        m.lineSettings = settings(115200, Parity::None, StopBits::Two);
        m.name = "Velkora I";
        return m;
    }
    int code = parseModelCode(cfg.model);
    if (code < 0) throw std::invalid_argument("model must be I or a hex model code such as 0x84: " + cfg.model);
    m.modelCode = static_cast<uint8_t>(code);
    m.lineSettings = later;
    std::string tag = " (" + codeText(m.modelCode) + ")";
    switch (code) {
    case 0x80:
    case 0x81:
        m.family = Family::II;
        m.sectors = code == 0x80 ? 128 : 256;
        m.chipSectors = 128;
        m.lineSettings = settings(230400, Parity::Mark, StopBits::Two);
        m.name = "Velkora II" + tag;
        break;
    case 0x82: case 0x83: case 0x84: case 0x85: case 0x00:
        m.family = Family::III;
        // 0x82 gives 1024 sectors, 0x83 gives 512, 0x85 gives 2048, and both 0x84 and 0x00 fall
        // through to 256.
        m.sectors = code == 0x82 ? 1024 : code == 0x83 ? 512 : code == 0x85 ? 2048 : 256;
        m.chipSectors = m.sectors;
        m.name = code == 0x00 ? "unprogrammed model code 0x00 (works as a 0x84 card)" : "Velkora III" + tag;
        break;
    case 0x89: case 0x8A: case 0x8B:
        m.family = Family::IV;
        // The host maps into physical sectors 0..14999 (0..59999) and keeps
        // its table at 15000/15001 (60000/60001): a 1 GB or 4 GB flash.
        m.sectors = code == 0x89 ? 16384 : 65536;
        m.chipSectors = m.sectors;
        m.name = "Velkora IV" + tag;
        break;
    case 0x8C:
    case 0x7F:
        // Checked before the family is chosen, so a generation V card and the test unit share the
        // 40..65535 range.
        if (cfg.blocks < 40 || cfg.blocks > 0xFFFF)
            throw std::invalid_argument("blocks must be 40..65535 for a generation V card or the test unit");
        m.family = code == 0x8C ? Family::V : Family::TestUnit;
        m.sectors = cfg.blocks;
        m.chipSectors = m.sectors;
        m.name = (code == 0x8C ? "Velkora V" : "Velkora VI test unit") + tag;
        break;
    case 0x8D:
        // The upper bound keeps nmax + 256 inside uint32_t; with the default nmax of 30000, the
        // card gets 30256 sectors.
        if (cfg.nmax < 16 || cfg.nmax > 0xFFFFFFFFu - 256)
            throw std::invalid_argument("nmax must be at least 16 for a generation VI card");
        m.family = Family::VI;
        // The file system covers the reported count; the card has 256
        // sectors more (identification places system sectors up to count + 255).
        m.sectors = cfg.nmax + 256;
        m.chipSectors = m.sectors;
        m.name = "Velkora VI" + tag;
        break;
    default:
        m.family = Family::Unknown;
        // Zero sectors gives an empty flash store, since such a card only answers identification.
        m.sectors = 0;
        m.lineSettings = ScanLineSettings();
        m.name = "unknown model code " + codeText(m.modelCode);
        break;
    }
    return m;
}

// cfg_, model_ and flash_ are declared in this order, so model_.sectors is already set when the
// flash store is built.
Cartridge::Cartridge(const CartridgeConfig& cfg)
    : cfg_(cfg), model_(DescribeModel(cfg)), flash_(std::make_unique<FlashStore>(model_.sectors)) {}

Cartridge::~Cartridge() = default;

void Cartridge::portClosed(uint64_t nowMs) {
    // The card clock only moves forward; a late or out-of-order timestamp cannot rewind it.
    clockMs_ = std::max(clockMs_, nowMs);
    portOpen_ = false;
    logNote(nowMs, "port closed");
}

void Cartridge::portOpened(const LineSettings& settings, uint64_t nowMs) {
    clockMs_ = std::max(clockMs_, nowMs);
    portOpen_ = true;
    line_ = settings;
    logNote(nowMs, "port opened at " + std::to_string(settings.baud) + " baud");
}

void Cartridge::lineSettingsChanged(const LineSettings& settings) { line_ = settings; }

// The observer sees every entry even after keepLog(false) has stopped the in-memory copy.
void Cartridge::logEntry(LogEntry e) {
    if (observer_) observer_(e);
    if (keepLog_) log_.push_back(std::move(e));
}

void Cartridge::logHost(uint64_t t, const uint8_t* data, size_t len, std::string summary, bool isData) {
    LogEntry e;
    e.timeMs = t;
    e.fromHost = true;
    e.data = isData;
    // Data packets are cut to their first 16 bytes, so a 4,096-byte packet logs 16 bytes, while
    // requests are kept whole.
    e.bytes.assign(data, data + (isData ? std::min<size_t>(len, 16) : len));
    e.summary = std::move(summary);
    logEntry(std::move(e));
}

void Cartridge::logNote(uint64_t t, std::string summary) {
    LogEntry e;
    e.timeMs = t;
    e.fromHost = false;
    e.note = true;
    e.summary = std::move(summary);
    logEntry(std::move(e));
}

}  // namespace vkm::sim
