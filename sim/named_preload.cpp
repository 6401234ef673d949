#include "sim/named_preload.h"

#include "sim/cartridge.h"
#include "sim/vi_fs.h"

namespace vkm::sim {

bool IsNamedPreload(const std::string& value) { return value == "demo"; }

bool ApplyNamedPreload(Cartridge& card, const std::string& value, std::string* error) {
    switch (card.model().family) {
        case Family::VI:
            return PreloadViCard(card, value, error);
        default:
            if (error) *error = "no built-in content \"" + value + "\" for " + card.model().name;
            return false;
    }
}

}  // namespace vkm::sim
