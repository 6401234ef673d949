// A freshly formatted in-memory file system that records the boxes its
// operations show, and a create helper that returns the new file's item.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/identify.h"
#include "fs6/vkm6.h"

namespace vkm::test {

struct FormattedFs {
    explicit FormattedFs(uint32_t nmax = 30000, uint8_t appMode = 1) : fs(appMode, 0) {
        fs.setGeometry(VKM6_ComputeGeometry(nmax));
        fs.formatAllocImage();
        fs.VKM6_Initialize_central_directory_table();
        fs.setNotify([this](const std::string& t) { boxes.push_back(t); },
                     [this](const std::string& t) { boxes.push_back(t); });
    }
    static VKM6_FILE_OP File(const std::string& dir, const std::string& name, uint16_t units, uint32_t tag = 0,
                             uint8_t policy = 0, bool system = false) {
        VKM6_FILE_OP op;
        op.dir_path = dir;
        op.name = name;
        op.unit_count = units;
        op.tag = tag;
        op.exist_policy = policy;
        op.system_flag = system;
        return op;
    }
    // The item of the file made, 0 when the create failed.
    uint16_t create(const std::string& dir, const std::string& name, uint16_t units, uint32_t tag = 0,
                    uint8_t policy = 0, bool system = false) {
        VKM6_FILE_OP op = File(dir, name, units, tag, policy, system);
        if (!fs.VKM6_Create_file(op)) return 0;
        const uint16_t d = dir.empty() ? 0 : fs.VKM6_Create_Directory(dir, 0);
        return fs.VKM6_find_FileDirectory(d, name, vkm6kind::File);
    }
    VKM6 fs;
    std::vector<std::string> boxes;
};

}  // namespace vkm::test
