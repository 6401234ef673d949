/*
 * Installs .bn2 packages onto a connected generation VI card and runs lists of them. Program_BN2
 * first reads and checks the header and every entry header. It then builds one VKM6_FILE_OP per
 * entry, creates the file item, programs its data from the open package, and writes the allocation
 * and directory tables once at the end; a leading delete_list entry removes files instead.
 * BMWProgdata_update adds the missing-file check, and runFiles and factory run it over a list,
 * locating each file without regard to letter case. Progress and results go to the optional hooks,
 * or else to the session host.
 */
#include "bmw/bmw_installer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/logs.h"
#include "app/messages.h"
#include "app/window_messages.h"
#include "package/bn2_format.h"

namespace vkm::bmw {

namespace fs = std::filesystem;

namespace {

// Size of one data unit. Here only the delete list uses it, to bound how far its names are read.
constexpr uint64_t kUnitBytes = 65536;
// Longest path text read from a package; a longer one cannot fit an item.
constexpr size_t kMaxPathText = 4096;
// The node keeps at most this many bytes of a name.
constexpr size_t kMaxNodeName = 128;

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A "\"-separated path as directory and name: the text after the last
// backslash is the name; the components before it are joined with one
// backslash (an empty component, from a leading, doubled or trailing
// backslash, adds nothing).
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const size_t last = path.find_last_of('\\');
    name = last == std::string::npos ? path : path.substr(last + 1);
    dir.clear();
    if (last == std::string::npos) return;
    // Example: \A\\B\f gives the name f and the dir A\B. A path with no backslash is all name and
    // leaves dir empty.
    size_t from = 0;
    while (from <= last) {
        size_t to = path.find('\\', from);
        if (to == std::string::npos || to > last) to = last;
        if (to > from) {
            if (!dir.empty()) dir += '\\';
            dir.append(path, from, to - from);
        }
        from = to + 1;
    }
}

// Reads a NUL-terminated text of at most kMaxPathText bytes.
bool ReadCString(std::istream& in, std::string& out) {
    out.clear();
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) return false;
        if (c == 0) return true;
        // The NUL is tested before the length, so a text of exactly kMaxPathText bytes followed by
        // its NUL is still accepted. The end of the stream before a NUL also returns false.
        if (out.size() >= kMaxPathText) return false;
        out.push_back(static_cast<char>(c));
    }
}

// The file item of `name` in the folder `dir`; 0 when either is missing.
uint16_t FindFile(VKM6& fsys, const std::string& dir, const std::string& name) {
    // Walks the folder components from the root item 0, one lookup per component. Empty components
    // are skipped, so an empty dir searches the root.
    uint16_t d = 0;
    size_t from = 0;
    while (from < dir.size()) {
        size_t to = dir.find('\\', from);
        if (to == std::string::npos) to = dir.size();
        if (to > from) {
            d = fsys.VKM6_find_FileDirectory(d, std::string_view(dir).substr(from, to - from), vkm6kind::Dir);
            if (d == 0) return 0;
        }
        from = to + 1;
    }
    return fsys.VKM6_find_FileDirectory(d, name, vkm6kind::File);
}

// `name` in `folder`, or the one file there whose name differs only in
// letter case (packages copied from another system keep their own case).
std::string LocatePackage(const std::string& folder, const std::string& name) {
    const fs::path exact = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(exact, ec)) return exact.string();
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return t;
    };
    const std::string want = lower(name);
    // If several names match, the first one the directory iteration yields wins. Any iteration
    // error ends the scan.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && lower(it->path().filename().string()) == want) return it->path().string();
    // With no match the exact path is returned even though it is absent, so the caller's existence
    // check reports the package as Missing.
    return exact.string();
}

}  // namespace

// One entry's header as read from the package; its data stay in the file.
struct BmwInstaller::Entry {
    uint32_t size = 0;
    uint8_t attr[4] = {};
    std::string path, dir, name;
    // Where this entry's data begin in the package, just after its two NUL-terminated texts.
    uint64_t dataOffset = 0;
    uint32_t units() const { return pkg::SectorsFor(size); }
};

