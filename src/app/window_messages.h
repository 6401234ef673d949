// The texts this program adds to the delivered message catalogue (list
// headings, questions and reports of its own), by number, in the same four
// language columns: 0 English, 1 traditional Chinese, 2 simplified Chinese,
// 3 Japanese. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

namespace vkm {

constexpr int kWindowMessageCount = 21;  // numbers 0..20

// Text of window message m in language lang; empty outside the table.
std::string_view WindowText(int m, uint8_t lang);

namespace winmsg {
constexpr int ColumnBrand = 0, ColumnVersion = 1, ColumnSpace = 2, Files = 3, Detect = 4;
constexpr int EraseQuestion = 5, WriteRepairQuestion = 6, NothingWritten = 7, RepairQuestion = 8;
constexpr int ReInitFailed = 9, ReInitQuestion = 10;
// The maintenance tools.
constexpr int ClearCatalogueQuestion = 11, ReplugNote = 12, LinkProblem = 13, LinkInstallQuestion = 14;
constexpr int LinkInstallFailed = 15, FlashTestQuestion = 16;
// The BMW installer.
constexpr int BmwNotBn2 = 17, BmwMissing = 18, BmwInstallAll = 19, BmwInstallFile = 20;
}  // namespace winmsg

}  // namespace vkm
