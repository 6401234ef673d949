// The card operations the window's buttons start: the install and delete
// workflows of the two panes and the manual panel's operations. The window
// only forwards its buttons here and redraws from the session afterwards;
// the operations themselves live in the core. Every call runs on the main
// thread with OperationBusy clear.
#pragma once

#include <memory>
#include <string>

#include "app/session.h"
#include "ui/workflows.h"

namespace vkm::gui {

enum class Operation {
    Install,     // install / copy to cartridge / "BURN" (Button_InstallClick)
    DeleteIn,    // delete from the PC-side list (Button_DeleteINClick)
    DeleteCard,  // delete from the card (Button_DELClick)
    Erase,       // manual panel (Button_EraseClick) ...
    Program,
    Verify,
    Check,
    Auto,
    Read,
    ReInitialize,  // generation VI tables ("Re-Initialize")
};

// The name the operation's handler writes to the log.
const char* HandlerName(Operation op);

class Workflows {
public:
    virtual ~Workflows() = default;
    // Whether the operation can run in this build; the window keeps the
    // buttons of unavailable operations disabled.
    virtual bool available(Operation op) const = 0;
    // Runs the operation to its end (the core's waits keep the window alive).
    virtual void run(Operation op) = 0;
};

// The pane workflows of the core (install, delete from the list, delete
// from the card) over the card operations given; an install or card delete
// is available once its card operations are.
std::unique_ptr<Workflows> MakePaneWorkflows(Session& s, FileManagerViews& views, CardOperations ops);

}  // namespace vkm::gui
