// The message catalogue: every user-visible text, by number, in four
// language columns (0 English, 1 traditional Chinese, 2 simplified Chinese,
// 3 Japanese). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vkm {

enum class Catalog : uint8_t { Main, Bmw };

constexpr uint8_t kLanguageCount = 4;
constexpr int kMainMessageCount = 91;  // numbers 0..90
constexpr int kBmwMessageCount = 12;   // numbers 0..11

// Text of message m in language lang; empty for numbers or languages outside
// the catalogue.
std::string_view MessageText(int m, uint8_t lang, Catalog c = Catalog::Main);

// A text on one line for listings: a line break (CR LF or a lone LF) becomes
// the two characters \n, a lone CR \r, a TAB \t and a backslash \\.
std::string EscapeMessageText(std::string_view text);

// Message numbers used by code (the catalogue is looked up by number only).
namespace msg {
constexpr int AppName = 0, Version = 1, RnD = 2, Debug = 3;
constexpr int Step1Note = 4, Step1Title = 5, Step1Text = 6;
constexpr int Step2Note = 7, Step2Title = 8, Step2Text = 9;
constexpr int Step3Note = 10, Step3Title = 11, Step3Text = 12;
constexpr int Step4Note = 13, Step4Title = 14, Step4Text = 15;
constexpr int ProgrammingLabel = 16, CheckingLabel = 17, SerialNumberLabel = 18, StatusLabel = 19;
constexpr int LoadButton = 20;
constexpr int Unit = 21, UpdateInstallSoftware = 22, PleaseWait = 23, Detecting = 24;
constexpr int DeviceExist = 25, DeviceNotExist = 26;
constexpr int Loading = 27, LoadOk = 28, LoadFail = 29, LoadCancel = 30;
constexpr int Erasing = 31, EraseOk = 32, EraseFail = 33;
constexpr int Programming = 34, ProgramOk = 35, ProgramFail = 36;
constexpr int Verifying = 37, VerifyOk = 38, VerifyFail = 39;
constexpr int Checking = 40, CheckOk = 41, CheckFail = 42;
constexpr int GettingFat = 43, GettingFatOk = 44, GettingFatFail = 45, FatNotExist = 46;
constexpr int Remove = 47, RemoveOk = 48, RemoveFail = 49, Items = 50, Overwrite = 51;
constexpr int CannotRemoveSystemFile = 52, SystemFileNotExist = 53;
constexpr int FreeSpaceNotEnough = 54, FreeSpaceMustAdjust = 55, FreeSpaceAdjusting = 56;
constexpr int FreeSpaceAdjustFinish = 57, FreeSpaceAdjustFail = 58;
constexpr int AlreadyExists = 59, ExitQuestion = 60;
constexpr int FaultCode = 63, OtherProgramsWarning = 64, BackupQuestion = 65, WritingFat = 66;
constexpr int SelectedFilesHeading = 67, CardFilesHeading = 68;
constexpr int FreeSpaceLabel = 69, UsedSpaceLabel = 70, RequiredSpaceLabel = 71;
constexpr int DeleteButton = 72, SelectAllButton = 73, CancelSelectedButton = 74;
constexpr int CopyToCartridgeButton = 75, DeleteSelectedButton = 76;
constexpr int ProgramError = 77, ReconnectAndRestart = 78;
constexpr int ObdiiTooOld = 81, ObdiiTooOldUpdate = 82, BurnButton = 83;
constexpr int UsbDriverChanged = 84, OutOfFileNumbersMemory = 85, OutOfFileNumbersDirectory = 86;
constexpr int FsTooOld = 87, FsUpdateErases = 88, ReInitialize = 89, NewVersion = 90;
}  // namespace msg

// Message numbers of the installer catalogue (Catalog::Bmw).
namespace bmwmsg {
constexpr int Title = 0, Version = 1, Status = 2, DataBase = 3, Update = 4, Detecting = 5;
constexpr int DeviceNotExist = 6, DeviceExist = 7, NotSupported = 8;
constexpr int LoadingSoftware = 9, UpdatingSoftware = 10, UpdateComplete = 11;
}  // namespace bmwmsg

}  // namespace vkm