// A fixed lowercase name for each result; "?" appears only for a value outside the enumerators.
const char* ResultName(PackageResult r) {
    switch (r) {
        case PackageResult::Ok: return "ok";
        case PackageResult::Missing: return "missing";
        case PackageResult::Unreadable: return "unreadable";
        case PackageResult::NotBn2: return "not-bn2";
        case PackageResult::TooOld: return "too-old";
        case PackageResult::TooNew: return "too-new";
        case PackageResult::NoEntries: return "no-entries";
        case PackageResult::Malformed: return "malformed";
        case PackageResult::NotConnected: return "not-connected";
        case PackageResult::WriteFailed: return "write-failed";
        case PackageResult::TablesFailed: return "tables-failed";
        case PackageResult::Cancelled: return "cancelled";
    }
    return "?";
}

// Each list is built once, on its first call, and returned by reference for the rest of the run.
// Every row holds two texts and the package files it runs.
const std::vector<FamilyButton>& DataBaseButtons() {
    static const std::vector<FamilyButton> b = {
        {"Button9", "E60", {"E60.BN2"}},  {"Button10", "E65", {"E65.BN2"}}, {"Button11", "E70", {"E70.BN2"}},
        {"Button12", "E89", {"E89.BN2"}}, {"Button13", "R56", {"R56.BN2"}},
    };
    return b;
}

const std::vector<FamilyButton>& UpdateButtons() {
    static const std::vector<FamilyButton> b = {
        {"Button15", "E60", {"E60.BN2"}}, {"Button14", "E65", {"E65.BN2"}}, {"Button17", "E70", {"E70.BN2"}},
        {"Button16", "E90", {"E90.BN2"}}, {"Button18", "R56", {"R56.BN2"}},
    };
    return b;
}

const std::vector<FamilyButton>& SpeedButtons() {
    static const std::vector<FamilyButton> b = {
        {"SpeedButton1", "E90", {"E90-1.BN2", "E90-2.BN2", "E90-3.BN2", "E90-4.BN2"}},
        {"SpeedButton2", "E60", {"E60-1.BN2", "E60-2.BN2", "E60-3.BN2"}},
        {"SpeedButton4", "E70", {"E70-1.BN2", "E70-2.BN2", "E70-3.BN2", "E70-4.BN2"}},
        {"SpeedButton3", "E65", {"E65.BN2"}},
        {"SpeedButton5", "R56", {"R56.BN2"}},
    };
    return b;
}

// The factory run installs these packages in this order. Each one is flagged Set (system_flag 1 in
// Program_BN2) except the last, which is flagged Clear.
const std::vector<FactoryEntry>& FactoryPackages() {
    static const std::vector<FactoryEntry> f = {
        {"R56.BN2", FlagMode::Set},   {"E65.BN2", FlagMode::Set},   {"E90-1.BN2", FlagMode::Set},
        {"E90-2.BN2", FlagMode::Set}, {"E90-3.BN2", FlagMode::Set}, {"E90-4.BN2", FlagMode::Set},
        {"E70-1.BN2", FlagMode::Set}, {"E70-2.BN2", FlagMode::Set}, {"E70-3.BN2", FlagMode::Set},
        {"E70-4.BN2", FlagMode::Set}, {"E60-1.BN2", FlagMode::Set}, {"E60-2.BN2", FlagMode::Set},
        {"E60-3.BN2", FlagMode::Set}, {"BMWCHECK.bn2", FlagMode::Clear},
    };
    return f;
}

// Drops the folder and only the last extension: "pkg/abc.bn2" gives "abc". A stem equal to
// BMWCHECK in any letter case gives BMW_CHECK; every other stem keeps its own case.
std::string FamilyName(const std::string& file) {
    std::string stem = BaseName(file);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos) stem.resize(dot);
    std::string upper = stem;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == "BMWCHECK" ? "BMW_CHECK" : stem;
}

// Both are fixed texts rather than message catalogue entries, so they do not follow the session
// language.
std::string BurningText(const std::string& family) { return "正在燒錄" + family; }

