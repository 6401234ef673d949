// The per-folder file limit checked before an install: no folder of the
// card's software tree may hold more than 50 files once the selected PC-side
// rows are added. Works only on the rows of the two panes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/session.h"
#include "ui/views.h"

namespace vkm {

constexpr uint32_t kFolderFileLimit = 50;

// One folder of a pane's rows.
struct FILES_COUNTS {
    uint8_t depth = 0;
    uint32_t count = 0;          // rows directly in the folder
    bool selected = false;       // PC side: rows of this folder are selected for installing
    uint32_t selectedCount = 0;  // PC side: how many
    std::array<std::string, kMaxShowDepth> path;
    uint32_t node = 0;           // the folder's tree node in its pane
};

// The folders that hold rows, in order of their first row in the item table.
std::vector<FILES_COUNTS> FolderCounts(const PaneModel& pane);

// True when a folder would exceed the limit (the install must not go on);
// each such folder gets an information box naming it. False when all fit or
// the card side has no rows.
bool file_number_limited_check(Session& s, const FileManagerViews& views);

// The maintenance button: runs the check and ignores its result.
void Button_file_number_limited_checkClick(Session& s, const FileManagerViews& views);

}  // namespace vkm
