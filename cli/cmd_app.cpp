#include "cli/commands.h"

namespace vkm::cli {
void registerAppCommands(CLI::App&, Context&) {}
}  // namespace vkm::cli