std::string FactoryDoneText(uint64_t seconds) { return "全車系燒錄完成time= " + std::to_string(seconds) + " s"; }

std::vector<std::string> FactoryReport::missing() const {
    std::vector<std::string> out;
    for (const PackageReport& p : packages)
        if (p.result == PackageResult::Missing) out.push_back(p.name);
    return out;
}

// False for an empty report, as when cancellation comes before the first package; otherwise every
// package must be ok.
bool FactoryReport::ok() const {
    return !packages.empty() && std::all_of(packages.begin(), packages.end(), [](const PackageReport& p) { return p.ok(); });
}

BmwInstaller::BmwInstaller(Session& s, VKM6Card& card) : s_(s), card_(card) {}

// When the status hook is set, it replaces the host's info log rather than adding to it.
void BmwInstaller::status(const std::string& text) {
    if (hooks_.status) {
        hooks_.status(text);
    } else {
        s_.host.infoLogAppend(text);
    }
}

// Loading and Updating put the catalogue text, in the UI language, in front of text. Complete
// ignores text, and any other state shows text as given. The result is kept in displayText_ and
// sent to the display hook, or else to the host's first status line.
void BmwInstaller::BMWProgData_UI(int state, const std::string& text) {
    auto bmwText = [this](int m) { return std::string(MessageText(m, s_.edition.uiLanguage, Catalog::Bmw)); };
    switch (state) {
        case display::Loading: displayText_ = bmwText(bmwmsg::LoadingSoftware) + " " + text; break;
        case display::Updating: displayText_ = bmwText(bmwmsg::UpdatingSoftware) + " " + text; break;
        case display::Complete: displayText_ = bmwText(bmwmsg::UpdateComplete); break;
        default: displayText_ = text; break;
    }
    if (hooks_.display) {
        hooks_.display(state, displayText_);
    } else {
        s_.host.setStatus1(displayText_);
    }
}

bool BmwInstaller::cardReady(PackageReport& r) {
    const SessionState& st = s_.st;
    // All three must hold: a connection, a generation VI card, and card geometry known to the file
    // system. Otherwise the report becomes NotConnected and the package is never opened.
    if (st.Connected && st.card.Generation == gen::VI && card_.fs().hasGeometry()) return true;
    r.result = PackageResult::NotConnected;
    r.fault = "no generation VI card is connected";
    return false;
}

PackageReport BmwInstaller::BMWProgdata_update(const std::string& path, FlagMode flag) {
    std::error_code ec;
    // An error from exists counts as not existing, so an unreachable path is also reported as
    // Missing, with only name, path, flag, result and fault filled in.
    if (!fs::exists(path, ec)) {
        PackageReport r;
        r.name = BaseName(path);
        r.path = path;
        r.flag = flag;
        r.result = PackageResult::Missing;
        r.fault = r.name + " not Exist!!!";
        BMWProgData_UI(display::Status, r.fault);
        return r;
    }
    BMWProgData_UI(display::Loading, BaseName(path));
    return Program_BN2(path, flag);
}

uint32_t BmwInstaller::BN2_do_delete_list(const VKM6_FILE_OP& op, std::ifstream& in) {
    Debug_function_trace(s_, "BN2_do_delete_list");
    // Earlier reads may have left failure bits set, and clear lets the seek take effect.
    in.clear();
    in.seekg(static_cast<std::streamoff>(op.source_offset));
    // The list ends at an empty path, and never reads past its entry.
    const uint64_t end = op.source_offset + static_cast<uint64_t>(op.unit_count) * kUnitBytes;
    uint32_t deleted = 0;
    std::string path, dir, name;
    // Each name is read whole before the bound is checked again, so the last name may run past
    // end. A name longer than kMaxPathText, or the end of the package, also stops the list.
    while (in && static_cast<uint64_t>(in.tellg()) < end && ReadCString(in, path) && !path.empty()) {
        SplitPath(path, dir, name);
        // A file that is not on the card is passed over.
        if (card_.fs().VKM6_Delete_Node_By_Name(dir, name)) ++deleted;
    }
    return deleted;
}

