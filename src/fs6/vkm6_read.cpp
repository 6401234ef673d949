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

// A file written under a temporary name beside its target; removed unless
// committed.
class TempFile {
public:
    explicit TempFile(const std::string& dir) {
        path_ = (dir.empty() ? std::string(".") : dir) + "/.vkm-read-XXXXXX";
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) error_ = std::strerror(errno);
        created_ = fd_ >= 0;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !committed_) ::unlink(path_.c_str());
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
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            error_ = std::strerror(errno);
            return false;
        }
        fd_ = -1;
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    std::string path_;
    std::string error_;
    int fd_ = -1;
    bool created_ = false;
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
    SessionState& st = s_.st;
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
    const std::string safe = VKM6_SafeFileName(fileName);
    if (safe != fileName)
        s_.host.infoLogAppend("The name \"" + fileName + "\" read from the card is not a safe file name; saved as \"" +
                              safe + "\"");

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
    uint32_t unit = r.first_unit;
    for (uint32_t k = 0; k < r.unit_count; ++k) {
        if (unit == 0) {
            if (s_.edition.appMode == 0) s_.host.messageBox("sector is 0, its error", MsgKind::Information);
            return false;
        }
        VKM6_Function_ReadSector(unit, 0);
        trace_ += "(" + std::to_string(unit) + ")->";
        if (st.BulkStream.empty()) {
            s_.host.messageBox("read sector error", MsgKind::Information);
            return false;
        }
        const size_t take = std::min(st.BulkStream.size(), limit - std::min(limit, written));
        if (raw4 && opt_.raw4Conversion) {
            raw4Data.insert(raw4Data.end(), st.BulkStream.begin(), st.BulkStream.begin() + static_cast<long>(take));
        } else if (!out.write(st.BulkStream.data(), take)) {
            s_.host.messageBox("Cannot write " + safe + ": " + out.error(), MsgKind::Error);
            return false;
        }
        written += take;
        unit = fs_.VKM6_Get_UnitAllocTable(unit);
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
