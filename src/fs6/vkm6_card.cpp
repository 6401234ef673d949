// Reading, formatting and writing back the tables of a generation VI card,
// the mount of detection, re-initialization, repair and the update from a
// card without a file system.
#include "fs6/vkm6_card.h"

#include <algorithm>
#include <cstring>

#include "app/logs.h"
#include "app/platform.h"
#include "app/wait_dialog.h"
#include "protocol/protocol.h"

namespace vkm {

namespace {

constexpr int kWaitStart = 10;
// Offered when the tables disagree; the alternative the checks name erases
// every file.
constexpr const char* kRepairQuestion =
    "The file system tables do not agree (an install or delete may have been cut off). "
    "Repair them now? The repair keeps every file the directory still names and rebuilds the free space; "
    "\"Re-Initialize\" would erase all software.";
constexpr const char* kReInitQuestion =
    "Do you want do the Re-Initialize function, it will clear up all software!!!";

}  // namespace

VKM6Card::VKM6Card(Session& s, VKM6CardOptions options)
    : s_(s), opt_(std::move(options)), fs_(s.edition.appMode, s.edition.uiLanguage) {
    fs_.setNotify([this](const std::string& t) { s_.host.messageBox(t, MsgKind::Information); },
                  [this](const std::string& t) { s_.host.messageBox(t, MsgKind::Information); });
}

VKM6Card::~VKM6Card() = default;

void VKM6Card::priority(int kind) {
    if (opt_.setPriority) {
        opt_.setPriority(kind);
    } else {
        SetPriority(s_, kind);
    }
}

void VKM6Card::logLine(const std::string& line) { Memo2_Lines_Add(s_, "", line); }

void VKM6Card::rebuildViews() {
    if (s_.st.Views.ItemFAT_OUT) s_.st.Views.ItemFAT_OUT();
    if (s_.st.Views.ItemFAT_IN) s_.st.Views.ItemFAT_IN();
}

CatalogReaders VKM6Card::catalogReaders(CatalogReaders base) {
    base.mountVI = [this](Session&) { return mountVI(); };
    base.updateVIFileSystem = [this](Session&) { return Backup_VKM5_System_file(); };
    return base;
}

// --- Allocation table ----------------------------------------------------

bool VKM6Card::Format_VKM6FS() {
    Debug_function_trace(s_, "Format_VKM6FS");
    logLine("Format_VKM6FS");
    fs_.setGeometry(s_.st.Vkm6);
    fs_.formatAllocImage();
    return VKM6_update_alloc_table();
}

bool VKM6Card::VKM6_update_alloc_table() {
    Debug_function_trace(s_, "VKM6_update_alloc_table");
    const std::string caption = Msg(s_, msg::WritingFat);
    logLine(caption + "(VKM6_update_alloc_table)");
    TForm_Wait wait(s_);
    wait.Show();
    wait.setLabel(caption);
    wait.setProgress(kWaitStart);
    const VKM6Geometry& g = fs_.geometry();
    allocImage_.assign(kSectorSize, 0);
    // With nothing to write the table on the card is already current.
    bool result = true;
    uint32_t written = 0;
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i) {
        if (!fs_.allocSectorDirty(i)) continue;
        VKM6_EncodeAllocSector(fs_.allocTable(), i, allocImage_);
        const uint32_t onCard = VKM6_AllocSectorOnCard(g, i);
        logLine("SECTOR_POSITION:" + std::to_string(onCard));
        result = VKM6_program_sector(onCard, 0, i);
        fs_.clearAllocDirty(i);
        ++written;
        VKM6_DEVICE_UI_program_sector_count();
        wait.setProgress(kWaitStart + static_cast<int>((i + 1) * 90 / g.VKM6_N_AllocationTable));
    }
    wait.Close();
    logLine(caption + "count" + std::to_string(written));
    s_.host.setStatus1("");
    return result;
}

bool VKM6Card::VKM6_Read_alloc_table() {
    Debug_function_trace(s_, "VKM6_Read_alloc_table");
    logLine("VKM6_Read_alloc_table");
    SessionState& st = s_.st;
    fs_.setGeometry(st.Vkm6);
    const VKM6Geometry& g = fs_.geometry();
    if (g.VKM6_N_max == 0) return false;
    // Progress over every sector the mount reads (signature, table, directory).
    const int total = static_cast<int>(1 + g.VKM6_N_AllocationTable + g.VKM6_N_dirTable);
    VKM6_Function_ReadSector(g.VKM6_N_max - 1, 0);
    if (st.BulkStream.empty() || !VKM6_AllocSignatureOk(st.BulkStream)) return false;
    s_.host.workProgress(1, total);
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i) {
        VKM6_Function_ReadSector(VKM6_AllocSectorOnCard(g, i), 0);
        if (st.BulkStream.size() != kSectorSize) return false;
        fs_.loadAllocSector(i, st.BulkStream);
        s_.host.workProgress(static_cast<int>(2 + i), total);
    }
    return true;
}

