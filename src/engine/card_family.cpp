#include "engine/card_family.h"

#include <optional>

#include "app/logs.h"
#include "app/window_messages.h"
#include "catalog/card_ops.h"
#include "catalog/install.h"

namespace vkm {

namespace {

// The window's own questions and reports, in the user's language.
std::string Say(const Session& s, int m) { return std::string(WindowText(m, s.edition.uiLanguage)); }

// The operations every family has: the panes' install and deletes, program,
// auto and the read-back.
bool EveryFamilyHas(Operation op) {
    switch (op) {
        case Operation::Install:
        case Operation::DeleteIn:
        case Operation::DeleteCard:
        case Operation::Program:
        case Operation::Auto:
        case Operation::Read:
            return true;
        default:
            return false;
    }
}

}  // namespace

CardFamily FamilyOf(const SessionState& st) {
    if (!st.Connected) return CardFamily::None;
    return st.card.Generation == gen::VI ? CardFamily::VI : CardFamily::Classic;
}

// ---------------------------------------------------------------------------
// Generations I to V and the test unit

bool ClassicFamily::has(Operation op) const {
    if (EveryFamilyHas(op)) return true;
    switch (op) {
        case Operation::Erase:
        case Operation::Verify:
            return true;
        case Operation::Check:
            return s_.st.card.Generation == gen::I || s_.st.card.Generation == gen::II;
        default:
            return false;  // Re-Initialize and the print are generation VI's
    }
}

bool ClassicFamily::installRun() { return Function_Auto(s_).ok; }

bool ClassicFamily::planHasChanges() { return ClassicPlanHasChanges(s_.st); }

OpResult ClassicFamily::program() { return Button_ProgramClick(s_); }

OpResult ClassicFamily::autoRun() { return Button_AutoClick(s_); }

// ---------------------------------------------------------------------------
// Generation VI

VIFamily::VIFamily(Session& s, VKM6Card& vi, FileManagerWorkflows& flows,
                   const std::function<void()>& afterReInitialize)
    : s_(s), vi_(vi), flows_(flows), afterReInitialize_(afterReInitialize) {}

bool VIFamily::has(Operation op) const {
    // Erase, verify and check are the flat flash's; the file system has
    // Re-Initialize and keeps the captures the print takes.
    return EveryFamilyHas(op) || op == Operation::ReInitialize || op == Operation::Print;
}

bool VIFamily::mayWrite() {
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

// The pending data only: the install workflow writes the tables after it.
bool VIFamily::installRun() {
    s_.display.ProgramTime.clear();
    UI_Program_ProgressBar_Status(s_, 0, 1);
    s_.host.setProgress(ProgressBar::Other, 0, 1);
    return vi_.VKM6_Function_Program();
}

bool VIFamily::planHasChanges() {
    // A file that was kept (one of that name is there) changes nothing.
    const VKM6_DirTable& root = vi_.fs().root();
    return root.data_pending != 0 || root.table_dirty != 0;
}

OpResult VIFamily::handler(Operation op, const std::function<bool()>& body) {
    return ButtonFrame(s_, HandlerName(op), [&] {
        BusyScope busy(s_);
        return body();
    });
}

void VIFamily::finishProgramRun(bool ok) {
    SessionState& st = s_.st;
    st.CatalogueDirty = false;
    // The table writes clear status line 1; the run's result stays there.
    s_.host.setStatus1(Msg(s_, ok ? msg::ProgramOk : msg::ProgramFail));
    if (ok) s_.host.setStatus2("");
    if (ok) flows_.Function_FatDelIN();
    s_.views.CardTreeToRoot();
}

OpResult VIFamily::program() {
    if (!mayWrite()) return OpResult::Failed();
    return handler(Operation::Program, [this] {
        // Data first, then the allocation table, the directory last; the
        // views are rebuilt from the tables as written.
        const bool ok = vi_.programAndWriteTables();
        finishProgramRun(ok);
        return ok;
    });
}

OpResult VIFamily::autoRun() {
    if (!mayWrite()) return OpResult::Failed();
    return handler(Operation::Auto, [this] {
        bool ok = installRun();
        ok = ok && vi_.VKM6_update_alloc_table();
        ok = ok && vi_.VKM6_Write_FAT_Central_Directory_Table();
        vi_.VKM6_Build_FAT_OUT_UI();
        finishProgramRun(ok);
        return ok;
    });
}

OpResult VIFamily::reInitialize() {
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
