/*
 * Connects a host's Link calls to an in-process Cartridge. Writes go straight to
 * Cartridge::receive. The reply sink installed at construction turns each reply chunk into a pump
 * timer, while a separate wake timer calls Cartridge::wake at the time the card asks for. session_
 * is bumped on every open, close and cable pull and captured by each reply timer, so a delivery
 * scheduled in an earlier session is dropped even if its timer still fires.
 */
#include "sim/sim_link.h"

#include <cmath>
#include <memory>

namespace vkm::sim {

SimLink::SimLink(vkm::EventPump& pump, vkm::Clock& clock, CartridgeConfig cfg)
    : SimLink(pump, clock, std::shared_ptr<Cartridge>(Cartridge::Create(cfg))) {}

SimLink::SimLink(vkm::EventPump& pump, vkm::Clock& clock, std::shared_ptr<Cartridge> cartridge)
    : pump_(pump), clock_(clock), cart_(std::move(cartridge)) {
    install();
}

// Timers capture this, so they are cancelled here. The sink is cleared because the shared
// cartridge can outlive the link.
SimLink::~SimLink() {
    for (auto id : pending_) pump_.cancelTimer(id);
    if (wakeTimer_) pump_.cancelTimer(wakeTimer_);
    cart_->setReplySink(nullptr);
}

void SimLink::install() {
    // The shared id lets the callback remove its own entry from pending_, since the id is known
    // only after postAt returns. Example: a 2.3 ms delay at time 1,000 is due at 1,003.
    cart_->setReplySink([this](std::vector<uint8_t> chunk, double delayMs) {
        // Replies go out only to the port session they belong to.
        auto id = std::make_shared<vkm::EventPump::TimerId>(0);
        // The clock counts whole milliseconds: a reply is due at the next one.
        *id = pump_.postAt(clock_.nowMs() + static_cast<uint64_t>(std::ceil(delayMs)), [this, id, s = session_, c = std::move(chunk)] {
            pending_.erase(*id);
            if (open_ && toCard_ && s == session_ && handler_) handler_(c.data(), c.size());
        });
        pending_.insert(*id);
    });
}

void SimLink::setAnsweringPorts(std::vector<std::string> names) {
    // Giving any list turns off answer-all, so an empty list leaves no port answering.
    allAnswer_ = false;
    answering_ = std::set<std::string>(names.begin(), names.end());
}

void SimLink::setSilentPorts(std::vector<std::string> names) {
    silent_ = std::set<std::string>(names.begin(), names.end());
}

bool SimLink::answers(const std::string& name) const {
    // Silence wins over the answering set.
    if (silent_.count(name)) return false;
    return allAnswer_ || answering_.count(name) > 0;
}

void SimLink::setLineSettings(const LineSettings& s) {
    settings_ = s;
    if (open_ && toCard_) cart_->lineSettingsChanged(s);
}

void SimLink::pullCable() {
    unplugged_ = true;
    // On a closed port, or one not behind the card, pulling only marks the cable out; opening then
    // fails until plugIn().
    if (!open_ || !toCard_) return;
    lost_ = "Input/output error";
    // Nothing more arrives from a vanished device.
    for (auto id : pending_) pump_.cancelTimer(id);
    pending_.clear();
    if (wakeTimer_) pump_.cancelTimer(wakeTimer_);
    wakeTimer_ = 0;
    ++session_;
}

void SimLink::checkUnplugged() {
    if (cardUnplugSeen_ || !cart_->unplugged()) return;
    cardUnplugSeen_ = true;
    pullCable();
}

void SimLink::OpenPort() {
    if (open_) throw vkm::ECommsError(vkm::kPortAlreadyOpenText);
    // A silent name still opens while unplugged; it just never answers.
    if (unplugged_ && answers(name_)) throw vkm::ECommsError(vkm::kPortOpenFailText, "No such file or directory");
    if (!answers(name_) && !silent_.count(name_)) throw vkm::ECommsError(vkm::kPortOpenFailText);
    open_ = true;
    lost_.clear();
    toCard_ = answers(name_);
    ++session_;
    ++openCount_;
    if (toCard_) cart_->portOpened(settings_, clock_.nowMs());
}

void SimLink::ClosePort() {
    if (!open_) return;
    open_ = false;
    lost_.clear();
    ++session_;
    // Bytes still on their way to a closed port are lost.
    for (auto id : pending_) pump_.cancelTimer(id);
    pending_.clear();
    if (wakeTimer_) pump_.cancelTimer(wakeTimer_);
    wakeTimer_ = 0;
    if (toCard_) cart_->portClosed(clock_.nowMs());
    toCard_ = false;
}

bool SimLink::WriteData(const uint8_t* data, size_t len) {
    // Once the line is lost, every write fails. Writes to a silent port are counted but go
    // nowhere.
    if (!open_ || len == 0 || !lost_.empty()) return false;
    bytesWritten_ += len;
    if (!toCard_) return true;
    cart_->receive(data, len, clock_.nowMs());
    // receive() can trigger the card's unplug fault, which must be seen before a wake is scheduled
    // on a line that is gone.
    checkUnplugged();
    if (lost_.empty()) scheduleWake();
    return true;
}

void SimLink::scheduleWake() {
    auto due = cart_->wakeAtMs();
    // A pending timer is kept when the card still wants the same time; otherwise it is replaced or
    // dropped.
    if (wakeTimer_ && (!due || *due != wakeAt_)) {
        pump_.cancelTimer(wakeTimer_);
        wakeTimer_ = 0;
    }
    if (!due || wakeTimer_) return;
    wakeAt_ = *due;
    wakeTimer_ = pump_.postAt(*due, [this] {
        wakeTimer_ = 0;
        cart_->wake(clock_.nowMs());
        checkUnplugged();
        if (lost_.empty()) scheduleWake();
    });
}

}  // namespace vkm::sim
