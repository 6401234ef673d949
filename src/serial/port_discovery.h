// The candidate serial ports for the detection scan.
#pragma once

#include <string>
#include <vector>

namespace vkm {

// The serial ports of this machine, as device paths, in "registry order":
// sorted by device node in natural order (ttyACM2 before ttyACM10). The
// detection scan walks this list from its last entry to its first.
// Listed are tty devices with a real device behind them: USB CDC ACM
// (ttyACM*), USB serial adapters (ttyUSB*) and platform or PCI ports whose
// UART the driver found. Virtual consoles, ptys and the unused legacy ttyS*
// slots are left out. Empty when the device database cannot be read.
std::vector<std::string> EnumerateSerialPorts();

// The list a scan walks: every serial port when autoDetect is set, else
// only the port the user typed (none when the field is empty).
std::vector<std::string> CandidatePorts(bool autoDetect, const std::string& typedPort);

// Natural order of device paths: digit runs compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace vkm
