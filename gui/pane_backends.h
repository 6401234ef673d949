// The backends the two panes draw from.
#pragma once

#include <memory>

#include "app/session.h"
#include "pane_backend.h"

namespace vkm::gui {

struct PaneBackends {
    std::unique_ptr<PaneBackend> pc;    // "Selected files for install"
    std::unique_ptr<PaneBackend> card;  // "Files listed in Torvik-II/Velkora"
};

// The panes of a session. Until the core's pane model is available the PC
// side lists the loaded entries flat under "ROOT" and the card side stays
// empty.
PaneBackends MakePaneBackends(Session& s);

}  // namespace vkm::gui
