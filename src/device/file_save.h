// Files the sector operations write (read-backs, a saved partner sector):
// written to a temporary file in the target folder and renamed over the
// target when complete, so a failure never leaves a half-written file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/session.h"

namespace vkm {

// A file written piece by piece under a temporary name in the target's
// folder; commit() renames it over the target. Destroyed uncommitted, the
// temporary file is removed and the target stays as it was. Errors carry
// the system's reason.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool open(const std::string& path, std::string* why = nullptr);
    bool write(std::span<const uint8_t> bytes, std::string* why = nullptr);
    bool commit(std::string* why = nullptr);

private:
    bool fail(std::string* why, const std::string& what);
    int fd_ = -1;
    std::string path_;
    std::string temp_;
};

// Writes bytes to path through an AtomicFileWriter.
bool SaveFileAtomically(const std::string& path, std::span<const uint8_t> bytes, std::string* why = nullptr);

// The folder of the running program, with a trailing '/'.
std::string ProgramFolder();

// The folder read-back files go to: ReadBackFolder, or the program's
// folder; always with a trailing '/'.
std::string ReadBackFolderOf(const SessionState& st);

}  // namespace vkm
