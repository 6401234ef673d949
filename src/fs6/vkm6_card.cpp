// Reading, formatting and writing back the tables of a generation VI card,
// the mount of detection, re-initialization, repair and the update from a
// card without a file system.
#include "fs6/vkm6_card.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/logs.h"
#include "app/platform.h"
#include "app/window_messages.h"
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
    s_.views.ItemFAT_OUT();
    s_.views.ItemFAT_IN();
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
    fs_.setGeometry(s_.st.card.Vkm6);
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
    // With nothing to write the table on the card is already current. The
    // first sector that cannot be written fails the whole table: the sectors
    // after it are not sent, and it and they stay marked for the next run.
    bool result = true;
    uint32_t written = 0;
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i) {
        if (!fs_.allocSectorDirty(i)) continue;
        VKM6_EncodeAllocSector(fs_.allocTable(), i, allocImage_);
        const uint32_t onCard = VKM6_AllocSectorOnCard(g, i);
        logLine("SECTOR_POSITION:" + std::to_string(onCard));
        if (!VKM6_program_sector(onCard, 0, i)) {
            logLine(caption + " failed at sector " + std::to_string(onCard));
            result = false;
            break;
        }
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
    fs_.setGeometry(st.card.Vkm6);
    const VKM6Geometry& g = fs_.geometry();
    if (g.VKM6_N_max == 0) return false;
    // Progress over every sector the mount reads (signature, table, directory).
    const int total = static_cast<int>(1 + g.VKM6_N_AllocationTable + g.VKM6_N_dirTable);
    const std::vector<uint8_t> signature = VKM6_Function_ReadSector(g.VKM6_N_max - 1, 0);
    if (signature.empty()) return false;
    if (!VKM6_AllocSignatureOk(signature)) {
        noFileSystem_ = true;
        return false;
    }
    s_.host.workProgress(1, total);
    for (uint32_t i = 0; i < g.VKM6_N_AllocationTable; ++i) {
        const std::vector<uint8_t> sector = VKM6_Function_ReadSector(VKM6_AllocSectorOnCard(g, i), 0);
        if (sector.size() != kSectorSize) return false;
        fs_.loadAllocSector(i, sector);
        s_.host.workProgress(static_cast<int>(2 + i), total);
    }
    return true;
}

// --- Directory table -------------------------------------------------------

bool VKM6Card::VKM6_Function_ReadFAT() {
    Debug_function_trace(s_, "VKM6_Function_ReadFAT");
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
        const std::vector<uint8_t> sector = VKM6_Function_ReadSector(sec, 0);
        priority(1);
        if (sector.size() != kSectorSize) return fail();
        if (!fs_.loadDirSector(sec, sector)) {
            noFileSystem_ = true;
            return fail();
        }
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
    uint32_t written = 0;
    for (uint32_t sec : changed) {
        if (!writeDirSector(sec)) {
            // The marks stay: the next run writes these sectors again.
            wait.Close();
            dirImage_.clear();
            return false;
        }
        ++written;
        wait.setProgress(kWaitStart + static_cast<int>(written * 90 / changed.size()));
    }
    fs_.clearNodeMarks();
    dirImage_.clear();
    wait.Close();
    logLine(caption + "count" + std::to_string(written));
    s_.host.setStatus1("");
    return true;
}

// --- Mount ---------------------------------------------------------------

bool VKM6Card::mountVI() {
    noFileSystem_ = false;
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
    // Data still pending from a run that failed goes to the card first: the
    // tables written below name those files.
    if (!VKM6_Function_Program()) return false;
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
    if (s_.st.card.Generation != gen::VI) return false;
    if (offerRepair && fs_.hasGeometry() && fs_.root().signature == kVKM6Signature && !fs_.VKM6_Verify().empty() &&
        s_.host.messageBox(kRepairQuestion, MsgKind::Confirmation) == Answer::Yes)
        return repair();
    // Asked in English, as the card layer's other questions.
    const std::string question(WindowText(winmsg::ReInitQuestion, 0));
    if (ask && s_.host.messageBox(question, MsgKind::Confirmation) != Answer::Yes) return false;
    BusyScope busy(s_);
    // A table that could not be written whole fails the format; the
    // directory is not written over a half-written allocation table.
    bool ok = Format_VKM6FS();
    fs_.VKM6_Initialize_central_directory_table();
    ok = ok && VKM6_Write_FAT_Central_Directory_Table();
    // The start-up logo goes back with the maintenance tools' logo writer.
    VKM6_Build_FAT_OUT_UI();
    return ok;
}

