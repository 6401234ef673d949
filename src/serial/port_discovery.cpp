#include "serial/port_discovery.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace vkm {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A tty device is a real serial port when a bus device with a driver stands
// behind it. The 8250 driver also registers placeholder ports for legacy
// addresses; those report UART type 0 ("unknown").
bool isRealSerialPort(udev_device* dev) {
    const char* sysname = udev_device_get_sysname(dev);
    if (!sysname || !udev_device_get_devnode(dev)) return false;
    udev_device* parent = udev_device_get_parent(dev);
    if (!parent) return false;  // virtual: consoles, ptmx, ptys
    if (startsWith(sysname, "ttyACM") || startsWith(sysname, "ttyUSB")) return true;
    // Other ports need a bound driver somewhere up the chain.
    bool driver = false;
    for (udev_device* d = parent; d && !driver; d = udev_device_get_parent(d))
        driver = udev_device_get_driver(d) != nullptr;
    if (!driver) return false;
    const char* type = udev_device_get_sysattr_value(dev, "type");
    if (type && std::strcmp(type, "0") == 0) return false;
    return true;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Compare the runs as numbers without converting: skip leading
            // zeros, then the longer run is larger, else compare digits.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            if (ie - i != je - j) return ie - i < je - j;  // fewer leading zeros first
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> EnumerateSerialPorts() {
    std::vector<std::string> ports;
    std::unique_ptr<udev, UdevDeleter> u(udev_new());
    if (!u) return ports;
    std::unique_ptr<udev_enumerate, UdevDeleter> e(udev_enumerate_new(u.get()));
    if (!e) return ports;
    if (udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
        return ports;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        udev_device* dev = udev_device_new_from_syspath(u.get(), syspath);
        if (!dev) continue;
        if (isRealSerialPort(dev)) ports.emplace_back(udev_device_get_devnode(dev));
        udev_device_unref(dev);
    }
    std::sort(ports.begin(), ports.end(), NaturalLess);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::vector<std::string> CandidatePorts(bool autoDetect, const std::string& typedPort) {
    if (autoDetect) return EnumerateSerialPorts();
    if (typedPort.empty()) return {};
    return {typedPort};
}

}  // namespace vkm
