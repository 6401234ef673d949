/*
 * Routes a preload value to built-in content. The value is treated as built-in only while no file
 * of that name exists. The card's family then picks the generator: generation VI gets its file
 * system, Unknown is refused, and every other family gets the classic catalogue card.
 */
#include "sim/named_preload.h"

#include <filesystem>

#include "sim/cartridge.h"
#include "sim/preload_classic.h"
#include "sim/vi_fs.h"

namespace vkm::sim {

// A file of that name is still an image file.
bool IsNamedPreload(const std::string& value) { return value == "demo" && !std::filesystem::exists(value); }

bool ApplyNamedPreload(Cartridge& card, const std::string& value, std::string* error) {
    switch (card.model().family) {
        case Family::VI:
            return PreloadViCard(card, value, error);
        case Family::Unknown:
            if (error) *error = "no built-in content \"" + value + "\" for " + card.model().name;
            return false;
        default:
            return PreloadClassic(card, value, error);
    }
}

}  // namespace vkm::sim
