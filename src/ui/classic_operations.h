// The card operations of generations I to V and the test unit as the pane
// workflows call them: the install of one PC-side row, the delete of the
// selected card-side rows (asked, the system software refused, programmed at
// once in the customer layout), the automatic run and the catalogue read
// back afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/session.h"
#include "catalog/install.h"
#include "ui/views.h"
#include "ui/workflows.h"

namespace vkm {

// What Function_FATADD takes of PC-side row `row` (an index into the PC
// item table), and of every card-side row for its duplicate test.
InstallRow InstallRowOf(const FileManagerViews& views, uint32_t row);
std::vector<CardRowKey> CardRowKeys(const SessionState& st, const FileManagerViews& views);

// What a card-side delete did.
enum class DeleteOutcome : uint8_t {
    Nothing,        // nothing selected, or every row was the system software
    Declined,       // the question was answered No
    Planned,        // the entries left the plan; programming is left to the user
    Removed,        // programmed and read back
    ProgramFailed,  // the programming run failed; the plan stays
};

// Deletes the selected card-side rows: a folder row stands for every row
// under it; the system software's row is refused. With AppMode 2 the card
// is programmed at once and read back. A delete that is refused or answered
// No changes nothing.
DeleteOutcome function_VKM3_DELETE(Session& s, FileManagerViews& views);
// The same over card-side item-table rows chosen otherwise (by name);
// programmed at once when programAtOnce is set.
DeleteOutcome DeleteCardRows(Session& s, FileManagerViews& views, std::span<const uint32_t> rows, bool programAtOnce);

// The operations for FileManagerWorkflows on generations I to V and the test
// unit. The session and the views must outlive them.
CardOperations ClassicCardOperations(Session& s, FileManagerViews& views);

}  // namespace vkm
