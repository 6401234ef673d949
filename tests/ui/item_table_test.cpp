// The item table: which entries share a row, the folder path of a row and the
// display texts.
#include <gtest/gtest.h>

#include "app/codepage.h"
#include "ui/show_item.h"
#include "ui_fixture.h"

namespace vkm::test {
namespace {

std::vector<FAT_ShowItem> Build(const std::vector<VKM_FatData>& entries, uint8_t lang = 0) {
    const std::string cp(DefaultCodePage(lang));
    return BuildItemTable(entries, [&cp](std::string_view t) { return ToUtf8FromAnsi(cp, t); });
}

TEST(ItemTable, EntriesSharingSectorsAndPathShareOneRow) {
    auto rows = Build({Entry(1, 10, 4, "TOYOTA", "ASIA\\JAPAN", "91 V1.0", "X"),
                       Entry(1, 10, 5, "LEXUS", "ASIA\\JAPAN"), Entry(2, 20, 3, "FORD", "USA")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ShowName, "TOYOTA / LEXUS");
    EXPECT_EQ(rows[0].ShowInfo, "91 V1.0 X");
    EXPECT_EQ(rows[0].ShowSectors, 5u);  // the last merged entry's length
    EXPECT_EQ(rows[0].ShowEntries, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(rows[0].ShowDepth, 2);
    EXPECT_EQ(rows[0].ShowPath[1], "JAPAN");
    EXPECT_EQ(rows[1].ShowEntries, (std::vector<uint32_t>{3}));
}

struct MergeCase {
    const char* what;
    VKM_FatData second;
    bool merged;
};

TEST(ItemTable, MergeRules) {
    VKM_FatData pathLong = Entry(1, 10, 4, "B", "ASIA");
    pathLong.Description[28] = 'x';  // past the 27 bytes a kind 1 path has
    VKM_FatData kind4 = Entry(4, 0, 4, "B");
    const std::vector<MergeCase> cases = {
        {"same kind, start and path", Entry(1, 10, 4, "B", "ASIA"), true},
        {"bytes after the kind 1 path", pathLong, true},
        {"other kind", Entry(2, 10, 4, "B", "ASIA"), false},
        {"other start", Entry(1, 11, 4, "B", "ASIA"), false},
        {"other path", Entry(1, 10, 4, "B", "EUROPE"), false},
        {"one without a path", Entry(1, 10, 4, "B"), false},
    };
    for (const auto& c : cases) {
        auto rows = Build({Entry(1, 10, 4, "A", "ASIA"), c.second});
        EXPECT_EQ(rows.size(), c.merged ? 1u : 2u) << c.what;
    }
    // Entries without a path merge whatever else the descriptions hold.
    VKM_FatData noPath = Entry(2, 5, 1, "B");
    noPath.Description[40] = 7;
    EXPECT_EQ(Build({Entry(2, 5, 1, "A"), noPath}).size(), 1u);
    // .bn2 entries all start at 0 and never merge.
    EXPECT_EQ(Build({Entry(4, 0, 4, "A"), kind4}).size(), 2u);
}

TEST(ItemTable, RemovedEntriesAreSkippedAndNoEntryIsInTwoRows) {
    auto rows = Build({Entry(0, 10, 4, "GONE"), Entry(2, 10, 4, "A"), Entry(0, 10, 4, "GONE"),
                       Entry(2, 10, 4, "B"), Entry(2, 30, 1, "C"), Entry(2, 10, 4, "D")});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ShowName, "A / B");
    EXPECT_EQ(rows[0].ShowEntries, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(rows[1].ShowEntries, (std::vector<uint32_t>{5}));
    // Sharing sectors without following on: a row of its own.
    EXPECT_EQ(rows[2].ShowEntries, (std::vector<uint32_t>{6}));
    EXPECT_TRUE(Build({Entry(0, 0, 1, "X")}).empty());
}

TEST(ItemTable, PathComponents) {
    struct Case {
        uint8_t kind;
        const char* description;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {2, "", {}},
        {2, "ASIA", {"ASIA"}},
        {2, "A\\B\\C\\D", {"A", "B", "C", "D"}},
        {2, "A\\B\\C\\D\\E", {"A", "B", "C", "D"}},  // deeper folders are dropped
        {2, "\\A\\\\B\\", {"A", "B"}},               // empty components are skipped
        {1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0"}},  // 27 bytes
    };
    for (const auto& c : cases) {
        auto rows = Build({Entry(c.kind, 2, 1, "N", c.description)});
        ASSERT_EQ(rows.size(), 1u);
        std::vector<std::string> got(rows[0].ShowPath.begin(), rows[0].ShowPath.begin() + rows[0].ShowDepth);
        EXPECT_EQ(got, c.path) << c.description;
    }
    // The 95 bytes of other kinds.
    const std::string longPath(120, 'P');
    auto rows = Build({Entry(2, 2, 1, "N", longPath)});
    EXPECT_EQ(rows[0].ShowPath[0], std::string(95, 'P'));
}

TEST(ItemTable, TextsReachTheUserAsUtf8) {
    // UTF-8 stays as it is; legacy text comes from the session's code page.
    auto rows = Build({Entry(2, 2, 1, "日本", "亞洲", "V1.0"), Entry(2, 3, 1, "Citro\xEBn", "", "\xC0\xAF")});
    EXPECT_EQ(rows[0].ShowName, "日本");
    EXPECT_EQ(rows[0].ShowPath[0], "亞洲");
    EXPECT_EQ(rows[1].ShowName, "Citroën");
    EXPECT_EQ(rows[1].ShowInfo, "À¯ ");  // an overlong form is not UTF-8
    // Big5: the second byte of 許 is the byte of "\"; the path is split only
    // after it was converted.
    rows = Build({Entry(2, 2, 1, "\xA5\x78\xA5\x5F", "ASIA\\\xB3\x5C")}, 1);
    EXPECT_EQ(rows[0].ShowName, "台北");
    ASSERT_EQ(rows[0].ShowDepth, 2);
    EXPECT_EQ(rows[0].ShowPath[1], "許");
    // A UTF-8 name cut by the end of its 26-byte line loses the partial
    // character; the same bytes in a shorter text are legacy text.
    const std::string cut = std::string(24, 'A') + "\xE4\xB8";
    rows = Build({Entry(2, 2, 1, cut), Entry(2, 3, 1, cut.substr(1))});
    EXPECT_EQ(rows[0].ShowName, std::string(24, 'A'));
    EXPECT_EQ(rows[1].ShowName, std::string(23, 'A') + "\xC3\xA4\xC2\xB8");
    for (const auto& r : rows) EXPECT_TRUE(IsWellFormedUtf8(r.ShowName));
}

TEST(ItemTable, WellFormedUtf8) {
    EXPECT_TRUE(IsWellFormedUtf8("abc 中文 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xFF"})
        EXPECT_FALSE(IsWellFormedUtf8(bad)) << bad;
}

}  // namespace
}  // namespace vkm::test
