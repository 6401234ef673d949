/*
 * Gives the name each Operation's handler writes to the log, one case per enumerator; a value
 * outside the enumerators falls out of the switch.
 */
#include "engine/operations.h"

namespace vkm {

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
        case Operation::Print: return "Button_printClick";
    }
    // The switch has no default, so only a value that matches no enumerator gets here, and it gets
    // the empty name.
    return "";
}

}  // namespace vkm
