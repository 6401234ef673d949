// Why an operation failed, and the result every card operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vkm {

// What a failure came from.
enum class FaultCause : uint8_t {
    Card,       // the card refused, answered wrongly or not at all (see the code)
    CardGone,   // the line to the card was lost (hang-up, EIO, ENODEV)
    Cancelled,  // the user asked to stop
    NoSpace,    // the card has not enough free space for what was asked
    Package,    // a package or image file that cannot be loaded
    Host,       // a file or folder on this computer
};

// A failure: the catalogue's four-digit fault code (when the failure has
// one) and the system's reason beside it (the card is gone and why, the user
// cancelled, what was short ...).
struct Fault {
    FaultCause cause = FaultCause::Card;
    std::string code;    // "0030"; empty when the failure has no code
    std::string reason;  // empty when the code says it all
    bool empty() const { return code.empty() && reason.empty(); }
    bool operator==(const Fault&) const = default;
};

// What an operation did: ok only when everything it planned was done (and
// read back where it reads back); otherwise the fault that stopped it (empty
// when the failure was a refusal the user was already shown).
struct OpResult {
    bool ok = false;
    Fault fault;
    explicit operator bool() const { return ok; }
    static OpResult Done() { return OpResult{true, {}}; }
    static OpResult Failed(Fault f = {}) { return OpResult{false, std::move(f)}; }
};

}  // namespace vkm
