// Logs and status lines shared by every operation.
#pragma once

#include <string>
#include <string_view>

#include "app/messages.h"
#include "app/session.h"

namespace vkm {

// Tag of every protocol line in the debug log; a ticked filter hides them.
constexpr std::string_view kProtocolTag = "VKM3_Return_Value";

// Text of message m in the session's language.
std::string Msg(const Session& s, int m);

// Called on entry of every operation with its own name. Free: it runs for
// every packet.
inline void Debug_function_trace(Session&, const char* /*name*/) {}

// One line to the debug log, subject to DebugLogOn and the "Fillter" filter
// (ticked: only lines with an empty tag pass).
void Memo2_Lines_Add(Session& s, std::string_view tag, const std::string& line);

// Debug-log switch and clear buttons.
void Button_Debug_Window_SwitchClick(Session& s);
void Button_Debug_ClearClick(Session& s);
// Caption the switch button shows now ("Switch Off" while the log is on,
// as it is at start-up).
inline constexpr const char* kDebugSwitchOffText = "Switch Off";
inline constexpr const char* kDebugSwitchOnText = "Switch On";
std::string DebugSwitchCaption(const Session& s);

// Device-status fields of every layout and status line 1.
void UI_Device_status(Session& s, const std::string& text, uint32_t colour);

// Position of a bar with maximum max after done of total steps: done * max /
// total in integer arithmetic; 0 when total is not positive (nothing to
// show), never outside 0..max.
int ProgressPosition(int done, int max, int total);
// Sets every programming bar the front end shows (Host::programBarMaxima) to
// ProgressPosition(done, its maximum, total).
void UI_Program_ProgressBar_Status(Session& s, int done, int total);

// Why the running operation cannot go on, besides its fault code: the card
// is gone (the line was lost, with the system's reason), or the user
// cancelled; empty otherwise.
std::string RunStopReason(const Session& s);
// The fault of a run that stopped because the card is gone or the user
// cancelled; empty otherwise.
Fault StopFault(const Session& s);
// The fault of a failure with the given code: the code, and the
// RunStopReason beside it when there is one.
Fault FaultOf(const Session& s, std::string_view code);
// A fault as the user reads it: "Fault code:" followed by the four-digit
// code, and the reason in brackets when there is one; the reason alone when
// there is a reason but no code.
std::string FaultText(const Session& s, const Fault& f);
// FaultText(s, FaultOf(s, code)).
std::string FaultText(const Session& s, std::string_view code);
// At a sector boundary of a long operation: true when the user has asked to
// cancel, after saying so on status line 2 and in the information log. The
// caller stops there, before its next sector.
bool CancelHere(Session& s);
// Shows the fault text on status line 2, appends it to the information log
// and notes the fault in the session (a FaultWatch returns it); returns the
// fault shown, for the caller's result.
Fault ShowFault(Session& s, std::string_view code);
Fault ShowFault(Session& s, const Fault& f);

// Watches the faults an operation shows, from its start: its result is the
// last of them, or why the run stopped when it showed none.
class FaultWatch {
public:
    explicit FaultWatch(const Session& s) : s_(s), start_(s.faultsShown()) {}
    // Done when ok; otherwise the last fault shown since the watch began,
    // else the StopFault (the card gone, cancelled), else an empty fault (a
    // refusal the user was shown in a box).
    OpResult result(bool ok) const;
    // The last fault shown since the watch began; empty when none.
    Fault shown() const;

private:
    const Session& s_;
    uint64_t start_;
};

}  // namespace vkm
