/*
 * Serializes pane rows to JSON. RowJson turns one item-table row into an object holding only its
 * first ShowDepth path components, and RowsJson collects those objects in table order.
 */
#include "ui/rows_json.h"

namespace vkm {

nlohmann::json RowJson(const FAT_ShowItem& row) {
    nlohmann::json path = nlohmann::json::array();
    for (size_t k = 0; k < row.ShowDepth; ++k) path.push_back(row.ShowPath[k]);
    return {{"name", row.ShowName},
            {"info", row.ShowInfo},
            {"sectors", row.ShowSectors},
            {"path", std::move(path)},
            {"entries", row.ShowEntries}};
}

nlohmann::json RowsJson(const PaneModel& pane) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : pane.items()) rows.push_back(RowJson(row));
    return rows;
}

}  // namespace vkm
