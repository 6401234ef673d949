// vkm package ...: read, decode and write package files without a cartridge.
// Results go to stdout (text from files made printable), messages to stderr;
// every file is written through a temporary and a rename, so a failure
// leaves the old file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/hex.h"
#include "app/atomic_file.h"
#include "app/logs.h"
#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "app/session.h"
#include "cli/card_cli.h"
#include "cli/commands.h"
#include "package/bn2_format.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "package/package_load.h"

namespace vkm::cli {
namespace {

// Keeps the second status line and the message boxes; everything else is quiet.
class QuietHost : public Host {
public:
    void setStatus2(const std::string& s) override { status2 = s; }
    Answer messageBox(const std::string& text, MsgKind kind) override {
        boxes.push_back(text);
        return Host::messageBox(text, kind);
    }
    std::string status2;
    std::vector<std::string> boxes;
};

struct PackageCli {
    QuietHost host;
    RealClock clock;
    PlainEventPump pump{clock};
    NullLink link;
    Session s{Edition{}, host, pump, clock, link};
};

enum class As { Auto, Bn, Bn2, Hx, Bin };

As ParseAs(const std::string& v) {
    if (v == "bn") return As::Bn;
    if (v == "bn2") return As::Bn2;
    if (v == "hx") return As::Hx;
    if (v == "bin") return As::Bin;
    return As::Auto;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The reader a file is taken with: by --as, else .hx and .bin by their
// extension and everything else as the package formats.
As Resolve(As as, const std::string& path) {
    if (as != As::Auto) return as;
    std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".hx") return As::Hx;
    if (ext == ".bin") return As::Bin;
    return As::Auto;
}

// Loads one file as the desktop program would with the matching filter.
// Package formats load as for the generation the file needs: .bn2 only
// exists on generation VI, where filter 1 takes .bn2 first and .bn else.
struct LoadOutcome {
    bool ok = false;
    std::string fault;       // four-digit code of a rejected file
    std::string faultText;   // what the program showed, and why
};

LoadOutcome LoadOne(PackageCli& c, As as, const std::string& path) {
    auto& st = c.s.st;
    // No card is attached: the generation the reader is chosen by stands in
    // for the one detection would have found.
    CardGeneration& generation = WriteIdentity(st).Generation;
    switch (Resolve(as, path)) {
        case As::Auto: generation = gen::VI; st.LoadFilter = filter::Bn; break;
        case As::Bn: generation = gen::IV; st.LoadFilter = filter::Bn; break;
        case As::Bn2: generation = gen::VI; st.LoadFilter = filter::Bn2; break;
        case As::Hx: generation = gen::IV; st.LoadFilter = filter::Hx; break;
        case As::Bin: generation = gen::IV; st.LoadFilter = filter::Bin; break;
    }
    c.host.status2.clear();
    c.host.boxes.clear();
    LoadOutcome o;
    const OpResult r = Function_LoadFromFile(c.s, path);
    o.ok = r.ok;
    if (o.ok) return o;
    o.fault = r.fault.code;
    // The boxes a reader showed on the way ("BN2 file error!!!") go before the
    // fault; the closing "<path> Load Fail!" box only repeats what the line
    // already says. The reason follows in brackets.
    const std::string closing = path + " " + Msg(c.s, msg::LoadFail);
    std::string shown;
    for (const auto& b : c.host.boxes)
        if (b != closing) shown += b + " ";
    o.faultText = shown + FaultText(c.s, r.fault);
    return o;
}

bool ParseHex(const std::string& text, std::span<uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (size_t k = 0; k < out.size(); ++k) {
        unsigned v = 0;
        if (std::sscanf(text.substr(2 * k, 2).c_str(), "%2x", &v) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(text[2 * k])) ||
            !std::isxdigit(static_cast<unsigned char>(text[2 * k + 1])))
            return false;
        out[k] = static_cast<uint8_t>(v);
    }
    return true;
}

// "vkm: <what>: <why>" on stderr; returns status.
int Refuse(int status, const std::string& what, const std::string& why) {
    std::cerr << "vkm: " << Printable(what) << ": " << why << '\n';
    return status;
}

int CannotWrite(const std::string& out, const FileWriteResult& r) {
    return Refuse(exitcode::IoError, out, "cannot write: " + r.error + " (an old file is left as it was)");
}

int Show(const std::vector<std::string>& files, As as, bool json) {
    PackageCli c;
    c.s.st.KeepImages = false;  // a listing builds no images
    std::optional<std::string> firstFault;
    for (const auto& f : files) {
        LoadOutcome o = LoadOne(c, as, f);
        if (!o.ok) {
            if (!firstFault) firstFault = o.fault;
            std::cerr << Printable(f) << ": " << Printable(o.faultText) << "\n";
        }
    }
    const auto& st = c.s.st;
    if (json) {
        nlohmann::json j;
        j["entries"] = nlohmann::json::array();
        for (const auto& e : st.LoadedPackages) {
            j["entries"].push_back({{"kind", e.Kind},
                                    {"attr", e.Attr},
                                    {"title", {TitleText(e, 0), TitleText(e, 1), TitleText(e, 2)}},
                                    {"start", e.StartSector},
                                    {"length", e.SectorLength},
                                    {"description", DescriptionText(e)},
                                    {"file_name", CText(e.FileName)},
                                    {"dir_path", CText(e.DirPath)},
                                    {"flag", e.Bn2Flag},
                                    {"data_offset", e.DataOffset}});
        }
        j["checksum"] = c.s.display.Checksum;
        j["program_sectors"] = st.ProgramSectors;
        j["identity"] = HexBytes(st.PackageIdentity, "");
        j["fault"] = firstFault ? nlohmann::json(*firstFault) : nlohmann::json(nullptr);
        // Texts from files may hold bytes that are not UTF-8: replace them.
        std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        size_t n = 0;
        for (const auto& e : st.LoadedPackages) {
            std::cout << "entry " << ++n << ": kind " << int(e.Kind) << ", attr " << int(e.Attr) << "\n";
            for (int l = 0; l < 3; ++l) std::cout << "  title " << l + 1 << ": " << Printable(TitleText(e, l)) << "\n";
            std::cout << "  start sector: " << e.StartSector << "\n  sector length: " << e.SectorLength
                      << "\n  description: " << Printable(DescriptionText(e)) << "\n";
            if (e.Kind == kKindBn2) {
                std::cout << "  file name: " << Printable(CText(e.FileName))
                          << "\n  directory: " << Printable(CText(e.DirPath)) << "\n  flag: " << int(e.Bn2Flag)
                          << "\n  data offset: " << e.DataOffset << "\n";
            }
        }
        std::cout << "checksum: " << c.s.display.Checksum << "\n";
        std::cout << "program sectors: " << st.ProgramSectors << "\n";
    }
    return firstFault ? exitcode::Failed : exitcode::Ok;
}

int Image(const std::string& file, As as, const std::string& out) {
    PackageCli c;
    LoadOutcome o = LoadOne(c, as, file);
    if (!o.ok) return Refuse(exitcode::Failed, file, o.faultText);
    const auto& st = c.s.st;
    const std::vector<uint8_t>& img = st.RawImageLoaded ? st.ProgramImage : st.LoadedImage;
    if (img.empty()) return Refuse(exitcode::Failed, file, "a .bn2 file holds no image");
    if (FileWriteResult r = WriteFileAtomic(out, img); !r) return CannotWrite(out, r);
    return exitcode::Ok;
}

// The .bn sector range of the largest card image.
constexpr uint64_t kMaxPackSectors = 65536;

int Pack(const std::string& in, const std::string& out, const std::string& identity, std::optional<uint32_t> seed,
         bool bare) {
    PackageCli c;
    if (!identity.empty() && !ParseHex(identity, WriteIdentity(c.s.st).DeviceIdentity)) {
        std::cerr << "vkm package pack: --identity takes 16 hexadecimal digits\n";
        return exitcode::Usage;
    }
    pkg::FileMap map;
    if (!map.open(in)) return Refuse(exitcode::Failed, in, "cannot read: " + map.error());
    // The size is checked before anything is copied or encoded.
    const std::span<const uint8_t> bytes = map.bytes();
    const uint64_t sectors = std::max<uint64_t>(3, pkg::SectorsFor(bytes.size()));
    if (bytes.size() > kMaxPackSectors * kSectorSize)
        return Refuse(exitcode::Failed, in, "larger than 65536 sectors (4 GiB), the most a .bn file addresses");
    // Sector 1 is the catalogue of a package: without one, vkm itself would
    // refuse the file when it is loaded (fault 0017).
    const bool catalogue = bytes.size() >= kSectorSize + 2 &&
                           ((bytes[kSectorSize] == 0x55 && bytes[kSectorSize + 1] == 0xAA) ||
                            (bytes[kSectorSize] == 0xA1 && bytes[kSectorSize + 1] == 0x1E));
    if (!catalogue && !bare)
        return Refuse(exitcode::Failed, in,
                      "sector 1 holds no catalogue (no 55 AA or A1 1E signature at byte 65536), so the package "
                      "would be refused when loaded (fault 0017); pass --bare to pack the bare image anyway");
    // Sectors come straight from the file; the last partial one and the
    // padding up to three sectors are blank-filled copies.
    std::vector<uint8_t> padded(kSectorSize);
    auto sector = [&](uint64_t s) -> std::span<const uint8_t> {
        const uint64_t at = s * kSectorSize;
        if (at + kSectorSize <= bytes.size()) return bytes.subspan(at, kSectorSize);
        std::fill(padded.begin(), padded.end(), 0xFF);
        if (at < bytes.size()) std::copy(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end(), padded.begin());
        return padded;
    };
    // Keys from the seed, or from the millisecond of the day as the program does.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    pkg::BnKeySource keys(seed ? *seed : static_cast<uint32_t>(ms % 86400000));
    FileWriteResult r = WriteFileAtomic(out, [&](AtomicFile& f) {
        return pkg::EncodeBnTo(sectors, sector, c.s.st.card.DeviceIdentity, keys,
                               [&](std::span<const uint8_t> piece) { return f.write(piece); });
    });
    if (!r) return CannotWrite(out, r);
    return exitcode::Ok;
}

namespace fs = std::filesystem;

// Whether two paths name the same file (either may not exist yet).
bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

int PackBn2(const std::string& dir, const std::string& out, const std::string& identity) {
    std::array<uint8_t, 4> id{};
    if (!identity.empty() && !ParseHex(identity, id)) {
        std::cerr << "vkm package pack-bn2: --identity takes 8 hexadecimal digits\n";
        return exitcode::Usage;
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Refuse(exitcode::Failed, dir, ec ? ec.message() : "not a folder");
    // The file list is taken before anything is written; the output file
    // itself (when it lies in the folder) is never packed, and anything that
    // is not a regular file is passed over with a note.
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->is_directory(sec)) continue;
        if (!it->is_regular_file(sec)) {
            struct stat st {};
            const std::string kind = ::stat(it->path().c_str(), &st) == 0 ? pkg::FileKind(st.st_mode) : "unreadable";
            std::cerr << "vkm: " << Printable(it->path().string()) << ": passed over, not a regular file (" << kind
                      << ")\n";
            continue;
        }
        if (SameFile(it->path(), out)) continue;
        files.push_back(it->path());
    }
    if (ec) return Refuse(exitcode::Failed, dir, ec.message());
    std::sort(files.begin(), files.end());
    if (files.empty() || files.size() > 65535)
        return Refuse(exitcode::Failed, dir, "needs 1 to 65535 files, holds " + std::to_string(files.size()));

