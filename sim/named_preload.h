// Built-in card contents selected by name with `vkm-sim --preload NAME`
// (a value that names no built-in content is a raw image file).
#pragma once

#include <string>

namespace vkm::sim {

class Cartridge;

// True when `value` names built-in content rather than an image file.
bool IsNamedPreload(const std::string& value);
// Fills the card with the named content; false with a reason when the
// content does not exist for this card.
bool ApplyNamedPreload(Cartridge& card, const std::string& value, std::string* error);

}  // namespace vkm::sim
