// Where the sector operations put the files they write (read-backs, a saved
// partner sector). The files themselves are written with WriteFileAtomic
// (app/atomic_file.h).
#pragma once

#include <string>

#include "app/session.h"

namespace vkm {

// The folder of the running program, with a trailing '/'.
std::string ProgramFolder();

// The module serial number in file names: DeviceIdentity bytes 4 to 7 as
// eight hex digits.
std::string ModuleSerial(const SessionState& st);

// The folder read-back files go to: ReadBackFolder, or the program's
// folder; always with a trailing '/'.
std::string ReadBackFolderOf(const SessionState& st);

}  // namespace vkm
