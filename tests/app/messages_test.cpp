/*
 * Tests for the message catalogue, looked up with MessageText by number, language column and
 * catalogue. Every column must hold a text for each number except four unused main entries.
 * Translated columns must differ from English except for the shared version text and must keep the
 * line breaks of the multi-line messages. Each text must survive a round trip through its
 * language's default code page. Lookups outside the tables must return empty text, and
 * EscapeMessageText must put any text on one line.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/codepage.h"
#include "app/messages.h"

using namespace vkm;

namespace {
// These main numbers have no text in any column; every other number must have one.
bool unused(int m) { return m == 61 || m == 62 || m == 79 || m == 80; }
}  // namespace

TEST(MessageCatalogue, EveryNumberHasATextInEveryColumnExceptTheUnusedOnes) {
    for (uint8_t lang = 0; lang < kLanguageCount; ++lang) {
        for (int m = 0; m < kMainMessageCount; ++m)
            EXPECT_EQ(MessageText(m, lang).empty(), unused(m)) << "main " << m << " lang " << int(lang);
        for (int m = 0; m < kBmwMessageCount; ++m)
            EXPECT_FALSE(MessageText(m, lang, Catalog::Bmw).empty()) << "bmw " << m << " lang " << int(lang);
    }
}

TEST(MessageCatalogue, GivenTextsAreExact) {
    struct Case {
        int m;
        uint8_t lang;
        Catalog c;
        std::string_view text;
    };
    const Case cases[] = {
        {0, 0, Catalog::Main, "Velkora File Manager"},
        {0, 1, Catalog::Main, "Velkora 檔案管理員"},
        {0, 2, Catalog::Main, "Velkora 档案管理员"},
        {0, 3, Catalog::Main, "Velkora\u3000ファイルマネジャー"},
        {5, 0, Catalog::Main, "Connecting"},
        {5, 1, Catalog::Main, "連線"},
        {5, 2, Catalog::Main, "连线"},
        {5, 3, Catalog::Main, "交信"},
        {1, 0, Catalog::Main, "V7.02 SP1"},
        {9, 0, Catalog::Main,
         "The S/N(Serial Number) and loaded files(listed on right half region) were detected.\r\n"
         "Please click the [LOAD] button to select the vehicle diagnostic files(.BN).\r\n"
         "These software will be listed on the left half region after loaded.\r\n"
         "Burn the software to the cartidge or Torvik-II by clicking the [BURN] button Please pass the S/N to your "
         "distributor. Click the [LOAD] button and the select file will be download to the cartridge."},
        {50, 0, Catalog::Main, " items??"},
        {63, 0, Catalog::Main, "Fault code:"},
        {87, 0, Catalog::Main, "File system is tool old(or no file system), Do you want to Update?"},
        {90, 0, Catalog::Main, "Velkora File Manager have new version, go get it on QUENTARO website."},
        {0, 0, Catalog::Bmw, "BMW Programming Data Install"},
        {1, 0, Catalog::Bmw, "v2.00"},
        {11, 0, Catalog::Bmw, "Software update is complete"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageText(c.m, c.lang, c.c), c.text) << c.m << "/" << int(c.lang);
    // The version text is the same in every column: the version query compares it.
    for (uint8_t lang = 0; lang < kLanguageCount; ++lang) EXPECT_EQ(MessageText(msg::Version, lang), "V7.02 SP1");
}

TEST(MessageCatalogue, TranslatedColumnsDifferFromEnglishAndKeepLineBreaks) {
    // A column accidentally left in English (or shifted by one row) shows up
    // as equal texts or as lost line breaks in the two multi-line messages.
    for (uint8_t lang = 1; lang < kLanguageCount; ++lang) {
        // Counts the main texts equal to the English ones; the version text is expected to be the
        // only one.
        int sameAsEnglish = 0;
        for (int m = 0; m < kMainMessageCount; ++m)
            if (!unused(m) && MessageText(m, lang) == MessageText(m, 0)) ++sameAsEnglish;
        EXPECT_EQ(sameAsEnglish, 1) << "only the version text is shared, lang " << int(lang);
        for (int m : {9, 12}) {
            auto count = [](std::string_view t) {
                size_t n = 0;
                // Each search starts two bytes past the previous match, so "\r\n\r\n" counts as 2.
                for (size_t p = t.find("\r\n"); p != std::string_view::npos; p = t.find("\r\n", p + 2)) ++n;
                return n;
            };
            EXPECT_EQ(count(MessageText(m, lang)), count(MessageText(m, 0))) << m << "/" << int(lang);
        }
        // Both texts are appended straight after a value, so they must keep their leading space.
        EXPECT_EQ(MessageText(50, lang).substr(0, 1), " ") << "appended after a number";
        EXPECT_EQ(MessageText(59, lang).substr(0, 1), " ") << "appended after a name";
    }
}

TEST(MessageCatalogue, EveryColumnFitsTheCodePageOfItsLanguage) {
    // The texts are shown through the legacy code page of their language, so a
    // character that code page lacks (a simplified form in Big5, say) would be
    // lost on the way.
    for (uint8_t lang = 0; lang < kLanguageCount; ++lang) {
        // Each language's texts must return unchanged after conversion to that language's default
        // code page and back.
        std::string_view cp = DefaultCodePage(lang);
        for (Catalog c : {Catalog::Main, Catalog::Bmw}) {
            int count = c == Catalog::Main ? kMainMessageCount : kBmwMessageCount;
            for (int m = 0; m < count; ++m) {
                std::string_view t = MessageText(m, lang, c);
                std::string ansi = FromUtf8ToAnsi(cp, t);
                EXPECT_EQ(ToUtf8FromAnsi(cp, ansi), t) << m << "/" << int(lang);
            }
        }
    }
}

TEST(MessageCatalogue, LookupOutsideTheTablesIsEmpty) {
    // Negative numbers, numbers past the end and both int extremes must give empty text instead of
    // reading outside the table.
    for (int m : {-1, -1000, kMainMessageCount, 1000, INT32_MAX, INT32_MIN}) EXPECT_TRUE(MessageText(m, 0).empty()) << m;
    // 90 is a valid main number but lies past the end of the Bmw table.
    for (int m : {-1, kBmwMessageCount, 90}) EXPECT_TRUE(MessageText(m, 0, Catalog::Bmw).empty()) << m;
    // Language numbers past the columns give empty text as well.
    for (uint8_t lang : {uint8_t{4}, uint8_t{255}}) EXPECT_TRUE(MessageText(0, lang).empty());
}

TEST(MessageCatalogue, EscapedForListingOnOneLine) {
    struct Case {
        std::string_view in, out;
    };
    // CRLF and a lone LF both become \n, a lone CR becomes \r, so "\r\r\n" becomes \r\n, and a
    // backslash is doubled so escapes cannot be confused with text.
    const Case cases[] = {
        {"a\r\nb", "a\\nb"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\r\r\nb", "a\\r\\nb"},
        {"end\r", "end\\r"},
        {"t\tx", "t\\tx"},
        {"back\\slash", "back\\\\slash"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeMessageText(c.in), c.out) << c.in;
    // After escaping, no main message in column 3 keeps a raw CR, LF or tab.
    for (int m = 0; m < kMainMessageCount; ++m) {
        std::string e = EscapeMessageText(MessageText(m, 3));
        EXPECT_EQ(e.find_first_of("\r\n\t"), std::string::npos) << m;
    }
}
