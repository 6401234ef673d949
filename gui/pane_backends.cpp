/*
 * Binds one FileManagerViews to two PaneBackend adapters that differ only by their card flag. Each
 * query reads that side's PaneModel, or the totals and buttons the views share, and each user
 * action goes to the views' matching FAT_IN or FAT_OUT handler. MakePaneBackends builds the views
 * first so that both adapters can hold a reference to them.
 */
#include "pane_backends.h"

namespace vkm::gui {

PaneBackends::PaneBackends() = default;
PaneBackends::~PaneBackends() {
    // The adapters go before the views they read.
    pc.reset();
    card.reset();
    views.reset();
}
// A move transfers the three pointers while the views object stays at its heap address, so the
// moved adapters still refer to the right views.
PaneBackends::PaneBackends(PaneBackends&&) noexcept = default;
PaneBackends& PaneBackends::operator=(PaneBackends&&) noexcept = default;

PaneBackends MakePaneBackends(Session& s, FileManagerViews::CardSource card) {
    PaneBackends b;
    // The views live on the heap so their address stays fixed for the references the two adapters
    // take next.
    b.views = std::make_unique<FileManagerViews>(s, std::move(card));
    b.pc = std::make_unique<ViewsPane>(*b.views, false);
    b.card = std::make_unique<ViewsPane>(*b.views, true);
    return b;
}

void ViewsPane::rebuild() {
    if (card_) {
        views_.ItemFAT_OUT();
    } else {
        views_.ItemFAT_IN();
    }
}

// Copies the model's node at index and then each child, which the model stores as indices into
// nodes(), into a nested PaneNode. The recursion goes as deep as the tree.
PaneNode ViewsPane::nodeAt(uint32_t index) const {
    const TreeNode& n = model().nodes()[index];
    PaneNode out{n.text, {}};
    out.children.reserve(n.children.size());
    for (uint32_t c : n.children) out.children.push_back(nodeAt(c));
    return out;
}

// The cached copy is rebuilt on every call, so the pointed-to tree changes the next time tree()
// runs on this adapter.
const PaneNode* ViewsPane::tree() const {
    if (!model().hasTree()) return nullptr;
    tree_ = nodeAt(PaneModel::kRoot);
    return &tree_;
}

std::optional<NodePath> ViewsPane::selectedNode() const {
    const auto sel = model().selectedNode();
    if (!sel) return std::nullopt;
    return model().nodePath(*sel);
}

std::vector<PaneRow> ViewsPane::rows() const {
    const PaneModel& m = model();
    std::vector<PaneRow> out;
    out.reserve(m.list().size());
    for (const ListRow& r : m.list())
        out.push_back({m.brandText(r), m.infoText(r), m.spaceText(r), m.key(r), r.folder, m.redBold(r)});
    return out;
}

// Scanning in order gives the ascending result. The loop stops once selectedCount() rows are
// found, so the rows below the last selected one are not visited.
std::vector<size_t> ViewsPane::selection() const {
    std::vector<size_t> out;
    const PaneModel& m = model();
    for (size_t i = 0; i < m.list().size() && out.size() < m.selectedCount(); ++i)
        if (m.isSelected(i)) out.push_back(i);
    return out;
}

// Only this side's fields are filled; the others stay empty, which means "not shown".
PaneTotals ViewsPane::totals() const {
    const ViewTotals& t = views_.totals();
    PaneTotals out;
    if (card_) {
        out.freeSpace = t.freeSpace;
        out.usedSpace = t.usedSpace;
    } else {
        out.required = t.selected;
    }
    return out;
}

PaneButtons ViewsPane::buttons() const {
    const ViewButtons& b = views_.buttons();
    // The card side has no install action, so its install flag is always false.
    if (card_) return {b.selectAllOut, b.clearAllOut, b.deleteOut, false};
    return {b.selectAllIn, b.clearAllIn, b.deleteFromList, b.install};
}

void ViewsPane::nodeSelected(const NodePath& node) {
    // A path the model cannot resolve is ignored, and the views are not notified.
    const auto index = model().findPath(node);
    if (!index) return;
    if (card_) {
        views_.TreeView_FAT_OUTChange(*index);
    } else {
        views_.TreeView_FAT_INChange(*index);
    }
}

void ViewsPane::selectionChanged(const std::vector<size_t>& rows) {
    PaneModel& m = model();
    // The model's selection is replaced by exactly the given rows before the views' handler runs,
    // so that handler sees the new selection.
    m.clearSelection();
    for (size_t r : rows) m.setSelected(r, true);
    if (card_) {
        views_.ListView_FAT_OUTSelectItem();
    } else {
        views_.ListView_FAT_INSelectItem();
    }
}

void ViewsPane::treeEntered() {
    if (card_) {
        views_.TreeView_FAT_OUTEnter();
    } else {
        views_.TreeView_FAT_INEnter();
    }
}

}  // namespace vkm::gui
