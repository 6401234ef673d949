#include "cli/commands.h"

namespace vkm::cli {
void registerDeviceCommands(CLI::App&, Context&) {}
}  // namespace vkm::cli
