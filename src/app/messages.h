// The message catalogue: every user-visible text, by number, in four
// language columns (0 English, 1 traditional Chinese, 2 simplified Chinese,
// 3 Japanese). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

namespace vkm {

enum class Catalog : uint8_t { Main, Bmw };

constexpr int kMainMessageCount = 91;  // numbers 0..90
constexpr int kBmwMessageCount = 12;   // numbers 0..11

// Text of message m in language lang; empty for numbers outside the catalogue.
std::string_view MessageText(int m, uint8_t lang, Catalog c = Catalog::Main);

// Message numbers used by code (the catalogue is looked up by number only).
namespace msg {
constexpr int AppName = 0, Version = 1, RnD = 2, Debug = 3;
constexpr int Unit = 21, UpdateInstallSoftware = 22, PleaseWait = 23, Detecting = 24;
constexpr int DeviceExist = 25, DeviceNotExist = 26;
constexpr int Loading = 27, LoadOk = 28, LoadFail = 29, LoadCancel = 30;
constexpr int FaultCode = 63, OtherProgramsWarning = 64;
constexpr int ProgramError = 77;
constexpr int UsbDriverChanged = 84;
constexpr int FsTooOld = 87, FsUpdateErases = 88, ReInitialize = 89, NewVersion = 90;
}  // namespace msg

}  // namespace vkm
