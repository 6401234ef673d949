/*
 * Turns session state into file-name pieces: the module serial from identity bytes 4 to 7, and a
 * read-back folder that always ends in '/'.
 */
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

std::string ModuleSerial(const SessionState& st) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string serial;
    // Example: identity bytes 12 AB 00 FF give "12AB00FF", high nibble first.
    for (size_t k = 4; k < 8; ++k) {
        serial += kHex[st.card.DeviceIdentity[k] >> 4];
        serial += kHex[st.card.DeviceIdentity[k] & 0x0F];
    }
    return serial;
}

std::string ReadBackFolderOf(const SessionState& st) {
    return WithSlash(st.ReadBackFolder);
}

}  // namespace vkm
