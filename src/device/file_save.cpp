#include "device/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vkm {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Closes a descriptor and removes a temporary file unless released.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    // Closes the descriptor; false with errno set when the data did not land.
    bool close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

bool Fail(std::string* why, const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool SaveFileAtomically(const std::string& path, std::span<const uint8_t> bytes, std::string* why) {
    const std::filesystem::path target(path);
    const std::string dir = WithSlash(target.has_parent_path() ? target.parent_path().string() : ".");
    std::string tmpl = dir + "." + target.filename().string() + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(why, "cannot create a file in " + dir);
    TempFile tmp(fd, tmpl);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(tmp.fd(), bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(why, "cannot write " + path);
        off += static_cast<size_t>(n);
    }
    if (::fchmod(tmp.fd(), 0644) != 0 || ::fsync(tmp.fd()) != 0) return Fail(why, "cannot write " + path);
    if (!tmp.close()) return Fail(why, "cannot write " + path);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return Fail(why, "cannot write " + path);
    tmp.keep();
    return true;
}

std::string ProgramFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().empty()) return "./";
    return WithSlash(exe.parent_path().string());
}

std::string ReadBackFolderOf(const SessionState& st) {
    return st.ReadBackFolder.empty() ? ProgramFolder() : WithSlash(st.ReadBackFolder);
}

}  // namespace vkm
