/*
 * Parses a decimal sector number after trimming blanks and tabs.
 */
#include "app/session.h"

#include <charconv>

namespace vkm {

std::optional<uint32_t> ParseSectorNumber(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // "42x" stops before x and "4294967296" overflows uint32_t: both give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace vkm
