#include "device/file_save.h"


#include <filesystem>

namespace vkm {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

std::string ProgramFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().empty()) return "./";
    return WithSlash(exe.parent_path().string());
}

std::string ModuleSerial(const SessionState& st) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string serial;
    for (size_t k = 4; k < 8; ++k) {
        serial += kHex[st.DeviceIdentity[k] >> 4];
        serial += kHex[st.DeviceIdentity[k] & 0x0F];
    }
    return serial;
}

std::string ReadBackFolderOf(const SessionState& st) {
    return st.ReadBackFolder.empty() ? ProgramFolder() : WithSlash(st.ReadBackFolder);
}

}  // namespace vkm
