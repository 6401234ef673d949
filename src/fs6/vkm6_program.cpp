// Installing on a generation VI card: loaded-package entries become file
// items, the data of every pending item is written unit by unit, then the
// allocation table and last the directory table. Deleting runs the same
// tail.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/hex.h"
#include "app/logs.h"
#include "app/platform.h"
#include "fs6/vkm6_card.h"

namespace vkm {

namespace {

constexpr uint32_t kMsPerUnit = 279;  // time estimate of one unit's transfer

std::string Hex8(uint32_t v) { return Hex(v, 8); }

}  // namespace

VKM6InstallerLabels VKM6_CompleteInLabels(uint32_t remaining, int screenHeight, uint8_t uiLanguage) {
    const uint64_t ms = static_cast<uint64_t>(remaining) * kMsPerUnit;
    if (ms < 1000) return {};
    const std::string minutes = std::to_string(ms / 60000 + 1);
    if (uiLanguage == 1) return {"約剩" + minutes + "分鐘", "完成"};
    return {"Complete in " + minutes, screenHeight <= 768 ? "min" : "minutes"};
}

// --- Create requests ---------------------------------------------------------

namespace {

// A name as the card stores it: at most 128 bytes.
std::string Stored(std::string_view text) { return std::string(text.substr(0, std::min(text.size(), kVKM6NameSize))); }

// The folder path of an entry: a .bn2 entry carries its own, a .bn entry
// keeps it in its description bytes.
std::string FolderOf(const VKM_FatData& e) {
    if (e.Kind == kKindBn2) return CText(e.DirPath);
    size_t n = 0;
    while (n < 94 && e.Description[1 + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(e.Description.data() + 1), n);
}

std::string FileNameOf(const VKM_FatData& e) { return e.Kind == kKindBn2 ? CText(e.FileName) : VKM6_NameFromTitle(e); }

}  // namespace

VKM6InstallEntry VKM6_PlanInstallEntry(const VKM_FatData& e, uint32_t entry, std::string_view systemName) {
    VKM6InstallEntry p;
    p.entry = entry;
    p.system = VKM6_IsSystemEntry(e, systemName);
    // Each folder name and the file name as stored; empty components (a
    // doubled or trailing backslash) make no folder.
    const std::string dir = FolderOf(e);
    size_t from = 0;
    while (from < dir.size()) {
        size_t to = dir.find('\\', from);
        if (to == std::string::npos) to = dir.size();
        if (to > from) {
            if (!p.dir.empty()) p.dir += '\\';
            p.dir += Stored(std::string_view(dir).substr(from, to - from));
        }
        from = to + 1;
    }
    p.name = Stored(FileNameOf(e));
    p.units = e.SectorLength;
    return p;
}

void VKM6Card::beginInstall() {
    install_.clear();
    installNodes_.clear();
}

namespace {

// The file-system request that adds a loaded entry as a file.
VKM6_FILE_OP InstallOp(const VKM_FatData& e) {
    VKM6_FILE_OP op;
    op.parent = 0;
    op.unit_count = static_cast<uint16_t>(e.SectorLength);
    op.name = FileNameOf(e);
    op.dir_path = FolderOf(e);
    op.attribute = e.Description[127];
    op.system_flag = e.Description[0];
    op.tag = e.Bn2Flag;
    op.aux_value = 0;
    op.source_block = static_cast<uint16_t>(e.StartSector);
    op.target_id = 1;
    op.kind = 1;
    op.exist_policy = 0;
    op.source_kind = e.Kind;
    op.source_path = e.SourceFile;
    op.source_offset = static_cast<uint64_t>(std::max<int64_t>(0, e.DataOffset));
    return op;
}

}  // namespace

bool VKM6Card::installFits(const std::vector<uint32_t>& entries) const {
    const SessionState& st = s_.st;
    // The same requests on a copy of the tables: what they keep, replace
    // and add, item by item, as the install itself will.
    VKM6 trial = fs_;
    for (uint32_t entry : entries) {
        // Entries the install refuses for another reason say so there.
        if (entry == 0 || entry > st.LoadedPackages.size()) continue;
        const VKM_FatData& e = st.LoadedPackages[entry - 1];
        if (e.SectorLength > 0xFFFF) continue;
        VKM6_FILE_OP op = InstallOp(e);
        const bool system = VKM6_PlanInstallEntry(e, entry, st.card.RootSoftwareName).system;
        if (!(system ? trial.VKM6_Replace_file_byID(op) : trial.VKM6_Create_file(op))) return false;
    }
    return true;
}

bool VKM6Card::VKM6_Function_FATADD(const std::vector<uint32_t>& entries) {
    Debug_function_trace(s_, "VKM6_Function_FATADD");
    SessionState& st = s_.st;
    bool ok = true;
    for (uint32_t entry : entries) {
        if (entry == 0 || entry > st.LoadedPackages.size()) {
            VKM6InstallEntry& r = install_.emplace_back();
            r.entry = entry;
            r.fate = VKM6InstallFate::Failed;
            r.reason = "no such entry among the loaded packages";
            ok = false;
            continue;
        }
        const VKM_FatData& e = st.LoadedPackages[entry - 1];
        VKM6InstallEntry& r = install_.emplace_back(VKM6_PlanInstallEntry(e, entry, st.card.RootSoftwareName));
        // A file item counts its units in 16 bits.
        if (e.SectorLength > 0xFFFF) {
            r.fate = VKM6InstallFate::Failed;
            r.reason = "too large for one file (" + std::to_string(e.SectorLength) + " units, at most 65535)";
            ok = false;
            continue;
        }
        VKM6_FILE_OP op = InstallOp(e);
        if (!(r.system ? fs_.VKM6_Replace_file_byID(op) : fs_.VKM6_Create_file(op))) {
            r.fate = VKM6InstallFate::Failed;
            r.reason = "no free item or units left";
            ok = false;
            continue;
        }
        // A kept file is the card's own unless this install made or kept it
        // already.
        if (op.kept)
            r.fate = installNodes_.count(op.target_id) ? VKM6InstallFate::KeptTwice : VKM6InstallFate::KeptOnCard;
        installNodes_.insert(op.target_id);
    }
    return ok;
}

// --- Programming ---------------------------------------------------------------

uint32_t VKM6Card::VKM6_Function_program_size(uint16_t id) {
    const auto& nodes = fs_.nodes();
    uint64_t sum = 0;
    std::vector<uint32_t> todo{id};
    std::vector<uint8_t> seen(nodes.size(), 0);
    while (!todo.empty()) {
        const uint32_t n = todo.back();
        todo.pop_back();
        if (n >= nodes.size() || seen[n]) continue;
        seen[n] = 1;
        const VKM6_DirTable& r = nodes[n];
        if (r.isFile() && r.data_pending) sum += r.unit_count;
        if (r.next) todo.push_back(r.next);
        if (r.first_child) todo.push_back(r.first_child);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
}

void VKM6Card::VKM6_DEVICE_UI_program_sector_count() {
    if (s_.edition.is(AppMode::Bmw)) {
        const uint32_t remaining = programmed_ > toProgram_ ? 1 : toProgram_ - programmed_;
        const VKM6InstallerLabels l = VKM6_CompleteInLabels(remaining, opt_.screenHeight, s_.edition.uiLanguage);
        if (opt_.installerLabels) opt_.installerLabels(l.first, l.second);
        UI_Program_ProgressBar_Status(s_, static_cast<int>(programmed_), static_cast<int>(toProgram_));
        return;
    }
    programmedText_ = Hex8(programmed_);
    ++perUnit_;
    if (toProgram_ == 0) {
        UI_Program_ProgressBar_Status(s_, 1, 1);
    } else {
        UI_Program_ProgressBar_Status(s_, static_cast<int>(std::min(programmed_, toProgram_)),
                                      static_cast<int>(toProgram_));
    }
}

bool VKM6Card::openSource(const std::string& path) {
    source_.close();
    source_.clear();
    source_.open(path, std::ios::binary);
    return source_.is_open();
}

bool VKM6Card::Function_ProgramTree(uint16_t start) {
    Debug_function_trace(s_, "Function_ProgramTree");
    SessionState& st = s_.st;
    auto& nodes = fs_.nodes();
    // Depth first as linked (node, children, next sibling), with an explicit
    // stack: a directory may hold tens of thousands of items.
    std::vector<uint32_t> todo{start};
    std::vector<uint8_t> seen(nodes.size(), 0);
    while (!todo.empty()) {
        const uint32_t id = todo.back();
        todo.pop_back();
        if (id >= nodes.size() || seen[id]) continue;
        seen[id] = 1;
        VKM6_DirTable& r = nodes[id];
        if (r.isFile() && r.data_pending) {
            // The mark stays until every unit is written: a run that fails
            // part way leaves the file pending, so the next run (a retry, or
            // a delete that writes the tables) programs it again instead of
            // writing tables that name data never written.
            // Data of .bn2 items is read from the package file at its offset.
            // (The BMW installer keeps its package open across items; opening
            // it per item reads the same bytes.)
            const bool fromFile = r.source_kind == kKindBn2;
            if (fromFile) {
                if (!openSource(r.source_path)) {
                    s_.host.messageBox("Cannot open " + r.source_path + ": " + std::strerror(errno),
                                       MsgKind::Error);
                    return false;
                }
                sourceOffset_ = r.source_offset;
            }
            uint32_t unit = r.first_unit;
            for (uint32_t k = 0; k < r.unit_count; ++k) {
                // A unit boundary is a safe point to stop: the file stays
                // pending and no table names its data.
                if (CancelHere(s_)) {
                    source_.close();
                    return false;
                }
                if (k > 0) unit = fs_.VKM6_Get_UnitAllocTable(unit);
                st.Bn2Loaded = fromFile;
                const bool ok = VKM6_program_sector(unit, 0, static_cast<uint32_t>(r.source_block) + k);
                st.Bn2Loaded = false;
                ++programmed_;
                VKM6_DEVICE_UI_program_sector_count();
                if (!ok) {
                    if (s_.edition.is(AppMode::Debug))
                        s_.host.messageBox("VKM6_program_sector() fail!!!", MsgKind::Information);
                    source_.close();
                    return false;
                }
            }
            if (fromFile) source_.close();
            r.data_pending = 0;
        }
        if (r.next) todo.push_back(r.next);
        if (r.first_child) todo.push_back(r.first_child);
    }
    return true;
}

bool VKM6Card::VKM6_Function_Program() {
    Debug_function_trace(s_, "VKM6_Function_Program");
    const VKM6_DirTable& rt = fs_.root();
    if (!rt.data_pending && !rt.table_dirty) return true;
    s_.host.setWindowEnabled(false);
    priority(2);
    const std::string caption = Msg(s_, msg::Programming);
    s_.host.setStatus1(caption);
    s_.host.infoLogAppend(caption);
    // Within a run of several programs the bars go on from where they are.
    if (runTotal_ == 0) UI_Program_ProgressBar_Status(s_, 0, 1);
    programmedText_ = "00000000";
    const uint64_t t0 = s_.clock.nowMs();

    perUnit_ = 0;
    if (runTotal_ != 0) {
        toProgram_ = runTotal_;
    } else {
        programmed_ = 0;
        toProgram_ = VKM6_Function_program_size(0);
    }
    // The last unit's number; a run with no data (a delete) has none.
    s_.display.ProgramSize = Hex8(toProgram_ == 0 ? 0 : toProgram_ - 1);
    const bool ok = Function_ProgramTree(0);

    const std::string done = Msg(s_, ok ? msg::ProgramOk : msg::ProgramFail);
    s_.host.setStatus1(done);
    s_.host.infoLogAppend(done);
    s_.display.ProgramTime = std::to_string(s_.clock.nowMs() - t0) + " ms";
    priority(1);
    s_.host.setWindowEnabled(true);
    s_.views.ItemFAT_IN();
    return ok;
}

bool VKM6Card::programAndWriteTables() {
    if (!VKM6_Function_Program()) return false;
    const bool alloc = VKM6_update_alloc_table();
    const bool dir = alloc && VKM6_Write_FAT_Central_Directory_Table();
    VKM6_Build_FAT_OUT_UI();
    return alloc && dir;
}

// --- Deleting ----------------------------------------------------------------

bool VKM6Card::function_VKM6_DELETE(const std::vector<uint32_t>& nodeIds, bool ask) {
    Debug_function_trace(s_, "function_VKM6_DELETE");
    if (nodeIds.empty()) return false;
    if (ask && !s_.edition.is(AppMode::Installer) &&
        s_.host.messageBox(Msg(s_, msg::Remove) + std::to_string(nodeIds.size()) + Msg(s_, msg::Items),
                           MsgKind::Confirmation) != Answer::Yes)
        return false;
    BusyScope busy(s_);
    bool any = false;
    for (uint32_t id : nodeIds) {
        // Item 1 is the SYSTEM software the scan tool starts from.
        if (id == 1) {
            if (!s_.edition.is(AppMode::Installer)) s_.host.messageBox(Msg(s_, msg::CannotRemoveSystemFile), MsgKind::Error);
            continue;
        }
        any = fs_.VKM6_Delete_Node_By_ID(id) || any;
    }
    bool ok = any;
    if (any) {
        ok = programAndWriteTables();
        s_.host.setStatus1(Msg(s_, ok ? msg::RemoveOk : msg::RemoveFail));
    } else {
        VKM6_Build_FAT_OUT_UI();
    }
    return ok;
}

}  // namespace vkm
