#include "cli/commands.h"

namespace vkm::cli {
void registerPackageCommands(CLI::App&, Context&) {}
}  // namespace vkm::cli
