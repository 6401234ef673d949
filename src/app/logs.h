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
// Caption the switch button shows now ("Switch Off" while the log is on).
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
// "Fault code:" followed by the four-digit code, and the RunStopReason in
// brackets when there is one.
std::string FaultText(const Session& s, std::string_view code);
// At a sector boundary of a long operation: true when the user has asked to
// cancel, after saying so on status line 2 and in the information log. The
// caller stops there, before its next sector.
bool CancelHere(Session& s);
// Shows the fault text on status line 2 and appends it to the information log.
void ShowFault(Session& s, std::string_view code);

}  // namespace vkm
