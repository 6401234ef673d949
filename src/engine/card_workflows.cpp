#include "engine/card_workflows.h"

#include <algorithm>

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
    : s_(s),
      views_(views),
      vi_(vi),
      hooks_(std::move(hooks)),
      flows_(s, views, operations()),
      classic_(s),
      viFamily_(s, vi, flows_, afterReInitialize_) {}

CardFamilyOps& CardWorkflows::family() {
    if (FamilyOf(s_.st) == CardFamily::VI) return viFamily_;
    return classic_;
}

const CardFamilyOps& CardWorkflows::family() const {
    if (FamilyOf(s_.st) == CardFamily::VI) return viFamily_;
    return classic_;
}

CardOperations CardWorkflows::operations() {
    // Generations I to V and the test unit as the core plugs them in; the
    // generation VI operations beside them, and the family's own where both
    // have one.
    CardOperations o = ClassicCardOperations(s_, views_);
    o.VKM6_Function_FATADD = [this](uint32_t row) {
        const auto& items = views_.pc().items();
        return row < items.size() && vi_.VKM6_Function_FATADD(items[row].ShowEntries);
    };
    o.VKM6_InstallFits = [this](const std::vector<uint32_t>& entries) { return vi_.installFits(entries); };
    o.VKM6_Build_FAT_OUT_UI = [this] { vi_.VKM6_Build_FAT_OUT_UI(); };
    o.Function_Auto = [this] { return family().installRun(); };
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
    o.PlanHasChanges = [this] { return family().planHasChanges(); };
    return o;
}

bool CardWorkflows::available(Operation op) const {
    if (op == Operation::DeleteIn) return true;
    if (!s_.st.Connected) return false;
    // The print also needs the CRM exchange, and only the debug edition has it.
    if (op == Operation::Print && !(crm_ && s_.edition.is(AppMode::Debug))) return false;
    return family().has(op);
}

OpResult CardWorkflows::run(Operation op) {
    if (!available(op)) return OpResult::Failed();
    switch (op) {
        case Operation::Install:
            if (!family().mayWrite()) return OpResult::Failed();
            // The rows this click adds are one install on the card.
            family().beginInstall();
            return flows_.Button_InstallClick();
        case Operation::DeleteIn: flows_.Button_DeleteINClick(); return OpResult::Done();
        case Operation::DeleteCard:
            if (views_.card().selectedCount() == 0) return OpResult::Done();
            if (!family().mayWrite()) return OpResult::Failed();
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

OpResult CardWorkflows::Button_ReadClick() {
    OpResult r = vkm::Button_ReadClick(s_);
    // Where the sectors went (the customer edition keeps them in memory).
    if (r && !s_.edition.is(AppMode::Customer)) s_.host.infoLogAppend(ReadBackFolderOf(s_.st) + ReadBackFileName(s_.st));
    return r;
}

OpResult CardWorkflows::Button_ProgramClick() { return family().program(); }

OpResult CardWorkflows::Button_AutoClick() { return family().autoRun(); }

OpResult CardWorkflows::Button_ReInitializeClick() {
    Memo2_Lines_Add(s_, "", HandlerName(Operation::ReInitialize));
    return family().reInitialize();
}

}  // namespace vkm
