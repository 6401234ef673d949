/*
 * Checks whether installing the PC pane's selected rows would push any card folder over
 * kFolderFileLimit files. FolderCounts lists each folder of a pane that holds rows directly, with
 * its row count and path. file_number_limited_check runs it on the PC pane and marks the folders
 * the PC list's selection reaches, with how many of their rows are selected. It then finds each
 * marked folder by path in the card pane and adds the rows already there. It reads only the PC
 * pane's current list and selection, and does nothing unless the card pane has rows and a selected
 * node.
 */
#include "ui/file_number_check.h"

#include <algorithm>

#include "app/logs.h"

namespace vkm {

std::vector<FILES_COUNTS> FolderCounts(const PaneModel& pane) {
    std::vector<FILES_COUNTS> folders;
    const auto& nodes = pane.nodes();
    for (uint32_t n = 0; n < nodes.size(); ++n) {
        // Folders that hold only subfolders get no entry; their rows are counted under the
        // subfolders that hold them.
        if (nodes[n].files.empty()) continue;
        FILES_COUNTS& f = folders.emplace_back();
        f.node = n;
        f.depth = nodes[n].depth;
        f.count = static_cast<uint32_t>(nodes[n].files.size());
        std::vector<std::string> path = pane.nodePath(n);
        // Only the first kMaxShowDepth components fit in path; node still identifies the folder
        // exactly.
        for (size_t k = 0; k < path.size() && k < f.path.size(); ++k) f.path[k] = std::move(path[k]);
    }
    std::sort(folders.begin(), folders.end(), [&nodes](const FILES_COUNTS& a, const FILES_COUNTS& b) {
        // A folder with an entry always has at least one row, so front() is valid; warnings then
        // come out in item-table order.
        return nodes[a.node].files.front() < nodes[b.node].files.front();
    });
    return folders;
}

bool file_number_limited_check(Session& s, const FileManagerViews& views) {
    Debug_function_trace(s, "file_number_limited_check");
    const PaneModel& card = views.card();
    const PaneModel& pc = views.pc();
    if (card.items().empty() || !card.selectedNode()) return false;

    std::vector<FILES_COUNTS> folders = FolderCounts(pc);
    // slot maps a tree node to its index in folders, or -1 for a node with no rows directly in it.
    std::vector<int32_t> slot(pc.nodes().size(), -1);
    for (size_t i = 0; i < folders.size(); ++i) slot[folders[i].node] = static_cast<int32_t>(i);

    // A selected folder row selects every folder under it whole; a file row
    // adds one file to the folder the list shows.
    for (size_t i = 0; i < pc.list().size(); ++i) {
        if (!pc.isSelected(i)) continue;
        const ListRow& r = pc.list()[i];
        if (r.folder) {
            std::vector<uint32_t> stack{r.index};
            while (!stack.empty()) {
                const uint32_t n = stack.back();
                stack.pop_back();
                // A node with slot -1 adds nothing, but its children are still pushed, so deeper
                // folders are reached.
                if (slot[n] >= 0) {
                    FILES_COUNTS& f = folders[static_cast<size_t>(slot[n])];
                    f.selected = true;
                    // Any earlier per-file count for this folder is replaced by the whole count,
                    // so a folder is never counted twice.
                    f.selectedCount = f.count;
                }
                const auto& children = pc.nodes()[n].children;
                stack.insert(stack.end(), children.begin(), children.end());
            }
        } else if (auto node = pc.selectedNode(); node && slot[*node] >= 0) {
            // A file row sits in the node the PC list shows, so each selected file adds one to
            // that folder.
            FILES_COUNTS& f = folders[static_cast<size_t>(slot[*node])];
            f.selected = true;
            ++f.selectedCount;
        }
    }

    bool over = false;
    for (const FILES_COUNTS& f : folders) {
        if (!f.selected) continue;
        std::optional<uint32_t> onCard = card.findPath(pc.nodePath(f.node));
        // A folder the card lacks counts as 0 there. For example, with 45 rows on the card and 6
        // selected the sum is 51, which is over 50, so a box is shown.
        const uint32_t cardCount = onCard ? static_cast<uint32_t>(card.nodes()[*onCard].files.size()) : 0;
        if (f.selectedCount > kFolderFileLimit || cardCount + f.selectedCount > kFolderFileLimit) {
            // The box names the folder by its first two path components only.
            s.host.messageBox(Msg(s, msg::OutOfFileNumbersDirectory) + " [" + f.path[0] + "\\" + f.path[1] + "]",
                              MsgKind::Information);
            // The loop goes on after a hit, so every offending folder gets its own box.
            over = true;
        }
    }
    return over;
}

void Button_file_number_limited_checkClick(Session& s, const FileManagerViews& views) {
    Debug_function_trace(s, "Button_file_number_limited_checkClick");
    // The result is dropped; the boxes are the only output.
    file_number_limited_check(s, views);
}

}  // namespace vkm