// --- Directory table -------------------------------------------------------

bool VKM6Card::VKM6_Function_ReadFAT() {
    Debug_function_trace(s_, "VKM6_Function_ReadFAT");
    SessionState& st = s_.st;
    fs_.clearNodes();
    const VKM6Geometry& g = fs_.geometry();
    TForm_Wait wait(s_);
    auto fail = [&] {
        wait.Close();
        const std::string t = Msg(s_, msg::GettingFatFail);
        s_.host.infoLogAppend(t);
        s_.host.setStatus2(t);
        return false;
    };
    for (uint32_t sec = 0; sec < g.VKM6_N_dirTable; ++sec) {
        wait.Show();
        wait.setLabel(Msg(s_, msg::GettingFat));
        wait.setProgress(kWaitStart);
        priority(2);
        VKM6_Function_ReadSector(sec, 0);
        priority(1);
        if (st.BulkStream.size() != kSectorSize) return fail();
        if (!fs_.loadDirSector(sec, st.BulkStream)) return fail();
        if (sec == 0) logLine("Bingo, this is VKM6 FAT");
        s_.host.workProgress(static_cast<int>(1 + g.VKM6_N_AllocationTable + sec + 1),
                             static_cast<int>(1 + g.VKM6_N_AllocationTable + g.VKM6_N_dirTable));
    }
    VKM6_Build_FAT_OUT_UI();
    wait.Close();
    const std::string ok = Msg(s_, msg::GettingFatOk);
    s_.host.infoLogAppend(ok);
    s_.host.setStatus2(ok);
    return true;
}

bool VKM6Card::VKM6_Build_FAT_OUT_UI() {
    fs_.VKM6_Build_FAT_OUT_UI();
    rebuildViews();
    return true;
}

bool VKM6Card::writeDirSector(uint32_t sec) {
    logLine("sector_position" + std::to_string(sec));
    const bool ok = VKM6_program_sector(sec, 0, sec);
    VKM6_DEVICE_UI_program_sector_count();
    return ok;
}

bool VKM6Card::VKM6_Write_FAT_Central_Directory_Table() {
    Debug_function_trace(s_, "VKM6_Write_FAT_Central_Directory_Table");
    const std::string caption = Msg(s_, msg::WritingFat);
    logLine(caption + "(FAT)");
    TForm_Wait wait(s_);
    wait.Show();
    wait.setLabel(caption);
    wait.setProgress(kWaitStart);
    const VKM6Geometry& g = fs_.geometry();
    // Only the sectors that are written are serialised; the others are
    // never sent.
    const std::vector<uint32_t> changed = fs_.changedDirSectors();
    dirImage_.assign(static_cast<size_t>(g.VKM6_N_dirTable) * kSectorSize, 0);
    for (uint32_t sec : changed)
        fs_.encodeDirSector(sec, std::span<uint8_t>(dirImage_.data() + static_cast<size_t>(sec) * kSectorSize,
                                                    kSectorSize));
    fs_.clearNodeMarks();
    uint32_t written = 0;
    for (uint32_t sec : changed) {
        if (!writeDirSector(sec)) {
            wait.Close();
            dirImage_.clear();
            return false;
        }
        ++written;
        wait.setProgress(kWaitStart + static_cast<int>(written * 90 / changed.size()));
    }
    dirImage_.clear();
    wait.Close();
    logLine(caption + "count" + std::to_string(written));
    s_.host.setStatus1("");
    return true;
}

// --- Mount ---------------------------------------------------------------

bool VKM6Card::mountVI() {
    if (!VKM6_Read_alloc_table()) return false;
    if (!VKM6_Function_ReadFAT()) return false;
    logLine("VKM6_Match_check_free_space");
    VKM6_Match_check_free_space();
    const std::vector<VKM6Problem> problems = fs_.VKM6_Verify();
    if (!problems.empty()) {
        for (const VKM6Problem& p : problems) s_.host.infoLogAppend("fsck: " + p.text);
        if (opt_.offerRepairOnMount && s_.host.messageBox(kRepairQuestion, MsgKind::Confirmation) == Answer::Yes)
            repair();
    }
    return true;
}

// --- Re-initialization and repair ---------------------------------------------

bool VKM6Card::repair(VKM6RepairReport* report) {
    VKM6RepairReport rep = fs_.VKM6_Repair();
    s_.host.infoLogAppend("Repair: " + std::to_string(rep.kept.size()) + " files kept, " +
                          std::to_string(rep.dropped.size()) + " dropped, " + std::to_string(rep.orphansFreed) +
                          " unlisted items freed, " + std::to_string(rep.freeUnits) + " free units");
    for (const std::string& d : rep.dropped) s_.host.infoLogAppend("Repair dropped " + d);
    // The free chain before the directory: a cut in between leaves a card
    // that the next repair mends the same way.
    const bool ok = VKM6_update_alloc_table() && VKM6_Write_FAT_Central_Directory_Table();
    VKM6_Build_FAT_OUT_UI();
    if (report) *report = std::move(rep);
    return ok;
}

