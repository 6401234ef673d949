// A temporary folder for a test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkm::test {

class TempDir {
public:
    // In `parent` (default: the system's temporary folder).
    explicit TempDir(const std::string& parent = {}) {
        auto base = (parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent)) /
                    "vkm-test-XXXXXX";
        std::string t = base.string();
        // A folder that cannot be made stops the test here, instead of
        // leaving it to write into a path that does not exist.
        if (mkdtemp(t.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + t + ": " + std::strerror(errno));
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::string write(const std::string& name, const std::string& text) const {
        return write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A whole file's bytes (empty when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vkm::test
