// Writing a file so that nobody ever sees half of it, and a failed write
// never costs the old file. Every file the program writes (images, packages,
// read-backs, backups, files read from a card) goes through here.
//
//   1. The data go to a new temporary file in the target's own folder
//      (".<name>.<random>.part"), created with the usual permissions (0666
//      less the umask), or with the old file's permissions when it replaces
//      one.
//   2. When all is written the temporary is flushed to the disk (fsync) and
//      renamed over the target in one step; the folder is flushed too.
//   3. On any failure (a full disk, a file-size limit, a folder that cannot
//      be written, a writer that gives up) the temporary is removed, the old
//      target stays exactly as it was, and the error carries the system's
//      reason ("No space left on device").
//
// A target that is a symbolic link is written through it: the link stays
// and the file it points to is replaced.
//
// Two ways to call it:
//
//   // a byte span at once
//   if (FileWriteResult r = WriteFileAtomic(path, bytes); !r) report(r.error);
//
//   // or piece by piece, for data that do not sit in memory at once
//   FileWriteResult r = WriteFileAtomic(path, [&](AtomicFile& f) {
//       for (...) if (!f.write(piece)) return false;  // stop at the first failure
//       return true;                                  // false abandons the file
//   });
//
// Front ends should ignore SIGXFSZ (the command line does): an exceeded
// file-size limit then fails the write with "File too large" instead of
// ending the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vkm {

struct FileWriteResult {
    bool ok = false;
    // Empty on success; otherwise what failed and the system's reason, for
    // example "No space left on device" or "cannot create a file in /x: Permission denied".
    std::string error;
    explicit operator bool() const { return ok; }
};

// A file being written: a temporary beside the target until commit().
// Destroying it uncommitted removes the temporary and leaves the target alone.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False once anything failed (see error()); writes after a failure do nothing.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Appends bytes to the temporary; false on failure.
    bool write(std::span<const uint8_t> bytes);
    bool write(const void* data, size_t len) { return write({static_cast<const uint8_t*>(data), len}); }
    // Appends n bytes of the value b (padding, blank sectors).
    bool fill(uint8_t b, uint64_t n);

    // Flushes the temporary to the disk and renames it over the target.
    bool commit();
    // Removes the temporary; the target stays as it was.
    void abandon();

    // The file that will be replaced (symbolic links resolved).
    const std::string& target() const { return target_; }

private:
    bool fail(const std::string& what, int err);
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::string error_;
};

// Writes bytes as the whole new content of path.
FileWriteResult WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes);
// Runs writer on a new AtomicFile for path and commits it when the writer
// returns true; abandons it when the writer returns false or a write failed.
// A writer that gives up for a reason of its own reports it itself; the
// result's error is then "abandoned".
FileWriteResult WriteFileAtomic(const std::string& path, const std::function<bool(AtomicFile&)>& writer);

}  // namespace vkm
