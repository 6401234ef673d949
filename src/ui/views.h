// The two panes of the file manager as a front end sees them: the PC side
// over the loaded packages, the card side over whatever catalogue the
// connected generation provides, the tree and list events, the totals and the
// enabled state of the pane buttons. A front end forwards its events here and
// redraws from panes(), buttons() and totals() after each call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "app/session.h"
#include "ui/pane.h"

namespace vkm {

// The card's catalogue as the card-side pane takes it, whoever produced it.
// Only read during ItemFAT_OUT.
struct CardCatalogue {
    CardGeneration Generation = gen::I;
    std::span<const VKM_FatData> entries;  // entry i is entries[i - 1]
    // Per entry: added by an install and not yet written (missing: not new).
    std::span<const uint8_t> newlyInstalled;
    uint32_t SectorCount = 0;
    // Generation VI: the file system's used and free sectors (the other
    // generations count the rows).
    uint32_t usedSectors = 0;
    uint32_t freeSectors = 0;
};

// Enabled state of the pane buttons. The two copy buttons ("Copy to
// cartridge" and "BURN") are Session::display.InstallButtonsEnabled.
struct ViewButtons {
    // PC side.
    bool install = false;
    bool deleteFromList = false;
    bool selectAllIn = false;
    bool clearAllIn = false;
    // Card side.
    bool deleteOut = false;
    bool selectAllOut = false;
    bool clearAllOut = false;
    // The check button of the manual panel, as the last install in the debug
    // and R&D layouts left it (with display.ProgramButtonsEnabled).
    bool check = true;
};

// The totals shown under the panes: a number and the catalogue word "Unit",
// empty while not shown.
struct ViewTotals {
    std::string selected;  // PC side
    std::string freeSpace;
    std::string usedSpace;
};

// Text of the space column after a number: "Units" in English, the
// catalogue's "Unit" in the other languages.
std::string UnitsWord(const Session& s);
// "1 Unit", "9 Units": the number, a blank and the word the rows use.
std::string UnitsText(const Session& s, uint64_t n);

class FileManagerViews : public ViewListener {
public:
    using CardSource = std::function<CardCatalogue()>;

    // Listens to the session's view events (ItemFAT_IN, ItemFAT_OUT,
    // ClearPcList, CardTreeToRoot) until destroyed.
    FileManagerViews(Session& s, CardSource cardSource = {});
    ~FileManagerViews() override;
    FileManagerViews(const FileManagerViews&) = delete;
    FileManagerViews& operator=(const FileManagerViews&) = delete;

    void setCardSource(CardSource cardSource) { cardSource_ = std::move(cardSource); }
    // Called after a pane's tree, list or selection was changed by the model
    // (rebuilds, node changes, select-all ...), so a front end can refresh
    // what it shows of that pane.
    using ChangeHandler = std::function<void(const PaneModel&)>;
    void setOnChange(ChangeHandler onChange) { onChange_ = std::move(onChange); }

    // Rebuild a pane whole; the tree selection returns to the folder selected
    // before, or its deepest ancestor that still exists.
    void ItemFAT_IN() override;
    void ItemFAT_OUT() override;
    // Empties the PC-side list and its selected total (a load of an image).
    void ClearPcList() override;

    PaneModel& pc() { return pc_; }
    const PaneModel& pc() const { return pc_; }
    PaneModel& card() { return card_; }
    const PaneModel& card() const { return card_; }
    const ViewButtons& buttons() const { return buttons_; }
    ViewButtons& buttons() { return buttons_; }
    const ViewTotals& totals() const { return totals_; }
    // Generation of the catalogue the card side shows.
    CardGeneration cardGeneration() const { return cardGen_; }

    // A tree node was selected: the list shows its folders and files.
    void TreeView_FAT_INChange(uint32_t node);
    void TreeView_FAT_OUTChange(uint32_t node);
    // A tree gained focus: the list loses its selection and current row.
    void TreeView_FAT_INEnter();
    void TreeView_FAT_OUTEnter();
    // The list selection changed (after PaneModel::setSelected etc.).
    void ListView_FAT_INSelectItem();
    void ListView_FAT_OUTSelectItem();
    // Convenience for front ends: set one row's selection and run the handler.
    void SelectIn(size_t listRow, bool on);
    void SelectOut(size_t listRow, bool on);
    // A double-click on a folder row selects its node; on a file row nothing.
    void ListView_FAT_INDblClick(size_t listRow);
    void ListView_FAT_OUTDblClick(size_t listRow);
    // A character typed in the card-side list: a blank beeps.
    void ListView_FAT_OUTKeyPress(char c);
    void Button_SelectAll_INClick() { setAll(pc_, true); }
    void Button_SelectAll_OUTClick() { setAll(card_, true); }
    void Button_ClearAll_INClick() { setAll(pc_, false); }
    void Button_ClearAll_OUTClick() { setAll(card_, false); }
    // The card-side tree back at its root (after a programming run).
    void CardTreeToRoot() override;

    // Sectors of the selected PC-side rows.
    uint64_t Function_TotalSelectSpace() const { return pc_.selectedSectors(); }
    // Used and free sectors of the card: the rows' sizes against SectorCount
    // (never below 0), or the file system's figures on generation VI.
    uint64_t Function_TotalUseSpace() const;
    uint64_t Function_FreeSpace() const;

    // Legacy-code-page texts to UTF-8 as the panes show them (one
    // conversion set up per call).
    AnsiToUtf8 legacyText() const;

private:
    void rebuild(PaneModel& pane, std::vector<FAT_ShowItem> items, std::vector<uint8_t> rowNew);
    void showSelectedTotal();
    // The pane's selection handler, then the change notice.
    void selectionChanged(PaneModel& pane);
    // Selects every row of the pane's list (on) or none.
    void setAll(PaneModel& pane, bool on);
    void changed(const PaneModel& pane) {
        if (onChange_) onChange_(pane);
    }

    Session& s_;
    CardSource cardSource_;
    ChangeHandler onChange_;
    PaneModel pc_{false};
    PaneModel card_{true};
    ViewButtons buttons_;
    ViewTotals totals_;
    CardGeneration cardGen_ = gen::I;
    uint32_t cardSectorCount_ = 0;
    uint32_t viUsed_ = 0, viFree_ = 0;
};

}  // namespace vkm
