// The start-up logo of generations V and VI: which of the two images a card
// takes (by its auxiliary number), and the image files the program ships.
//
// Image layout (both images, generated at build time by data/logo): 912 x
// 499 pixels, rows top to bottom, each pixel 16 bits RGB565 (5 bits red in
// the high bits, 6 green, 5 blue), low byte first: 455,088 pixels,
// 910,176 bytes, no header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vkm {

constexpr uint32_t kLogoWidth = 912;
constexpr uint32_t kLogoHeight = 499;
constexpr size_t kLogoBytes = 910176;  // kLogoWidth x kLogoHeight x 2
static_assert(size_t{kLogoWidth} * kLogoHeight * 2 == kLogoBytes);

enum class LogoImage : uint8_t { None, A, B };

// "A", "B", or "none".
const char* LogoImageName(LogoImage image);
// The data file of an image ("startup_a.raw", "startup_b.raw"); empty for None.
std::string LogoFileName(LogoImage image);

// The image a card's auxiliary number ("00 01 80 00") selects: the ranges
// are compared as text, bounds included, in the table's order; the first
// that matches wins. None when no range holds it.
LogoImage LogoForAux(std::string_view auxText);

}  // namespace vkm
