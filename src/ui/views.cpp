/*
 * Keeps the PC-side and card-side pane models, the pane buttons and the space totals in step with
 * the session. The constructor registers the object in the session's view list so the session's
 * view events reach it, and the destructor takes it out again. ItemFAT_IN and ItemFAT_OUT rebuild
 * a pane whole, from the loaded packages or from the card source's catalogue, and rebuild puts the
 * earlier tree selection back. The tree and list handlers then adjust selection, buttons and
 * totals. The rebuild and tree handlers finish with changed(), which calls the front end's handler
 * only when one is set.
 */
#include "ui/views.h"

#include <memory>

#include "app/codepage.h"
#include "app/logs.h"
#include "app/window_messages.h"

namespace vkm {

// Only uiLanguage 0 gets an "s" appended; every other language uses the catalogue word unchanged.
std::string UnitsWord(const Session& s) {
    std::string w = Msg(s, msg::Unit);
    if (s.edition.uiLanguage == 0) w += "s";
    return w;
}

std::string UnitsText(const Session& s, uint64_t n) {
    // Only n == 1 takes the singular, so 0 also gets the plural word. Example: n = 9 in language 0
    // gives "9 " plus the catalogue word plus "s".
    return std::to_string(n) + ' ' + (n == 1 ? Msg(s, msg::Unit) : UnitsWord(s));
}

FileManagerViews::FileManagerViews(Session& s, CardSource cardSource) : s_(s), cardSource_(std::move(cardSource)) {
    // The object is registered by address, so the session's events reach this instance until the
    // destructor removes it.
    s_.views.add(this);
}

FileManagerViews::~FileManagerViews() { s_.views.remove(this); }

AnsiToUtf8 FileManagerViews::legacyText() const {
    // One converter is built per call, and the returned callable holds a share of it, so it stays
    // valid after this returns. The code page is read now, so a later code-page change needs a
    // fresh call.
    auto conv = std::make_shared<AnsiToUtf8Converter>(AnsiCodePage(s_));
    return [conv](std::string_view t) { return (*conv)(t); };
}

void FileManagerViews::rebuild(PaneModel& pane, std::vector<FAT_ShowItem> items, std::vector<uint8_t> rowNew) {
    std::vector<std::string> remembered;
    // The path is taken before build, because build replaces the tree the selected node belongs
    // to.
    if (auto sel = pane.selectedNode()) remembered = pane.nodePath(*sel);
    // The word is set again on every rebuild, so a language change shows on the next rebuild.
    pane.setFilesWord(std::string(WindowText(winmsg::Files, s_.edition.uiLanguage)));
    pane.build(std::move(items), std::move(rowNew), UnitsWord(s_));
    // With no tree there is nothing to select, and the list stays as build left it.
    if (!pane.hasTree()) return;
    // The root, then each remembered folder that still exists; only the last
    // node reached fills the list.
    uint32_t node = PaneModel::kRoot;
    for (const auto& text : remembered) {
        auto child = pane.findChild(node, text);
        // Example: if the remembered path is A/B/C and B is gone, A is selected; if A is gone, the
        // root is selected.
        if (!child) break;
        node = *child;
    }
    pane.selectNode(node);
}

void FileManagerViews::ItemFAT_IN() {
    Debug_function_trace(s_, "ItemFAT_IN");
    Memo2_Lines_Add(s_, "", "ItemFAT_IN");
    // All PC-side buttons start off. selectAllIn comes back only if a tree was built, and the
    // others come back only once a selection or tree focus enables them.
    buttons_.install = buttons_.selectAllIn = buttons_.clearAllIn = buttons_.deleteFromList = false;
    totals_.selected.clear();
    // The empty rowNew means no PC-side row is ever shown as new.
    rebuild(pc_, BuildItemTable(s_.st.LoadedPackages, legacyText()), {});
    // Marks of entries no longer in the table (an emptied table) go with them.
    if (s_.st.InstalledMark.size() > s_.st.LoadedCount()) s_.st.InstalledMark.resize(s_.st.LoadedCount());
    buttons_.selectAllIn = pc_.hasTree();
    showSelectedTotal();
    changed(pc_);
}

void FileManagerViews::ItemFAT_OUT() {
    Debug_function_trace(s_, "ItemFAT_OUT");
    Memo2_Lines_Add(s_, "", "ItemFAT_OUT");
    buttons_.deleteOut = buttons_.selectAllOut = buttons_.clearAllOut = false;
    totals_.freeSpace.clear();
    totals_.usedSpace.clear();

    // With no card source set, an empty catalogue is used, which empties the card pane below.
    const CardCatalogue cat = cardSource_ ? cardSource_() : CardCatalogue{};
    cardGen_ = cat.Generation;
    cardSectorCount_ = cat.SectorCount;
    viUsed_ = cat.usedSectors;
    viFree_ = cat.freeSectors;
    uint32_t inUse = 0;
    for (const auto& e : cat.entries)
        if (e.Kind != 0) ++inUse;
    s_.st.CardEntryCount = inUse;

    // On an empty catalogue the generation and sector figures are still recorded, but the free and
    // used totals stay empty and the card buttons stay off.
    if (cat.entries.empty()) {
        card_.clear();
        changed(card_);
        return;
    }
    std::vector<FAT_ShowItem> items = BuildItemTable(cat.entries, legacyText());
    std::vector<uint8_t> rowNew(items.size(), 0);
    for (size_t r = 0; r < items.size(); ++r) {
        const uint32_t first = items[r].ShowEntries.front();
        // Entry numbers are 1-based, so the row's first entry n is read at newlyInstalled[n - 1].
        // Example: first entry 3 with only 2 flags gives "not new".
        rowNew[r] = first <= cat.newlyInstalled.size() && cat.newlyInstalled[first - 1] != 0;
    }
    rebuild(card_, std::move(items), std::move(rowNew));
    buttons_.selectAllOut = card_.hasTree();
    // Unlike UnitsText, no blank goes between the number and the word.
    totals_.freeSpace = std::to_string(Function_FreeSpace()) + Msg(s_, msg::Unit);
    totals_.usedSpace = std::to_string(Function_TotalUseSpace()) + Msg(s_, msg::Unit);
    changed(card_);
}

void FileManagerViews::ClearPcList() {
    // Nothing stays selected, yet the list keeps showing the folder the
    // tree has selected: an empty list under a tree full of folders reads
    // as if the packages were gone.
    if (const auto node = pc_.selectedNode()) pc_.selectNode(*node);
    else pc_.clearList();
    totals_.selected.clear();
    changed(pc_);
}

void FileManagerViews::showSelectedTotal() {
    totals_.selected = std::to_string(Function_TotalSelectSpace()) + Msg(s_, msg::Unit);
}

uint64_t FileManagerViews::Function_TotalUseSpace() const {
    // Generation VI reports the figures stored at the last ItemFAT_OUT; the other generations
    // report the sum of the current rows' sectors.
    return cardGen_ == gen::VI ? viUsed_ : card_.totalSectors();
}

uint64_t FileManagerViews::Function_FreeSpace() const {
    if (cardGen_ == gen::VI) return viFree_;
    const uint64_t used = card_.totalSectors();
    // The result is clamped at 0. Example: SectorCount 100 with 40 used gives 60, and with 120
    // used it gives 0.
    return used < cardSectorCount_ ? cardSectorCount_ - used : 0;
}

void FileManagerViews::TreeView_FAT_INChange(uint32_t node) {
    pc_.selectNode(node);
    changed(pc_);
}

void FileManagerViews::TreeView_FAT_OUTChange(uint32_t node) {
    card_.selectNode(node);
    changed(card_);
}

void FileManagerViews::TreeView_FAT_INEnter() {
    pc_.clearSelection();
    pc_.setCurrentRow(std::nullopt);
    // Install and delete become enabled even with nothing selected; Button_InstallClick then
    // selects every row.
    buttons_.install = buttons_.deleteFromList = true;
    s_.display.InstallButtonsEnabled = true;
    changed(pc_);
}

void FileManagerViews::TreeView_FAT_OUTEnter() {
    card_.clearSelection();
    card_.setCurrentRow(std::nullopt);
    buttons_.deleteOut = true;
    changed(card_);
}

void FileManagerViews::ListView_FAT_INSelectItem() {
    const bool any = pc_.selectedCount() > 0;
    buttons_.install = buttons_.clearAllIn = buttons_.deleteFromList = any;
    // The copy buttons are only switched on here, never off.
    if (any) s_.display.InstallButtonsEnabled = true;
    showSelectedTotal();
}

void FileManagerViews::ListView_FAT_OUTSelectItem() {
    const bool any = card_.selectedCount() > 0;
    buttons_.deleteOut = buttons_.clearAllOut = any;
}

void FileManagerViews::SelectIn(size_t listRow, bool on) {
    // The handler runs only when setSelected returns true, and no change notice is sent.
    if (pc_.setSelected(listRow, on)) ListView_FAT_INSelectItem();
}

void FileManagerViews::SelectOut(size_t listRow, bool on) {
    if (card_.setSelected(listRow, on)) ListView_FAT_OUTSelectItem();
}

void FileManagerViews::ListView_FAT_INDblClick(size_t listRow) {
    // The bounds check comes first. For a folder row, index is the tree node to select.
    if (listRow < pc_.list().size() && pc_.list()[listRow].folder) TreeView_FAT_INChange(pc_.list()[listRow].index);
}

void FileManagerViews::ListView_FAT_OUTDblClick(size_t listRow) {
    if (listRow < card_.list().size() && card_.list()[listRow].folder)
        TreeView_FAT_OUTChange(card_.list()[listRow].index);
}

void FileManagerViews::ListView_FAT_OUTKeyPress(char c) {
    // Characters other than a blank are ignored.
    if (c == ' ') s_.host.beep();
}

void FileManagerViews::selectionChanged(PaneModel& pane) {
    // Any pane other than pc_ is treated as the card side.
    if (&pane == &pc_) ListView_FAT_INSelectItem();
    else ListView_FAT_OUTSelectItem();
    changed(pane);
}

void FileManagerViews::setAll(PaneModel& pane, bool on) {
    if (on) pane.selectAll();
    else pane.clearSelection();
    selectionChanged(pane);
}

void FileManagerViews::CardTreeToRoot() {
    // With no tree there is nothing to select, and no change notice is sent.
    if (!card_.hasTree()) return;
    card_.selectNode(PaneModel::kRoot);
    changed(card_);
}

}  // namespace vkm
