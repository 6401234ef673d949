#include "sim/preload_classic.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace vkm::sim {

namespace {

constexpr size_t kEntryBytes = 212;
constexpr size_t kEntriesAt = 108;
constexpr size_t kTitleBytes = 26;
// Every table entry starts as this value; entries for removed (kind 0) entries and for logical
// sectors no entry uses keep it.
constexpr uint16_t kNoSector = 0xEA74;
constexpr uint32_t kDemoSectors = 16;  // logical sectors the demo uses (0 .. 15)

// Only these families store sectors at DemoPhysical and get a mapping table; the others store
// logical sector n at physical n.
bool Mapped(Family f) { return f == Family::IV || f == Family::V || f == Family::TestUnit; }

// Big-endian, high byte first; only the low 16 bits of v are stored.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The catalogue sector: magic, 0x0200, sector count, a header block, the
// entry count and the entries one after another.
std::vector<uint8_t> CatalogueSector(const std::vector<PreloadEntry>& entries, uint32_t hostSectors) {
    // Zero-filled, so unused bytes and title padding read as 0x00. Entry i starts at 108 + 212 ×
    // i; for example, entry 7 starts at 1,592. The three 26-byte titles occupy bytes 2 to 79 of
    // the entry.
    std::vector<uint8_t> b(kSimSectorSize, 0x00);
    Put16(b, 0, 0xA11E);
    Put16(b, 2, 0x0200);
    Put16(b, 4, hostSectors & 0xFFFF);
    const char header[] = "SIMULATED DEMO CARD";
    std::memcpy(b.data() + 6, header, sizeof header - 1);
    Put16(b, 106, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const PreloadEntry& e = entries[i];
        const size_t at = kEntriesAt + i * kEntryBytes;
        b[at] = e.kind;
        b[at + 1] = e.attr;
        for (size_t line = 0; line < 3; ++line)
            std::memcpy(b.data() + at + 2 + line * kTitleBytes, e.title[line].data(),
                        std::min(e.title[line].size(), kTitleBytes));
        Put16(b, at + 80, e.start);
        Put16(b, at + 82, e.length);
        std::memcpy(b.data() + at + 84 + 1, e.path.data(), std::min<size_t>(e.path.size(), 95));
        // Written after the path, so for a path of 29 or more characters this byte replaces path
        // character index 28.
        b[at + 84 + 29] = e.byte29;
    }
    return b;
}

// The two table sectors: 65,536 big-endian entries, "QUENTARO" in entries
// 0xFFF0..0xFFF3, the sum of entries 0..0xFFFE in entry 0xFFFF.
std::vector<uint8_t> MappingTable(const std::vector<uint16_t>& table) {
    std::vector<uint8_t> b(2 * kSimSectorSize);
    uint32_t sum = 0;
    // Covers entries 0 to 0xFFFE, including the signature entries already placed in the table; the
    // 32-bit sum is cut to 16 bits.
    for (size_t i = 0; i < 0xFFFF; ++i) {
        Put16(b, 2 * i, table[i]);
        sum += table[i];
    }
    Put16(b, 2 * 0xFFFF, sum & 0xFFFF);
    return b;
}

}  // namespace

// Example: a V card with 16,384 sectors gives 16,352 host sectors, leaving the top 32 out of the
// count.
uint32_t HostSectorCount(const ModelInfo& model) {
    switch (model.family) {
        case Family::IV: return model.sectors == 16384 ? 14999 : 59999;
        case Family::V:
        case Family::TestUnit: return model.sectors - 32;
        default: return model.sectors;
    }
}

// On IV the slot sits right after the last host sector (14,999 then 15,000). Otherwise it lies in
// the reserved top area: 16,378 and 16,379 on a 16,384-sector card.
std::pair<uint32_t, uint32_t> DemoTableSlot(const ModelInfo& model) {
    if (model.family == Family::IV) {
        const uint32_t a = model.sectors == 16384 ? 15000 : 60000;
        return {a, a + 1};
    }
    return {model.sectors - 6, model.sectors - 5};
}

// Logical 0 maps to 3, 1 to 5, and 15 to 33, so only odd physical sectors from 3 upward are used.
uint32_t DemoPhysical(uint32_t logical) { return 2 * logical + 3; }

std::vector<uint8_t> DemoSectorData(uint32_t logical) {
    std::vector<uint8_t> d(kSimSectorSize);
    // Seeded by the logical number, so each sector's bytes can be recomputed. std::mt19937's
    // output sequence is fixed by the standard, and each 32-bit output is cut to its low byte.
    std::mt19937 rng(0x5EC70000u + logical);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    // A readable mark at the start of every sector.
    const std::string mark = "DEMO SECTOR " + std::to_string(logical);
    std::memcpy(d.data(), mark.data(), mark.size());
    return d;
}

