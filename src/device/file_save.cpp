#include "device/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vkm {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool AtomicFileWriter::fail(std::string* why, const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
}

bool AtomicFileWriter::open(const std::string& path, std::string* why) {
    const std::filesystem::path target(path);
    const std::string dir = WithSlash(target.has_parent_path() ? target.parent_path().string() : ".");
    std::string tmpl = dir + "." + target.filename().string() + ".XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(why, "cannot create a file in " + dir);
    path_ = path;
    temp_ = tmpl;
    return true;
}

bool AtomicFileWriter::write(std::span<const uint8_t> bytes, std::string* why) {
    if (fd_ < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(why, "cannot write " + path_);
        off += static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFileWriter::commit(std::string* why) {
    if (fd_ < 0) return false;
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) return fail(why, "cannot write " + path_);
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) return fail(why, "cannot write " + path_);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(why, "cannot write " + path_);
    temp_.clear();
    return true;
}

bool SaveFileAtomically(const std::string& path, std::span<const uint8_t> bytes, std::string* why) {
    AtomicFileWriter f;
    return f.open(path, why) && f.write(bytes, why) && f.commit(why);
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
