/*
 * Turns what udev, the file system and /proc say about serial ports into verdicts, and installs
 * the udev rule. SystemLinkProbe gathers one PortFacts per device node and one LinkEnvironment per
 * run; CheckLink then judges those facts without touching the system. It records all four
 * findings, and on failure picks a single LinkFix in a fixed priority: driver, then rule, then
 * re-plug, then access. CheckLinks applies CheckLink to every port the probe lists.
 * InstallUdevRule and the two command builders all target the first folder of UdevRuleFolders().
 */
#include "tools/link_check.h"

#include <dirent.h>
#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/atomic_file.h"
#include "serial/port_discovery.h"
#include "tools/udev_rule_text.h"

namespace vkm {

UsbIds CardUsbIds() { return {kCardUsbVendorId, kCardUsbProductId}; }

// The order matters: the first entry is the install target for InstallUdevRule,
// PkexecInstallCommand and SudoInstallCommandText, and environment() reports found rule files in
// this order.
std::vector<std::string> UdevRuleFolders() {
    return {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
}

std::string UdevRuleText() { return kUdevRuleText; }

// A value outside the four enumerators, for example one made by a cast, falls through the switch
// to "?".
const char* LinkCheckName(LinkCheck c) {
    switch (c) {
        case LinkCheck::Driver: return "driver";
        case LinkCheck::Access: return "access";
        case LinkCheck::ModemManager: return "modemmanager";
        case LinkCheck::Rule: return "udev-rule";
    }
    return "?";
}

const char* LinkFixName(LinkFix f) {
    switch (f) {
        case LinkFix::None: return "none";
        case LinkFix::InstallRule: return "install-udev-rule";
        case LinkFix::Replug: return "replug";
        case LinkFix::Manual: return "manual";
    }
    return "?";
}

LinkReport CheckLink(const PortFacts& f, const LinkEnvironment& env, const UsbIds& ids) {
    LinkReport r;
    r.port = f.devnode;
    // Requiring a non-empty vendor keeps a port that is not USB, whose ids are empty, from
    // matching empty ids.
    r.card = !f.vendor.empty() && f.vendor == ids.vendor && f.product == ids.product;
    auto add = [&r](LinkCheck c, bool ok, std::string detail) { r.findings.push_back({c, ok, std::move(detail)}); };

    // The driver detail is chosen in this order: cdc_acm bound, port unknown to udev, nothing
    // bound, some other driver.
    const bool driverOk = f.driver == "cdc_acm";
    add(LinkCheck::Driver, driverOk,
        driverOk ? "driven by cdc_acm"
                 : !f.known ? "udev does not know this port"
                 : f.driver.empty() ? "no driver is bound to the device behind it; the card needs cdc_acm"
                                    : "driven by " + f.driver + ", not cdc_acm");
    add(LinkCheck::Access, f.accessible,
        (f.accessible ? "you may open it" : "you may not open it") +
            (f.accessDetail.empty() ? std::string() : " (" + f.accessDetail + ")"));
    // Only the exact text "1" counts as ignored; "0" or any other value leaves ModemManager free
    // to probe the port.
    const bool mmIgnored = f.mmIgnore == "1";
    const bool mmOk = !env.modemManagerRunning || mmIgnored;
    add(LinkCheck::ModemManager, mmOk,
        !env.modemManagerRunning ? "ModemManager is not running"
        : mmIgnored              ? "ModemManager runs but leaves the port alone (ID_MM_DEVICE_IGNORE=1)"
                                 : "ModemManager runs and may probe the port with AT commands (ID_MM_DEVICE_IGNORE "
                                   "is not set)");
    // ruleFiles is never empty when the rule is found, so front() is the path reported to the
    // user.
    const bool ruleOk = !env.ruleFiles.empty();
    add(LinkCheck::Rule, ruleOk, ruleOk ? "installed: " + env.ruleFiles.front() : std::string("not installed"));

    // All four findings are recorded either way. On failure, why joins the failing ones, for
    // example "access: you may not open it; udev-rule: not installed".
    r.ok = driverOk && f.accessible && mmOk && ruleOk;
    if (r.ok) return r;
    for (const LinkFinding& x : r.findings) {
        if (x.ok) continue;
        if (!r.why.empty()) r.why += "; ";
        r.why += std::string(LinkCheckName(x.check)) + ": " + x.detail;
    }
    // A wrong or missing driver is checked first because no udev rule can fix it; its advice
    // depends on whether udev knows the port with no driver bound.
    if (!driverOk) {
        r.fix = LinkFix::Manual;
        r.advice = f.known && f.driver.empty()
                       ? "Load the cdc_acm module ('sudo modprobe cdc_acm') and plug the card in again."
                       : "This port is not a card's USB serial port; a card shows up as /dev/ttyACM<n>.";
        return r;
    }
    if (!ruleOk) {
        r.fix = LinkFix::InstallRule;
        r.advice = "Install the udev rule ('sudo vkm doctor --install-udev-rule'), then un-plug the card and plug it "
                   "in again.";
        // The id notice is added only when the device's ids are known and differ, so a port that
        // is not USB gets no comparison.
        if (!r.card && !f.vendor.empty())
            r.advice += " The rule matches USB id " + ids.vendor + ":" + ids.product + "; this device is " +
                        f.vendor + ":" + f.product + ".";
        return r;
    }
    // The rule is installed. A port that does not carry what it sets was
    // plugged in before it (or is not the card it matches).
    const bool applied = mmIgnored && f.uaccessTag;
    // Both effects of the rule must be present. For example, a port with mmIgnore "1" but no
    // uaccess tag counts as not applied.
    if (!applied) {
        // A port with unknown USB ids is given the benefit of the doubt and told to re-plug, like
        // the card.
        if (r.card || f.vendor.empty()) {
            r.fix = LinkFix::Replug;
            r.advice = "Un-plug the card and plug it in again: the udev rule applies from the next plug-in.";
        } else {
            r.fix = LinkFix::Manual;
            r.advice = "The udev rule matches USB id " + ids.vendor + ":" + ids.product + ", but this device is " +
                       f.vendor + ":" + f.product + "; rebuild with VKM_USB_VENDOR_ID/VKM_USB_PRODUCT_ID set to it.";
        }
        return r;
    }
    // Here the driver is fine, the rule is present and applied, and mmIgnored makes the
    // ModemManager check pass. So access is the only check that can have failed.
    r.fix = LinkFix::Manual;
    r.advice = "The rule gives access to the user logged in at the machine's seat; from elsewhere (ssh), add "
               "yourself to the port's group ('sudo usermod -aG <group> $USER') and log in again.";
    return r;
}

// The environment is probed once and shared by every port. A non-empty cardPort marks that port as
// the card after CheckLink, so it survives cardsOnly even without matching ids.
std::vector<LinkReport> CheckLinks(LinkProbe& probe, const UsbIds& ids, bool cardsOnly, const std::string& cardPort) {
    const LinkEnvironment env = probe.environment();
    std::vector<LinkReport> out;
    for (const std::string& p : probe.ports()) {
        LinkReport r = CheckLink(probe.port(p), env, ids);
        if (!cardPort.empty() && p == cardPort) r.card = true;
        if (cardsOnly && !r.card) continue;
        out.push_back(std::move(r));
    }
    return out;
}

bool InstallUdevRule(std::string* why, const std::string& folderIn) {
    // An empty folder argument selects the default install folder.
    const std::string folder = folderIn.empty() ? UdevRuleFolders().front() : folderIn;
    const std::string path = folder + "/" + kUdevRuleName;
    // Checking write access first allows a hint about root. errno is copied at once because the
    // string building that follows may change it.
    if (::access(folder.c_str(), W_OK) != 0) {
        const int e = errno;
        *why = "cannot write " + path + ": " + std::strerror(e) +
               (e == EACCES || e == EPERM || e == EROFS ? " (installing the rule needs root: run it with sudo)" : "");
        return false;
    }
    const std::string text = UdevRuleText();
    const FileWriteResult w = WriteFileAtomic(path, [&](AtomicFile& f) {
        return f.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    });
    if (!w) {
        *why = "cannot write " + path + ": " + w.error;
        return false;
    }
    // Mode 0644 lets udev read the file. If this fails, false is returned while the file already
    // written stays in place.
    if (::chmod(path.c_str(), 0644) != 0) {
        *why = "cannot make " + path + " readable by udev: " + std::strerror(errno);
        return false;
    }
    return true;
}

// The arguments are passed as a vector rather than through a shell, so the file name needs no
// quoting here.
std::vector<std::string> PkexecInstallCommand(const std::string& ruleFile) {
    return {"pkexec", "/usr/bin/install", "-m", "0644", ruleFile, UdevRuleFolders().front() + "/" + kUdevRuleName};
}

namespace {
// Wraps the text in single quotes and turns each embedded quote into '\'' . For example, it's
// becomes 'it'\''s', which a POSIX shell reads back as the original text.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

std::string SudoInstallCommandText(const std::string& ruleFile) {
    return "sudo install -m 0644 " + ShellQuote(ruleFile) + " " +
           ShellQuote(UdevRuleFolders().front() + "/" + kUdevRuleName);
}

// ---------------------------------------------------------------------------
// The system probe

namespace {

// A single deleter type with two overloads, usable for both udev handles held in unique_ptr.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string Str(const char* s) { return s ? s : ""; }

// The effective group is checked separately because getgroups need not include it. The first call
// sizes the buffer, and m may come back smaller if the group list changed in between.
bool InGroup(gid_t g) {
    if (::getegid() == g) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int m = ::getgroups(n, groups.data());
    return m > 0 && std::find(groups.begin(), groups.begin() + m, g) != groups.begin() + m;
}

// A 4096-byte buffer is used. On any error, including an entry too large for the buffer, or when
// no entry exists, the numeric id is returned as text.
std::string GroupName(gid_t g) {
    struct group gr {};
    struct group* res = nullptr;
    std::vector<char> buf(4096);
    if (::getgrgid_r(g, &gr, buf.data(), buf.size(), &res) == 0 && res) return res->gr_name;
    return std::to_string(g);
}

std::string UserName(uid_t u) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(4096);
    if (::getpwuid_r(u, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
    return std::to_string(u);
}

// errno from access() is saved before stat() can overwrite it. The detail reads owner, group and
// the permission bits in octal, for example "root:dialout 0660".
void FillAccess(PortFacts& f) {
    f.accessible = ::access(f.devnode.c_str(), R_OK | W_OK) == 0;
    const int e = errno;
    struct stat st {};
    if (::stat(f.devnode.c_str(), &st) != 0) {
        f.accessDetail = std::strerror(errno);
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    f.accessDetail = UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + mode;
    if (!f.accessible) {
        if (!InGroup(st.st_gid)) f.accessDetail += "; you are not in group " + GroupName(st.st_gid);
        // EACCES is the ordinary denial, already explained by the mode and group, so only other
        // errors are spelled out. When the port is accessible, e is not used.
        if (e != EACCES) f.accessDetail += std::string("; ") + std::strerror(e);
    }
}

// Scans only the numeric entries of /proc, which are processes, and compares each comm line
// exactly. If /proc cannot be opened, the result is "not running".
bool ModemManagerRunning() {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        if (comm && std::getline(comm, name) && name == "ModemManager") return true;
    }
    return false;
}

class SystemLinkProbe final : public LinkProbe {
public:
    std::vector<std::string> ports() override { return EnumerateSerialPorts(); }

    // Access facts are filled before udev is asked, so a port that is not a character device, or
    // one udev cannot find, still reports them with known left false.
    PortFacts port(const std::string& devnode) override {
        PortFacts f;
        f.devnode = devnode;
        FillAccess(f);
        std::unique_ptr<udev, UdevUnref> u(udev_new());
        struct stat st {};
        if (!u || ::stat(devnode.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return f;
        std::unique_ptr<udev_device, UdevUnref> dev(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
        if (!dev) return f;
        f.known = true;
        udev_list_entry* tag;
        udev_list_entry_foreach(tag, udev_device_get_tags_list_entry(dev.get())) {
            if (Str(udev_list_entry_get_name(tag)) == "uaccess") f.uaccessTag = true;
        }
        // Parents are owned by the child device.
        for (udev_device* d = dev.get(); d; d = udev_device_get_parent(d)) {
            // The first non-empty value wins, so the port's own property beats any parent's.
            if (f.mmIgnore.empty()) f.mmIgnore = Str(udev_device_get_property_value(d, "ID_MM_DEVICE_IGNORE"));
            const std::string subsystem = Str(udev_device_get_subsystem(d));
            const std::string type = Str(udev_device_get_devtype(d));
            // The tty itself is skipped. A driver bound at USB-device level is ignored, so the
            // interface's driver is taken. For example, ttyACM0, then an interface with cdc_acm,
            // then a device with usb yields "cdc_acm".
            if (d != dev.get() && f.driver.empty() && udev_device_get_driver(d) &&
                (subsystem != "usb" || type == "usb_interface"))
                f.driver = Str(udev_device_get_driver(d));
            // The walk stops at the USB device, which carries the ids as hex sysattrs; parents
            // above it are never visited.
            if (subsystem == "usb" && type == "usb_device") {
                f.vendor = Str(udev_device_get_sysattr_value(d, "idVendor"));
                f.product = Str(udev_device_get_sysattr_value(d, "idProduct"));
                break;
            }
        }
        return f;
    }

    LinkEnvironment environment() override {
        LinkEnvironment env;
        env.modemManagerRunning = ModemManagerRunning();
        std::vector<std::string> seen;
        for (const std::string& folder : UdevRuleFolders()) {
            const std::string p = folder + "/" + kUdevRuleName;
            struct stat st {};
            // Only a regular file counts; a missing entry or a directory of that name is skipped.
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // /lib is often /usr/lib: one file, listed once.
            std::error_code ec;
            // Duplicates are found by canonical path, but the path listed is the one under the
            // folder where it was found first.
            const std::string real = std::filesystem::canonical(p, ec).string();
            if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
            seen.push_back(real);
            env.ruleFiles.push_back(p);
        }
        return env;
    }
};

}  // namespace

// The factory hands back the udev-based probe, owned by the caller.
std::unique_ptr<LinkProbe> MakeSystemLinkProbe() { return std::make_unique<SystemLinkProbe>(); }

}  // namespace vkm
