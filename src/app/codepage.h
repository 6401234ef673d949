// Conversion between the program's UTF-8 texts and the legacy single/double
// byte code page that package descriptions and card texts are stored in.
// The code page follows the UI language (0 Windows-1252, 1 Big5/CP950,
// 2 GBK/CP936, 3 Shift-JIS/CP932) unless SessionState::AnsiCodePage names
// another one. Windows-1252 converts by table and round-trips every byte (its
// five undefined bytes stand for the C1 controls of the same value); the
// others go through iconv. Bytes that do not convert never fail a
// conversion: they become U+FFFD (to UTF-8) or '?' (to the code page).
// This is the program's one code-page converter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/session.h"

namespace vkm {

// iconv name of the default code page of a UI language ("CP1252" for
// unknown languages).
std::string_view DefaultCodePage(uint8_t uiLanguage);
// The code page a session converts with.
std::string AnsiCodePage(const Session& s);

// Code page bytes -> UTF-8 for many texts: the conversion is set up once, at
// the first text that is not ASCII.
class AnsiToUtf8Converter {
public:
    explicit AnsiToUtf8Converter(std::string codePage);
    ~AnsiToUtf8Converter();
    AnsiToUtf8Converter(const AnsiToUtf8Converter&) = delete;
    AnsiToUtf8Converter& operator=(const AnsiToUtf8Converter&) = delete;
    std::string operator()(std::string_view ansi);

private:
    struct State;
    std::string codePage_;
    std::unique_ptr<State> state_;
};

// Code page bytes -> UTF-8.
std::string ToUtf8FromAnsi(std::string_view codePage, std::string_view ansi);
std::string ToUtf8FromAnsi(const Session& s, std::string_view ansi);
// UTF-8 -> code page bytes.
std::string FromUtf8ToAnsi(std::string_view codePage, std::string_view utf8);
std::string FromUtf8ToAnsi(const Session& s, std::string_view utf8);

}  // namespace vkm