    std::string failure;  // why a source file could not be packed
    FileWriteResult r = WriteFileAtomic(out, [&](AtomicFile& o) {
        std::vector<uint8_t> buf;
        pkg::AppendBn2Header(buf, static_cast<uint16_t>(files.size()), id);
        if (!o.write(buf)) return false;
        std::vector<char> chunk(1 << 20);
        for (const auto& f : files) {
            std::string rel;
            for (const auto& part : fs::relative(f, dir)) rel += (rel.empty() ? "" : "\\") + part.string();
            std::error_code fec;
            const uint64_t size = fs::file_size(f, fec);
            if (fec || size > 0xFFFFFFFFull) {
                failure = Printable(f.string()) + ": " + (fec ? fec.message() : "larger than 4 GiB, the most an entry holds");
                return false;
            }
            buf.clear();
            pkg::AppendBn2EntryHeader(buf, {rel, static_cast<uint32_t>(size)});
            if (!o.write(buf)) return false;
            std::ifstream in(f, std::ios::binary);
            uint64_t copied = 0;
            while (in && copied < size) {
                in.read(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - copied)));
                if (!o.write(chunk.data(), static_cast<size_t>(in.gcount()))) return false;
                copied += static_cast<uint64_t>(in.gcount());
            }
            if (copied != size) {
                failure = Printable(f.string()) + ": cannot read it whole (it changed or vanished)";
                return false;
            }
        }
        return true;
    });
    if (!failure.empty()) {
        std::cerr << "vkm: " << failure << "; " << Printable(out) << " is left as it was\n";
        return exitcode::Failed;
    }
    if (!r) return CannotWrite(out, r);
    return exitcode::Ok;
}

}  // namespace

