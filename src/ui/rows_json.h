// The rows of a pane as JSON, for listings: one object per item-table row
// with "name", "info", "sectors", "path" (folder components) and "entries"
// (1-based catalogue indices).
#pragma once

#include <nlohmann/json.hpp>

#include "ui/pane.h"

namespace vkm {

nlohmann::json RowJson(const FAT_ShowItem& row);
nlohmann::json RowsJson(const PaneModel& pane);

}  // namespace vkm