std::vector<PreloadEntry> DemoCatalogue(Family family) {
    const bool systemNamed = family == Family::V || family == Family::TestUnit;
    std::vector<PreloadEntry> e;
    auto add = [&e](uint8_t kind, std::string name, std::string line2, std::string line3, uint16_t start,
                    uint16_t length, std::string path, uint8_t byte29 = 0) {
        PreloadEntry x;
        x.kind = kind;
        x.title[0] = std::move(name);
        x.title[1] = std::move(line2);
        x.title[2] = std::move(line3);
        x.start = start;
        x.length = length;
        x.path = std::move(path);
        x.byte29 = byte29;
        e.push_back(std::move(x));
    };
    add(2, systemNamed ? "SYSTEM" : "OBDII", systemNamed ? "51 SYSTEM V1.00" : "91 OBDII V4.00", "", 0, 4, "");
    add(2, "TOYOTA", "91 TOYOTA V2.10", "ASIA", 4, 3, "ASIA\\JAPAN");
    // HONDA and ACURA share sectors 7 and 8. OLDCAR (kind 0) is removed. No entry uses sector 11.
    // The starts and lengths together cover logical sectors 0 to 15.
    add(2, "HONDA", "91 HONDA V1.30", "", 7, 2, "ASIA\\JAPAN");
    add(2, "ACURA", "91 ACURA V1.30", "", 7, 2, "ASIA\\JAPAN");
    add(0, "OLDCAR", "91 OLDCAR V0.90", "", 9, 2, "ASIA");
    add(3, "FORD", "91 FORD V3.00", "", 12, 2, "AMERICA");
    add(2, "BMW", "91 BMW V5.00", "E60", 14, 1, "EUROPE\\GERMANY");
    add(1, "KIA", "91 KIA V1.00", "", 15, 1, "ASIA\\KOREA", 0x5A);
    return e;
}

bool IsClassicPreloadName(const std::string& name) { return name == "demo"; }

bool PreloadClassic(Cartridge& card, const std::string& name, std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (!IsClassicPreloadName(name)) return fail("no preload file or generated card named '" + name + "'");
    const ModelInfo& model = card.model();
    if (model.family == Family::VI || model.family == Family::Unknown)
        return fail("the generated card '" + name + "' is for generations I to V and the test unit");
    const uint32_t hostSectors = HostSectorCount(model);
    // The limit is 2 × 16 + 8 = 40 host sectors, which is above physical 33, the highest sector
    // DemoPhysical gives for logical 15.
    if (hostSectors < 2 * kDemoSectors + 8)
        return fail("the card is too small for the generated card '" + name + "'");

    const bool mapped = Mapped(model.family);
    const std::vector<PreloadEntry> entries = DemoCatalogue(model.family);
    auto where = [mapped](uint32_t logical) { return mapped ? DemoPhysical(logical) : logical; };

    std::vector<uint16_t> table(0x10000, kNoSector);
    FlashStore& flash = card.flash();
    for (const PreloadEntry& e : entries) {
        // A removed entry's sectors keep their data, but nothing maps them.
        for (uint32_t l = e.start; l < uint32_t{e.start} + e.length; ++l) {
            if (e.kind != 0) table[l] = static_cast<uint16_t>(where(l));
            // Logical 1 falls inside the first entry's range but holds the catalogue, which is
            // written after the loop.
            if (l == 1) continue;
            const std::vector<uint8_t> data = DemoSectorData(l);
            flash.overwrite(where(l), 0, data.data(), data.size());
        }
    }
    const std::vector<uint8_t> catalogue = CatalogueSector(entries, hostSectors);
    flash.overwrite(where(1), 0, catalogue.data(), catalogue.size());

    if (mapped) {
        const char sig[] = "QUENTARO";
        // Two characters go into each big-endian 16-bit entry, with the first character in the
        // high byte.
        for (size_t k = 0; k < 4; ++k)
            table[0xFFF0 + k] = static_cast<uint16_t>(static_cast<uint8_t>(sig[2 * k]) << 8 |
                                                      static_cast<uint8_t>(sig[2 * k + 1]));
        const std::vector<uint8_t> image = MappingTable(table);
        const auto [a, b] = DemoTableSlot(model);
        // Table entries 0 to 0x7FFF fill sector A, and entries 0x8000 to 0xFFFF fill sector B.
        flash.overwrite(a, 0, image.data(), kSimSectorSize);
        flash.overwrite(b, 0, image.data() + kSimSectorSize, kSimSectorSize);
    }
    return true;
}

}  // namespace vkm::sim
