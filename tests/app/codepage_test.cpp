#include <gtest/gtest.h>

#include "app/codepage.h"
#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "support/recording_host.h"

using namespace vkm;

TEST(CodePage, EachLanguageConvertsItsOwnScript) {
    struct Case {
        uint8_t lang;
        std::string_view utf8;
        std::string_view ansi;
    };
    const Case cases[] = {
        {0, "Caf\u00e9 \u20ac", "Caf\xE9 \x80"},     // Windows-1252: e acute, euro sign
        {1, "\u6a94\u6848", "\xC0\xC9\xAE\xD7"},      // Big5: 檔案
        {2, "\u6863\u6848", "\xB5\xB5\xB0\xB8"},      // GBK: 档案
        {3, "\u30d5\u30a1\u30a4\u30eb", "\x83\x74\x83\x40\x83\x43\x83\x8B"},  // Shift-JIS: ファイル
    };
    for (const auto& c : cases) {
        std::string_view cp = DefaultCodePage(c.lang);
        EXPECT_EQ(FromUtf8ToAnsi(cp, c.utf8), c.ansi) << cp;
        EXPECT_EQ(ToUtf8FromAnsi(cp, c.ansi), c.utf8) << cp;
    }
}

TEST(CodePage, OneConverterServesManyTexts) {
    // A text cut inside a character leaves no state behind for the next one.
    AnsiToUtf8Converter big5("CP950");
    EXPECT_EQ(big5("A\xC0"), "A\uFFFD");
    EXPECT_EQ(big5("\xC0\xC9\xAE\xD7"), "\u6a94\u6848");
    EXPECT_EQ(big5("plain"), "plain");
    AnsiToUtf8Converter unknown("NO-SUCH-CODEPAGE");
    EXPECT_EQ(unknown("ab\xC0"), "ab\uFFFD");
}

TEST(CodePage, BadInputIsReplacedNotFatal) {
    // A lead byte with no trail byte, an undefined byte and a truncated
    // sequence at the end.
    EXPECT_EQ(ToUtf8FromAnsi("CP950", "A\xC0"), "A\uFFFD");
    EXPECT_EQ(ToUtf8FromAnsi("CP932", "\x83\x74\xFF" "B"), "\u30d5\uFFFD" "B");
    EXPECT_EQ(ToUtf8FromAnsi("CP1252", std::string("x\x81y\0z", 5)), std::string("x\u0081y\0z", 6));
    // A character the code page lacks becomes one '?', invalid UTF-8 too.
    EXPECT_EQ(FromUtf8ToAnsi("CP1252", "a\u6a94b"), "a?b");
    EXPECT_EQ(FromUtf8ToAnsi("CP936", "\xFF\xFE" "ok"), "??ok");
    EXPECT_EQ(FromUtf8ToAnsi("CP950", "\xE6\xAA"), "?");
    // An unknown code page keeps ASCII and marks the rest.
    EXPECT_EQ(ToUtf8FromAnsi("NO-SUCH-CODEPAGE", "ab\xC0"), "ab\uFFFD");
    EXPECT_EQ(FromUtf8ToAnsi("NO-SUCH-CODEPAGE", "ab\u6a94"), "ab?");
}

TEST(CodePage, Windows1252RoundTripsEveryByte) {
    // The five bytes the code page leaves undefined stand for the C1
    // controls of the same value, as the system's own conversion has it.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::string_view cp : {"CP1252", "windows-1252"}) {
        const std::string utf8 = ToUtf8FromAnsi(cp, all);
        EXPECT_EQ(utf8.find("\uFFFD"), std::string::npos) << cp;
        EXPECT_EQ(FromUtf8ToAnsi(cp, utf8), all) << cp;
    }
    EXPECT_EQ(ToUtf8FromAnsi("CP1252", "\x81\x8D\x8F\x90\x9D"), "\u0081\u008D\u008F\u0090\u009D");
    EXPECT_EQ(ToUtf8FromAnsi("CP1252", "Caf\xE9\x80\x9F"), "Caf\u00e9\u20ac\u0178");
}

TEST(CodePage, SessionSettingOverridesTheLanguageDefault) {
    VirtualClock clock;
    PlainEventPump pump(clock);
    test::RecordingHost host;
    NullLink link;
    Session s(Edition{2, 1}, host, pump, clock, link);
    EXPECT_EQ(AnsiCodePage(s), "CP950");
    EXPECT_EQ(ToUtf8FromAnsi(s, "\xC0\xC9\xAE\xD7"), "\u6a94\u6848");
    s.st.AnsiCodePage = "CP936";
    EXPECT_EQ(FromUtf8ToAnsi(s, "\u6863\u6848"), "\xB5\xB5\xB0\xB8");
    EXPECT_EQ(DefaultCodePage(9), "CP1252");
}
