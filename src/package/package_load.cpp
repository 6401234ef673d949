/*
 * Turns a chosen package file into session state. .bn files decode into an image plus catalogue
 * entries appended to LoadedPackages, and .bn2 files give entries only. S-record and raw binary
 * files become the program image, with sums for each sector. Function_Load runs the file dialog
 * and calls Function_LoadFromFile for each selected file, which wraps LoadFromFile and turns its
 * outcome into a fault. Generation VI cards go to VKM6_Function_LoadFromFile instead. Each
 * per-file loader opens the file through FileMap, branches on LoadFilter and ends in StoreLoaded
 * or LoadFailed. LoadProblem carries a reader's reason up to the returned fault.
 */
#include "package/package_load.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/data_files.h"
#include "app/hex.h"
#include "app/codepage.h"
#include "app/logs.h"
#include "package/ansi.h"
#include "package/bn2_format.h"
#include "package/bn_format.h"
#include "package/file_map.h"
#include "package/srec.h"

namespace vkm {
namespace {

constexpr int kBarMax = 100;

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// The name of the step being run: in the engineering editions' log; the
// customer's log tells results only, so there it goes to the debug log.
void Trace(Session& s, const char* name) {
    if (s.edition.is(AppMode::Customer)) Memo2_Lines_Add(s, "", name);
    else Log(s, name);
}

// Status line 1 and the same text in the log.
void Status1(Session& s, const std::string& text) {
    s.host.setStatus1(text);
    Log(s, text);
}

// The three load progress bars move together; updates are passed on only
// when the position changes.
class LoadBars {
public:
    explicit LoadBars(Session& s) : s_(s) {}
    void set(uint64_t done, uint64_t total) {
        // The bar is scaled to 0..100: 3,000 done of 12,000 gives 25, and a zero total gives 0.
        // last_ starts at -1, so the first call always reaches the host.
        int pos = total == 0 ? 0 : static_cast<int>(done * kBarMax / total);
        if (pos == last_) return;
        last_ = pos;
        s_.host.setProgress(ProgressBar::Other, pos, kBarMax);
    }

private:
    Session& s_;
    int last_ = -1;
};

void SetLoadBars(Session& s, int pos) { s.host.setProgress(ProgressBar::Other, pos, kBarMax); }

std::string Hex2(uint8_t b) { return Hex(b, 2); }
std::string Hex8(uint64_t v) { return Hex(v & 0xFFFFFFFFull, 8); }

// "Software ID : " and identity bytes 5 to 8, separated by blanks.
std::string SoftwareIdLine(const Session& s) {
    std::string t = "Software ID : ";
    // Indices 4 to 7 are identity bytes 5 to 8. The prefix is 14 characters long, which
    // StoreLoaded relies on when it cuts it off.
    for (size_t k = 4; k < 8; ++k) {
        if (k > 4) t += ' ';
        t += Hex2(s.st.PackageIdentity[k]);
    }
    return t;
}

void FillSectorRecords(Session& s, std::span<const uint8_t> image) {
    auto& st = s.st;
    // The record list only grows, so records past ProgramSectors from an earlier load stay. The
    // image must hold ProgramSectors whole sectors for each subspan below.
    if (st.SectorRecords.size() < st.ProgramSectors) st.SectorRecords.resize(st.ProgramSectors);
    for (uint32_t i = 0; i < st.ProgramSectors; ++i) {
        pkg::SectorSums sums = pkg::SumSector(image.subspan(uint64_t{i} * kSectorSize, kSectorSize));
        SectorRecord& r = st.SectorRecords[i];
        r.program = sums.nonBlank;
        // Every sector is marked to be erased first. Only sectors that SumSector finds non-blank
        // are marked to be programmed.
        r.eraseFirst = true;
        r.sum8 = sums.sum8;
        r.xor8 = sums.xor8;
    }
}


// The customer layout back at step 2 with the programming controls off.
void ResetToStep2(Session& s) {
    auto& d = s.display;
    d.ProgramButtonsEnabled = false;
    d.CustomerStep = 2;
    SetLoadBars(s, 0);
    UI_Program_ProgressBar_Status(s, 0, 1);
}

void LoadFailed(Session& s, const std::string& path) {
    Status1(s, Msg(s, msg::LoadFail));
    if (s.edition.is(AppMode::Customer)) s.host.messageBox(path + " " + Msg(s, msg::LoadFail), MsgKind::Error);
    SetLoadBars(s, 0);
}

void LoadSucceeded(Session& s) {
    SetLoadBars(s, kBarMax);
    Status1(s, Msg(s, msg::LoadOk));
}

// A file that cannot be read: "Load Fail!" and fault "0010"; the system's
// reason goes to the information log and LoadProblem.
bool Unreadable(Session& s, const std::string& path, const std::string& reason) {
    // The reason is stored first so Function_LoadFromFile can put it beside the fault code.
    s.st.LoadProblem = reason;
    Status1(s, Msg(s, msg::LoadFail));
    ShowFault(s, "0010");
    if (!reason.empty()) Log(s, path + ": " + reason);
    if (s.edition.is(AppMode::Customer)) s.host.messageBox(Msg(s, msg::LoadFail), MsgKind::Error);
    return false;
}

void AppendImage(std::vector<uint8_t>& to, std::vector<uint8_t>&& image) {
    // The first image is moved in whole without a copy; later .bn images are appended after it.
    if (to.empty()) to = std::move(image);
    else to.insert(to.end(), image.begin(), image.end());
}

// Decodes with the mapped file's consumed pages handed back as it goes, so a
// load holds little more than the image. `ok` tells success apart from an
// image that was not kept (KeepImages false).
std::vector<uint8_t> BNtoBINMapped(Session& s, pkg::FileMap* map, std::span<const uint8_t> file, bool* ok = nullptr);

}  // namespace

std::string PackageTextToUtf8(const Session& s, std::string_view ansi) { return ToUtf8FromAnsi(s, ansi); }

namespace {
std::vector<uint8_t> BNtoBINMapped(Session& s, pkg::FileMap* map, std::span<const uint8_t> file, bool* ok) {
    Debug_function_trace(s, "BNtoBIN");
    // ok stays false until the very end, so every early return reports failure.
    if (ok != nullptr) *ok = false;
    s.host.setStatus2("");
    SetLoadBars(s, 0);
    LoadBars bars(s);
    pkg::BnDecodeOptions opt;
    opt.toUtf8 = [&s](std::string_view t) { return PackageTextToUtf8(s, t); };
    // Each progress step also releases the mapped file's pages up to the decode position, so pages
    // already consumed do not stay resident beside the image being built.
    opt.progress = [&](size_t pos, size_t size) {
        bars.set(pos, size);
        if (map != nullptr) map->release(pos);
    };
    // The image is kept when the caller does not ask for ok (BNtoBIN), or when KeepImages is set.
    // Otherwise the file is only checked and its catalogue read, and *ok tells that empty result
    // apart from a failure.
    opt.keepImage = ok == nullptr || s.st.KeepImages;
    pkg::BnDecodeResult r = pkg::DecodeBn(file, opt);
    if (!r.ok()) {
        s.st.LoadProblem = r.problem;
        ShowFault(s, r.fault);
        // For an image length fault, the write position and the expected length go to the log as 8
        // hex digits each.
        if (r.fault == pkg::bnfault::ImageLength) {
            Log(s, Hex8(r.writePosition));
            Log(s, Hex8(r.expectedLength));
        }
        return {};
    }
    auto& st = s.st;
    s.display.Checksum = pkg::Hex4(r.checksum);
    st.PackageIdentity = r.identity;
    // Entries follow the sectors of the last entry of kind 0 to 2 loaded before.
    uint32_t base = 0;
    for (auto it = st.LoadedPackages.rbegin(); it != st.LoadedPackages.rend(); ++it) {
        if (it->Kind <= 2) {
            base = it->StartSector + it->SectorLength;
            break;
        }
    }
    st.LoadedPackages.reserve(st.LoadedPackages.size() + r.entries.size());
    for (auto& e : r.entries) {
        e.StartSector += base;
        st.LoadedPackages.push_back(std::move(e));
    }
    if (ok != nullptr) *ok = true;
    return std::move(r.image);
}
}  // namespace

std::vector<uint8_t> BNtoBIN(Session& s, std::span<const uint8_t> file) { return BNtoBINMapped(s, nullptr, file); }

bool BN2parser(Session& s, const std::string& path) {
    Debug_function_trace(s, "BN2parser");
    pkg::FileMap map;
    // An unopenable file returns false here with no LoadProblem; VKM6_Function_LoadFromFile opens
    // it first and reports that case itself.
    if (!map.open(path)) return false;
    pkg::Bn2ParseResult r = pkg::ParseBn2(map.bytes(), path);
    map.close();
    if (r.status == pkg::Bn2ParseResult::Status::NotBn2) {
        s.st.LoadProblem = "not a .bn2 file (no QuenBN2 version 4 signature)";
        return false;
    }
    if (r.headerRead) {
        // The .bn2 identity overwrites PackageIdentity from index 4 on. This is done as soon as
        // the header is read, even if the parse then fails.
        std::copy(r.identity.begin(), r.identity.end(), s.st.PackageIdentity.begin() + 4);
        std::string id = "Software ID : ";
        for (uint8_t b : r.identity) id += Hex2(b);
        Log(s, id);
    }
    if (!r.ok()) {
        // A failed parse with no stated problem means the file listed no entries.
        s.st.LoadProblem = r.problem.empty() ? "the file lists no entries" : r.problem;
        Memo2_Lines_Add(s, "", path + ": " + s.st.LoadProblem);
        s.host.messageBox("BN2 file error!!!", MsgKind::Information);
        return false;
    }
    auto& table = s.st.LoadedPackages;
    // .bn2 entries are appended as given, with none of the start-sector shift that .bn entries
    // get.
    table.insert(table.end(), std::make_move_iterator(r.entries.begin()), std::make_move_iterator(r.entries.end()));
    return true;
}

std::vector<uint8_t> HexToBin_Conv(Session& s, std::span<const uint8_t> text) {
    Debug_function_trace(s, "HexToBin_Conv");
    Trace(s, "HexToBin_Conv");
    s.host.setStatus2("");
    LoadBars bars(s);
    pkg::SrecOptions opt;
    // Prefilled with at most 2048 sectors, or with the card's sector count if that is smaller.
    opt.prefillSectors = std::min<uint32_t>(2048, s.st.card.SectorCount);
    opt.progress = [&](size_t pos, size_t size) { bars.set(pos, size); };
    pkg::SrecResult r = pkg::ParseSrec(text, opt);
    if (!r.ok()) {
        // An end address of 0 means no data record was seen; any other failure is data past the
        // longest image.
        s.st.LoadProblem = r.endAddress == 0 ? "no S1, S2 or S3 data record" : "data beyond the longest image";
        ShowFault(s, r.fault);
        return {};
    }
    s.st.ProgramSectors = r.programSectors;
    s.display.Checksum = pkg::Hex4(r.checksum);
    FillSectorRecords(s, r.image);
    return std::move(r.image);
}

void Bin_Conv(Session& s, std::vector<uint8_t>& image) {
    Debug_function_trace(s, "Bin_Conv");
    Trace(s, "Bin_Conv");
    s.host.setStatus2("");
    // The checksum is taken over the bytes as read, before the image is padded with 0xFF to
    // ProgramSectors whole sectors for the sector records.
    s.st.ProgramSectors = pkg::SectorsFor(image.size());
    s.display.Checksum = pkg::Hex4(pkg::PlainImageChecksum(image, image.size()));
    image.resize(uint64_t{s.st.ProgramSectors} * kSectorSize, 0xFF);
    FillSectorRecords(s, image);
}

std::vector<uint8_t> BINtoBN(Session& s, std::span<const uint8_t> image, uint32_t seed) {
    Debug_function_trace(s, "BINtoBN");
    Trace(s, "BINtoBN");
    s.host.setStatus2("");
    pkg::BnKeySource keys(seed);
    return pkg::EncodeBn(image, s.st.card.DeviceIdentity, keys);
}

std::vector<uint8_t> BINtoBN(Session& s, std::span<const uint8_t> image) {
    using namespace std::chrono;
    auto now = system_clock::now();
    // The seed is the UTC millisecond of the day, in 0..86,399,999. Two writes in the same
    // millisecond get the same key sequence.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 86400000;
    return BINtoBN(s, image, static_cast<uint32_t>(ms));
}

namespace {

// The common end of a successful load: a package image joins the loaded
// images (when it was read as a .bn), a raw image becomes the program image.
bool StoreLoaded(Session& s, const std::string& path, int f, std::vector<uint8_t> image, bool appendBnImage) {
    auto& st = s.st;
    if (f == filter::Bn || f == filter::Bn2) {
        // appendBnImage is false for a .bn2 load, which brings entries but no image.
        if (appendBnImage) AppendImage(st.LoadedImage, std::move(image));
        Log(s, SoftwareIdLine(s));
        // Dropping the 14-character "Software ID : " prefix leaves only the hex bytes.
        s.display.SoftwareId = SoftwareIdLine(s).substr(14);
    } else {
        // The debug edition writes the converted S-record image beside the source with a .DBG
        // suffix; whether that write succeeds is ignored.
        if (f == filter::Hx && s.edition.is(AppMode::Debug)) pkg::WriteWholeFile(path + ".DBG", image);
        // For these filters the callers arrive only with a non-empty image, so this is the offset
        // of the last byte: 0x20000 bytes show 0001FFFF.
        s.display.ProgramSize = Hex8(image.size() - 1);
        if (f == filter::Hx) {
            // S-record loads fill both images, ProgramImage with a copy and LoadedImage with the
            // original. Raw binary sets ProgramImage only.
            st.ProgramImage = image;
            st.LoadedImage = std::move(image);
        } else {
            st.ProgramImage = std::move(image);
        }
    }
    s.display.FileName = path;
    LoadSucceeded(s);
    return true;
}

bool LoadFromFile(Session& s, const std::string& path);

}  // namespace

OpResult Function_LoadFromFile(Session& s, const std::string& path) {
    const FaultWatch faults(s);
    const bool ok = LoadFromFile(s, path);
    // faults gathers the codes shown during the load and builds the result from them.
    OpResult r = faults.result(ok);
    if (ok) return r;
    // The package itself is at fault: a reader that refused it without a
    // code of its own (a .bn2 parser) gives the load fault, and the reader's
    // reason stands beside the code.
    r.fault.cause = FaultCause::Package;
    if (r.fault.code.empty()) r.fault.code = "0010";
    if (!s.st.LoadProblem.empty()) r.fault.reason = s.st.LoadProblem;
    return r;
}

namespace {

bool LoadFromFile(Session& s, const std::string& path) {
    Debug_function_trace(s, "Function_LoadFromFile");
    Trace(s, "Function_LoadFromFile");
    // Generation VI goes to its own loader before any state here is reset.
    if (s.st.card.Generation == gen::VI) return VKM6_Function_LoadFromFile(s, path);
    auto& st = s.st;
    st.RawImageLoaded = false;
    st.LoadProblem.clear();
    pkg::FileMap map;
    // A file that cannot be opened or is not a regular file becomes fault 0010 with the system's
    // reason.
    if (!map.open(path)) return Unreadable(s, path, map.error());
    Status1(s, Msg(s, msg::Loading));
    Log(s, path);

    const int f = st.LoadFilter;
    std::vector<uint8_t> image;
    if (f == filter::Bn) {
        bool ok = false;
        image = BNtoBINMapped(s, &map, map.bytes(), &ok);
        st.RawImageLoaded = false;
        map.close();
        if (!ok) {
            LoadFailed(s, path);
            return false;
        }
        // .bn success depends on ok, not on an empty image, because with KeepImages off a good
        // load returns no image.
        return StoreLoaded(s, path, f, std::move(image), true);
    } else if (f == filter::Hx) {
        image = HexToBin_Conv(s, map.bytes());
        st.RawImageLoaded = true;
    } else if (f == filter::Bin) {
        image.assign(map.bytes().begin(), map.bytes().end());
        Bin_Conv(s, image);
        st.RawImageLoaded = true;
    }
    map.close();
    if (image.empty()) {
        // No branch here reads .bn2, so it always ends with an empty image and this reason, unless
        // a reader already set one.
        if (f == filter::Bn2 && st.LoadProblem.empty()) st.LoadProblem = ".bn2 files load on a generation VI card only";
        LoadFailed(s, path);
        return false;
    }
    return StoreLoaded(s, path, f, std::move(image), true);
}

}  // namespace

bool VKM6_Function_LoadFromFile(Session& s, const std::string& path) {
    Debug_function_trace(s, "VKM6_Function_LoadFromFile");
    auto& st = s.st;
    st.RawImageLoaded = false;
    st.LoadProblem.clear();
    const int f = st.LoadFilter;
    pkg::FileMap map;
    // With filter 2 the parser reads the file itself; one that cannot be
    // opened is still reported as unreadable, with the reason.
    if (!map.open(path)) return Unreadable(s, path, map.error());
    if (f == filter::Bn2) map.close();
    Status1(s, Msg(s, msg::Loading));
    Log(s, path);

    std::vector<uint8_t> image;
    bool ok = false;
    bool asBn2 = false;
    if (f == filter::Bn || f == filter::Bn2) {
        // Filter 1 also tries the .bn2 parser first. Only when that fails does a filter 1 file
        // fall back to the .bn reader.
        if (BN2parser(s, path)) {
            st.Bn2Loaded = true;
            asBn2 = true;
            ok = true;
        } else {
            st.Bn2Loaded = false;
            // With filter 2 no bytes were read for the .bn reader.
            if (f == filter::Bn) {
                // The parser's reason is cleared so that only the .bn reader's reason can stand.
                st.LoadProblem.clear();
                image = BNtoBINMapped(s, &map, map.bytes(), &ok);
            }
        }
    } else if (f == filter::Hx) {
        image = HexToBin_Conv(s, map.bytes());
        st.RawImageLoaded = true;
        ok = !image.empty();
    } else if (f == filter::Bin) {
        image.assign(map.bytes().begin(), map.bytes().end());
        st.RawImageLoaded = true;
        // On this path raw binary is neither padded nor checksummed, and gets no sector records,
        // unlike Bin_Conv.
        st.ProgramSectors = pkg::SectorsFor(image.size());
        ok = !image.empty();
    }
    map.close();
    if (!ok) {
        LoadFailed(s, path);
        return false;
    }
    // The image joins LoadedImage only when the .bn reader produced it.
    return StoreLoaded(s, path, f, std::move(image), f == filter::Bn && !asBn2);
}

void Function_Load(Session& s) {
    Debug_function_trace(s, "Function_Load");
    auto& st = s.st;
    auto& d = s.display;
    Trace(s, "Function_Load");
    d.LoadButtonsEnabled = false;
    d.CustomerLoadEnabled = false;
    Log(s, "");

    FileDialogRequest req;
    req.filter = kLoadDialogFilter;
    req.filterIndex = st.LoadFilter;
    req.initialDir = ProgramDirectory();
    req.multiSelect = true;
    auto choice = s.host.openFileDialog(req);
    if (!choice || choice->files.empty()) {
        Status1(s, Msg(s, msg::LoadCancel));
        if (s.edition.is(AppMode::Customer)) s.host.messageBox(Msg(s, msg::LoadCancel), MsgKind::Information);
        // A cancel goes back to step 2 only when no file had been loaded before.
        if (!st.FileLoaded) ResetToStep2(s);
        d.LoadButtonsEnabled = true;
        d.CustomerLoadEnabled = true;
        return;
    }

    st.CatalogueDirty = false;
    SetLoadBars(s, 0);
    UI_Program_ProgressBar_Status(s, 0, 1);

    st.LoadFilter = choice->filterIndex;
    st.LoadSelection = choice->files;
    const int f = st.LoadFilter;
    int count = 0;
    // .bn and .bn2 load every selected file and count the successes. Other filters load the first
    // file only.
    if (f == filter::Bn || f == filter::Bn2) {
        for (const auto& path : st.LoadSelection)
            if (Function_LoadFromFile(s, path)) ++count;
    } else if (Function_LoadFromFile(s, st.LoadSelection.front())) {
        count = 1;
    }

    if (count > 0) {
        if (f == filter::Bn || f == filter::Bn2) {
            s.views.ItemFAT_IN();
        } else {
            // A raw image replaces the package table, so the list and the table are emptied before
            // both views refresh.
            s.views.ClearPcList();
            st.LoadedPackages.clear();
            s.views.ItemFAT_IN();
            s.views.ItemFAT_OUT();
            d.ProgramButtonsEnabled = true;
        }
        SetLoadBars(s, kBarMax);
        s.host.setStatus1(Msg(s, msg::LoadOk));
        if (s.edition.is(AppMode::Customer)) s.host.messageBox(Msg(s, msg::LoadOk), MsgKind::Information);
        st.FileLoaded = true;
        d.CustomerStep = 3;
        d.CustomerLoadEnabled = false;
        d.InstallButtonsEnabled = true;
    } else {
        SetLoadBars(s, 0);
        s.host.setStatus1(Msg(s, msg::LoadFail));
        if (s.edition.is(AppMode::Customer)) s.host.messageBox(Msg(s, msg::LoadFail), MsgKind::Error);
        // If a file was loaded earlier, its display fields stay as they were.
        if (!st.FileLoaded) {
            d.SoftwareId.clear();
            d.FileName.clear();
            d.ProgramSize = "00000000";
            d.Checksum = "00000000";
            ResetToStep2(s);
        }
    }
    // The count is logged even when it is zero.
    Log(s, std::to_string(count) + " files load ok!!");
    d.LoadButtonsEnabled = true;
    d.CustomerLoadEnabled = true;
}

void Button_LoadFileClick(Session& s) {
    s.display.ProgramTime.clear();
    // The timed span includes the time the user spends in the file dialog.
    const uint64_t t0 = s.clock.nowMs();
    Function_Load(s);
    s.display.ProgramTime = std::to_string(s.clock.nowMs() - t0) + " ms";
}

}  // namespace vkm
