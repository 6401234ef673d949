/*
 * Maps a whole regular file read-only into memory for the package readers, refusing anything else
 * before any mapping is made. A reader can hand back pages it has already consumed through
 * release() as it moves forward. The file also names the kinds of non-regular file and writes
 * whole files through the atomic writer.
 */
#include "package/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/atomic_file.h"

namespace vkm::pkg {

std::string FileKind(unsigned mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

bool FileMap::open(const std::string& path) {
    // Closing first means reopening an open map unmaps the previous file and resets its counters.
    close();
    // Non-blocking, so that opening a FIFO with no writer does not wait.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The check is made on the opened descriptor, so what is refused is exactly what was opened,
    // and a FIFO is turned away before any read could wait.
    if (!S_ISREG(st.st_mode)) {
        error_ = "not a regular file (" + FileKind(st.st_mode) + ")";
        ::close(fd);
        return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    // A zero-length file is never mapped, because mmap rejects length zero. It still opens, with a
    // null data_ and an empty bytes().
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error_ = std::strerror(errno);
            ::close(fd);
            size_ = 0;
            return false;
        }
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
    open_ = true;
    released_ = 0;
    error_.clear();
    return true;
}

void FileMap::close() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    released_ = 0;
    open_ = false;
}

void FileMap::release(size_t upTo) {
    if (data_ == nullptr) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded down to whole pages. With 4096-byte pages, an upTo of 10000 gives 8192. released_
    // only grows, so a smaller upTo does nothing.
    upTo = std::min(upTo, size_) / page * page;
    if (upTo <= released_) return;
    ::madvise(const_cast<uint8_t*>(data_) + released_, upTo - released_, MADV_DONTNEED);
    released_ = upTo;
}

bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
    return WriteFileAtomic(path, bytes).ok;
}

}  // namespace vkm::pkg
