/*
 * Runs the install and delete workflows behind the file manager buttons on top of
 * FileManagerViews. All card work goes through the CardOperations set, where Call turns an unset
 * operation into a failure or a no-op. An install checks the entry and space limits, adds the
 * selected PC rows to the card plan with system-software rows first, and rebuilds both panes. In
 * the Customer and Installer editions it then programs the card and reads the catalogue back at
 * once; in the debug and R&D editions it only enables the program buttons. Each card workflow
 * reports its OpResult through a FaultWatch taken at its start.
 */
#include "ui/workflows.h"

#include <algorithm>

#include "app/logs.h"
#include "ui/file_number_check.h"

namespace vkm {

namespace {

// A catalogue holds at most 255 entries besides the ones being added.
constexpr uint32_t kCardEntryLimit = 256;
constexpr uint32_t kNewPlanSectors = 12;
constexpr int kLoadBarMax = 100;

// An unset operation counts as a failure.
bool Call(const std::function<bool()>& op) { return op && op(); }
void Call(const std::function<void()>& op) {
    if (op) op();
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix never matches.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void StartNewProgramPlan(Session& s) {
    auto& st = s.st;
    // The image is replaced whole, so nothing of an earlier plan survives in it.
    st.ProgramImage.assign(size_t{kNewPlanSectors} * kSectorSize, 0xFF);
    // The records are only grown to SectorCount, never shrunk, and only the first SectorCount
    // records are cleared.
    if (st.SectorRecords.size() < st.card.SectorCount) st.SectorRecords.resize(st.card.SectorCount);
    for (uint32_t i = 0; i < st.card.SectorCount; ++i) {
        st.SectorRecords[i].program = false;
        st.SectorRecords[i].eraseFirst = false;
    }
}

FileManagerWorkflows::FileManagerWorkflows(Session& s, FileManagerViews& views, CardOperations ops)
    : s_(s), views_(views), ops_(std::move(ops)) {}

FileManagerWorkflows::~FileManagerWorkflows() = default;

void FileManagerWorkflows::setProgressBarsZero() {
    s_.host.setProgress(ProgressBar::Other, 0, kLoadBarMax);
    UI_Program_ProgressBar_Status(s_, 0, 1);
}

bool FileManagerWorkflows::installRow(uint32_t row) {
    // The generation picks the add operation; an unset one fails and leaves no mark.
    const bool ok = s_.st.card.Generation == gen::VI ? ops_.VKM6_Function_FATADD && ops_.VKM6_Function_FATADD(row)
                                                : ops_.Function_FATADD && ops_.Function_FATADD(row);
    // A row index past the PC table fails even after the add itself succeeded.
    if (!ok || row >= views_.pc().items().size()) return false;
    auto& marks = s_.st.InstalledMark;
    for (uint32_t e : views_.pc().items()[row].ShowEntries) {
        // The marks grow to at least LoadedCount. Example: entry 5 with 3 marks and 8 loaded
        // entries grows the marks to 8 and sets marks[4]. Function_FatDelIN reads these marks.
        if (marks.size() < e) marks.resize(std::max<size_t>(e, s_.st.LoadedCount()), 0);
        marks[e - 1] = 1;
    }
    return true;
}

bool FileManagerWorkflows::fitsOnCard(const std::vector<uint32_t>& rows, const std::vector<uint8_t>& system) const {
    const auto& items = views_.pc().items();
    if (s_.st.card.Generation == gen::VI && ops_.VKM6_InstallFits) {
        // Each entry of a row is a file of its own: the file system tries
        // them all, in the order the install adds them.
        std::vector<uint32_t> entries;
        // The entries are gathered system rows first, in the same order as the install passes, so
        // the fit check sees the real add order.
        for (const uint8_t systemPass : {1, 0})
            for (size_t i = 0; i < rows.size(); ++i)
                if (system[i] == systemPass)
                    entries.insert(entries.end(), items[rows[i]].ShowEntries.begin(), items[rows[i]].ShowEntries.end());
        return ops_.VKM6_InstallFits(entries);
    }
    uint64_t needed = 0;
    // Example: rows of 4 and 6 sectors need 10, so 9 free sectors refuse the install.
    for (uint32_t r : rows) needed += items[r].ShowSectors;
    return views_.Function_FreeSpace() >= needed;
}

OpResult FileManagerWorkflows::Button_InstallClick() {
    Debug_function_trace(s_, "Button_InstallClick");
    // Planning reads the card too (a compaction, the catalogue): detection
    // waits for the whole install, not only for its programming run.
    BusyScope busy(s_);
    // The watch is taken before any card work, so faults.result sees everything this install
    // raises.
    const FaultWatch faults(s_);
    auto& st = s_.st;
    Memo2_Lines_Add(s_, "", "Button_InstallClick");
    // The status text tells this install's result: one that writes nothing
    // leaves none.
    customerStatus_.clear();
    // With nothing selected, every row is selected, so the install takes the whole PC list.
    if (views_.pc().selectedCount() == 0) views_.Button_SelectAll_INClick();
    const std::vector<uint32_t> rows = InstallList();
    const auto& items = views_.pc().items();

    if (st.card.Generation < gen::VI) {
        // Counted in catalogue entries: a folder or merged row adds several.
        uint64_t adding = 0;
        for (uint32_t r : rows) adding += items[r].ShowEntryCount();
        // Example: a card holding 250 entries refuses a 6-entry install (256) but accepts a
        // 5-entry one (255).
        if (adding + st.CardEntryCount >= kCardEntryLimit) {
            s_.host.messageBox(Msg(s_, msg::OutOfFileNumbersMemory), MsgKind::Error);
            return OpResult::Failed(Fault{FaultCause::NoSpace, {}, Msg(s_, msg::OutOfFileNumbersMemory)});
        }
        // The check reports on its own, so no message is shown here.
        if (file_number_limited_check(s_, views_)) return OpResult::Failed();
    }

    // The plan is restarted only on a fresh catalogue, and the flag is cleared so that later
    // installs add to the same plan.
    if (st.CatalogueFresh) {
        StartNewProgramPlan(s_);
        st.CatalogueFresh = false;
    }

    // System software first, then the rest; a failure ends its pass.
    std::vector<uint8_t> system(rows.size());
    // A row counts as system software when its name starts with the card's root software name.
    for (size_t i = 0; i < rows.size(); ++i) system[i] = StartsWith(items[rows[i]].ShowName, st.card.RootSoftwareName);
    if (!fitsOnCard(rows, system)) {
        s_.host.messageBox(Msg(s_, msg::FreeSpaceNotEnough), MsgKind::Error);
        // The panes are rebuilt after a refusal as well, card side first.
        views_.ItemFAT_OUT();
        views_.ItemFAT_IN();
        return OpResult::Failed(Fault{FaultCause::NoSpace, {}, Msg(s_, msg::FreeSpaceNotEnough)});
    }

    bool allPlanned = true;
    for (const uint8_t systemPass : {1, 0}) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (system[i] != systemPass) continue;
            // A failure in the system pass still lets the other pass run, but allPlanned stays
            // false, so the install reports failure.
            if (!installRow(rows[i])) {
                allPlanned = false;
                break;
            }
        }
    }

