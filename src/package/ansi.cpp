#include "package/ansi.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vkm::pkg {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Windows-1252 bytes 0x80..0x9F; the five undefined ones map to the C1
// control of the same value, as the Windows conversion does.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        auto b = static_cast<uint8_t>(ch);
        uint32_t cp = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
        AppendUtf8(out, cp);
    }
    return out;
}

// RAII iconv descriptor.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// A double-byte code page through iconv; an invalid or cut sequence costs one
// byte and yields U+FFFD.
std::string MultiByteToUtf8(std::string_view text, const char* charset) {
    Iconv cd("UTF-8", charset);
    if (!cd.ok()) return Cp1252ToUtf8(text);
    std::string out;
    std::array<char, 512> buf{};
    size_t pos = 0;
    while (pos < text.size()) {
        char* in = const_cast<char*>(text.data() + pos);
        size_t inLeft = text.size() - pos;
        char* o = buf.data();
        size_t oLeft = buf.size();
        size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
        out.append(buf.data(), buf.size() - oLeft);
        pos = text.size() - inLeft;
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            AppendUtf8(out, 0xFFFD);
            ++pos;
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace

std::string AnsiToUtf8(std::string_view text, uint8_t uiLanguage) {
    switch (uiLanguage) {
        case 1: return MultiByteToUtf8(text, "CP950");
        case 2: return MultiByteToUtf8(text, "CP936");
        case 3: return MultiByteToUtf8(text, "CP932");
        default: return Cp1252ToUtf8(text);
    }
}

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
        uint8_t c = n < text.size() ? static_cast<uint8_t>(text[n]) : 0;
        buf[n++] = c;
        if (c == 0) break;
    }
    return Isutf8(buf.data(), n);
}

}  // namespace vkm::pkg
