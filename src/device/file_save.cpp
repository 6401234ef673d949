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

std::string ReadBackFolderOf(const SessionState& st) {
    return st.ReadBackFolder.empty() ? ProgramFolder() : WithSlash(st.ReadBackFolder);
}

}  // namespace vkm
