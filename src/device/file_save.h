// Files the sector operations write (read-backs, a saved partner sector):
// written to a temporary file in the target folder and renamed over the
// target when complete, so a failure never leaves a half-written file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/session.h"

namespace vkm {

// Writes bytes to path. False with the system's reason in *why; the target
// is then as it was before.
bool SaveFileAtomically(const std::string& path, std::span<const uint8_t> bytes, std::string* why = nullptr);

// The folder of the running program, with a trailing '/'.
std::string ProgramFolder();

// The folder read-back files go to: ReadBackFolder, or the program's
// folder; always with a trailing '/'.
std::string ReadBackFolderOf(const SessionState& st);

}  // namespace vkm
