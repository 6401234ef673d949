// A read-only view of a whole file (memory-mapped), for the package readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vkm::pkg {

class FileMap {
public:
    FileMap() = default;
    explicit FileMap(const std::string& path) { open(path); }
    ~FileMap() { close(); }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;

    // False when the file cannot be opened or read, and at once for anything
    // that is not a regular file (a FIFO, a folder, a device), which is never
    // waited on; error() then says why. An empty file opens.
    bool open(const std::string& path);
    // Why the last open failed, in the system's words ("No such file or
    // directory", "not a regular file (a FIFO)"); empty after a good open.
    const std::string& error() const { return error_; }
    void close();
    bool isOpen() const { return open_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // Gives the pages of [0, upTo) back to the system; they are read again
    // from the file if touched.
    void release(size_t upTo);

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;
    bool open_ = false;
    std::string error_;
};

// What kind of file a mode names when it is not a regular one ("a FIFO",
// "a folder", "a device", ...).
std::string FileKind(unsigned mode);

// Writes bytes as a file through a temporary and a rename (app/atomic_file.h):
// the old file stays as it was on any failure. False on failure.
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace vkm::pkg
