// The card generations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vkm {

// The card generations, with the codes detection and the journal store.
enum class CardGeneration : uint8_t { I = 0, II = 1, III = 2, IV = 3, V = 4, VI = 5, VI_Test = 6 };
namespace gen {
using enum CardGeneration;
}
constexpr uint8_t ToCode(CardGeneration g) { return static_cast<uint8_t>(g); }
constexpr std::array<CardGeneration, 7> kAllGenerations{gen::I, gen::II, gen::III, gen::IV, gen::V, gen::VI, gen::VI_Test};
// The generation of a stored code; nullopt for a code no generation has.
constexpr std::optional<CardGeneration> GenerationFromCode(uint32_t code) {
    if (code > ToCode(gen::VI_Test)) return std::nullopt;
    return static_cast<CardGeneration>(code);
}

}  // namespace vkm
