#include "engine/card_engine.h"

#include "catalog/card_ops.h"
#include "crm/capture.h"
#include "device/sector_ops.h"

namespace vkm {

namespace {
// The window logic's hooks: detection and the close-time release of the
// device layer, detection through the front end's hook when it has one.
MainForm::Hooks EngineHooks(Device& device, std::function<void()> detectHook) {
    MainForm::Hooks hooks = MainForm::DeviceHooks(device);
    if (detectHook) hooks.Function_Detect = std::move(detectHook);
    return hooks;
}

// A ".raw4" picture read back from the card is stored packed (4 bits a
// pixel); it is saved expanded to a byte a pixel, the capture format.
VKM6CardOptions WithRaw4Conversion(VKM6CardOptions o) {
    if (!o.raw4Conversion) o.raw4Conversion = [](const std::vector<uint8_t>& packed) { return crm::ExpandRaw4(packed); };
    return o;
}
}  // namespace

CardEngine::CardEngine(Host& host, EventPump& pump, Clock& clock, Link& link, EngineOptions options)
    : session_(options.edition, host, pump, clock, link),
      device_(session_),
      vi_(session_, WithRaw4Conversion(std::move(options.vi))),
      tools_(session_, vi_, std::move(options.tools)),
      bmw_(session_, vi_),
      form_(session_, EngineHooks(device_, std::move(options.detectHook)), std::move(options.settings)),
      crm_(pump, clock, std::move(options.crm)),
      qc_(session_),
      autoDetect_(options.port.empty()) {
    DeviceOptions& o = device_.options();
    if (options.enumeratePorts) o.enumeratePorts = std::move(options.enumeratePorts);
    o.typedPort = options.port;
    o.catalog = options.catalogReaders ? *options.catalogReaders
                                       : vi_.catalogReaders(ClassicCatalogReaders(options.journalPrompt));
    // A card brought from the generation V layout to the file system gets
    // its start-up logo back.
    if (o.catalog.updateVIFileSystem) {
        o.catalog.updateVIFileSystem = [this, update = std::move(o.catalog.updateVIFileSystem)](Session& s) {
            const bool ok = update(s);
            if (ok) tools_.write_LOGOClick();
            return ok;
        };
    }
    session_.st.ReadBackFolder = options.readBackFolder;
}

CardEngine::~CardEngine() {
    close();
    workflows_.reset();
}

void CardEngine::start() {
    form_.FormCreate();
    session_.st.AutoDetect = autoDetect_;
}

void CardEngine::detect() { device_.Function_Detect(); }

void CardEngine::close() {
    if (closed_) return;
    closed_ = true;
    form_.FormClose();
}

CardFamily CardEngine::family() const { return FamilyOf(session_.st); }

FileManagerViews::CardSource CardEngine::cardCatalogue() { return CardCatalogueOf(session_, vi_, viMarks_); }

CardWorkflows& CardEngine::workflows(FileManagerViews& views, CardWorkflows::Hooks hooks) {
    if (!workflows_) {
        workflows_ = std::make_unique<CardWorkflows>(session_, views, vi_, std::move(hooks));
        workflows_->setCrm(&crm_);
        // A re-initialized card gets its start-up logo back.
        workflows_->setAfterReInitialize([this] { tools_.write_LOGOClick(); });
    }
    return *workflows_;
}

}  // namespace vkm
