// Factories of the card families (one source file each).
#pragma once

#include <memory>

#include "sim/cartridge.h"

namespace vkm::sim {

std::unique_ptr<Cartridge> MakeCardI_II(const CartridgeConfig& cfg);
std::unique_ptr<Cartridge> MakeCardIII_V(const CartridgeConfig& cfg);
std::unique_ptr<Cartridge> MakeCardVI(const CartridgeConfig& cfg);
std::unique_ptr<Cartridge> MakeCardUnknown(const CartridgeConfig& cfg);

}  // namespace vkm::sim
