// A generation VI card as the session works on it: the sector transfer, the
// tables read from and written to the card, programming, reading files
// back, deleting, re-initialization and repair. The in-memory file system
// (VKM6) is owned here; the front ends construct one VKM6Card beside each
// Session and plug its readers into detection (catalogReaders).
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "device/device.h"
#include "fs6/vkm6.h"
#include "protocol/command_set.h"

namespace vkm {

struct VKM6CardOptions {
    // Process priority switch: 1 normal, 2 high (default: SetPriority).
    std::function<void(int)> setPriority;
    // The BMW installer's two progress labels (AppMode 3).
    std::function<void(const std::string&, const std::string&)> installerLabels;
    int screenHeight = 1080;
    // Offer the repair when the mount's checks find the tables disagreeing.
    bool offerRepairOnMount = true;
    // Conversion of a ".raw4" picture after it was read (stream utilities);
    // none: the bytes are saved as read.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> raw4Conversion;
    // Local date and time in the system's short format (print file names).
    std::function<std::string()> shortDateTime;
};

// "Complete in " / "minutes" labels of the installer for units still to
// program at 279 ms each; empty texts below one second.
struct VKM6InstallerLabels {
    std::string first, second;
};
VKM6InstallerLabels VKM6_CompleteInLabels(uint32_t remaining, int screenHeight, uint8_t uiLanguage);

// Packets of 4,096 bytes that the system-space write of an image of `bytes`
// sends: 16 per started 64-KB block.
uint16_t VKM6_SystemSpacePackets(size_t bytes);

// A file name from a card made safe for the local file system: no path
// separators, no control or reserved characters, never "." or "..", never
// empty.
std::string VKM6_SafeFileName(const std::string& name);

// What became of one loaded-package entry in an install.
enum class VKM6InstallFate : uint8_t {
    Installed,   // a file item was made for it (the system software: item 1 replaced)
    KeptOnCard,  // a file of that name was on the card already and stays as it is
    KeptTwice,   // an earlier entry of the same install made or kept that file
    Failed,      // nothing was made for it; reason says why
};

// One entry of an install: where it goes on the card, as the card stores
// it, and what became of it.
struct VKM6InstallEntry {
    uint32_t entry = 0;  // 1-based, into LoadedPackages as they were at the install
    bool system = false;  // the card's system software (replaces item 1)
    std::string dir;      // folders below the root, "\"-separated, each name cut to 128 bytes
    std::string name;     // the file name (title lines joined by LF), cut to 128 bytes
    uint32_t units = 0;
    VKM6InstallFate fate = VKM6InstallFate::Installed;
    std::string reason;  // Failed: why
    std::string path() const { return dir.empty() ? name : dir + "\\" + name; }
};

// The install entry planned for loaded-package entry `entry` (1-based) with
// its data `e`: its target as stored, its size, whether it is the system
// software (first title line `systemName`, in the root).
VKM6InstallEntry VKM6_PlanInstallEntry(const VKM_FatData& e, uint32_t entry, std::string_view systemName);

class VKM6Card {
public:
    explicit VKM6Card(Session& s, VKM6CardOptions options = {});
    ~VKM6Card();
    VKM6Card(const VKM6Card&) = delete;
    VKM6Card& operator=(const VKM6Card&) = delete;

    VKM6& fs() { return fs_; }
    const VKM6& fs() const { return fs_; }
    Session& session() { return s_; }

    // Detection's generation VI readers (mount, file-system update); the
    // readers of other generations are kept from base.
    CatalogReaders catalogReaders(CatalogReaders base = {});

    // --- Sector transfer --------------------------------------------------
    // Writes card sector `sector` from its source (directory image, the
    // allocation sector image, the open .bn2 file, ProgramImage or
    // LoadedImage) at 64-KB block `block`.
    bool VKM6_program_sector(uint32_t sector, uint8_t mode, uint32_t block);
    // Reads a card sector (form 0: A1, form 1: A8): 65,536 bytes, empty on
    // failure.
    std::vector<uint8_t> VKM6_Function_ReadSector(uint32_t sector, uint8_t form);
    // Writes `count` packets of ProgramImage from `firstBlock` into system area `area`.
    bool VKM6_WriteSystemSpace(uint8_t area, uint16_t firstBlock, uint16_t count);

    // --- Tables -----------------------------------------------------------
    bool Format_VKM6FS();
    bool VKM6_Initialize_central_directory_table() { return fs_.VKM6_Initialize_central_directory_table(); }
    bool VKM6_update_alloc_table();
    bool VKM6_Read_alloc_table();
    bool VKM6_Function_ReadFAT();
    bool VKM6_Write_FAT_Central_Directory_Table();
    // Allocation table, directory table, then the free-space check and (with
    // the option) the offer to repair what the checks found.
    bool mountVI();
    // The last mount read the card but found no generation VI file system on
    // it (no table signature, or no root item): a blank card, or one still
    // in the older layout, as opposed to a card that could not be read.
    bool mountFoundNoFileSystem() const { return noFileSystem_; }
    uint32_t VKM6_Match_check_free_space() { return fs_.VKM6_Match_check_free_space(); }
    // The catalogue list and the cartridge-side view.
    bool VKM6_Build_FAT_OUT_UI();

