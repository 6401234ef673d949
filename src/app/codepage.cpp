#include "app/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace vkm {

namespace {

// One iconv conversion descriptor, closed on scope exit.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of in; a byte sequence that does not convert (invalid,
    // unmappable or cut short at the end) becomes `replacement`; the input
    // moves on by one byte, or by one whole character when it is UTF-8.
    std::string run(std::string_view in, std::string_view replacement, bool inputUtf8) {
        std::string out;
        out.reserve(in.size() * 2 + 8);
        char buf[1024];
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        while (srcLeft > 0) {
            char* dst = buf;
            size_t dstLeft = sizeof buf;
            size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<size_t>(dst - buf));
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one byte and start the state afresh.
            out.append(replacement);
            size_t skip = 1;
            if (inputUtf8)
                while (skip < srcLeft && skip < 4 && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
            src += skip;
            srcLeft -= skip;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        // Flush any shift state.
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        return out;
    }

private:
    iconv_t cd_;
};

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Windows-1252 is converted by table, both ways, as the system's own
// conversion does it: 0x80..0x9F hold the typographic characters, and the
// five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// stand for the C1 control of the same value, so every byte comes back as
// it was. 0xA0..0xFF are Latin-1.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isCp1252(std::string_view codePage) {
    std::string up;
    for (char c : codePage) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return up == "CP1252" || up == "WINDOWS-1252";
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string cp1252ToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size() * 2);
    for (char ch : ansi) {
        const auto b = static_cast<uint8_t>(ch);
        appendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
    return out;
}

// The Windows-1252 byte of a code point, or -1 when it has none.
int cp1252Byte(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) return 0x80 + k;
    return -1;
}

std::string utf8ToCp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (!ok) {
            // Not UTF-8: one mark, and on at the next byte.
            out += '?';
            ++i;
            continue;
        }
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        const int byte = cp1252Byte(cp);
        out += byte < 0 ? '?' : static_cast<char>(byte);
        i += len;
    }
    return out;
}

}  // namespace

std::string_view DefaultCodePage(uint8_t uiLanguage) {
    switch (uiLanguage) {
        case 1: return "CP950";
        case 2: return "CP936";
        case 3: return "CP932";
        default: return "CP1252";
    }
}

std::string AnsiCodePage(const Session& s) {
    return s.st.AnsiCodePage.empty() ? std::string(DefaultCodePage(s.edition.uiLanguage)) : s.st.AnsiCodePage;
}

struct AnsiToUtf8Converter::State {
    explicit State(const std::string& codePage) : cv("UTF-8", codePage) {}
    Converter cv;
};

AnsiToUtf8Converter::AnsiToUtf8Converter(std::string codePage) : codePage_(std::move(codePage)) {}
AnsiToUtf8Converter::~AnsiToUtf8Converter() = default;

std::string AnsiToUtf8Converter::operator()(std::string_view ansi) {
    if (isAscii(ansi)) return std::string(ansi);
    if (isCp1252(codePage_)) return cp1252ToUtf8(ansi);
    if (!state_) state_ = std::make_unique<State>(codePage_);
    if (!state_->cv.ok()) {
        // Unknown code page: keep ASCII, mark the rest.
        std::string out;
        for (unsigned char c : ansi) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
        return out;
    }
    return state_->cv.run(ansi, "\xEF\xBF\xBD", false);
}

std::string ToUtf8FromAnsi(std::string_view codePage, std::string_view ansi) {
    return AnsiToUtf8Converter(std::string(codePage))(ansi);
}

std::string ToUtf8FromAnsi(const Session& s, std::string_view ansi) { return ToUtf8FromAnsi(AnsiCodePage(s), ansi); }

std::string FromUtf8ToAnsi(std::string_view codePage, std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    if (isCp1252(codePage)) return utf8ToCp1252(utf8);
    Converter cv(std::string(codePage), "UTF-8");
    if (!cv.ok()) {
        std::string out;
        for (unsigned char c : utf8)
            if (c < 0x80) out += static_cast<char>(c);
            else if ((c & 0xC0) != 0x80) out += '?';  // one mark per character
        return out;
    }
    return cv.run(utf8, "?", true);
}

std::string FromUtf8ToAnsi(const Session& s, std::string_view utf8) { return FromUtf8ToAnsi(AnsiCodePage(s), utf8); }

}  // namespace vkm
