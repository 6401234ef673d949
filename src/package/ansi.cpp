/*
 * Checks that a byte run is well-formed UTF-8 by lead-byte class and continuation bytes, and
 * applies that check to the NUL-terminated start of a text.
 */
#include "package/ansi.h"

#include <array>

namespace vkm::pkg {

bool Isutf8(const uint8_t* buf, size_t len) {
    size_t p = 0;
    while (p < len) {
        uint8_t b = buf[p];
        size_t follow;
        if (b < 0x80) {
            follow = 0;
        } else if ((b & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((b & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((b & 0xF8) == 0xF0) {
            follow = 3;
        } else {
            return false;
        }
        // Since p < len, len-p-1 cannot wrap. For example, len 2, p 1 and lead 0xE0 need 2 more
        // bytes but none remain, so the result is false.
        if (follow > len - p - 1) return false;
        for (size_t k = 1; k <= follow; ++k)
            if ((buf[p + k] & 0xC0) != 0x80) return false;
        p += follow + 1;
    }
    return true;
}

bool Isutf8str(std::string_view text) {
    std::array<uint8_t, 96> buf{};
    size_t n = 0;
    while (n < buf.size()) {
        // Past the text's end a NUL is supplied, so "ab" is tested as 3 bytes.
        uint8_t c = n < text.size() ? static_cast<uint8_t>(text[n]) : 0;
        buf[n++] = c;
        if (c == 0) break;
    }
    return Isutf8(buf.data(), n);
}

}  // namespace vkm::pkg