PackageReport BmwInstaller::Program_BN2(const std::string& path, FlagMode flag) {
    Debug_function_trace(s_, "Program_BN2");
    PackageReport r;
    r.name = BaseName(path);
    r.path = path;
    r.flag = flag;
    // fail and the normal end record elapsedMs from t0; the not-connected return does not set it.
    const uint64_t t0 = s_.clock.nowMs();
    // Fills in result, fault and elapsed time and returns a copy of r; when box is true, the fault
    // is also shown in a warning box.
    auto fail = [&](PackageResult res, std::string why, bool box) {
        r.result = res;
        r.fault = std::move(why);
        r.elapsedMs = s_.clock.nowMs() - t0;
        if (box) s_.host.messageBox(r.fault, MsgKind::Warning);
        return r;
    };
    if (!cardReady(r)) return r;

    // Held until the function returns, so the session stays busy through the table writes.
    BusyScope busy(s_);
    // The package stays open as the data source of every entry; data are
    // read unit by unit at the entry's offset, never as a whole.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return fail(PackageResult::Unreadable, "Cannot open " + path + ": " + std::strerror(errno), true);
    std::error_code ec;
    const uint64_t fileSize = fs::file_size(path, ec);
    if (ec) return fail(PackageResult::Unreadable, "Cannot read " + path + ": " + ec.message(), true);

    // The first 7 bytes must equal the package signature. The next byte, the version, must equal
    // kBn2Version exactly: a lower value gives TooOld and a higher one TooNew.
    char sig[7] = {};
    in.read(sig, sizeof sig);
    if (!in || std::string_view(sig, sizeof sig) != pkg::kBn2Signature)
        return fail(PackageResult::NotBn2, r.name + std::string(WindowText(winmsg::BmwNotBn2, s_.edition.uiLanguage)),
                    true);
    const int version = in.get();
    if (version == std::char_traits<char>::eof())
        return fail(PackageResult::Malformed, r.name + ": the package header is cut short", true);
    if (version < pkg::kBn2Version) return fail(PackageResult::TooOld, "BN2 file format is too old", true);
    if (version > pkg::kBn2Version)
        return fail(PackageResult::TooNew,
                    std::string(MessageText(bmwmsg::NotSupported, s_.edition.uiLanguage, Catalog::Bmw)), true);
    uint8_t head[6] = {};  // count (big-endian) and the identity bytes
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!in) return fail(PackageResult::Malformed, r.name + ": the package header is cut short", true);
    // Only the first two bytes form the entry count, so bytes 01 02 give 258 and the count tops
    // out at 65535. The other four bytes are not used here.
    const uint32_t count = (uint32_t{head[0]} << 8) | head[1];
    r.entries = count;
    if (count == 0) return fail(PackageResult::NoEntries, r.name + ": the package holds no entries", false);

    // The entry headers first (the data are skipped over): a package cut
    // short or holding a name that cannot be a file item is refused before
    // anything on the card changes.
    std::vector<Entry> entries;
    entries.reserve(count);
    uint64_t totalUnits = 0;
    for (uint32_t k = 0; k < count; ++k) {
        Entry e;
        const std::string which = r.name + ": entry " + std::to_string(k + 1);
        uint8_t h[pkg::kBn2EntryFixed];
        in.read(reinterpret_cast<char*>(h), sizeof h);
        if (!in) return fail(PackageResult::Malformed, which + " is cut short", true);
        // Bytes 2..5 hold the data size, big-endian, and bytes 6..9 the attributes. attr[0]
        // becomes the item's kind, attr[2] its tag and attr[3] its attribute; bytes 0..1 are not
        // used.
        e.size = (uint32_t{h[2]} << 24) | (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
        std::copy(h + 6, h + 10, e.attr);
        std::string second;
        // Each entry carries a second NUL-terminated text after its path. It is read only to reach
        // the data and then dropped.
        if (!ReadCString(in, e.path) || !ReadCString(in, second))
            return fail(PackageResult::Malformed, which + ": its path is not terminated", true);
        SplitPath(e.path, e.dir, e.name);
        // The name must be 1..128 bytes and the joined folder path shorter than kDirPathSize. A
        // path ending in a backslash has an empty name and is refused.
        if (e.name.empty() || e.name.size() > kMaxNodeName || e.dir.size() >= kDirPathSize)
            return fail(PackageResult::Malformed, which + ": the path \"" + e.path + "\" does not fit a file item",
                        true);
        // unit_count is 16 bits, so an item cannot record more than 65535 units.
        if (e.units() > 0xFFFF)
            return fail(PackageResult::Malformed, which + " is larger than a file item can hold", true);
        e.dataOffset = static_cast<uint64_t>(in.tellg());
        // Comparing the bytes left, instead of adding dataOffset and size, keeps a huge size from
        // wrapping around: with 100 bytes left, a size of 200 fails.
        if (fileSize - e.dataOffset < e.size) return fail(PackageResult::Malformed, which + ": its data are cut short", true);
        in.seekg(static_cast<std::streamoff>(e.dataOffset + e.size));
        // A delete_list counts as such only as the first entry. It writes no file item, so its
        // units stay out of the progress total.
        if (!(k == 0 && e.name == "delete_list")) totalUnits += e.units();
        entries.push_back(std::move(e));
    }
    BMWProgData_UI(display::Updating, path);

    VKM6& fsys = card_.fs();
    // Clamped to 1..0xFFFFFFFF: a package holding only a delete list gives 1, so the run is never
    // set to 0 while entries are processed.
    card_.setProgressRun(static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(totalUnits, 0xFFFFFFFFu))));
    bool cancelled = false;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        if (s_.cancelRequested()) {
            cancelled = true;
            break;
        }
        // Nothing sent can arrive any more: the remaining entries would
        // only fail one after another.
        if (s_.link.lost()) {
            // Counts this entry and every later one as failed: with 10 entries and the link lost
            // at k = 3, failed grows by 7.
            r.failed += static_cast<uint32_t>(entries.size() - k);
            if (r.fault.empty()) r.fault = "the card is gone: " + s_.link.lostReason();
            break;
        }
        VKM6_FILE_OP op;
        op.unit_count = static_cast<uint16_t>(e.units());
        op.name = e.name;
        op.dir_path = e.dir;
        op.system_flag = flag == FlagMode::Set ? 1 : 0;
        op.attribute = e.attr[3];
        op.tag = e.attr[2];
        op.aux_value = 0;
        op.source_block = 0;
        op.target_id = 0;
        op.kind = e.attr[0];
        op.exist_policy = 3;
        op.source_kind = kKindBn2;
        op.source_path = path;
        op.source_offset = e.dataOffset;
        // At any position other than the first, a delete_list is installed as an ordinary file.
        if (k == 0 && e.name == "delete_list") {
            r.deleted += BN2_do_delete_list(op, in);
            continue;
        }

        // What the create will do: a new file, a replacement in place (the
        // card's tag is lower), or nothing (the same or a higher tag).
        const uint16_t existing = FindFile(fsys, e.dir, e.name);
        enum class Action { New, Replace, Keep } action = Action::New;
        // The forecast is made before the create changes the card. In Debug app mode an existing
        // item still counts as New. Example: a card tag of 3 and a package tag of 5 give Replace,
        // while a card tag of 5 or 7 gives Keep.
        if (existing != 0 && fsys.appMode() != ToCode(AppMode::Debug))
            action = fsys.nodes()[existing].tag < op.tag ? Action::Replace : Action::Keep;
        // r.fault keeps only the first fault. A refused create is reported with the free-space
        // message, and nothing is programmed for it.
        if (!fsys.VKM6_Create_file(op)) {
            ++r.failed;
            if (r.fault.empty())
                r.fault = e.path + ": " + Msg(s_, msg::FreeSpaceNotEnough);
            continue;
        }
        // Programming runs even for Keep, and a Keep counts as kept whatever the call returns.
        const bool written = card_.VKM6_Function_Program();
        if (action == Action::Keep) {
            ++r.kept;
        } else if (written) {
            ++(action == Action::New ? r.installed : r.replaced);
            // Units count only entries written as new or replacing items.
            r.units += op.unit_count;
        } else {
            ++r.failed;
            if (r.fault.empty()) r.fault = e.path + ": " + FaultText(s_, "0032");
        }
        // An item whose data were not completely written must not reach the
        // directory: it goes (with its units) before the next entry, which
        // would otherwise try it again first.
        const uint16_t id = FindFile(fsys, e.dir, e.name);
        if (id != 0 && fsys.nodes()[id].data_pending) fsys.VKM6_Delete_Node_By_ID(id);
    }
    // The progress run is reset and the package closed before the tables are written.
    card_.setProgressRun(0);
    in.close();

    // The tables once, for everything the package changed.
    const bool alloc = card_.VKM6_update_alloc_table();
    // The directory table is written only when the allocation table was. The card's list for the
    // UI is rebuilt in either case.
    const bool dir = alloc && card_.VKM6_Write_FAT_Central_Directory_Table();
    card_.VKM6_Build_FAT_OUT_UI();
    r.elapsedMs = s_.clock.nowMs() - t0;
    // Cancellation outranks a table failure, which outranks entry failures. A lost link leaves
    // failed above zero, so it ends as WriteFailed when the tables were written. Only a run with
    // none of these shows Complete.
    if (cancelled) {
        r.result = PackageResult::Cancelled;
        r.fault = "cancelled by the user; the entries written so far are on the card";
        s_.host.infoLogAppend(r.name + ": " + r.fault);
    } else if (!alloc || !dir) {
        r.result = PackageResult::TablesFailed;
        r.fault = Msg(s_, msg::ProgramFail);
    } else if (r.failed != 0) {
        r.result = PackageResult::WriteFailed;
    } else {
        BMWProgData_UI(display::Complete, r.name);
    }
    return r;
}

