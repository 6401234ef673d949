// The card engine: one attached cartridge as every front end drives it. It
// owns the session record, detection (Device) with the catalogue readers of
// every card family, the main window's toolkit-free logic (MainForm: the
// detection timer, start-up and close), the generation VI file system
// beside the session, and the operations of both card families behind the
// window's buttons. The window, vkm and the tests create one and call it;
// they keep only what they draw or print. Two engines on two links share
// nothing: a station can serve several cards in one process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/main_form.h"
#include "app/session.h"
#include "bmw/bmw_installer.h"
#include "catalog/journal.h"
#include "crm/crm.h"
#include "device/device.h"
#include "engine/card_workflows.h"
#include "fs6/vkm6_card.h"
#include "tools/maintenance_tools.h"
#include "qc/quality_control.h"
#include "ui/views.h"

namespace vkm {

struct EngineOptions {
    Edition edition{};
    // The port typed by the user; empty: the candidate ports are scanned and
    // detection runs by itself (AutoDetect).
    std::string port;
    // The candidate serial ports in registry order; default: none.
    std::function<std::vector<std::string>()> enumeratePorts;
    // The catalogue readers detection ends with; default: every family's.
    std::optional<CatalogReaders> catalogReaders;
    // How detection treats a run of the card that did not finish: ask
    // (the window) or report (the command line).
    JournalPrompt journalPrompt = JournalPrompt::Ask;
    VKM6CardOptions vi{};
    MainForm::Settings settings{};
    // Runs detection in place of Device::Function_Detect when set (the
    // window redraws around it); the engine's detect() is what it calls.
    std::function<void()> detectHook;
    // The read-back folder; empty: the current directory.
    std::string readBackFolder;
    // Where the CRM exchange finds its folder and program.
    crm::CrmSettings crm{};
    // The maintenance tools' options (the window's debug switch, the link
    // check's probe ...).
    ToolsOptions tools{};
};

class CardEngine {
public:
    // The host, pump, clock and link must outlive the engine. Runs nothing
    // yet: call start() (the window's creation) before anything else.
    CardEngine(Host& host, EventPump& pump, Clock& clock, Link& link, EngineOptions options);
    ~CardEngine();
    CardEngine(const CardEngine&) = delete;
    CardEngine& operator=(const CardEngine&) = delete;

    // The window's creation (FormCreate): initial state, retry count.
    void start();
    // Detection now (scan and identify, or ping the connected card), then
    // the catalogue of the family found.
    void detect();
    // The close: the generation's release request, the port closed. Runs
    // once; the destructor runs it when nobody did.
    void close();

    CardFamily family() const;
    bool connected() const { return session_.st.Connected; }

    // The operations of the connected card behind the file manager's panes
    // and the manual panel; views come from the front end (its panes).
    // The engine keeps one set; the views must outlive it.
    CardWorkflows& workflows(FileManagerViews& views, CardWorkflows::Hooks hooks = {});
    // Ends the workflows (before the views they use go away).
    void dropWorkflows() { workflows_.reset(); }
    // The card-side catalogue of the connected card, for FileManagerViews.
    FileManagerViews::CardSource cardCatalogue();

    Session& session() { return session_; }
    const Session& session() const { return session_; }
    Device& device() { return device_; }
    const Device& device() const { return device_; }
    MainForm& form() { return form_; }
    VKM6Card& vi() { return vi_; }
    const VKM6Card& vi() const { return vi_; }
    crm::Crm& crm() { return crm_; }
    // The maintenance tools on this card (link check, flash test, start-up
    // logo, catalogue clear).
    MaintenanceTools& tools() { return tools_; }
    // The BMW programming-data installer on the generation VI card.
    bmw::BmwInstaller& bmw() { return bmw_; }
    // The quality-control test of the connected card.
    QualityControl& qc() { return qc_; }

private:
    Session session_;
    Device device_;
    VKM6Card vi_;
    MaintenanceTools tools_;
    bmw::BmwInstaller bmw_;
    MainForm form_;
    crm::Crm crm_;
    QualityControl qc_;
    bool autoDetect_;
    std::vector<uint8_t> viMarks_;
    std::unique_ptr<CardWorkflows> workflows_;
    bool closed_ = false;
};

}  // namespace vkm
