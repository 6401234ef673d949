// The card operations the window's buttons start: the install and delete
// workflows of the two panes and the manual panel's operations. The window
// only forwards its buttons here and redraws from the session afterwards;
// the operations themselves live in the core. Every call runs on the main
// thread while no operation is busy.
#pragma once

#include <memory>
#include <string>

#include "app/session.h"
#include "ui/workflows.h"

namespace vkm {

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
    Print,         // the captures to the CRM program, then its printout (Button_printClick)
};

// The name the operation's handler writes to the log.
const char* HandlerName(Operation op);

class Workflows {
public:
    virtual ~Workflows() = default;
    // Whether the operation can run now (on the connected card); the window
    // keeps the buttons of unavailable operations disabled.
    virtual bool available(Operation op) const = 0;
    // Runs the operation to its end (the core's waits keep the window
    // alive): done only when everything it planned was done; otherwise the
    // fault that stopped it (empty for a question answered No, or an
    // operation the card does not have).
    virtual OpResult run(Operation op) = 0;
    // The customer layout's status text the last install left ("Program
    // OK!"), empty when it left none.
    virtual std::string customerStatusText() const { return {}; }
};

}  // namespace vkm
