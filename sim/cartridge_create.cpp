// The factory of the card models: the family a model code stands for, with
// its flash image attached or preloaded.
#include <stdexcept>

#include "sim/card_families.h"
#include "sim/cartridge.h"

namespace vkm::sim {

std::unique_ptr<Cartridge> Cartridge::Create(const CartridgeConfig& cfg) {
    ModelInfo m = DescribeModel(cfg);
    std::unique_ptr<Cartridge> card;
    switch (m.family) {
    case Family::I:
    case Family::II: card = MakeCardI_II(cfg); break;
    case Family::III:
    case Family::IV:
    case Family::V: card = MakeCardIII_V(cfg); break;
    case Family::VI:
    case Family::TestUnit: card = MakeCardVI(cfg); break;
    case Family::Unknown: card = MakeCardUnknown(cfg); break;
    }
    std::string err;
    if (!cfg.imagePath.empty() && !card->flash().attachImage(cfg.imagePath, &err))
        throw std::runtime_error(err);
    if (!cfg.preloadPath.empty() && !card->flash().loadImage(cfg.preloadPath, &err))
        throw std::runtime_error(err);
    return card;
}

}  // namespace vkm::sim
