/*
 * Formats numbers and byte spans as upper-case hexadecimal from one digit table.
 */
#include "app/hex.h"

namespace vkm {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}  // namespace

std::string Hex(uint64_t v, int digits) {
    std::string t;
    // The do-while emits at least one digit, so Hex(0, 0) is "0". Hex(0x1F, 4) builds "1F", then
    // pads it to "001F".
    do {
        t.insert(t.begin(), kDigits[v & 15]);
        v >>= 4;
    } while (v != 0);
    if (static_cast<int>(t.size()) < digits) t.insert(0, static_cast<size_t>(digits) - t.size(), '0');
    return t;
}

std::string HexBytes(std::span<const uint8_t> bytes, std::string_view sep) {
    std::string out;
    out.reserve(bytes.size() * (2 + sep.size()));
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
        // The separator follows every byte, the last included.
        out.append(sep);
    }
    return out;
}

}  // namespace vkm
