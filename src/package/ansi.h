// The UTF-8 test used for package and catalogue texts, and the shape of the
// legacy ("ANSI") code-page conversion the readers take (app/codepage.h
// converts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vkm::pkg {

// Converts text in a legacy code page to UTF-8.
using AnsiToUtf8Fn = std::function<std::string(std::string_view)>;

// True when the len bytes at buf form valid UTF-8 sequences: a lead byte
// 110xxxxx, 1110xxxx or 11110xxx takes 1, 2 or 3 continuation bytes
// 10xxxxxx; a stray continuation byte, a lead byte 11111xxx or a sequence cut
// by the end of the buffer makes it invalid. NUL is an ordinary character.
bool Isutf8(const uint8_t* buf, size_t len);

// Isutf8 over the text's first 96 bytes up to and including its NUL.
bool Isutf8str(std::string_view text);

}  // namespace vkm::pkg
