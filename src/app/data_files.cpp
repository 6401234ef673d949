/*
 * Builds the ordered list of folders searched for shipped data and picks the first folder that
 * holds a wanted file, or the first that exists. ProgramDirectory resolves the executable through
 * /proc/self/exe. Folders puts the VKM_DATA_DIR override first, then the executable folder (file
 * lookups only), then the installed, sibling and build-tree folders. FindDataFile and
 * FindDataFolder walk that list in order and return the first match, normalised, so earlier
 * folders shadow later ones.
 */
#include "app/data_files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vkm {

namespace fs = std::filesystem;

std::string ProgramDirectory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().empty()) return "./";
    std::string dir = exe.parent_path().string();
    // The trailing slash lets Folders append relative parts such as "../data/" directly. dir
    // cannot be empty here, because parent_path was checked above.
    if (dir.back() != '/') dir += '/';
    return dir;
}

namespace {
std::vector<std::string> Folders(const std::string& sub, bool withExeDir) {
    std::vector<std::string> out;
    // An unset or empty VKM_DATA_DIR adds no folder.
    if (const char* env = std::getenv("VKM_DATA_DIR"); env && *env) out.push_back(std::string(env) + "/" + sub);
    const std::string exe = ProgramDirectory();
    if (withExeDir) out.push_back(exe);
    out.push_back(exe + "../share/velkora-fm/" + sub);
    out.push_back(exe + "../data/" + sub);
#ifdef VKM_DATA_BUILD_DIR
    out.push_back(std::string(VKM_DATA_BUILD_DIR) + "/" + sub);
#endif
    return out;
}
}  // namespace

std::vector<std::string> DataFolders(const std::string& sub) { return Folders(sub, true); }

std::optional<std::string> FindDataFile(const std::string& sub, const std::string& name) {
    for (const std::string& dir : DataFolders(sub)) {
        std::error_code ec;
        fs::path p = fs::path(dir) / name;
        if (fs::is_regular_file(p, ec)) return p.lexically_normal().string();
    }
    return std::nullopt;
}

std::optional<std::string> FindDataFolder(const std::string& sub) {
    for (const std::string& dir : Folders(sub, false)) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) return fs::path(dir).lexically_normal().string();
    }
    return std::nullopt;
}

}  // namespace vkm
