// Where the program finds the data files it ships with (the quality-control
// test images, the start-up images, the BMW packages, the samples): beside
// the executable, in the installed data folder, or in the build tree. Every
// one of them is generated at build time by our own generators.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vkm {

// The folder of the running executable, ending with '/' ("./" when it
// cannot be found).
std::string ProgramDirectory();

// The folders searched for data of kind `sub` ("qc", "logo", "bmw",
// "samples"), in order: $VKM_DATA_DIR/<sub> when set, the executable's
// folder, <exe>/../share/velkora-fm/<sub> (installed), <exe>/../data/<sub>
// and the build tree's data/<sub> (built, not installed).
std::vector<std::string> DataFolders(const std::string& sub);

// The first existing regular file `name` in DataFolders(sub); none when no
// folder has it.
std::optional<std::string> FindDataFile(const std::string& sub, const std::string& name);

// The first existing folder of DataFolders(sub) other than the executable's
// own; none when there is none.
std::optional<std::string> FindDataFolder(const std::string& sub);

}  // namespace vkm
