// The check of a card's serial port on this system: what breaks the serial
// link before a single request is answered, found once and fixed once.
//   - the port must be driven by cdc_acm (the card is a USB CDC ACM device);
//   - the user must be allowed to open it (group membership or an ACL);
//   - ModemManager must leave it alone: it probes new modems with AT
//     commands, which land in the card's protocol;
//   - our udev rule should be installed: it tags the card's port for
//     "uaccess" (an ACL for the user at the seat) and sets
//     ID_MM_DEVICE_IGNORE, so both of the above hold from the next plug-in.
// The facts come from a LinkProbe (udev and the file system); the decisions
// are pure, so they are tested with a probe of made-up facts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkm {

// The card's USB ids as four lower-case hex digits ("1209").
struct UsbIds {
    std::string vendor;
    std::string product;
};
// The ids this program was built for (VKM_USB_VENDOR_ID / VKM_USB_PRODUCT_ID).
UsbIds CardUsbIds();

// The name of our rule file, the folders udev reads rules from (the first
// is where an administrator's rules go, where we install it), and its text.
constexpr const char* kUdevRuleName = "70-velkora-fm.rules";
std::vector<std::string> UdevRuleFolders();
std::string UdevRuleText();

// What the system says about one serial port.
struct PortFacts {
    std::string devnode;          // "/dev/ttyACM0"
    bool known = false;           // udev knows the port
    std::string driver;           // the driver of the USB interface (or device) behind it; empty: none
    std::string vendor, product;  // USB ids of the device behind it; empty when not USB
    std::string mmIgnore;         // ID_MM_DEVICE_IGNORE of the port or a parent; empty when unset
    bool uaccessTag = false;      // the port carries the "uaccess" tag
    bool accessible = false;      // the user may read and write it
    std::string accessDetail;     // "root:dialout 0660; you are not in group dialout"
};

// What the system says beside the ports.
struct LinkEnvironment {
    bool modemManagerRunning = false;
    std::vector<std::string> ruleFiles;  // where our rule file was found
};

// The source of the facts: udev and the file system, or a fake in tests.
class LinkProbe {
public:
    virtual ~LinkProbe() = default;
    // The candidate serial ports, in the detection scan's order.
    virtual std::vector<std::string> ports() = 0;
    virtual PortFacts port(const std::string& devnode) = 0;
    virtual LinkEnvironment environment() = 0;
};
// The probe on libudev, /proc and the rule folders.
std::unique_ptr<LinkProbe> MakeSystemLinkProbe();

enum class LinkCheck : uint8_t { Driver, Access, ModemManager, Rule };
const char* LinkCheckName(LinkCheck c);  // "driver", "access", "modemmanager", "udev-rule"

// What fixes a port that fails.
enum class LinkFix : uint8_t {
    None,         // nothing to fix
    InstallRule,  // install our udev rule, then re-plug the card
    Replug,       // the rule is installed but the port was plugged before it: re-plug
    Manual,       // the rule cannot help (another driver, no seat): the text says what to do
};
const char* LinkFixName(LinkFix f);  // "none", "install-udev-rule", "replug", "manual"

struct LinkFinding {
    LinkCheck check{};
    bool ok = false;
    std::string detail;
};

struct LinkReport {
    std::string port;
    bool card = false;  // the device behind the port has the card's USB ids
    bool ok = false;    // every check passed
    std::vector<LinkFinding> findings;
    LinkFix fix = LinkFix::None;
    std::string why;    // the failures in words; empty when ok
    std::string advice;  // what to do, in words; empty when ok
};

// The decisions: one port's facts against the environment.
LinkReport CheckLink(const PortFacts& facts, const LinkEnvironment& env, const UsbIds& ids);
// Every candidate port of the probe, or only the card's (by USB id, or the
// port named in `cardPort`) when cardsOnly is set.
std::vector<LinkReport> CheckLinks(LinkProbe& probe, const UsbIds& ids, bool cardsOnly,
                                   const std::string& cardPort = {});

// Writes our rule into folder (default: the first of UdevRuleFolders())
// through the atomic writer, mode 0644. False with the reason in *why; a
// user without the right to write there is told it needs root.
bool InstallUdevRule(std::string* why, const std::string& folder = {});

// The command that installs the rule as root through pkexec, given a file
// holding its text: {"pkexec", "/usr/bin/install", "-m", "0644", file, dest}.
std::vector<std::string> PkexecInstallCommand(const std::string& ruleFile);
// The same for a terminal: "sudo install -m 0644 'file' '/etc/udev/rules.d/...'".
std::string SudoInstallCommandText(const std::string& ruleFile);

}  // namespace vkm
