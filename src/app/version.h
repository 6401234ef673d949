#pragma once
#include <string_view>

namespace vkm {
// The program's version text, compared by the start-up version query.
constexpr std::string_view kVersionText = "V7.02 SP1";
}  // namespace vkm