std::vector<PackageReport> BmwInstaller::runFiles(const std::string& folder, const std::vector<std::string>& files,
                                                  FlagMode flag) {
    std::vector<PackageReport> out;
    BusyScope busy(s_);
    for (size_t i = 0; i < files.size(); ++i) {
        // Cancellation is checked before each package; a package already started runs on under
        // Program_BN2's own per-entry check.
        if (s_.cancelRequested()) break;
        // packageStarts receives the zero-based index, the list length and the name as listed.
        if (hooks_.packageStarts) hooks_.packageStarts(i, files.size(), files[i]);
        status(BurningText(FamilyName(files[i])));
        PackageReport r = BMWProgdata_update(LocatePackage(folder, files[i]), flag);
        // A Missing report takes the name as listed rather than the base name of the located path.
        if (r.result == PackageResult::Missing) r.name = files[i];
        out.push_back(std::move(r));
    }
    return out;
}

FactoryReport BmwInstaller::factory(const std::string& folder) {
    FactoryReport rep;
    BusyScope busy(s_);
    const uint64_t t0 = s_.clock.nowMs();
    const auto& list = FactoryPackages();
    for (size_t i = 0; i < list.size(); ++i) {
        if (s_.cancelRequested()) break;
        if (hooks_.packageStarts) hooks_.packageStarts(i, list.size(), list[i].file);
        status(BurningText(FamilyName(list[i].file)));
        PackageReport r = BMWProgdata_update(LocatePackage(folder, list[i].file), list[i].flag);
        // A missing package is reported and the run goes on with the next.
        if (r.result == PackageResult::Missing) r.name = list[i].file;
        rep.packages.push_back(std::move(r));
    }
    rep.elapsedMs = s_.clock.nowMs() - t0;
    // Sent even after a cancellation. Elapsed milliseconds become whole seconds: 125400 ms shows
    // as 125 s.
    status(FactoryDoneText(rep.elapsedMs / 1000));
    return rep;
}

}  // namespace vkm::bmw