    // --- Installing -----------------------------------------------------------
    // Starts an install: the entries added until the next start are one
    // install, whose results installResults() lists (a file made or kept by
    // an earlier entry of it is "twice", not "on the card").
    void beginInstall();
    // Creates or replaces one file item per loaded-package entry (1-based
    // entry numbers into LoadedPackages, as a view row lists them), in the
    // order given; an entry that cannot be added does not stop the ones
    // after it. Each entry's result is appended to installResults(). False
    // when an entry failed.
    bool VKM6_Function_FATADD(const std::vector<uint32_t>& entries);
    // Whether the entries, added in this order, find the free items and
    // units they need (a file kept or replaced counts as the file system
    // counts it). Changes nothing.
    bool installFits(const std::vector<uint32_t>& entries) const;
    // The entries of the current install in the order they were added.
    const std::vector<VKM6InstallEntry>& installResults() const { return install_; }

    // --- Programming --------------------------------------------------------
    bool VKM6_Function_Program();
    bool Function_ProgramTree(uint16_t id);
    uint32_t VKM6_Function_program_size(uint16_t id);
    void VKM6_DEVICE_UI_program_sector_count();
    // Data, allocation table, directory table, catalogue list: the tail of
    // an install or delete.
    bool programAndWriteTables();

    // --- Deleting -------------------------------------------------------------
    // Deletes the items of the given catalogue records (node ids) after one
    // confirmation, then writes the tables. False when nothing was deleted
    // or a write failed.
    bool function_VKM6_DELETE(const std::vector<uint32_t>& nodeIds, bool ask = true);

    // --- Reading files ----------------------------------------------------
    bool VKM6_Read_File_from_CardMemory(uint32_t node, const std::string& dir, uint8_t mode,
                                        const std::string& name);
    bool Read_File_function(const std::vector<uint32_t>& nodeIds, const std::string& dir, const std::string& name,
                            uint8_t mode);
    // ".BMWEncodingDatabase\user\History.log" saved as History.log in dir.
    bool Button_read_bmwlogClick(const std::string& dir);
    const std::string& readTrace() const { return trace_; }
    void setSavedPaths(std::vector<std::string>* list) { savedPaths_ = list; }

    // --- Re-initialization, repair, update ---------------------------------
    // Format, fresh directory, write it, catalogue list (after the question;
    // with offerRepair, the repair is offered first when the tables mount
    // but disagree).
    bool Button_FormatClick(bool ask = true, bool offerRepair = true);
    uint32_t VKM6_FAT_Match_UAT() { return fs_.VKM6_Match_check_free_space(); }
    // Repairs the tables in memory and writes what changed.
    bool repair(VKM6RepairReport* report = nullptr);
    // Writes a fresh file system over a card that carries none (or the
    // generation V layout), keeping its SYSTEM software when it has one.
    bool Backup_VKM5_System_file();

    // A run of several programs (a package installer creating and programming
    // its entries one after another): the units done count on across the
    // programs and the progress shows `total` as the run's size. 0 ends it.
    void setProgressRun(uint32_t total) {
        runTotal_ = total;
        programmed_ = 0;
    }

    // Progress figures of the last programming run.
    uint32_t unitsProgrammed() const { return programmed_; }
    uint32_t unitsToProgram() const { return toProgram_; }
    const std::string& programmedCountText() const { return programmedText_; }

private:
    bool sendPackets(const uint8_t* data, uint32_t count, bool systemSpace);
    // The attempts of a write routine: busy guard, request, packets, pause
    // after a lost packet, fault 0032 when every attempt failed. position
    // (re)fills data before each attempt.
    bool writeAttempts(const char* busyText, const proto::Request& request, std::vector<uint8_t>& data,
                       bool systemSpace, uint32_t pauseMs, const std::function<void()>& position);
    void positionSource(uint32_t sector, uint32_t block, std::span<uint8_t> out);
    void priority(int kind);
    void logLine(const std::string& line);
    void rebuildViews();
    bool writeDirSector(uint32_t s);
    bool openSource(const std::string& path);

    Session& s_;
    VKM6CardOptions opt_;
    VKM6 fs_;
    std::vector<uint8_t> dirImage_;    // sectors being written, by directory sector
    std::vector<uint8_t> allocImage_;  // one allocation-table sector
    std::ifstream source_;             // the .bn2 file whose item is being programmed
    uint64_t sourceOffset_ = 0;
    uint32_t programmed_ = 0, toProgram_ = 0, perUnit_ = 0;
    uint32_t runTotal_ = 0;  // setProgressRun
    std::string programmedText_ = "00000000";
    std::string trace_;
    uint32_t readDone_ = 0, readTotal_ = 0;  // units of the files being read
    std::vector<std::string>* savedPaths_ = nullptr;
    std::set<std::string> runNames_;
    std::vector<VKM6InstallEntry> install_;  // the current install's entries
    std::set<uint32_t> installNodes_;        // items made or kept by the current install
    bool noFileSystem_ = false;  // file names saved by the current read run
};

}  // namespace vkm
