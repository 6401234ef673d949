/*
 * Writes a file by filling a temporary beside its target and renaming it over the target only when
 * everything succeeded. The constructor resolves the target through symbolic links and creates the
 * temporary. write() and fill() append to the temporary, and commit() flushes it to the disk,
 * renames it and flushes the folder. Every failure goes through fail(), which keeps the first
 * error and calls abandon() to close and remove the temporary. The destructor also abandons, so an
 * uncommitted temporary never outlives its AtomicFile. WriteFileAtomic wraps this sequence around
 * a caller's writer.
 */
#include "app/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vkm {

namespace {

// The file a path names, following symbolic links; the path itself when it
// does not exist yet or cannot be resolved.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    // lstat, not stat, so that a link is seen as a link rather than followed; a missing path or a
    // plain file comes back unchanged.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    // A dangling link: write to where it points.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return path;
    std::string to(buf, static_cast<size_t>(n));
    if (to.front() == '/') return to;
    const size_t slash = path.rfind('/');
    // A relative link is relative to the link's own folder: "/a/b/link" pointing to "x" gives
    // "/a/b/x".
    return slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/f" gives "/", and a bare "f" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name no other writer uses at the same moment.
std::string RandomSuffix(unsigned attempt) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(::getpid()) ^
                 (uint64_t{attempt} * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(&ts);
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // Eight base-36 characters are taken from the low end of x.
    for (int k = 0; k < 8; ++k) {
        s += kDigits[x % 36];
        x /= 36;
    }
    return s;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : target_(ResolveTarget(path)) {
    if (path.empty()) {
        error_ = "no file name";
        return;
    }
    struct stat old {};
    // stat follows links, so this tests the resolved file; replaces is false when the target does
    // not exist yet.
    const bool replaces = ::stat(target_.c_str(), &old) == 0;
    if (replaces && S_ISDIR(old.st_mode)) {
        error_ = std::strerror(EISDIR);
        return;
    }
    const std::string folder = FolderOf(target_);
    // O_EXCL fails with EEXIST when the name is taken, which retries with a new suffix up to 100
    // times; any other error stops at once.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder + "/." + NameOf(target_) + "." + RandomSuffix(attempt) + ".part";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // errno is saved before later calls can change it.
        const int err = errno;
        temp_.clear();
        fail("cannot create a file in " + folder, err);
        return;
    }
    // A replaced file keeps its permissions.
    if (replaces && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
}

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::fail(const std::string& what, int err) {
    // Only the first error is kept, so later failures do not hide the cause.
    if (error_.empty()) error_ = what.empty() ? std::strerror(err) : what + ": " + std::strerror(err);
    abandon();
    return false;
}

bool AtomicFile::write(std::span<const uint8_t> bytes) {
    if (fd_ < 0) return false;
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // Writes go in chunks of at most 1 GiB, and a short write loops on the rest; a zero return
        // is reported as ENOSPC.
        const ssize_t w = ::write(fd_, p, std::min<size_t>(left, 1u << 30));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("", w < 0 ? errno : ENOSPC);
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

bool AtomicFile::fill(uint8_t b, uint64_t n) {
    uint8_t block[65536];
    std::memset(block, b, sizeof block);
    while (n > 0) {
        // For n = 100000 the loop writes 65536 bytes, then 34464.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof block));
        if (!write({block, take})) return false;
        n -= take;
    }
    return true;
}

bool AtomicFile::commit() {
    if (fd_ < 0) return false;
    if (::fsync(fd_) != 0) return fail("", errno);
    // close() may report a failed write-back (network and some local file
    // systems report a full disk only here).
    const int fd = fd_;
    // fd_ is cleared before close so that fail() and abandon() do not close it a second time.
    fd_ = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp_.c_str());
        // temp_ is cleared once the temporary is gone, so abandon() has nothing left to unlink.
        temp_.clear();
        return fail("", err);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        return fail("cannot replace " + target_, err);
    }
    temp_.clear();
    // The new name lasts once the folder is on the disk too; a folder that
    // cannot be flushed does not undo a finished write.
    const int dir = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void AtomicFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

FileWriteResult WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes) {
    return WriteFileAtomic(path, [bytes](AtomicFile& f) { return f.write(bytes); });
}

FileWriteResult WriteFileAtomic(const std::string& path, const std::function<bool(AtomicFile&)>& writer) {
    AtomicFile f(path);
    FileWriteResult r;
    if (f.ok()) {
        const bool wanted = writer(f);
        if (wanted && f.ok()) {
            r.ok = f.commit();
        } else {
            f.abandon();
            // "abandoned" is set only when no write failed, so a system error takes precedence.
            if (f.ok()) r.error = "abandoned";
        }
    }
    // When the constructor failed, its error is passed on.
    if (!r.ok && r.error.empty()) r.error = f.error();
    return r;
}

}  // namespace vkm
