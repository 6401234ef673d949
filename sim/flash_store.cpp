/*
 * Keeps a cartridge's flash as a sparse map of 65,536-byte sectors in which a sector missing from
 * the map reads as all 0xFF, and can mirror every change into a raw image file. Each write path
 * goes through writable(), which creates an erased sector on demand, and then settle(), which
 * writes the sector through to the attached file and drops it from the map if it became fully
 * erased. readFile() feeds a file in through erase() and overwrite(), so loading uses the same
 * path. attachImage() relies on fd_ still being -1 during that load, so nothing is written back
 * into the file being read.
 */
#include "sim/flash_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vkm::sim {

namespace {

bool allErased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Must run right after the failing system call, before anything else can change errno.
std::string sysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Writes all of buf at off, retrying short writes.
bool pwriteAll(int fd, const uint8_t* buf, size_t len, uint64_t off) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
        if (n < 0) {
            // EINTR means the call was interrupted before writing, so the same range is tried
            // again; any other error returns false and leaves errno for sysError.
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

// Both values wrap modulo 256: for example, the bytes 0x80 and 0x81 give a sum of 0x01 and an xor
// of 0x01.
std::pair<uint8_t, uint8_t> Sum8Xor8(const uint8_t* data, size_t len) {
    uint8_t sum = 0, x = 0;
    for (size_t i = 0; i < len; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
        x ^= data[i];
    }
    return {sum, x};
}

FlashStore::FlashStore(uint32_t sectorCount) : sectorCount_(sectorCount) {}

// fsync before close pushes written-through sectors to disk; errors from either call are ignored
// here.
FlashStore::~FlashStore() {
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
    }
}

// Reads at most sectorCount_ sectors, so file content beyond the capacity is never read. A short
// last sector is padded with 0xFF. Reading stops after the first sector that returns fewer than
// 65,536 bytes. Example: a 100,000-byte file gives sector 0 in full, and sector 1 with 34,464
// bytes from the file followed by 31,072 bytes of 0xFF.
bool FlashStore::readFile(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = sysError("cannot open", path);
        return false;
    }
    std::vector<uint8_t> buf(kSimSectorSize);
    for (uint32_t s = 0; s < sectorCount_; ++s) {
        size_t got = 0;
        while (got < kSimSectorSize) {
            ssize_t n = ::pread(fd, buf.data() + got, kSimSectorSize - got,
                                static_cast<off_t>(uint64_t(s) * kSimSectorSize + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (error) *error = sysError("cannot read", path);
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // No bytes at all means the file ended exactly on the previous sector boundary, so there
        // is nothing to store for this sector.
        if (got == 0) break;
        std::fill(buf.begin() + static_cast<long>(got), buf.end(), 0xFF);
        // An all-0xFF sector goes through erase() so that any sector already in memory is cleared
        // and dropped rather than stored.
        if (allErased(buf.data(), kSimSectorSize))
            erase(s);
        else
            overwrite(s, 0, buf.data(), kSimSectorSize);
        if (got < kSimSectorSize) break;
    }
    ::close(fd);
    return true;
}

bool FlashStore::loadImage(const std::string& path, std::string* error) {
    return readFile(path, error);
}

bool FlashStore::attachImage(const std::string& path, std::string* error) {
    if (fd_ >= 0) {
        if (error) *error = "an image file is already attached";
        return false;
    }
    // Load first (nothing is written through yet), then attach and write
    // back whatever was in memory before and is not in the file.
    if (::access(path.c_str(), F_OK) == 0 && !readFile(path, error)) return false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = sysError("cannot open", path);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = sysError("cannot stat", path);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    fileSize_ = static_cast<uint64_t>(st.st_size);
    imagePath_ = path;
    // Sectors inside the file were just replaced by its content, so only sectors starting at or
    // beyond its end still hold data that exists only in memory.
    for (auto& [s, data] : sectors_)
        if (uint64_t(s) * kSimSectorSize >= fileSize_) writeThrough(s, data.data());
    return true;
}

bool FlashStore::saveImage(const std::string& path, uint32_t sectors, std::string* error) const {
    // Example: with sectors 2 and 7 held, 8 sectors (524,288 bytes) are written, and sectors 0, 1
    // and 3 to 6 are written as 0xFF. With nothing held, the result is an empty file.
    if (sectors == 0) sectors = sectors_.empty() ? 0 : sectors_.rbegin()->first + 1;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = sysError("cannot create", path);
        return false;
    }
    std::vector<uint8_t> blank(kSimSectorSize, 0xFF);
    for (uint32_t s = 0; s < sectors; ++s) {
        auto it = sectors_.find(s);
        const uint8_t* p = it == sectors_.end() ? blank.data() : it->second.data();
        if (!pwriteAll(fd, p, kSimSectorSize, uint64_t(s) * kSimSectorSize)) {
            if (error) *error = sysError("cannot write", path);
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool FlashStore::isErased(uint32_t sector) const { return sectors_.find(sector) == sectors_.end(); }

// Any sector that is not held, including a number beyond sectorCount_, reads as 0xFF.
void FlashStore::read(uint32_t sector, size_t offset, uint8_t* out, size_t len) const {
    if (offset + len > kSimSectorSize) throw std::out_of_range("flash read beyond the sector");
    auto it = sectors_.find(sector);
    if (it == sectors_.end())
        std::memset(out, 0xFF, len);
    else
        std::memcpy(out, it->second.data() + offset, len);
}

std::vector<uint8_t> FlashStore::sector(uint32_t sector) const {
    std::vector<uint8_t> out(kSimSectorSize);
    read(sector, 0, out.data(), out.size());
    return out;
}

std::pair<uint8_t, uint8_t> FlashStore::checksum(uint32_t sector) const {
    auto it = sectors_.find(sector);
    if (it == sectors_.end()) return {0, 0};  // 65,536 x 0xFF: sum and xor are both 0
    return Sum8Xor8(it->second.data(), kSimSectorSize);
}

// The only place where the capacity is checked. Every caller must follow it with settle() so the
// change reaches the file and an erased result is dropped.
FlashStore::Sector& FlashStore::writable(uint32_t sector) {
    if (sector >= sectorCount_) throw std::out_of_range("flash sector beyond the capacity");
    auto it = sectors_.find(sector);
    if (it == sectors_.end()) it = sectors_.emplace(sector, Sector(kSimSectorSize, 0xFF)).first;
    return it->second;
}

// The write-through comes before the drop, so a sector that became fully 0xFF is also rewritten as
// 0xFF in the file.
void FlashStore::settle(uint32_t sector) {
    auto it = sectors_.find(sector);
    if (it == sectors_.end()) return;
    writeThrough(sector, it->second.data());
    if (allErased(it->second.data(), kSimSectorSize)) sectors_.erase(it);
}

void FlashStore::writeThrough(uint32_t sector, const uint8_t* data) {
    if (fd_ < 0) return;
    uint64_t off = uint64_t(sector) * kSimSectorSize;
    if (off >= fileSize_ && allErased(data, kSimSectorSize)) return;  // beyond the file reads as erased
    if (off > fileSize_) {
        // Fill the gap with erased sectors so it never reads back as zeros.
        std::vector<uint8_t> blank(kSimSectorSize, 0xFF);
        uint64_t pos = fileSize_;
        while (pos < off) {
            // Each chunk ends on a sector boundary. Example: with fileSize_ 70,000 and off
            // 196,608, the first chunk is 61,072 bytes up to 131,072, and the second is 65,536
            // bytes up to 196,608.
            size_t n = static_cast<size_t>(std::min<uint64_t>(kSimSectorSize - pos % kSimSectorSize, off - pos));
            // The write paths have no error parameter, so a failed write-through is reported as an
            // exception.
            if (!pwriteAll(fd_, blank.data(), n, pos)) throw std::runtime_error(sysError("cannot write", imagePath_));
            pos += n;
        }
    }
    if (!pwriteAll(fd_, data, kSimSectorSize, off)) throw std::runtime_error(sysError("cannot write", imagePath_));
    fileSize_ = std::max(fileSize_, off + kSimSectorSize);
}

void FlashStore::programAnd(uint32_t sector, size_t offset, const uint8_t* data, size_t len) {
    if (offset + len > kSimSectorSize) throw std::out_of_range("flash write beyond the sector");
    Sector& s = writable(sector);
    // AND can only clear bits: old 0xF0 programmed with 0x3C becomes 0x30.
    for (size_t i = 0; i < len; ++i) s[offset + i] &= data[i];
    settle(sector);
}

void FlashStore::overwrite(uint32_t sector, size_t offset, const uint8_t* data, size_t len) {
    if (offset + len > kSimSectorSize) throw std::out_of_range("flash write beyond the sector");
    Sector& s = writable(sector);
    std::memcpy(s.data() + offset, data, len);
    settle(sector);
}

void FlashStore::erase(uint32_t sector, size_t offset, size_t len) {
    if (offset + len > kSimSectorSize) throw std::out_of_range("flash erase beyond the sector");
    auto it = sectors_.find(sector);
    // A sector that is not held already reads erased, so there is nothing to change or write
    // through.
    if (it == sectors_.end()) return;
    std::memset(it->second.data() + offset, 0xFF, len);
    settle(sector);
}

void FlashStore::eraseAll() {
    std::vector<uint32_t> held;
    // Keys are collected first because erase() drops entries from sectors_ through settle(), which
    // would invalidate a live iterator.
    for (auto& [s, data] : sectors_) held.push_back(s);
    for (uint32_t s : held) erase(s);
}

}  // namespace vkm::sim
