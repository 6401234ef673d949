// Writes the seed corpora of the card fuzzers: a few small, well-formed
// inputs per fuzzer, made with the same encoders the card's tables are
// written with.   make_fuzz_corpus <dir>   (dir/<fuzzer>/<seed>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "catalog/fat.h"
#include "catalog/mapping_table.h"
#include "protocol/command_set.h"
#include "vi_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Creates root/fuzzer when needed and writes the bytes as one seed file. The stream opens without
// append, so an existing seed of the same name is replaced.
void Put(const fs::path& root, const std::string& fuzzer, const std::string& name, const Bytes& b) {
    const fs::path dir = root / fuzzer;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// An identification frame as a card sends it (see the simulator's models).
Bytes IdentFrame(int model, uint32_t count, bool genI = false) {
    Bytes p = {0xC0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 0x52, 0x07};
    if (!genI) {
        Bytes extra(5, 0);
        if (model == 0x8D) {
            // Model 0x8D carries the full count big-endian in extra[1..4], so 4096 gives 00 00 00
            // 10 00. The other models keep only its low 16 bits, in extra[3..4].
            for (int k = 0; k < 4; ++k) extra[1 + static_cast<size_t>(k)] = static_cast<uint8_t>(count >> (24 - 8 * k));
        } else {
            extra[3] = static_cast<uint8_t>(count >> 8);
            extra[4] = static_cast<uint8_t>(count);
        }
        p.insert(p.end(), extra.begin(), extra.end());
        p.push_back(static_cast<uint8_t>(model));
    }
    Bytes f = {static_cast<uint8_t>(0x80 | p.size())};
    f.insert(f.end(), p.begin(), p.end());
    // The checksum covers the length byte and the payload, and it is appended last.
    f.push_back(vkm::proto::FrameChecksum(f.data(), f.size()));
    return f;
}

// A reply-fuzzer input: mode byte, expected bulk count, chunks.
Bytes ReplyInput(uint8_t mode, uint16_t expected, const std::vector<Bytes>& chunks) {
    // Same header layout that fuzz_reply reads: the mode byte, then the expected bulk count, high
    // byte first.
    Bytes in = {mode, static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)};
    for (const Bytes& c : chunks) {
        // The fuzzer reads each length byte as a chunk of length + 1 bytes, so a chunk is stored
        // as its size minus one. The chunks here are 1 to 256 bytes long.
        in.push_back(static_cast<uint8_t>(c.size() - 1));
        in.insert(in.end(), c.begin(), c.end());
    }
    return in;
}

void Replies(const fs::path& root) {
    const Bytes v = IdentFrame(0x8C, 1024);
    const Bytes vi = IdentFrame(0x8D, 4096);
    // Scan framing with generation code 4. The frame is split after its fifth byte, so the parser
    // must join a reply across two chunks.
    Put(root, "reply", "scan_gen5_split", ReplyInput(0x10 | 4, 0, {Bytes(v.begin(), v.begin() + 5), Bytes(v.begin() + 5, v.end())}));
    Put(root, "reply", "scan_gen6", ReplyInput(0x10 | 5, 0, {vi}));
    Put(root, "reply", "gen1_ident", ReplyInput(0, 0, {IdentFrame(0, 0, true)}));
    Put(root, "reply", "gen2_ack_then_ident", ReplyInput(1, 0, {{0x81, 0xB0, 0x31}, IdentFrame(0x81, 0)}));
    // Bit 5 (0x20) turns on protocol lines in the debug log. The three short chunks each count as
    // a reply of their own outside I/II framing.
    Put(root, "reply", "gen3_acks_logged", ReplyInput(0x20 | 2, 0, {{0x5A}, {0x5B, 0x01}, {0x5C}}));
    Bytes bulk(64);
    for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 7);
    // Bit 3 selects bulk mode with 64 bytes expected. They arrive as 40 then 24 bytes, so the
    // count crosses a chunk boundary before it reaches zero.
    Put(root, "reply", "gen4_bulk", ReplyInput(8 | 3, 64, {Bytes(bulk.begin(), bulk.begin() + 40), Bytes(bulk.begin() + 40, bulk.end())}));
    Put(root, "reply", "gen1_bulk", ReplyInput(8 | 0, 16, {Bytes(16, 0xAB)}));
}

