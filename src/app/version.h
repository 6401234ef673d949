#pragma once
#include <string_view>

#include "app/messages.h"

namespace vkm {
// The program's version text ("V7.02 SP1"), compared by the start-up version
// query: the message catalogue's version message, its one source.
inline std::string_view VersionText() { return MessageText(msg::Version, 0); }
}  // namespace vkm
