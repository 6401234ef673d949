#include "device/file_save.h"


#include <string>

namespace vkm {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

std::string ReadBackFolderOf(const SessionState& st) {
    return WithSlash(st.ReadBackFolder);
}

}  // namespace vkm