void Identify(const fs::path& root) {
    Put(root, "identify", "gen1", IdentFrame(0, 0, true));
    // One seed per model byte with a zero count. Each is named by the byte in hex, for example
    // model_8B.
    for (int m : {0x80, 0x81, 0x82, 0x85, 0x89, 0x8B, 0x00, 0x42}) {
        char name[16];
        std::snprintf(name, sizeof name, "model_%02X", m);
        Put(root, "identify", name, IdentFrame(m, 0));
    }
    Put(root, "identify", "model_8C", IdentFrame(0x8C, 2080));
    Put(root, "identify", "model_7F", IdentFrame(0x7F, 64));
    // A count of 131072 does not fit in 16 bits, so only the four-byte 0x8D layout carries it
    // whole.
    Put(root, "identify", "model_8D", IdentFrame(0x8D, 131072));
    Put(root, "identify", "model_8D_max", IdentFrame(0x8D, vkm::kVKM6MaxSectors));
}

// Builds an entry with Attr 1. snprintf cuts each text to its field and always zero-terminates it.
// The description is written from its second byte, 96 bytes at most.
vkm::VKM_FatData Entry(uint8_t kind, const char* name, const char* line2, uint32_t start, uint32_t len, const char* text) {
    vkm::VKM_FatData e;
    e.Kind = kind;
    e.Attr = 1;
    std::snprintf(e.Title[0].data(), e.Title[0].size(), "%s", name);
    std::snprintf(e.Title[1].data(), e.Title[1].size(), "%s", line2);
    e.StartSector = start;
    e.SectorLength = len;
    std::snprintf(reinterpret_cast<char*>(e.Description.data() + 1), 96, "%s", text);
    return e;
}

// fuzz_fat zero-fills whatever its input leaves out, so trimming trailing zeros keeps the seed
// short but decodes to the same sector.
Bytes Trim(Bytes b, uint8_t pad) {
    while (!b.empty() && b.back() == pad) b.pop_back();
    return b;
}

void Catalogue(const fs::path& root) {
    std::array<uint8_t, 100> header{};
    header[0] = 0x11;
    // The entries cover kinds 2, 1 and 0, descriptions with bytes above 0x7F and an empty second
    // title line. fuzz_fat's squeeze rewrites those bytes and must leave no entry of kind 0 or 1.
    const std::vector<vkm::VKM_FatData> entries = {
        Entry(2, "OBDII", "91 V3.4", 2, 8, "system"),
        Entry(1, "TOYOTA", "V1.02", 10, 20, "\xB5\xC8 kind one"),
        Entry(2, "FORD", "", 40, 3, "caf\xC3\xA9"),
        Entry(0, "GONE", "", 50, 1, ""),
    };
    Put(root, "fat", "normal", Trim(vkm::EncodeFatSector(vkm::kFatMagicNormal, 0x0200, 1024, header, entries), 0));
    Put(root, "fat", "preprogrammed", Trim(vkm::EncodeFatSector(vkm::kFatMagicPreProgrammed, 0x0200, 256, header,
                                                          std::vector<vkm::VKM_FatData>(entries.begin(), entries.begin() + 1)), 0));
    Bytes old = vkm::EncodeFatSector(vkm::kFatMagicOld, 0x0200, 128, header, entries);
    // These bytes are overwritten after encoding, so the header no longer agrees with the four
    // entries stored. fuzz_fat requires the decoder never to return more entries than the count.
    old[106] = 0x00;
    old[107] = 0xC8;  // names more entries than it holds
    Put(root, "fat", "old_overcount", Trim(old, 0));
}

