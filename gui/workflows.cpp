/*
 * Maps each Operation to its handler's log name and provides a Workflows implementation over the
 * core's pane workflows. PaneWorkflows works out availability once, from the CardOperations, and
 * forwards only its three operations to FileManagerWorkflows.
 */
#include "workflows.h"

namespace vkm::gui {

const char* HandlerName(Operation op) {
    switch (op) {
        case Operation::Install: return "Button_InstallClick";
        case Operation::DeleteIn: return "Button_DeleteINClick";
        case Operation::DeleteCard: return "Button_DELClick";
        case Operation::Erase: return "Button_EraseClick";
        case Operation::Program: return "Button_ProgramClick";
        case Operation::Verify: return "Button_VerifyClick";
        case Operation::Check: return "Button_CHECKClick";
        case Operation::Auto: return "Button_AutoClick";
        case Operation::Read: return "Button_ReadClick";
        case Operation::ReInitialize: return "Button_ReInitializeClick";
    }
    // Reached only for values outside the enumerators, which get an empty name.
    return "";
}

namespace {

class PaneWorkflows final : public Workflows {
public:
    // install_ and deleteCard_ are declared before flows_, so they read ops before it is moved
    // into flows_. Reordering those members would make them read a moved-from object.
    PaneWorkflows(Session& s, FileManagerViews& views, CardOperations ops)
        : install_(ops.Function_Auto && (ops.Function_FATADD || ops.VKM6_Function_FATADD)),
          deleteCard_(ops.function_VKM3_DELETE || ops.function_VKM6_DELETE),
          flows_(s, views, std::move(ops)) {}

    // Deleting from the PC list is always available. Every manual-panel operation reports false
    // here.
    bool available(Operation op) const override {
        switch (op) {
            case Operation::DeleteIn: return true;
            case Operation::Install: return install_;
            case Operation::DeleteCard: return deleteCard_;
            default: return false;
        }
    }
    // Does not check available. Operations outside the three return without doing anything.
    void run(Operation op) override {
        switch (op) {
            case Operation::Install: flows_.Button_InstallClick(); break;
            case Operation::DeleteIn: flows_.Button_DeleteINClick(); break;
            case Operation::DeleteCard: flows_.Button_DELClick(); break;
            default: break;
        }
    }

private:
    bool install_;
    bool deleteCard_;
    FileManagerWorkflows flows_;
};

}  // namespace

std::unique_ptr<Workflows> MakePaneWorkflows(Session& s, FileManagerViews& views, CardOperations ops) {
    return std::make_unique<PaneWorkflows>(s, views, std::move(ops));
}

}  // namespace vkm::gui
