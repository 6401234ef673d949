// Where the sector operations put the files they write (read-backs, a saved
// partner sector). The files themselves are written with WriteFileAtomic
// (app/atomic_file.h).
#pragma once

#include <string>

#include "app/session.h"

namespace vkm {

// The module serial number in file names: DeviceIdentity bytes 4 to 7 as
// eight hex digits.
std::string ModuleSerial(const SessionState& st);

// The folder read-back files and saved partner sectors go to: ReadBackFolder
// (the window sets the user's documents folder), or else the current
// directory, never the program's own folder (an installed program's folder
// is not the user's to write); always with a trailing '/'.
std::string ReadBackFolderOf(const SessionState& st);

}  // namespace vkm
