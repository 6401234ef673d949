// Catalogue readers that accept every card, for tests that are about
// identification only: detection needs a reader to call a card connected.
#pragma once

#include "device/device.h"

namespace vkm::test {

inline CatalogReaders AcceptingCatalogReaders() {
    auto accept = [](Session&) { return true; };
    return CatalogReaders{accept, accept, accept, accept};
}

}  // namespace vkm::test
