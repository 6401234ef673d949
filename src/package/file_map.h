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

    // False when the file cannot be opened or read. An empty file opens.
    bool open(const std::string& path);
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
};

// Writes bytes to a file (replacing it); false on any failure.
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace vkm::pkg
