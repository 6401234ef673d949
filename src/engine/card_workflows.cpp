#include "engine/card_workflows.h"

#include <algorithm>
#include <optional>

#include "app/logs.h"
#include "app/window_messages.h"
#include "catalog/card_ops.h"
#include "device/file_save.h"
#include "ui/classic_catalogue.h"
#include "ui/classic_operations.h"

namespace vkm {

namespace {

// The window's own questions and reports, in the user's language.
std::string Say(const Session& s, int m) { return std::string(WindowText(m, s.edition.uiLanguage)); }

}  // namespace

FileManagerViews::CardSource CardCatalogueOf(const Session& s, const VKM6Card& vi, std::vector<uint8_t>& marks) {
    return [&s, &vi, &marks] {
        const SessionState& st = s.st;
        CardCatalogue c;
        c.Generation = st.card.Generation;
        c.SectorCount = st.card.SectorCount;
        if (!st.Connected) return c;
        if (st.card.Generation != gen::VI) return ClassicCardCatalogue(st);
        const VKM6& fs = vi.fs();
        if (fs.nodes().empty()) return c;
        marks = fs.newlyInstalledMarks();
        c.entries = fs.catalogue();
        c.newlyInstalled = marks;
        c.usedSectors = fs.usedUnits();
        c.freeSectors = fs.freeUnits();
        return c;
    };
}

CardWorkflows::CardWorkflows(Session& s, FileManagerViews& views, VKM6Card& vi, Hooks hooks)
    : s_(s), views_(views), vi_(vi), hooks_(std::move(hooks)), flows_(s, views, operations()) {}

CardOperations CardWorkflows::operations() {
    // Generations I to V and the test unit as the core plugs them in; the
    // generation VI operations beside them, and a dispatch where both have one.
    CardOperations o = ClassicCardOperations(s_, views_);
    o.VKM6_Function_FATADD = [this](uint32_t row) {
        const auto& items = views_.pc().items();
        return row < items.size() && vi_.VKM6_Function_FATADD(items[row].ShowEntries);
    };
    o.VKM6_InstallFits = [this](const std::vector<uint32_t>& entries) { return vi_.installFits(entries); };
    o.VKM6_Build_FAT_OUT_UI = [this] { vi_.VKM6_Build_FAT_OUT_UI(); };
    o.Function_Auto = [this] { return isVI() ? viAuto() : vkm::Function_Auto(s_).ok; };
    o.VKM6_update_alloc_table = [this] { return vi_.VKM6_update_alloc_table(); };
    o.VKM6_Write_FAT_Central_Directory_Table = [this] {
        // The directory is the run's last write: the senders' "Please wait"
        // animation ends with it.
        const bool ok = vi_.VKM6_Write_FAT_Central_Directory_Table();
        if (ok) s_.host.setStatus2("");
        return ok;
    };
    o.function_VKM6_DELETE = [this] {
        const std::vector<uint32_t> nodes = selectedCardNodes();
        return nodes.empty() || vi_.function_VKM6_DELETE(nodes);
    };
    o.PlanHasChanges = [this, classic = o.PlanHasChanges] {
        if (!isVI()) return !classic || classic();
        // A file that was kept (one of that name is there) changes nothing.
        const VKM6_DirTable& root = vi_.fs().root();
        return root.data_pending != 0 || root.table_dirty != 0;
    };
    return o;
}

bool CardWorkflows::available(Operation op) const {
    if (op == Operation::DeleteIn) return true;
    if (!s_.st.Connected) return false;
    const CardGeneration g = s_.st.card.Generation;
    switch (op) {
        case Operation::ReInitialize:
            return isVI();
        case Operation::Print:
            return isVI() && crm_ && s_.edition.is(AppMode::Debug);
        case Operation::Install:
        case Operation::DeleteCard:
        case Operation::Program:
        case Operation::Auto:
        case Operation::Read:
            return true;
        case Operation::Erase:
        case Operation::Verify:
            return !isVI();
        case Operation::Check:
            return g == gen::I || g == gen::II;
        default:
            return false;
    }
}

OpResult CardWorkflows::run(Operation op) {
    if (!available(op)) return OpResult::Failed();
    switch (op) {
        case Operation::Install:
            if (isVI()) {
                if (!tablesAgree()) return OpResult::Failed();
                // The rows this click adds are one install on the card.
                vi_.beginInstall();
            }
            return flows_.Button_InstallClick();
        case Operation::DeleteIn: flows_.Button_DeleteINClick(); return OpResult::Done();
        case Operation::DeleteCard:
            if (views_.card().selectedCount() == 0) return OpResult::Done();
            if (isVI() && !tablesAgree()) return OpResult::Failed();
            return flows_.Button_DELClick();
        case Operation::Erase: {
            // The whole card is lost by one click: asked once first.
            if (s_.host.messageBox(Say(s_, winmsg::EraseQuestion), MsgKind::Confirmation) != Answer::Yes)
                return OpResult::Failed();
            OpResult r = vkm::Button_EraseClick(s_);
            // A failed erase turns the log red.
            if (!r && hooks_.infoLogRed) hooks_.infoLogRed();
            return r;
        }
        case Operation::Program: return Button_ProgramClick();
        case Operation::Verify: return vkm::Button_VerifyClick(s_);
        case Operation::Check: return vkm::Button_CHECKClick(s_);
        case Operation::Auto: return Button_AutoClick();
        case Operation::Read: return Button_ReadClick();
        case Operation::ReInitialize: return Button_ReInitializeClick();
        case Operation::Print: {
            const FaultWatch faults(s_);
            const crm::PrintResult r = Button_printClick();
            if (r.ok) return OpResult::Done();
            // A fault of the card (a capture that could not be read), else
            // the CRM's or the file's reason.
            if (Fault f = faults.shown(); !f.empty()) return OpResult::Failed(std::move(f));
            return OpResult::Failed(Fault{FaultCause::Host, {}, r.reason.empty() ? r.error : r.reason});
        }
    }
    return OpResult::Failed();
}

crm::PrintResult CardWorkflows::Button_printClick() {
    // The captures chosen on the card side; none chosen: every capture.
    std::vector<uint32_t> nodes = selectedCardNodes();
    if (nodes.empty()) nodes = crm::CaptureNodes(vi_);
    return crm::Button_printClick(s_, vi_, *crm_, nodes);
}

bool CardWorkflows::tablesAgree() {
    if (vi_.fs().VKM6_Verify().empty()) return true;
    if (s_.host.messageBox(Say(s_, winmsg::WriteRepairQuestion), MsgKind::Confirmation) == Answer::Yes) {
        const bool repaired = [&] {
            BusyScope busy(s_);
            return vi_.repair();
        }();
        if (repaired && vi_.fs().VKM6_Verify().empty()) return true;
        s_.host.messageBox(Say(s_, winmsg::ReInitFailed), MsgKind::Error);
        return false;
    }
    s_.host.messageBox(Say(s_, winmsg::NothingWritten), MsgKind::Information);
    return false;
}

std::vector<uint32_t> CardWorkflows::selectedCardNodes() const {
    const PaneModel& card = views_.card();
    const auto& catalogue = vi_.fs().catalogue();
    std::vector<uint32_t> nodes;
    for (uint32_t r : card.selectedRows())
        for (uint32_t e : card.items()[r].ShowEntries)
            if (e >= 1 && e <= catalogue.size()) nodes.push_back(catalogue[e - 1].NodeId);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
}

bool CardWorkflows::viAuto() {
    s_.display.ProgramTime.clear();
    UI_Program_ProgressBar_Status(s_, 0, 1);
    s_.host.setProgress(ProgressBar::Other, 0, 1);
    return vi_.VKM6_Function_Program();
}

OpResult CardWorkflows::handler(Operation op, const std::function<bool()>& body) {
    return ButtonFrame(s_, HandlerName(op), [&] {
        BusyScope busy(s_);
        return body();
    });
}

void CardWorkflows::finishProgramRun(bool ok) {
    SessionState& st = s_.st;
    st.CatalogueDirty = false;
    // The table writes clear status line 1; the run's result stays there.
    s_.host.setStatus1(Msg(s_, ok ? msg::ProgramOk : msg::ProgramFail));
    if (ok) s_.host.setStatus2("");
    if (ok) flows_.Function_FatDelIN();
    s_.views.CardTreeToRoot();
}

OpResult CardWorkflows::Button_ReadClick() {
    OpResult r = vkm::Button_ReadClick(s_);
    // Where the sectors went (the customer edition keeps them in memory).
    if (r && !s_.edition.is(AppMode::Customer)) s_.host.infoLogAppend(ReadBackFolderOf(s_.st) + ReadBackFileName(s_.st));
    return r;
}

OpResult CardWorkflows::Button_ProgramClick() {
    if (!isVI()) return vkm::Button_ProgramClick(s_);
    if (!tablesAgree()) return OpResult::Failed();
    return handler(Operation::Program, [this] {
        // Data first, then the allocation table, the directory last; the
        // views are rebuilt from the tables as written.
        const bool ok = vi_.programAndWriteTables();
        finishProgramRun(ok);
        return ok;
    });
}

OpResult CardWorkflows::Button_AutoClick() {
    if (!isVI()) return vkm::Button_AutoClick(s_);
    if (!tablesAgree()) return OpResult::Failed();
    return handler(Operation::Auto, [this] {
        bool ok = viAuto();
        ok = ok && vi_.VKM6_update_alloc_table();
        ok = ok && vi_.VKM6_Write_FAT_Central_Directory_Table();
        vi_.VKM6_Build_FAT_OUT_UI();
        finishProgramRun(ok);
        return ok;
    });
}

OpResult CardWorkflows::Button_ReInitializeClick() {
    Memo2_Lines_Add(s_, "", HandlerName(Operation::ReInitialize));
    if (!isVI()) return OpResult::Failed();
    if (s_.host.messageBox(Say(s_, winmsg::ReInitQuestion), MsgKind::Confirmation) != Answer::Yes)
        return OpResult::Failed();
    const FaultWatch faults(s_);
    // Detection waits while the tables are rewritten (a notification only
    // marks it pending).
    SessionState& st = s_.st;
    std::optional<BusyScope> busy(std::in_place, s_);
    bool ok = false, attempted = false;
    // Tables that only disagree can be mended without losing a file: that
    // is offered before the format, which asks once more.
    const VKM6& fs = vi_.fs();
    const bool mendable = fs.hasGeometry() && !fs.nodes().empty() && fs.root().signature == kVKM6Signature &&
                          !fs.VKM6_Verify().empty();
    if (mendable && s_.host.messageBox(Say(s_, winmsg::RepairQuestion), MsgKind::Confirmation) == Answer::Yes) {
        attempted = true;
        ok = vi_.repair();
    } else if (s_.host.messageBox(Say(s_, winmsg::ReInitQuestion), MsgKind::Confirmation) == Answer::Yes) {
        attempted = true;
        ok = vi_.Button_FormatClick(false, false);
        if (ok && afterReInitialize_) afterReInitialize_();
    }
    busy.reset();
    st.CatalogueDirty = false;
    if (attempted) {
        ButtonBeeps(s_, ok);
        if (!ok) s_.host.messageBox(Say(s_, winmsg::ReInitFailed), MsgKind::Error);
    }
    return faults.result(ok);
}

}  // namespace vkm
