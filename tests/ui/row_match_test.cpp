// Finding card-side rows by the names a user types.
#include <gtest/gtest.h>

#include "ui/row_match.h"
#include "ui_fixture.h"

namespace vkm::test {
namespace {

TEST(RowMatch, NamesFoldersAndAmbiguity) {
    // The pane rows of a small card: HONDA and ACURA share a row.
    const std::vector<VKM_FatData> entries{Entry(2, 0, 4, "OBDII"),        Entry(2, 4, 3, "TOYOTA", "ASIA\\JAPAN"),
                                           Entry(2, 7, 2, "HONDA", "ASIA\\JAPAN"), Entry(2, 7, 2, "ACURA", "ASIA\\JAPAN"),
                                           Entry(2, 9, 1, "KIA", "ASIA\\KOREA"),   Entry(2, 10, 1, "TOYOTA", "USA"),
                                           Entry(2, 11, 1, "ASIA", "")};
    std::vector<NamedRow> rows;
    for (const FAT_ShowItem& r : BuildItemTable(entries, [](std::string_view t) { return std::string(t); }))
        rows.push_back(NamedRowOf(r));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2].names, (std::vector<std::string>{"HONDA / ACURA", "HONDA", "ACURA"}));

    struct Case {
        const char* name;
        std::vector<uint32_t> rows;
        const char* error;  // start of the reason, when no rows
    };
    const std::vector<Case> cases = {
        {"OBDII", {0}, ""},
        {"HONDA / ACURA", {2}, ""},
        {"ACURA", {2}, ""},
        {"ASIA\\JAPAN\\TOYOTA", {1}, ""},
        {"USA/TOYOTA", {4}, ""},
        {"\\ASIA\\JAPAN", {1, 2}, ""},
        {"\\ASIA", {1, 2, 3}, ""},  // a folder: everything under it, also in subfolders
        {"ASIA", {5}, ""},          // a file of that name comes before the folder
        {"ASIA\\KOREA", {3}, ""},   // a path that names no file is a folder
        {"TOYOTA", {}, "\"TOYOTA\" names 2 files; give its folder too:\n  ASIA\\JAPAN\\TOYOTA\n  USA\\TOYOTA"},
        {"FORD", {}, "nothing on the card is named \"FORD\" (see vkm ls)"},
        {"\\", {}, "empty name"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(MatchRows(rows, c.name, &error), c.rows) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    std::vector<uint32_t> all;
    std::vector<std::string> errors;
    const std::vector<std::string> names{"\\ASIA\\JAPAN", "TOYOTA", "OBDII", "HONDA"};
    EXPECT_FALSE(MatchAllRows(rows, names, &all, &errors));
    EXPECT_EQ(all, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace vkm::test
