// The panes of the window over the core's pane model: one adapter per side
// turns FileManagerViews into what a FilePane draws.
#pragma once

#include <functional>
#include <memory>

#include "app/session.h"
#include "pane_backend.h"
#include "ui/views.h"

namespace vkm::gui {

class ViewsPane;

struct PaneBackends {
    PaneBackends();
    ~PaneBackends();
    PaneBackends(PaneBackends&&) noexcept;
    PaneBackends& operator=(PaneBackends&&) noexcept;

    std::unique_ptr<FileManagerViews> views;  // installs the session's view hooks
    std::unique_ptr<ViewsPane> pc;            // "Selected files for install"
    std::unique_ptr<ViewsPane> card;          // "Files listed in Torvik-II/Velkora"
};

// The panes of a session; card is the card-side catalogue source.
PaneBackends MakePaneBackends(Session& s, FileManagerViews::CardSource card);

// One side of FileManagerViews as a PaneBackend.
class ViewsPane final : public PaneBackend {
public:
    ViewsPane(FileManagerViews& views, bool cardSide) : views_(views), card_(cardSide) {}

    void rebuild() override;
    const PaneNode* tree() const override;
    std::optional<NodePath> selectedNode() const override;
    std::vector<PaneRow> rows() const override;
    std::vector<size_t> selection() const override;
    PaneTotals totals() const override;
    PaneButtons buttons() const override;
    void nodeSelected(const NodePath& node) override;
    void selectionChanged(const std::vector<size_t>& rows) override;
    void treeEntered() override;

private:
    PaneModel& model() const { return card_ ? views_.card() : views_.pc(); }
    PaneNode nodeAt(uint32_t index) const;

    FileManagerViews& views_;
    bool card_;
    mutable PaneNode tree_;  // the model's tree as the pane draws it
};

}  // namespace vkm::gui
