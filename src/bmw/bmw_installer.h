// The BMW programming-data installer: .bn2 packages copied straight from
// disk into the file system of a generation VI card. Every entry of a
// package becomes a file item whose data is streamed from the package file
// unit by unit (the package is never held in memory); a first entry named
// "delete_list" removes outdated files instead. The tables are written once
// at the end of each package. The family buttons and the factory run go
// through here; what each package did comes back as a PackageReport.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "fs6/vkm6_card.h"

namespace vkm::bmw {

// The system flag of the files a package installs.
enum class FlagMode : uint8_t { Set = 0, Clear = 1 };

// The display states of the installer's status (BMWProgData_UI).
namespace display {
constexpr int Status = 1;     // the device status text as given
constexpr int Loading = 5;    // a package is about to be installed (its file name)
constexpr int Updating = 6;   // the package is open and being installed (its path)
constexpr int Complete = 7;   // the package is installed
}  // namespace display

enum class PackageResult : uint8_t {
    Ok,
    Missing,       // the package file does not exist
    Unreadable,    // it exists but cannot be opened or read
    NotBn2,        // the signature is not a package's
    TooOld,        // format version below 4
    TooNew,        // format version above 4
    NoEntries,     // entry count 0
    Malformed,     // an entry is cut short or does not fit a file item
    NotConnected,  // no generation VI card is connected
    WriteFailed,   // at least one entry was not written (the others were attempted)
    TablesFailed,  // the entries were written but the tables were not
    Cancelled,     // stopped by the user between units
};
// A short English word for listings and JSON ("ok", "missing", ...).
const char* ResultName(PackageResult r);

struct PackageReport {
    std::string name;  // file name of the package
    std::string path;
    FlagMode flag = FlagMode::Set;
    PackageResult result = PackageResult::Ok;
    uint32_t entries = 0;    // entries the package declares
    uint32_t installed = 0;  // new files
    uint32_t replaced = 0;   // files replaced in place (the card's tag was lower)
    uint32_t kept = 0;       // files left alone (the card's tag was the same or higher)
    uint32_t deleted = 0;    // files the delete list removed
    uint32_t failed = 0;     // entries that could not be created or written
    uint32_t units = 0;      // units written
    uint64_t elapsedMs = 0;
    std::string fault;       // why it failed (empty on success)
    bool ok() const { return result == PackageResult::Ok; }
};

// One button of the installer and the package files it installs, in order.
struct FamilyButton {
    std::string id;       // the button's name in the window ("Button9", "SpeedButton1", ...)
    std::string caption;  // the family shown on it
    std::vector<std::string> files;
};
// "Data Base" buttons (Button9 to Button13), "Update" buttons (Button15,
// Button14, Button17, Button16, Button18) and the speed buttons.
const std::vector<FamilyButton>& DataBaseButtons();
const std::vector<FamilyButton>& UpdateButtons();
const std::vector<FamilyButton>& SpeedButtons();

struct FactoryEntry {
    std::string file;
    FlagMode flag;
};
// The factory run's packages in order; "BMWCHECK.bn2" last, without the flag.
const std::vector<FactoryEntry>& FactoryPackages();

// The family name the status shows for a package file: its name without
// the extension ("E90-1", "R56"); "BMW_CHECK" for the check package.
std::string FamilyName(const std::string& file);

// "正在燒錄" followed by the family name.
std::string BurningText(const std::string& family);
// "全車系燒錄完成time= " followed by the seconds and " s".
std::string FactoryDoneText(uint64_t seconds);

struct FactoryReport {
    std::vector<PackageReport> packages;  // in the run's order, missing ones included
    uint64_t elapsedMs = 0;
    std::vector<std::string> missing() const;  // names of the packages not found
    bool ok() const;
};

class BmwInstaller {
public:
    struct Hooks {
        // BMWProgData_UI: the display state and the text to show (default:
        // status line 1).
        std::function<void(int state, const std::string& text)> display;
        // The installer's status label ("正在燒錄E90-1", the factory's end
        // text); default: the information log.
        std::function<void(const std::string& text)> status;
        // Before each package of a run: its index and the run's count.
        std::function<void(size_t index, size_t count, const std::string& file)> packageStarts;
    };

    BmwInstaller(Session& s, VKM6Card& card);
    BmwInstaller(const BmwInstaller&) = delete;
    BmwInstaller& operator=(const BmwInstaller&) = delete;

    void setHooks(Hooks h) { hooks_ = std::move(h); }

    // The display of state 1, 5, 6 or 7 with its catalogue text.
    void BMWProgData_UI(int state, const std::string& text);
    // The text last shown by BMWProgData_UI.
    const std::string& displayText() const { return displayText_; }

    // Installs one package when its file exists (display state 5 first);
    // otherwise shows its name followed by " not Exist!!!".
    PackageReport BMWProgdata_update(const std::string& path, FlagMode flag);
    // Installs one package file on the connected generation VI card.
    PackageReport Program_BN2(const std::string& path, FlagMode flag);

    // The files of a button, looked up in `folder`, one after another with
    // the status text before each; a missing one is reported and the others
    // still run.
    std::vector<PackageReport> runFiles(const std::string& folder, const std::vector<std::string>& files,
                                        FlagMode flag = FlagMode::Set);
    // The factory run: FactoryPackages() from `folder`, the elapsed seconds
    // shown at the end.
    FactoryReport factory(const std::string& folder);

private:
    struct Entry;
    // Deletes the files the delete list names; returns how many were there.
    uint32_t BN2_do_delete_list(const VKM6_FILE_OP& op, std::ifstream& in);
    bool cardReady(PackageReport& r);
    void status(const std::string& text);

    Session& s_;
    VKM6Card& card_;
    Hooks hooks_;
    std::string displayText_;
};

}  // namespace vkm::bmw
