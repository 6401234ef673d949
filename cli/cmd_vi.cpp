// The card commands on generation VI.
#include "cli/card_commands.h"

namespace vkm::cli {

void AttachVI(CardCli&) {}

int RunVI(CardCommand c, CardCli& card, const CardArgs&) { return NotOnThisFamily(c, card); }

}  // namespace vkm::cli
