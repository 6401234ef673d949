// The window's operations on the connected card: the pane workflows
// (install, delete from the list, delete on the card) with the card
// operations of the connected generation plugged in, and the manual panel's
// buttons. What differs between the card families is asked of the family
// of the connected card (CardFamilyOps); generation VI works through the
// VKM6Card the window keeps beside its session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "crm/print.h"
#include "engine/card_family.h"
#include "fs6/vkm6_card.h"
#include "ui/views.h"
#include "ui/workflows.h"
#include "engine/operations.h"

namespace vkm {

// The card-side catalogue of the connected card: on generation VI the file
// system's list with its newly installed marks and its used and free units;
// nothing while no card is connected. `marks` holds the marks while the pane
// reads them; the session, the card and `marks` must outlive the source.
FileManagerViews::CardSource CardCatalogueOf(const Session& s, const VKM6Card& vi, std::vector<uint8_t>& marks);

class CardWorkflows final : public Workflows {
public:
    struct Hooks {
        // Turns the information log's text red (a failed erase).
        std::function<void()> infoLogRed;
    };
    CardWorkflows(Session& s, FileManagerViews& views, VKM6Card& vi, Hooks hooks = {});
    // The families and the panes' operations refer to this object's members.
    CardWorkflows(const CardWorkflows&) = delete;
    CardWorkflows& operator=(const CardWorkflows&) = delete;

    // Whether the operation can run on the connected card (its generation
    // has it); nothing runs while no card is connected, except deleting from
    // the PC-side list.
    bool available(Operation op) const override;
    OpResult run(Operation op) override;
    std::string customerStatusText() const override { return flows_.CustomerStatusText(); }

    FileManagerWorkflows& panes() { return flows_; }

    // The program and auto buttons: on generation VI the programming run
    // (pending data, then the allocation table and the directory), on the
    // others the whole-card operations.
    OpResult Button_ProgramClick();
    OpResult Button_AutoClick();
    // The read-back of the panel's sector range into a file; the file's path
    // goes to the log.
    OpResult Button_ReadClick();
    // Generation VI: re-initialization after the question, with the repair
    // offered first when the tables disagree.
    OpResult Button_ReInitializeClick();
    // The print workflow on the captures selected on the card side (all the
    // card's captures when none is selected); needs the CRM exchange.
    crm::PrintResult Button_printClick();
    void setCrm(crm::Crm* crm) { crm_ = crm; }
    // Runs after a successful re-initialization (the start-up logo write).
    void setAfterReInitialize(std::function<void()> f) { afterReInitialize_ = std::move(f); }

private:
    CardOperations operations();
    // The family of the connected card (generations I to V while none is
    // connected: nothing runs then).
    CardFamilyOps& family();
    const CardFamilyOps& family() const;
    // The node ids of the selected card-side rows (a folder row gives every
    // file under it), each once.
    std::vector<uint32_t> selectedCardNodes() const;

    Session& s_;
    FileManagerViews& views_;
    VKM6Card& vi_;
    Hooks hooks_;
    std::function<void()> afterReInitialize_;
    FileManagerWorkflows flows_;
    ClassicFamily classic_;
    VIFamily viFamily_;
    crm::Crm* crm_ = nullptr;
};

}  // namespace vkm
