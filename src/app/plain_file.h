// Reading a file that must be a plain file of a bounded size: opened without
// waiting (a pipe or a device put in its place never holds the reader up),
// its size checked before anything is read, never read beyond the bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vkm {

struct PlainFileRead {
    enum class Status : uint8_t {
        Ok,
        CannotOpen,  // err says why
        NotPlain,    // a folder, pipe, device ...
        BadSize,     // size holds the size found
        ReadFailed,  // err says why
        Changed,     // shorter or longer than its size while it was read
    };
    Status status = Status::Ok;
    int err = 0;
    uint64_t size = 0;
    bool ok() const { return status == Status::Ok; }
};

// Reads path into out when it is a plain file of minBytes to maxBytes bytes.
PlainFileRead ReadPlainFile(const std::string& path, uint64_t minBytes, uint64_t maxBytes, std::vector<uint8_t>& out);

}  // namespace vkm
