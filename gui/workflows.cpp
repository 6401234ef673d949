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
    return "";
}

namespace {

class PaneWorkflows final : public Workflows {
public:
    PaneWorkflows(Session& s, FileManagerViews& views, CardOperations ops) : flows_(s, views, std::move(ops)) {}

    bool available(Operation op) const override {
        const CardOperations& o = const_cast<FileManagerWorkflows&>(flows_).operations();
        switch (op) {
            case Operation::DeleteIn: return true;
            case Operation::Install: return o.Function_Auto && (o.Function_FATADD || o.VKM6_Function_FATADD);
            case Operation::DeleteCard: return o.function_VKM3_DELETE || o.function_VKM6_DELETE;
            default: return false;
        }
    }
    void run(Operation op) override {
        switch (op) {
            case Operation::Install: flows_.Button_InstallClick(); break;
            case Operation::DeleteIn: flows_.Button_DeleteINClick(); break;
            case Operation::DeleteCard: flows_.Button_DELClick(); break;
            default: break;
        }
    }

private:
    FileManagerWorkflows flows_;
};

}  // namespace

std::unique_ptr<Workflows> MakePaneWorkflows(Session& s, FileManagerViews& views, CardOperations ops) {
    return std::make_unique<PaneWorkflows>(s, views, std::move(ops));
}

}  // namespace vkm::gui
