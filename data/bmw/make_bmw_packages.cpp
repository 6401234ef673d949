// Writes the BMW sample packages into the folder given: one per chassis
// family ("E60.BN2" ... "R56.BN2"), the split parts of the large families
// ("E60-1.BN2" ..., "E70-1.BN2" ..., "E90-1.BN2" ...) and "BMWCHECK.bn2".
// Each holds a delete list first (older files of its family), then a few
// files in nested folders with version tags, and one file shared by every
// family whose tag differs per package, so that installing them in turn
// replaces it or keeps it. The contents are generated here; runs are
// reproducible.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "package/bn2_format.h"

using namespace vkm;

namespace {

struct File {
    std::string path;
    uint32_t size;
    uint8_t tag;
    uint8_t attribute;
};

struct Package {
    std::string name;
    std::string family;
    std::vector<std::string> deleteList;
    std::vector<File> files;
};

// Deterministic bytes that differ per file.
std::vector<uint8_t> Content(const std::string& path, uint32_t size) {
    uint32_t x = 2166136261u;
    for (char c : path) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    std::vector<uint8_t> out(size);
    for (uint32_t k = 0; k < size; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[k] = static_cast<uint8_t>(x);
    }
    return out;
}

const std::string kRoot = ".BMWEncodingDatabase";

Package Family(const std::string& name, const std::string& family, int part, uint8_t tag) {
    Package p;
    p.name = name;
    p.family = family;
    const std::string base = kRoot + "\\" + family;
    const std::string sfx = part == 0 ? "" : "-" + std::to_string(part);
    // Files of earlier releases: one in the family's folder, one in a
    // folder of its own that the delete leaves empty.
    p.deleteList = {base + "\\old" + sfx + ".dat", base + "\\RETIRED" + sfx + "\\legacy.0da.dat",
                    base + "\\never_installed.dat"};
    // The first part of a split family retires the whole-family package's
    // data (its SP-DATEN folder is left empty and goes too).
    if (part == 1)
        for (const char* old : {".0pa.dat", ".0da.dat"}) p.deleteList.push_back(base + "\\SP-DATEN\\" + family + old);
    p.files = {
        {base + "\\SP-DATEN" + sfx + "\\" + family + sfx + ".0pa.dat", 70000, tag, 0},
        {base + "\\SP-DATEN" + sfx + "\\" + family + sfx + ".0da.dat", 30000 + static_cast<uint32_t>(part) * 1000, tag, 0},
        {base + "\\CODING\\" + family + sfx + ".cod", 4096, tag, 1},
        {base + "\\index" + sfx + ".txt", 512, tag, 0},
        // Shared by every package; the higher tag wins on the card.
        {kRoot + "\\COMMON\\daten.ver", 256, tag, 0},
    };
    return p;
}

bool Write(const std::string& folder, const Package& p) {
    std::vector<uint8_t> out;
    pkg::AppendBn2Header(out, static_cast<uint16_t>(1 + p.files.size()), {'B', 'M', 'W', '2'});
    std::vector<uint8_t> list;
    for (const std::string& d : p.deleteList) {
        list.insert(list.end(), d.begin(), d.end());
        list.push_back(0);
    }
    list.push_back(0);  // the empty path ends the list
    pkg::AppendBn2EntryHeader(out, {"delete_list", static_cast<uint32_t>(list.size()), 1, 0, 0, 0});
    out.insert(out.end(), list.begin(), list.end());
    for (const File& f : p.files) {
        pkg::AppendBn2EntryHeader(out, {f.path, f.size, 1, 0, f.tag, f.attribute});
        const std::vector<uint8_t> data = Content(p.name + f.path, f.size);
        out.insert(out.end(), data.begin(), data.end());
    }
    const std::string path = (std::filesystem::path(folder) / p.name).string();
    if (FileWriteResult r = WriteFileAtomic(path, out); !r) {
        std::fprintf(stderr, "vkm-mkbmw: %s\n", r.error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vkm-mkbmw OUTPUT-FOLDER\n");
        return 64;
    }
    const std::string folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<Package> all;
    uint8_t tag = 2;
    for (const char* f : {"E60", "E65", "E70", "E89", "E90", "R56"}) all.push_back(Family(std::string(f) + ".BN2", f, 0, tag++));
    for (int k = 1; k <= 3; ++k) all.push_back(Family("E60-" + std::to_string(k) + ".BN2", "E60", k, static_cast<uint8_t>(k + 1)));
    for (int k = 1; k <= 4; ++k) all.push_back(Family("E70-" + std::to_string(k) + ".BN2", "E70", k, static_cast<uint8_t>(k + 1)));
    for (int k = 1; k <= 4; ++k) all.push_back(Family("E90-" + std::to_string(k) + ".BN2", "E90", k, static_cast<uint8_t>(k + 1)));
    Package check;
    check.name = "BMWCHECK.bn2";
    check.family = "BMW_CHECK";
    check.deleteList = {kRoot + "\\BMW_CHECK\\result.log"};
    check.files = {{kRoot + "\\BMW_CHECK\\check.dat", 20000, 1, 0}, {kRoot + "\\BMW_CHECK\\check.ver", 64, 1, 0}};
    all.push_back(check);
    for (const Package& p : all)
        if (!Write(folder, p)) return 1;
    return 0;
}