    // On generation VI the card list is built from the directory tree before ItemFAT_OUT reads the
    // catalogue.
    if (st.card.Generation == gen::VI) Call(ops_.VKM6_Build_FAT_OUT_UI);
    views_.ItemFAT_OUT();
    views_.ItemFAT_IN();
    // Every row was refused or skipped: the card stays exactly as it is
    // (a run would rewrite its catalogue and report success).
    if (ops_.PlanHasChanges && !ops_.PlanHasChanges()) return faults.result(allPlanned);
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
    // programAtOnce later moves the step on to 4 or 2.
    s_.display.CustomerStep = 3;
    setProgressBarsZero();
    s_.display.InstallButtonsEnabled = true;

    const Edition& e = s_.edition;
    bool programmed = true;
    if (e.is(AppMode::Customer) || e.is(AppMode::Installer)) {
        programmed = programAtOnce();
    } else if (e.is(AppMode::Debug) || e.is(AppMode::RnD)) {
        s_.display.ProgramButtonsEnabled = true;  // program, verify and auto
        const CardGeneration g = st.card.Generation;
        if (g == gen::I || g == gen::II) views_.buttons().check = true;
        else if (g != gen::VI) views_.buttons().check = false;
    }
    return faults.result(allPlanned && programmed);
}

bool FileManagerWorkflows::rereadCatalogue() {
    const CardGeneration g = s_.st.card.Generation;
    if (g == gen::VI) {
        // The directory table is the install's last write: without it the
        // card still lists the old state, so the run has failed.
        if (!Call(ops_.VKM6_update_alloc_table) || !Call(ops_.VKM6_Write_FAT_Central_Directory_Table)) return false;
        // After the tables are written, the card list is rebuilt and the installed entries leave
        // the PC side.
        Call(ops_.VKM6_Build_FAT_OUT_UI);
        views_.ItemFAT_OUT();
        Function_FatDelIN();
        return true;
    }
    // Only generations IV, V and VI_Test read the mapping table. The read results are not checked,
    // so this branch always returns true.
    if (g == gen::IV || g == gen::V || g == gen::VI_Test) Call(ops_.Function_Read_MAPPING_TABLE);
    Call(ops_.Function_ReadFAT);
    return true;
}

bool FileManagerWorkflows::programAtOnce() {
    auto& d = s_.display;
    // This scope nests inside the install's own when called from Button_InstallClick.
    BusyScope busy(s_);
    // The status text is this run's: a failed run leaves none.
    customerStatus_.clear();
    bool ok = Call(ops_.Function_Auto);
    if (ok) {
        s_.host.beep();
        ok = rereadCatalogue();
    }
    if (ok) {
        const std::string text = Msg(s_, msg::ProgramOk);
        s_.host.setStatus1(text);
        customerStatus_ = text;
        // If the user confirms, the step goes to 4 and loading stays disabled; otherwise the step
        // goes to 2 and loading is re-enabled.
        const bool confirmed = s_.host.messageBox(text, MsgKind::Information) == Answer::Ok;
        d.CustomerStep = confirmed ? 4 : 2;
        setProgressBarsZero();
        d.CustomerLoadEnabled = !confirmed;
        d.InstallButtonsEnabled = false;
    } else {
        // Three beeps mark a failure, and customerStatus_ stays empty from the clear above.
        for (int i = 0; i < 3; ++i) s_.host.beep();
        const std::string text = Msg(s_, msg::ProgramFail);
        s_.host.messageBox(text, MsgKind::Error);
        s_.host.setStatus1(text);
    }
    return ok;
}

void FileManagerWorkflows::Button_DeleteINClick() {
    Debug_function_trace(s_, "Button_DeleteINClick");
    Memo2_Lines_Add(s_, "", "Button_DeleteINClick");
    PaneModel& pc = views_.pc();
    // As with install, an empty selection means every row; the second check returns when the list
    // itself is empty.
    if (pc.selectedCount() == 0) pc.selectAll();
    if (pc.selectedCount() == 0) return;
    auto& packages = s_.st.LoadedPackages;
    for (uint32_t r : pc.selectedRows())
        for (uint32_t e : pc.items()[r].ShowEntries)
            if (e >= 1 && e <= packages.size()) packages[e - 1].Kind = 0;
    views_.ItemFAT_IN();
}

void FileManagerWorkflows::Function_FatDelIN() {
    Debug_function_trace(s_, "Function_FatDelIN");
    auto& st = s_.st;
    Memo2_Lines_Add(s_, "", "Function_FatDelIN");
    auto& packages = st.LoadedPackages;
    // Both sizes bound the loop, because the marks and the packages can differ in length.
    for (size_t i = 0; i < st.InstalledMark.size() && i < packages.size(); ++i)
        if (st.InstalledMark[i] != 0) packages[i].Kind = 0;
    // The marks are cleared before the erase, because erasing shifts the records and old marks
    // would point at the wrong ones.
    st.InstalledMark.clear();
    // Whole records move, so each keeps its own image range or .bn2 data.
    packages.erase(std::remove_if(packages.begin(), packages.end(), [](const VKM_FatData& e) { return e.Kind == 0; }),
                   packages.end());
    // The image buffer is freed only when no package remains.
    if (packages.empty()) {
        st.LoadedImage.clear();
        st.LoadedImage.shrink_to_fit();
    }
    views_.ItemFAT_IN();
}

OpResult FileManagerWorkflows::Button_DELClick() {
    Debug_function_trace(s_, "Button_DELClick");
    BusyScope busy(s_);
    const FaultWatch faults(s_);
    // An unset delete operation for the generation counts as a failure.
    return faults.result(Call(s_.st.card.Generation == gen::VI ? ops_.function_VKM6_DELETE : ops_.function_VKM3_DELETE));
}

void FileManagerWorkflows::ListView_FAT_INKeyDown(int key) {
    // Keys other than Delete are ignored.
    if (key == kDeleteKey) Button_DeleteINClick();
}

void FileManagerWorkflows::ListView_FAT_OUTKeyDown(int key) {
    if (key == kDeleteKey) Button_DELClick();
}

void FileManagerWorkflows::Button_file_number_limited_checkClick() {
    // The qualified name calls the free function in vkm, not this member.
    vkm::Button_file_number_limited_checkClick(s_, views_);
}

}  // namespace vkm
