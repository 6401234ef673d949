// The item table of a file-manager pane: one row per catalogue entry, or per
// run of entries that share their sectors, with display texts in UTF-8 and
// the folder path taken from the entry's description.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/fat_data.h"

namespace vkm {

// Deepest folder a row can sit in; further path components are dropped.
constexpr size_t kMaxShowDepth = 4;

// One row of a pane's item table.
struct FAT_ShowItem {
    std::string ShowName;  // title line 1; merged entries add " / " and their line 1
    std::string ShowInfo;  // title line 2, a blank, title line 3
    uint32_t ShowSectors = 0;                     // SectorLength of the last merged entry
    std::array<std::string, kMaxShowDepth> ShowPath;  // folder components, unused ones empty
    uint8_t ShowDepth = 0;                        // 0: the row sits in the root
    // 1-based indices of the catalogue entries merged into the row; the first
    // is the row's own entry.
    std::vector<uint32_t> ShowEntries;

    uint32_t ShowEntryCount() const { return static_cast<uint32_t>(ShowEntries.size()); }
};

// Converts a text in the session's legacy code page to UTF-8.
using AnsiToUtf8 = std::function<std::string(std::string_view)>;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// A stored text as the user sees it: kept when it is UTF-8, taken from the
// legacy code page otherwise. A text that fills its whole field and whose
// only fault is a character cut by the field's end loses that partial
// character instead.
std::string DisplayText(std::string_view stored, size_t fieldSize, const AnsiToUtf8& toUtf8);

// The folder components of an entry's description: the text from byte 1 up
// to its NUL, at most 27 bytes for Kind 1 and 95 otherwise, split at "\".
// Empty components are skipped; at most kMaxShowDepth are kept.
std::vector<std::string> DescriptionPath(const VKM_FatData& e, const AnsiToUtf8& toUtf8);

// Builds the item table of a catalogue (entry i is entries[i - 1]). Entries
// of Kind 0 are skipped. An entry of Kind 1, 2 or 3 takes in the entries that
// follow it with the same Kind and StartSector and the same path (both
// without a path, or equal description bytes), so no entry is in two rows.
std::vector<FAT_ShowItem> BuildItemTable(std::span<const VKM_FatData> entries, const AnsiToUtf8& toUtf8);

}  // namespace vkm
