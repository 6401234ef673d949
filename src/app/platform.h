// What the program asks of the operating system beyond files and the serial
// line: the platform code, the process priority during long operations, and
// starting a program (a browser for a web page) detached from ours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

// Operating system and process priority.

// Code of the operating system the program runs on: 0..4 name the platforms
// the priority switch and the driver check care about; 5 is any other
// platform (always 5 here).
uint8_t GetOSVersionInfo();

// Nice value SetPriority applies for kind (1 normal, 2 high) on OS code
// osVersionCode, or -1000 when it does nothing (codes other than 2, 3, 4 or
// an unknown kind).
int PriorityNiceValue(uint8_t osVersionCode, int kind);
// Best-effort priority switch: only acts for OS codes 2, 3 and 4; a refusal
// by the system (no permission to raise the priority) is ignored. Returns
// whether the priority was changed.
bool SetPriority(uint8_t osVersionCode, int kind);
inline bool SetPriority(const Session& s, int kind) { return SetPriority(s.st.OsVersionCode, kind); }

// Starts `program` with `args` (found on PATH, no shell) detached from the
// caller: returns at once, the child is reaped by init. False when it could
// not be started.
bool LaunchDetached(const std::string& program, const std::vector<std::string>& args);
// Opens a web page in the desktop's default browser through xdg-open.
bool OpenUrlWithXdgOpen(const std::string& url);

}  // namespace vkm
