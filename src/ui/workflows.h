// The install and delete workflows behind the pane buttons. The card work of
// each generation (planning an install, programming, reading the catalogue
// back, deleting on the card) is plugged in as CardOperations, so the same
// controller serves generations I to V and VI.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "ui/views.h"

namespace vkm {

// Windows key code of the Delete key.
constexpr int kDeleteKey = 46;

// The card operations the workflows call; the generation decides which one
// runs. An operation that is not set fails (its workflow step reports the
// failure) or, for a void one, does nothing.
struct CardOperations {
    // Adds one PC-side row (index into the PC item table) to the card's
    // catalogue plan: generations I to V and VI respectively.
    std::function<bool(uint32_t row)> Function_FATADD;
    std::function<bool(uint32_t row)> VKM6_Function_FATADD;
    // Generation VI: whether these loaded entries (1-based), added in this
    // order, find room on the card. Not set: the rows' sizes are held
    // against the free space.
    std::function<bool(const std::vector<uint32_t>& entries)> VKM6_InstallFits;
    // Generation VI: the cartridge-side catalogue list from the directory tree.
    std::function<void()> VKM6_Build_FAT_OUT_UI;
    // The automatic program run.
    std::function<bool()> Function_Auto;
    // Reading the catalogue back after a run (generations I to V, test unit).
    std::function<bool()> Function_Read_MAPPING_TABLE;
    std::function<bool()> Function_ReadFAT;
    // Generation VI: writing the tables after a run.
    std::function<bool()> VKM6_update_alloc_table;
    std::function<bool()> VKM6_Write_FAT_Central_Directory_Table;
    // Deleting the selected card-side rows: false when what was asked was
    // not done (the delete failed on the card); true also when nothing was
    // selected or the user declined.
    std::function<bool()> function_VKM3_DELETE;
    std::function<bool()> function_VKM6_DELETE;
    // Whether the card's plan holds anything to write after the install
    // passes; false (every row refused or skipped) leaves the card alone.
    // Not set: the card is always programmed.
    std::function<bool()> PlanHasChanges;
};

// Starts a new programming plan: ProgramImage becomes 12 blank sectors and
// the program and erase-first marks of the card's sectors are cleared.
void StartNewProgramPlan(Session& s);

class FileManagerWorkflows {
public:
    FileManagerWorkflows(Session& s, FileManagerViews& views, CardOperations ops = {});
    ~FileManagerWorkflows();
    FileManagerWorkflows(const FileManagerWorkflows&) = delete;
    FileManagerWorkflows& operator=(const FileManagerWorkflows&) = delete;

    CardOperations& operations() { return ops_; }

    // Install button, "Copy to cartridge" and "BURN". Done when every row
    // was planned and, in the editions that program at once, written and
    // read back; otherwise the fault that stopped it.
    OpResult Button_InstallClick();
    OpResult Button_Copy2CardClick() { return Button_InstallClick(); }
    OpResult Button1Click() { return Button_InstallClick(); }
    // Removes the selected PC-side rows' entries from the loaded packages
    // (all rows when none is selected).
    void Button_DeleteINClick();
    // Drops the installed entries from the loaded packages and closes the gaps.
    void Function_FatDelIN();
    // Card-side delete of the connected generation.
    OpResult Button_DELClick();
    // Keys in the lists: Delete runs the pane's delete.
    void ListView_FAT_INKeyDown(int key);
    void ListView_FAT_OUTKeyDown(int key);
    // The maintenance panel's folder-limit check, alone.
    void Button_file_number_limited_checkClick();

    // The PC-side rows the selection names (folder rows give every row under
    // them), in list order.
    std::vector<uint32_t> InstallList() const { return views_.pc().selectedRows(); }
    // The customer layout's status text.
    const std::string& CustomerStatusText() const { return customerStatus_; }

private:
    bool installRow(uint32_t row);
    // Whether the rows (system software rows marked) find room on the card.
    bool fitsOnCard(const std::vector<uint32_t>& rows, const std::vector<uint8_t>& system) const;
    bool rereadCatalogue();
    bool programAtOnce();
    void setProgressBarsZero();

    Session& s_;
    FileManagerViews& views_;
    CardOperations ops_;
    std::string customerStatus_;
};

}  // namespace vkm