bool VKM6Card::Button_FormatClick(bool ask, bool offerRepair) {
    Debug_function_trace(s_, "Button_FormatClick");
    if (s_.st.Generation != gen::VI) return false;
    if (offerRepair && fs_.hasGeometry() && fs_.root().signature == kVKM6Signature && !fs_.VKM6_Verify().empty() &&
        s_.host.messageBox(kRepairQuestion, MsgKind::Confirmation) == Answer::Yes)
        return repair();
    if (ask && s_.host.messageBox(kReInitQuestion, MsgKind::Confirmation) != Answer::Yes) return false;
    BusyScope busy(s_);
    bool ok = Format_VKM6FS();
    fs_.VKM6_Initialize_central_directory_table();
    ok = VKM6_Write_FAT_Central_Directory_Table() && ok;
    // The start-up logo goes back with the maintenance tools' logo writer.
    VKM6_Build_FAT_OUT_UI();
    return ok;
}

bool VKM6Card::Backup_VKM5_System_file() {
    Debug_function_trace(s_, "Backup_VKM5_System_file");
    SessionState& st = s_.st;
    // A generation V layout keeps its mapping table in the two system
    // sectors; its FAT names the SYSTEM software to carry over.
    std::vector<uint8_t> system;
    VKM_FatData sysEntry;
    const uint32_t mt1 = st.SystemSectors[1], mt0 = st.SystemSectors[0];
    VKM6_Function_ReadSector(mt1, 1);
    if (st.BulkStream.empty()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", mt1 & 0xFFFF);
        logLine(std::string("READ MAPPING TABLE!--read err") + hex);
    } else if (st.BulkStream.size() == kSectorSize &&
               std::memcmp(st.BulkStream.data() + 65504, "QUENTARO", 8) == 0) {
        std::vector<uint8_t> second = st.BulkStream;
        VKM6_Function_ReadSector(mt0, 1);
        std::vector<uint8_t> first = st.BulkStream;
        if (first.size() == kSectorSize) {
            // Logical sector 1 (the FAT) through the mapping table's first word list.
            const uint16_t fatPhys = static_cast<uint16_t>(first[2] << 8 | first[3]);
            VKM6_Function_ReadSector(fatPhys, 1);
            const std::vector<uint8_t> fat = st.BulkStream;
            if (fat.size() == kSectorSize && ((fat[0] == 0x55 && fat[1] == 0xAA) || (fat[0] == 0xA1 && fat[1] == 0x1E))) {
                const uint8_t* e = fat.data() + 108;
                std::string line1(reinterpret_cast<const char*>(e + 2), strnlen(reinterpret_cast<const char*>(e + 2), 26));
                if (line1 == "SYSTEM") {
                    for (int l = 0; l < 3; ++l) std::memcpy(sysEntry.Title[l].data(), e + 2 + 26 * l, 26);
                    const uint32_t start = static_cast<uint32_t>(e[80] << 8 | e[81]);
                    const uint32_t count = static_cast<uint32_t>(e[82] << 8 | e[83]);
                    for (uint32_t k = 0; k < count; ++k) {
                        const uint32_t logical = start + k;
                        const uint16_t phys = logical < 32768 ? static_cast<uint16_t>(first[2 * logical] << 8 | first[2 * logical + 1])
                                                              : static_cast<uint16_t>(second[2 * (logical - 32768)] << 8 |
                                                                                      second[2 * (logical - 32768) + 1]);
                        VKM6_Function_ReadSector(phys, 1);
                        if (st.BulkStream.size() != kSectorSize) {
                            system.clear();
                            break;
                        }
                        system.insert(system.end(), st.BulkStream.begin(), st.BulkStream.end());
                    }
                    sysEntry.SectorLength = static_cast<uint32_t>(system.size() / kSectorSize);
                }
            }
        }
    }

    if (!Format_VKM6FS()) return false;
    fs_.VKM6_Initialize_central_directory_table();
    if (system.empty()) {
        const bool ok = VKM6_Write_FAT_Central_Directory_Table();
        VKM6_Build_FAT_OUT_UI();
        return ok;
    }
    VKM6_FILE_OP op;
    op.target_id = 1;
    op.name = VKM6_NameFromTitle(sysEntry);
    op.unit_count = static_cast<uint16_t>(sysEntry.SectorLength);
    if (!fs_.VKM6_Replace_file_byID(op)) return false;
    const bool raw = st.RawImageLoaded;
    std::vector<uint8_t> image = std::move(st.ProgramImage);
    st.ProgramImage = std::move(system);
    st.RawImageLoaded = true;
    const bool ok = programAndWriteTables();
    st.RawImageLoaded = raw;
    st.ProgramImage = std::move(image);
    return ok;
}

}  // namespace vkm
