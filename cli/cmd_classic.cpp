// The card commands on generations I to V and the test unit.
#include "cli/card_commands.h"

namespace vkm::cli {

void AttachClassic(CardCli&) {}

int RunClassic(CardCommand c, CardCli& card, const CardArgs&) { return NotOnThisFamily(c, card); }

}  // namespace vkm::cli
