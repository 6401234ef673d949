/*
 * Reads a file only after fstat on the open descriptor shows a regular file whose size lies from
 * minBytes to maxBytes; out is cleared first and on success holds exactly the measured bytes. Each
 * failure returns a status, with errno where the system gave one and the size once it is known.
 */
#include "app/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vkm {

PlainFileRead ReadPlainFile(const std::string& path, uint64_t minBytes, uint64_t maxBytes, std::vector<uint8_t>& out) {
    PlainFileRead r;
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {PlainFileRead::Status::CannotOpen, errno, 0};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {PlainFileRead::Status::ReadFailed, errno, 0};
    if (!S_ISREG(st.st_mode)) return {PlainFileRead::Status::NotPlain, 0, 0};
    r.size = static_cast<uint64_t>(st.st_size);
    // With minBytes 16, maxBytes 1024 and a 2048-byte file, the result is BadSize with size 2048,
    // and out stays empty.
    if (r.size < minBytes || r.size > maxBytes) {
        r.status = PlainFileRead::Status::BadSize;
        return r;
    }
    out.resize(r.size);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {PlainFileRead::Status::ReadFailed, errno, r.size};
        // End of file before the measured size means the file shrank.
        if (n == 0) return {PlainFileRead::Status::Changed, 0, r.size};
        got += static_cast<size_t>(n);
    }
    // A file that grew while it was read is not what was measured.
    uint8_t extra;
    ssize_t more;
    while ((more = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    if (more > 0) r.status = PlainFileRead::Status::Changed;
    return r;
}

}  // namespace vkm
