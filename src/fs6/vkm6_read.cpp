// Reading file items of a generation VI card back into files on the PC.
// Every file goes to a temporary file in the target folder and is renamed
// over the target only when complete; names read from the card are cleaned
// so they never leave the target folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/logs.h"
#include "fs6/vkm6_card.h"

namespace vkm {

namespace {

constexpr size_t kRaw15Bytes = 768000;
constexpr size_t kRaw4Bytes = 192000;

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A file written beside its target that has no name until it is complete:
// opened unnamed (O_TMPFILE) in the target folder, so that nothing is left
// behind however the program ends, a signal included. Committing links it
// under a fresh hidden name and renames that over the target. A file system
// without unnamed files gets a named temporary, removed unless committed.
class TempFile {
public:
    explicit TempFile(const std::string& dir) : dir_(dir.empty() ? std::string(".") : dir) {
        fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd_ >= 0) return;
        path_ = dir_ + "/.vkm-read-XXXXXX";
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) error_ = std::strerror(errno);
        named_ = fd_ >= 0;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (named_ && !committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    bool write(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = std::strerror(errno);
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool commit(const std::string& target) {
        ::fchmod(fd_, 0644);
        if (::fsync(fd_) != 0) return fail();
        if (!named_) {
            // Give the finished file a name of its own first; only a whole
            // file ever carries one.
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            for (int attempt = 0; attempt < 100 && !named_; ++attempt) {
                path_ = dir_ + "/.vkm-read-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    named_ = true;
                } else if (errno != EEXIST) {
                    return fail();
                }
            }
            if (!named_) return fail();
        }
        if (::close(fd_) != 0) {
            fd_ = -1;
            return fail();
        }
        fd_ = -1;
        if (::rename(path_.c_str(), target.c_str()) != 0) return fail();
        committed_ = true;
        return true;
    }

private:
    bool fail() {
        error_ = std::strerror(errno);
        return false;
    }
    std::string dir_;
    std::string path_;
    std::string error_;
    int fd_ = -1;
    bool named_ = false;
    bool committed_ = false;
};

std::string LocalShortDateTime() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H.%M", &tm);
    return b;
}

}  // namespace

std::string VKM6_SafeFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|')
            out.push_back('_');
        else
            out.push_back(static_cast<char>(c));
    }
    // Names made of dots alone ("." and ".." among them) would name a folder.
    if (out.find_first_not_of('.') == std::string::npos) out = std::string(out.size(), '_');
    if (out.empty()) out = "unnamed";
    return out;
}

