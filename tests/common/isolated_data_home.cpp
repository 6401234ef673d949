// Every test program gets a data folder of its own ($XDG_DATA_HOME), made
// before main and removed at exit: the journal of the runs a test makes (and
// of the vkm programs it starts) never reaches the user's own folder, and
// tests running side by side never see each other's entries.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct IsolatedDataHome {
    IsolatedDataHome() {
        std::string t = (std::filesystem::temp_directory_path() / "vkm-data-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) return;
        path = t;
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~IsolatedDataHome() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

const IsolatedDataHome kDataHome;

}  // namespace