void Mapping(const fs::path& root) {
    // Card of 2,000 sectors, three entries, a table mapping their sectors.
    Bytes in = {0x07, 0xD0, 3 | 32 | 64};
    // Pairs are {start, length}, each written as kind 2 with both values high byte first.
    const uint16_t ents[3][2] = {{0, 2}, {2, 8}, {100, 4}};
    for (const auto& e : ents)
        in.insert(in.end(), {2, static_cast<uint8_t>(e[0] >> 8), static_cast<uint8_t>(e[0]), static_cast<uint8_t>(e[1] >> 8),
                             static_cast<uint8_t>(e[1])});
    // These 104 values are laid over the image from its first byte. Logicals 0-9 and 100-103,
    // which the entries cover, map to 1990 - l (0 → 1990, 103 → 1887). Logicals 10-99 get 0xEA74,
    // the value fuzz_mapping leaves out of its counts.
    for (uint16_t l = 0; l < 104; ++l) {
        const uint16_t p = l < 10 || l >= 100 ? static_cast<uint16_t>(1990 - l) : 0xEA74;
        in.push_back(static_cast<uint8_t>(p >> 8));
        in.push_back(static_cast<uint8_t>(p));
    }
    Put(root, "mapping", "packable", in);
    // 1024 sectors, no entries, and bit 5 set, so the seed is an empty valid table.
    Put(root, "mapping", "empty_valid", {0x04, 0x00, 32});
    // With bit 5 clear the image keeps its 0xFF fill, except that its first two bytes are overlaid
    // with 00 05.
    Put(root, "mapping", "blank", {0x04, 0x00, 0, 0x00, 0x05});
}

void Vi(const fs::path& root) {
    // ViInputFromCard stores nmax - 6 (194 and 19994). ViCardFromInput adds 6 back, so both sizes
    // read back unchanged.
    for (uint32_t nmax : {200u, 20000u}) {
        vkm::VKM6 card(2, 0);
        // The setup order is the same as Formatted(), so the fresh seed matches the base
        // ViInputFromCard compares against.
        card.setGeometry(vkm::VKM6_ComputeGeometry(nmax));
        card.formatAllocImage();
        card.VKM6_Initialize_central_directory_table();
        vkmfuzz::ViCard fresh = vkmfuzz::ViWrite(card);
        const std::string size = std::to_string(nmax);
        Put(root, "vi_mount", "fresh_" + size, vkmfuzz::ViInputFromCard(nmax, fresh));

        auto file = [&card](const char* dir, const char* name, uint16_t units) {
            vkm::VKM6_FILE_OP op;
            op.name = name;
            op.dir_path = dir;
            op.unit_count = units;
            op.tag = 7;
            card.VKM6_Create_file(op);
        };
        file("", "SYSTEM.BIN", 3);
        file("CARS\\TOYOTA", "T1", 2);
        file("CARS\\TOYOTA", "T2", 1);
        file("CARS", "FORD", 4);
        card.VKM6_Delete_Node_By_Name("CARS\\TOYOTA", "T1");
        card.clearNodeMarks();
        vkmfuzz::ViCard used = vkmfuzz::ViWrite(card);
        const Bytes in = vkmfuzz::ViInputFromCard(nmax, used);
        Put(root, "vi_mount", "files_" + size, in);
        Put(root, "vi_check", "files_" + size, in);
        // The same card with a free-space count that disagrees and a file
        // chain cut short: what the checks are for.
        Bytes bad = in;
        // Input byte 5 is the first directory-table byte, so this flips the low bit at directory
        // offset 0x20.
        bad[5 + 0x20] ^= 0x01;
        Put(root, "vi_check", "damaged_" + size, bad);
        Put(root, "vi_check", "fresh_" + size, vkmfuzz::ViInputFromCard(nmax, fresh));
    }
}

}  // namespace

// Takes exactly one argument, the output root, and returns 2 otherwise. Each generator writes only
// its own fuzzer subdirectories.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_corpus DIR\n";
        return 2;
    }
    const fs::path root = argv[1];
    Replies(root);
    Identify(root);
    Catalogue(root);
    Mapping(root);
    Vi(root);
    return 0;
}
