// A folder of its own under the system's temporary folder for what a
// benchmark's session writes (the journal, compaction backups, read-backs),
// removed with everything in it when the benchmark ends: a benchmark run
// never leaves entries in the user's own journal.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/session.h"

namespace vkm::bench {

class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "vkm-bench-XXXXXX").string();
        if (ec) pattern = "/tmp/vkm-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Empty when no folder could be made.
    const std::string& path() const { return path_; }
    // Points the session's folders here; false (and nothing set) without a
    // folder, so the caller can skip rather than write into the user's.
    bool use(SessionState& st) const {
        if (path_.empty()) return false;
        st.UserDataFolder = path_;  // the journal too, under it
        st.ReadBackFolder = path_;
        return true;
    }

private:
    std::string path_;
};

}  // namespace vkm::bench
