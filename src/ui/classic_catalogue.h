// The card-side pane's catalogue on generations I to V and the test unit:
// the working catalogue as the last read or plan left it, with the marks of
// the entries added and not yet written.
#pragma once

#include "app/session.h"
#include "ui/views.h"

namespace vkm {

// Valid as long as the session's WorkingFat and NewEntryMarks are unchanged.
CardCatalogue ClassicCardCatalogue(const SessionState& st);

}  // namespace vkm