bool VKM6Card::Backup_VKM5_System_file() {
    Debug_function_trace(s_, "Backup_VKM5_System_file");
    SessionState& st = s_.st;
    // Nothing is formatted unless the card's SYSTEM software, when it has
    // one, was read whole first: a refusal leaves the card as it was.
    auto refuse = [this](const std::string& why) {
        const std::string text = "The file system update was not made, the card is unchanged: " + why;
        logLine(text);
        s_.host.infoLogAppend(text);
        s_.host.messageBox(text, MsgKind::Error);
        return false;
    };
    // A generation V layout keeps its mapping table in the two system
    // sectors; its FAT names the SYSTEM software to carry over. The mapping
    // table's words name physical sectors below the two table sectors; the
    // second table's last 32 bytes hold its signature, not words.
    const uint32_t mt1 = st.card.SystemSectors[1], mt0 = st.card.SystemSectors[0];
    const uint32_t physEnd = std::min(mt0, mt1);
    constexpr uint32_t kLogicalEnd = 32768 + 65504 / 2;
    VKM_FatData sysEntry;
    uint32_t sysUnits = 0;
    // The system file is streamed into an unnamed scratch file, never held
    // in memory; it is gone with the process, however that ends.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> scratch(nullptr, &std::fclose);

    const std::vector<uint8_t> second = VKM6_Function_ReadSector(mt1, 1);
    if (second.size() != kSectorSize) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", mt1 & 0xFFFF);
        logLine(std::string("READ MAPPING TABLE!--read err") + hex);
        return refuse("the mapping-table sector " + std::to_string(mt1) +
                      " could not be read, so a SYSTEM software on it cannot be kept");
    }
    if (std::memcmp(second.data() + 65504, "QUENTARO", 8) == 0) {
        const std::vector<uint8_t> first = VKM6_Function_ReadSector(mt0, 1);
        if (first.size() != kSectorSize)
            return refuse("the mapping-table sector " + std::to_string(mt0) + " could not be read");
        auto physOf = [&](uint32_t logical) -> uint32_t {
            const uint8_t* w = logical < 32768 ? first.data() + 2 * logical : second.data() + 2 * (logical - 32768);
            return static_cast<uint32_t>(w[0] << 8 | w[1]);
        };
        // Logical sector 1 (the FAT) through the mapping table's first word list.
        const uint32_t fatPhys = physOf(1);
        std::vector<uint8_t> fat;
        if (fatPhys < physEnd) {
            fat = VKM6_Function_ReadSector(fatPhys, 1);
            if (fat.size() != kSectorSize)
                return refuse("the catalogue sector " + std::to_string(fatPhys) + " could not be read");
        }
        if (fat.size() == kSectorSize && ((fat[0] == 0x55 && fat[1] == 0xAA) || (fat[0] == 0xA1 && fat[1] == 0x1E))) {
            const uint8_t* e = fat.data() + 108;
            const std::string line1(reinterpret_cast<const char*>(e + 2),
                                    strnlen(reinterpret_cast<const char*>(e + 2), 26));
            if (line1 == "SYSTEM") {
                for (int l = 0; l < 3; ++l) std::memcpy(sysEntry.Title[l].data(), e + 2 + 26 * l, 26);
                const uint32_t start = static_cast<uint32_t>(e[80] << 8 | e[81]);
                const uint32_t count = static_cast<uint32_t>(e[82] << 8 | e[83]);
                const VKM6Geometry& g = st.card.Vkm6;
                const uint32_t dataUnits =
                    VKM6_EndDataUnit(g) > VKM6_FirstDataUnit(g) ? VKM6_EndDataUnit(g) - VKM6_FirstDataUnit(g) : 0;
                if (start + count > kLogicalEnd || count > dataUnits || count > 0xFFFF)
                    return refuse("its SYSTEM software claims sectors " + std::to_string(start) + " to " +
                                  std::to_string(start + count) + ", which the card cannot hold");
                scratch.reset(std::tmpfile());
                if (!scratch) return refuse(std::string("no scratch file for the SYSTEM software: ") + std::strerror(errno));
                for (uint32_t k = 0; k < count; ++k) {
                    const uint32_t phys = physOf(start + k);
                    if (phys >= physEnd)
                        return refuse("its mapping table sends SYSTEM sector " + std::to_string(start + k) +
                                      " to sector " + std::to_string(phys) + ", outside the card's data");
                    const std::vector<uint8_t> unit = VKM6_Function_ReadSector(phys, 1);
                    if (unit.size() != kSectorSize)
                        return refuse("sector " + std::to_string(phys) + " of its SYSTEM software could not be read");
                    if (std::fwrite(unit.data(), 1, kSectorSize, scratch.get()) != kSectorSize)
                        return refuse(std::string("the SYSTEM software could not be kept in a scratch file: ") +
                                      std::strerror(errno));
                    s_.host.workProgress(static_cast<int>(k + 1), static_cast<int>(count));
                }
                if (std::fflush(scratch.get()) != 0)
                    return refuse(std::string("the SYSTEM software could not be kept in a scratch file: ") +
                                  std::strerror(errno));
                sysUnits = count;
            }
        }
    }

    // An empty file system is written whole first; the SYSTEM software then
    // goes in as any install does (data, then tables), so a failure after
    // the format leaves a card that mounts.
    if (!Format_VKM6FS()) return false;
    fs_.VKM6_Initialize_central_directory_table();
    if (!VKM6_Write_FAT_Central_Directory_Table()) return false;
    if (!scratch) {
        VKM6_Build_FAT_OUT_UI();
        return true;
    }
    VKM6_FILE_OP op;
    op.target_id = 1;
    op.name = VKM6_NameFromTitle(sysEntry);
    op.unit_count = static_cast<uint16_t>(sysUnits);
    op.source_kind = kKindBn2;
    op.source_path = "/proc/self/fd/" + std::to_string(::fileno(scratch.get()));
    op.source_offset = 0;
    op.source_block = 0;
    if (!fs_.VKM6_Replace_file_byID(op)) return false;
    const bool ok = programAndWriteTables();
    if (!ok)
        s_.host.messageBox("The SYSTEM software could not be written back; the card holds an empty file system. "
                           "Install the system software package again.",
                           MsgKind::Error);
    return ok;
}

}  // namespace vkm