bool VKM6Card::VKM6_Read_File_from_CardMemory(uint32_t node, const std::string& dir, uint8_t mode,
                                              const std::string& name) {
    Debug_function_trace(s_, "VKM6_Read_File_from_CardMemory");
    const auto& nodes = fs_.nodes();
    if (node >= nodes.size() || !nodes[node].isFile()) {
        s_.host.messageBox("It isnt file type", MsgKind::Information);
        return false;
    }
    const VKM6_DirTable& r = nodes[node];
    trace_ += ",size=" + std::to_string(r.unit_count) + ",";

    // Base name: the name lines run together.
    std::string base;
    for (char c : r.nameText())
        if (c != '\r' && c != '\n') base.push_back(c);
    std::string fileName = name.empty() ? base + (r.parent == 0 ? ".bin" : "") : name;

    size_t limit = SIZE_MAX;
    const bool raw15 = EndsWith(fileName, ".raw15"), raw4 = EndsWith(fileName, ".raw4");
    if (raw15) limit = kRaw15Bytes;
    if (raw4) limit = kRaw4Bytes;
    if (mode == 2) {
        if (!raw15 && !raw4) {
            s_.host.messageBox("This file can not be printed!!!", MsgKind::Information);
            return false;
        }
        fileName += opt_.shortDateTime ? opt_.shortDateTime() : LocalShortDateTime();
    }
    std::string safe = VKM6_SafeFileName(fileName);
    if (safe != fileName)
        s_.host.infoLogAppend("The name \"" + fileName + "\" read from the card is not a safe file name; saved as \"" +
                              safe + "\"");
    // Files of one name from different folders, read in one run, must not
    // land on each other: the second becomes "name (2).ext", and so on.
    if (runNames_.count(safe)) {
        const size_t dot = safe.find_last_of('.');
        const bool ext = dot != std::string::npos && dot > 0;
        const std::string stem = ext ? safe.substr(0, dot) : safe, tail = ext ? safe.substr(dot) : "";
        std::string other;
        for (uint32_t k = 2;; ++k) {
            other = stem + " (" + std::to_string(k) + ")" + tail;
            if (!runNames_.count(other)) break;
        }
        s_.host.infoLogAppend("Another file named \"" + safe + "\" was saved in this run; this one is saved as \"" +
                              other + "\"");
        safe = other;
    }
    runNames_.insert(safe);

    // The chain is checked before anything is read: every unit a data unit
    // of the card, none met twice, as many as the item states. A damaged
    // table (a chain looping back on itself) could otherwise be read without
    // end.
    std::vector<uint32_t> units;
    {
        const VKM6Geometry& g = fs_.geometry();
        std::vector<uint8_t> met(VKM6_EndDataUnit(g), 0);
        uint32_t unit = r.first_unit;
        for (uint32_t k = 0; k < r.unit_count; ++k) {
            std::string why;
            if (!VKM6_IsDataUnit(g, unit))
                why = "its chain leaves the card's data area after " + std::to_string(k) + " of " +
                      std::to_string(r.unit_count) + " units";
            else if (met[unit])
                why = "its chain comes back to unit " + std::to_string(unit) + " after " + std::to_string(k) +
                      " of " + std::to_string(r.unit_count) + " units";
            if (!why.empty()) {
                s_.host.messageBox("Cannot read " + fileName + ": " + why + "; run the file system check",
                                   MsgKind::Error);
                return false;
            }
            met[unit] = 1;
            units.push_back(unit);
            unit = fs_.VKM6_Get_UnitAllocTable(unit);
        }
    }

    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    TempFile out(dir);
    if (!out.ok()) {
        s_.host.messageBox("Cannot create a file in " + (dir.empty() ? std::string(".") : dir) + ": " + out.error(),
                           MsgKind::Error);
        return false;
    }
    // The whole picture is converted at once; other files stream to disk.
    std::vector<uint8_t> raw4Data;
    size_t written = 0;
    for (const uint32_t unit : units) {
        const std::vector<uint8_t> data = VKM6_Function_ReadSector(unit, 0);
        trace_ += "(" + std::to_string(unit) + ")->";
        if (data.empty()) {
            s_.host.messageBox("read sector error", MsgKind::Information);
            return false;
        }
        const size_t take = std::min(data.size(), limit - std::min(limit, written));
        if (raw4 && opt_.raw4Conversion) {
            raw4Data.insert(raw4Data.end(), data.begin(), data.begin() + static_cast<long>(take));
        } else if (!out.write(data.data(), take)) {
            s_.host.messageBox("Cannot write " + safe + ": " + out.error(), MsgKind::Error);
            return false;
        }
        written += take;
        ++readDone_;
        s_.host.workProgress(static_cast<int>(readDone_), static_cast<int>(std::max(readDone_, readTotal_)));
    }
    if (raw4 && opt_.raw4Conversion) {
        const std::vector<uint8_t> picture = opt_.raw4Conversion(raw4Data);
        if (!out.write(picture.data(), picture.size())) {
            s_.host.messageBox("Cannot write " + safe + ": " + out.error(), MsgKind::Error);
            return false;
        }
    }
    const std::string target = dir.empty() ? safe : (std::filesystem::path(dir) / safe).string();
    if (!out.commit(target)) {
        s_.host.messageBox("Cannot save " + target + ": " + out.error(), MsgKind::Error);
        return false;
    }
    trace_ += ",file_name=" + safe + "******";
    if (savedPaths_) savedPaths_->push_back(std::filesystem::absolute(target, ec).string());
    return true;
}

bool VKM6Card::Read_File_function(const std::vector<uint32_t>& nodeIds, const std::string& dir,
                                  const std::string& name, uint8_t mode) {
    Debug_function_trace(s_, "Read_File_function");
    BusyScope busy(s_);
    trace_.clear();
    runNames_.clear();
    readDone_ = 0;
    readTotal_ = 0;
    for (uint32_t id : nodeIds)
        if (id < fs_.nodes().size()) readTotal_ += fs_.nodes()[id].unit_count;
    bool result = false;
    for (uint32_t id : nodeIds) {
        trace_ += "index=" + std::to_string(id);
        if (mode == 2 && (id >= fs_.nodes().size() || fs_.nodes()[id].nameText().find("raw") == std::string::npos)) {
            s_.host.messageBox("This file can not be printed!!!", MsgKind::Information);
            continue;
        }
        result = VKM6_Read_File_from_CardMemory(id, dir, mode, name);
    }
    s_.host.infoLogClear();
    s_.host.infoLogAppend(trace_);
    return result;
}

bool VKM6Card::Button_read_bmwlogClick(const std::string& dir) {
    const uint16_t db = fs_.VKM6_find_FileDirectory(0, ".BMWEncodingDatabase", vkm6kind::Dir);
    if (db == 0) return false;
    const uint16_t user = fs_.VKM6_find_FileDirectory(db, "user", vkm6kind::Dir);
    if (user == 0) return false;
    const uint16_t log = fs_.VKM6_find_FileDirectory(user, "History.log", vkm6kind::File);
    if (log == 0) return false;
    return VKM6_Read_File_from_CardMemory(log, dir, 1, "History.log");
}

}  // namespace vkm