void registerPackageCommands(CLI::App& app, Context& ctx) {
    auto* pkgCmd = app.add_subcommand("package", "Read, decode and write package files (.bn, .bn2, .hx, .bin)");
    pkgCmd->require_subcommand(1);

    struct Opts {
        std::vector<std::string> files;
        std::string as = "auto", out, identity, dir;
        bool json = false;
        bool bare = false;
        std::optional<uint32_t> seed;
    };
    auto o = std::make_shared<Opts>();
    const std::vector<std::string> kinds = {"auto", "bn", "bn2", "hx", "bin"};

    auto* show = pkgCmd->add_subcommand("show", "Load files into one package table and list its entries");
    show->add_option("FILE", o->files, "Package files, loaded in order")->required();
    show->add_option("--as", o->as, kAsEveryFileHelp)->check(CLI::IsMember(kinds));
    show->add_flag("--json", o->json, kJsonHelp);
    show->callback([o, &ctx] { ctx.exitCode = Show(o->files, ParseAs(o->as), o->json); });

    auto* image = pkgCmd->add_subcommand("image", "Write the decoded image of a package or S-record file");
    image->add_option("FILE", o->dir, "Input file")->required();
    image->add_option("-o,--output", o->out, "Image file to write")->required();
    image->add_option("--as", o->as, kAsFileHelp)->check(CLI::IsMember(kinds));
    image->callback([o, &ctx] { ctx.exitCode = Image(o->dir, ParseAs(o->as), o->out); });

    auto* pack = pkgCmd->add_subcommand("pack", "Write a card image as a .bn file");
    pack->add_option("IMAGE", o->dir, "Image file (padded with 0xFF to whole sectors, at least 3)")->required();
    pack->add_option("-o,--output", o->out, ".bn file to write")->required();
    pack->add_option("--identity", o->identity, "Package identity, 16 hexadecimal digits");
    pack->add_option("--seed", o->seed, "Seed of the record keys (default: the millisecond of the day)");
    pack->add_flag("--bare", o->bare, "Pack an image whose sector 1 holds no catalogue (vkm refuses to load it)");
    pack->callback([o, &ctx] { ctx.exitCode = Pack(o->dir, o->out, o->identity, o->seed, o->bare); });

    auto* packBn2 = pkgCmd->add_subcommand("pack-bn2", "Write a folder tree as a .bn2 file");
    packBn2->add_option("DIR", o->dir, "Folder whose files become the entries")->required();
    packBn2->add_option("-o,--output", o->out, ".bn2 file to write")->required();
    packBn2->add_option("--identity", o->identity, "Identity, 8 hexadecimal digits");
    packBn2->callback([o, &ctx] { ctx.exitCode = PackBn2(o->dir, o->out, o->identity); });
}

}  // namespace vkm::cli
