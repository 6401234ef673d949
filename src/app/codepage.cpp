#include "app/codepage.h"

#include <iconv.h>

#include <cerrno>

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
