// The journal's texts in the four UI languages: the template filler, the
// table (every text in every language, with the English placeholders), and
// the operation names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/journal_texts.h"

using namespace vkm;

namespace {

std::vector<int> Sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Well-formed UTF-8 (no stray continuation bytes, no truncated sequence).
bool IsUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

// Placeholders are filled from the arguments in one pass over the template:
// what an argument holds is inserted as it is, a number without an argument
// and anything that only looks like a placeholder stay literal.
TEST(JournalTexts, TheFillerInsertsArgumentsAsTheyAre) {
    struct Case {
        std::string_view tmpl;
        std::vector<std::string_view> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a {0} b {1}", {"x", "y"}, "a x b y"},
        {"{1}{0}{1}", {"x", "y"}, "yxy"},
        {"{0} and {2}", {"x", "y"}, "x and {2}"},
        {"{0}", {}, "{0}"},
        {"{} {x} {0 {-1} }{", {"x"}, "{} {x} {0 {-1} }{"},
        {"{12345}", std::vector<std::string_view>(20, "x"), "{12345}"},
        {"{10}", std::vector<std::string_view>(11, "x"), "x"},
        {"{{0}}", {"x"}, "{x}"},
        // A path holding what looks like a placeholder is not read again.
        {"in {0}; {1}", {"/home/u/{1}/journal/", "done"}, "in /home/u/{1}/journal/; done"},
        {"{0}", {"{0}{0}"}, "{0}{0}"},
        {"（{0}）を{1}", {"a.bin", "b"}, "（a.bin）をb"},
    };
    for (const Case& c : cases) EXPECT_EQ(FillTemplate(c.tmpl, c.args), c.want) << c.tmpl;
    EXPECT_EQ(TemplatePlaceholders("{2} x {0}{} {12345} {1}"), (std::vector<int>{2, 0, 1}));
}

// Every text exists in every language, is translated, well-formed UTF-8,
// and has exactly the placeholders of the English one; the Chinese columns
// keep to their own script.
TEST(JournalTexts, EveryTextInEveryLanguageWithTheEnglishPlaceholders) {
    // Characters of one Chinese script that the other writes differently.
    const std::vector<std::string_view> traditionalOnly = {"檔", "讀", "寫", "還", "個", "於", "對", "應", "後", "關",
                                                           "體", "憶", "資", "執", "與", "區", "斷", "變", "屬", "種",
                                                           "錄", "實", "無", "從", "當", "請", "誌", "項", "時", "覆寫"};
    const std::vector<std::string_view> simplifiedOnly = {"档", "读", "写", "还", "个", "于", "对", "应", "后", "关",
                                                          "体", "忆", "资", "执", "与", "区", "断", "变", "属", "种",
                                                          "录", "实", "无", "从", "当", "请", "志", "项", "时", "镜"};
    for (int id = 0; id < kJournalTextCount; ++id) {
        SCOPED_TRACE("text " + std::to_string(id));
        const std::string_view en = JournalTemplate(id, 0);
        ASSERT_FALSE(en.empty());
        const std::vector<int> want = Sorted(TemplatePlaceholders(en));
        for (uint8_t lang = 1; lang < 4; ++lang) {
            const std::string_view t = JournalTemplate(id, lang);
            EXPECT_FALSE(t.empty()) << int(lang);
            EXPECT_NE(t, en) << int(lang) << ": not translated";
            EXPECT_TRUE(IsUtf8(t)) << int(lang);
            EXPECT_EQ(Sorted(TemplatePlaceholders(t)), want) << int(lang) << ": " << t;
        }
        for (std::string_view c : simplifiedOnly)
            EXPECT_EQ(JournalTemplate(id, 1).find(c), std::string_view::npos) << c << " in " << JournalTemplate(id, 1);
        for (std::string_view c : traditionalOnly)
            EXPECT_EQ(JournalTemplate(id, 2).find(c), std::string_view::npos) << c << " in " << JournalTemplate(id, 2);
    }
    EXPECT_TRUE(JournalTemplate(-1, 0).empty());
    EXPECT_TRUE(JournalTemplate(kJournalTextCount, 0).empty());
    // A language outside the four is English.
    EXPECT_EQ(JournalTemplate(jtext::RestoreQuestion, 9), JournalTemplate(jtext::RestoreQuestion, 0));
}

// Every operation the journal writes has a name in each language; a name it
// does not know is shown as it is.
TEST(JournalTexts, OperationNames) {
    ASSERT_FALSE(JournalOperationNames().empty());
    for (std::string_view op : JournalOperationNames()) {
        EXPECT_EQ(JournalOperationName(op, 0), op);
        for (uint8_t lang = 1; lang < 4; ++lang) {
            const std::string name = JournalOperationName(op, lang);
            EXPECT_FALSE(name.empty()) << op;
            EXPECT_NE(name, op) << op << " in language " << int(lang);
        }
    }
    EXPECT_EQ(JournalOperationName("install", 1), "安裝");
    EXPECT_EQ(JournalOperationName("compaction and delete", 2), "可用空间整理与删除");
    EXPECT_EQ(JournalOperationName("erase", 3), "消去");
    EXPECT_EQ(JournalOperationName("defragment {0}", 3), "defragment {0}");
    EXPECT_EQ(JournalOperationName("install", 9), "install");
    EXPECT_EQ(JournalList({"a", "b", "c"}, 0), "a, b and c");
    EXPECT_EQ(JournalList({"a", "b", "c"}, 1), "a、b及c");
    EXPECT_EQ(JournalList({"a"}, 3), "a");
}
