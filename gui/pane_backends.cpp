#include "pane_backends.h"

#include <cstdio>

#include "app/codepage.h"
#include "app/logs.h"

namespace vkm::gui {

namespace {

// The loaded entries (Kind not 0), one file row each, all in the root.
class LoadedEntriesPane final : public PaneBackend {
public:
    explicit LoadedEntriesPane(Session& s) : s_(s) {}

    void rebuild() override {
        rows_.clear();
        selected_.clear();
        const auto& table = s_.st.LoadedPackages;
        for (size_t i = 0; i < table.size(); ++i) {
            const VKM_FatData& e = table[i];
            if (e.Kind == 0) continue;
            char key[8];
            std::snprintf(key, sizeof key, "%04X", static_cast<unsigned>(rows_.size()));
            PaneRow r;
            r.brand = ToUtf8FromAnsi(s_, TitleText(e, 0));
            r.info = ToUtf8FromAnsi(s_, TitleText(e, 1)) + " " + ToUtf8FromAnsi(s_, TitleText(e, 2));
            r.space = std::to_string(e.SectorLength) + "Units";
            r.key = key;
            rows_.push_back({r, e.SectorLength});
        }
        root_ = PaneNode{"ROOT", {}};
        buttons_ = PaneButtons{};
        buttons_.selectAll = !rows_.empty();
    }
    const PaneNode* tree() const override { return rows_.empty() ? nullptr : &root_; }
    NodePath selectedNode() const override { return {}; }
    std::vector<PaneRow> nodeSelected(const NodePath& node) override {
        std::vector<PaneRow> out;
        if (!node.empty()) return out;
        out.reserve(rows_.size());
        for (const auto& r : rows_) out.push_back(r.row);
        return out;
    }
    void selectionChanged(const std::vector<std::string>& keys) override {
        selected_ = keys;
        const bool any = !keys.empty();
        buttons_.clearSelection = any;
        buttons_.remove = any;
        buttons_.install = any;
    }
    void treeEntered() override {
        selected_.clear();
        buttons_.remove = true;
        buttons_.install = true;
    }
    PaneTotals totals() const override {
        PaneTotals t;
        uint32_t sum = 0;
        for (const std::string& k : selected_) {
            const size_t i = std::stoul(k, nullptr, 16);
            if (i < rows_.size()) sum += rows_[i].sectors;
        }
        t.required = sum;
        return t;
    }
    PaneButtons buttons() const override { return buttons_; }

private:
    struct Row {
        PaneRow row;
        uint32_t sectors;
    };
    Session& s_;
    std::vector<Row> rows_;
    PaneNode root_;
    std::vector<std::string> selected_;
    PaneButtons buttons_;
};

// A card-side pane with nothing to show yet.
class EmptyPane final : public PaneBackend {
public:
    void rebuild() override {}
    const PaneNode* tree() const override { return nullptr; }
    NodePath selectedNode() const override { return {}; }
    std::vector<PaneRow> nodeSelected(const NodePath&) override { return {}; }
    void selectionChanged(const std::vector<std::string>&) override {}
    void treeEntered() override {}
    PaneTotals totals() const override { return {}; }
    PaneButtons buttons() const override { return {}; }
};

}  // namespace

PaneBackends MakePaneBackends(Session& s) {
    PaneBackends b;
    b.pc = std::make_unique<LoadedEntriesPane>(s);
    b.card = std::make_unique<EmptyPane>();
    return b;
}

}  // namespace vkm::gui
