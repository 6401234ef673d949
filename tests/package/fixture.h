// Shared helpers of the package tests: a session without a cartridge, a
// builder for hand-made .bn files and package images.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "app/session.h"
#include "package/bn_format.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace vkm::test {

// A serial line that is never open: package work needs no cartridge.
class NullLink : public Link {
public:
    void setCommName(const std::string& n) override { name_ = n; }
    std::string commName() const override { return name_; }
    void setLineSettings(const LineSettings& s) override { ls_ = s; }
    LineSettings lineSettings() const override { return ls_; }
    void OpenPort() override { throw ECommsError("no port"); }
    void ClosePort() override {}
    bool isOpen() const override { return false; }
    bool WriteData(const uint8_t*, size_t) override { return false; }
    void setOnReceiveData(ReceiveHandler) override {}

private:
    std::string name_;
    LineSettings ls_;
};

// A recording host whose open dialog answers from a script.
class DialogHost : public RecordingHost {
public:
    std::optional<FileDialogResult> dialogAnswer;
    std::vector<FileDialogRequest> dialogRequests;
    std::optional<FileDialogResult> openFileDialog(const FileDialogRequest& r) override {
        dialogRequests.push_back(r);
        return dialogAnswer;
    }
};

struct PackageSession {
    explicit PackageSession(uint8_t appMode = 1) : pump(clock), s(Edition{appMode, 0}, host, pump, clock, link) {}
    DialogHost host;
    VirtualClock clock;
    PlainEventPump pump{clock};
    NullLink link;
    Session s;
};

constexpr size_t kSec = 65536;

// An image of `sectors` sectors: sector 1 holds the catalogue of `entries`,
// each sector listed in `filled` holds a pattern derived from its number,
// the rest is blank.
inline std::vector<uint8_t> PackageImage(size_t sectors, const std::vector<VKM_FatData>& entries,
                                         const std::vector<size_t>& filled) {
    std::vector<uint8_t> img(sectors * kSec, 0xFF);
    auto fat = pkg::BuildFatSector(entries);
    std::copy(fat.begin(), fat.end(), img.begin() + kSec);
    for (size_t s : filled)
        for (size_t k = 0; k < kSec; ++k) img[s * kSec + k] = static_cast<uint8_t>(s * 7 + k * 13 + (k >> 8));
    return img;
}

// The image as a reader gives it back: sector 1 blank.
inline std::vector<uint8_t> WithBlankSector1(std::vector<uint8_t> img) {
    std::fill(img.begin() + kSec, img.begin() + 2 * kSec, 0xFF);
    return img;
}

inline std::vector<uint8_t> Encode(const std::vector<uint8_t>& img, uint32_t seed = 7,
                                   std::array<uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8}) {
    pkg::BnKeySource keys(seed);
    return pkg::EncodeBn(img, id, keys);
}

// Hand-made .bn files, record by record.
class BnBuilder {
public:
    BnBuilder& raw(std::vector<uint8_t> b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    BnBuilder& header(uint64_t n, uint16_t checksum, std::array<uint8_t, 8> id = {}, pkg::BnKey k = {2, 3}) {
        std::vector<uint8_t> p(pkg::kBnHeaderPayload, 0);
        uint32_t last = static_cast<uint32_t>(n - 1);
        p[0] = last >> 24, p[1] = last >> 16, p[2] = last >> 8, p[3] = last;
        p[4] = checksum >> 8, p[5] = checksum & 0xFF;
        std::copy(id.begin(), id.end(), p.begin() + 6);
        pkg::AppendBnRecord(out, pkg::kRecHeader, 0, k, p, false);
        return *this;
    }
    BnBuilder& data(uint32_t sector, std::span<const uint8_t> bytes, bool longForm = false, pkg::BnKey k = {3, 5}) {
        pkg::AppendBnRecord(out, pkg::kRecData, sector, k, bytes, longForm);
        return *this;
    }
    BnBuilder& end(std::span<const uint8_t> fat, pkg::BnKey k = {5, 9}) {
        pkg::AppendBnRecord(out, pkg::kRecEnd, 0, k, fat, false);
        return *this;
    }
    std::vector<uint8_t> out;
};

inline std::vector<uint8_t> Sector(uint8_t fill) { return std::vector<uint8_t>(kSec, fill); }

// Peak memory that work() takes on top of what the process held before, in
// bytes (the peak is reset first; 0 where /proc cannot tell).
inline uint64_t PeakGrowth(const std::function<void()>& work) {
    auto kb = [](const char* key) -> uint64_t {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
        return 0;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t before = kb("VmRSS:");
    work();
    const uint64_t peak = kb("VmHWM:");
    return peak > before ? (peak - before) * 1024 : 0;
}

}  // namespace vkm::test
