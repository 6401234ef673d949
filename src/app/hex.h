// The program's one hexadecimal formatter: upper-case digits, as every log
// line, file name and field of the window shows them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vkm {

// v in hexadecimal with at least `digits` digits (more when v needs them).
std::string Hex(uint64_t v, int digits);
// Each byte as two digits followed by sep ("81 70 F1 " with a blank).
std::string HexBytes(std::span<const uint8_t> bytes, std::string_view sep = " ");

}  // namespace vkm
