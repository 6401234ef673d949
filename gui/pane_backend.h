// What a file-manager pane shows, without widgets: the folder tree, the rows
// of the list for a selected node, the space totals and the states of the
// pane's buttons. The pane model of the core implements PaneBackend; the Qt
// pane (FilePane) only draws what it returns and reports what the user did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkm::gui {

// One row of a pane's list.
struct PaneRow {
    std::string brand;  // "Vehicle brand"
    std::string info;   // "Version information"
    std::string space;  // "Space", e.g. "12Units"
    std::string key;    // hidden row key: "\a\b" for a folder, four hex digits for a file
    bool folder = false;
    bool redBold = false;  // holds a newly installed entry
};

// A node of the folder tree; the root's text is "ROOT".
struct PaneNode {
    std::string text;
    std::vector<PaneNode> children;
};

// Totals as shown after their captions: a number and the word "Unit";
// empty while not shown.
struct PaneTotals {
    std::string required;   // PC side: the selected rows
    std::string freeSpace;  // card side
    std::string usedSpace;  // card side
};

struct PaneButtons {
    bool selectAll = false;
    bool clearSelection = false;
    bool remove = false;   // PC side: delete from the list; card side: delete from the card
    bool install = false;  // PC side only: install / copy to cartridge
};

// A node is named by the texts of its nodes below the root, root first; the
// root itself is the empty path.
using NodePath = std::vector<std::string>;

class PaneBackend {
public:
    virtual ~PaneBackend() = default;

    // Rebuilds the item table and the tree from the session (ItemFAT_IN /
    // ItemFAT_OUT); the tree selection returns to the folder selected before.
    virtual void rebuild() = 0;

    // What the pane shows now.
    // The folder tree; nullptr when the pane has no rows (no "ROOT").
    virtual const PaneNode* tree() const = 0;
    // The selected tree node; none while there is no tree.
    virtual std::optional<NodePath> selectedNode() const = 0;
    // The list of the selected node (folders first).
    virtual std::vector<PaneRow> rows() const = 0;
    // The selected list rows, ascending.
    virtual std::vector<size_t> selection() const = 0;
    virtual PaneTotals totals() const = 0;
    virtual PaneButtons buttons() const = 0;

    // What the user did.
    // A tree node was selected: the list shows its folders and files.
    virtual void nodeSelected(const NodePath& node) = 0;
    // The list's selection changed to these rows.
    virtual void selectionChanged(const std::vector<size_t>& rows) = 0;
    // The tree gained the input focus (the list's selection is cleared).
    virtual void treeEntered() = 0;
};

}  // namespace vkm::gui
