/*
 * Sends debug lines, device status and programming progress to the session's host, and turns
 * failures into Fault values shown to the user. StopFault and FaultOf take their reason from the
 * link's lost state or a cancel request, and FaultText renders a fault as text. ShowFault and
 * CancelHere display a fault and record it through Session::noteFault. FaultWatch later reads that
 * record by comparing the shown-fault count with the count at its start.
 */
#include "app/logs.h"

#include <vector>

namespace vkm {

std::string Msg(const Session& s, int m) { return std::string(MessageText(m, s.edition.uiLanguage)); }

void Memo2_Lines_Add(Session& s, std::string_view tag, const std::string& line) {
    if (!s.st.DebugLogOn) return;
    // With the filter on, any tagged line, such as a protocol line, is dropped; untagged lines
    // still pass.
    if (s.st.DebugFilter && !tag.empty()) return;
    s.host.debugLogAppend(line);
}

void Button_Debug_Window_SwitchClick(Session& s) {
    s.st.DebugLogOn = !s.st.DebugLogOn;
    s.host.debugLogEnabled(s.st.DebugLogOn);
}

void Button_Debug_ClearClick(Session& s) { s.host.debugLogClear(); }

std::string DebugSwitchCaption(const Session& s) { return s.st.DebugLogOn ? kDebugSwitchOffText : kDebugSwitchOnText; }

void UI_Device_status(Session& s, const std::string& text, uint32_t colour) { s.host.deviceStatus(text, colour); }

int ProgressPosition(int done, int max, int total) {
    if (total <= 0 || max <= 0 || done <= 0) return 0;
    // The product is computed in 64 bits so it cannot overflow int. Done 3, max 100, total 7 gives
    // 300 / 7 = 42; done beyond total is clamped to max.
    int64_t pos = static_cast<int64_t>(done) * max / total;
    return pos > max ? max : static_cast<int>(pos);
}

void UI_Program_ProgressBar_Status(Session& s, int done, int total) {
    std::vector<int> maxima = s.host.programBarMaxima();
    for (size_t i = 0; i < maxima.size(); ++i) s.host.setProgramBar(i, ProgressPosition(done, maxima[i], total));
    s.host.workProgress(done, total);
}

std::string RunStopReason(const Session& s) {
    if (s.link.lost()) return "the card is gone: " + s.link.lostReason();
    if (s.cancelRequested()) return "cancelled";
    return {};
}

Fault StopFault(const Session& s) {
    // Link loss is checked before cancellation, so a lost line wins when both hold.
    if (s.link.lost()) return Fault{FaultCause::CardGone, {}, RunStopReason(s)};
    if (s.cancelRequested()) return Fault{FaultCause::Cancelled, {}, RunStopReason(s)};
    return {};
}

Fault FaultOf(const Session& s, std::string_view code) {
    Fault f = StopFault(s);
    f.code = std::string(code);
    return f;
}

std::string FaultText(const Session& s, const Fault& f) {
    // A fault with a reason but no code shows only the reason; a fault with neither gives the
    // prefix alone.
    if (f.code.empty() && !f.reason.empty()) return f.reason;
    std::string t = Msg(s, msg::FaultCode) + f.code;
    if (!f.reason.empty()) t += " (" + f.reason + ")";
    return t;
}

std::string FaultText(const Session& s, std::string_view code) { return FaultText(s, FaultOf(s, code)); }

bool CancelHere(Session& s) {
    if (!s.cancelRequested()) return false;
    const std::string t = "Cancelled by the user: nothing more was written to the card";
    s.host.setStatus2(t);
    s.host.infoLogAppend(t);
    s.noteFault(StopFault(s));
    return true;
}

Fault ShowFault(Session& s, const Fault& f) {
    const std::string t = FaultText(s, f);
    s.host.setStatus2(t);
    s.host.infoLogAppend(t);
    s.noteFault(f);
    return f;
}

Fault ShowFault(Session& s, std::string_view code) { return ShowFault(s, FaultOf(s, code)); }

// Only faults noted after construction count; an older fault that is still the session's last
// gives an empty result.
Fault FaultWatch::shown() const { return s_.faultsShown() > start_ ? s_.lastFault() : Fault{}; }

OpResult FaultWatch::result(bool ok) const {
    if (ok) return OpResult::Done();
    Fault f = shown();
    if (f.empty()) f = StopFault(s_);
    return OpResult::Failed(std::move(f));
}

}  // namespace vkm
