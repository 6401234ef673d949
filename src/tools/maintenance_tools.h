// The service operations beside the file manager: the check of the card's
// serial port (with the fix: our udev rule), the flash test of generations
// IV, V and the test unit, the start-up logo of generations V and VI, and
// the clearing of the card's catalogue. They work on the engine's session
// and generation VI card and return what they did as typed results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "fs6/vkm6_card.h"
#include "tools/link_check.h"
#include "tools/logo.h"

namespace vkm {

// The 131,072-byte test pattern: byte k is k modulo 256.
std::vector<uint8_t> FlashTestPattern();

struct ToolsOptions {
    // The debug panel's switch button: whether it is enabled, and enabling
    // it (the logo write disables it while it runs). None: no such switch.
    std::function<bool()> debugSwitchEnabled;
    std::function<void(bool)> setDebugSwitchEnabled;
    // Turns the information log's text red (a failed sector).
    std::function<void()> infoLogRed;
    // The link check's facts (default: the system's).
    std::function<std::unique_ptr<LinkProbe>()> makeLinkProbe;
    // Runs a program (argv[0] looked up in PATH) and returns its exit
    // status, -1 when it could not be run (default: spawned, waited for
    // while the session's events are dispatched, at most ten minutes).
    std::function<int(const std::vector<std::string>&)> runCommand;
    // Folder of the start-up images (default: the installed data, found by
    // FindDataFile).
    std::string logoFolder;
};

// --- Results ---------------------------------------------------------------

struct FlashTestSector {
    uint32_t sector = 0;
    bool ok = false;
};
struct FlashTestResult {
    bool supported = false;  // generation IV, V or the test unit
    bool asked = true;       // false: the user declined the question
    bool cancelled = false;
    std::vector<FlashTestSector> sectors;  // one per sector tested, in order
    uint64_t ms = 0;
    bool ok() const {
        for (const FlashTestSector& x : sectors)
            if (!x.ok) return false;
        return supported && asked && !cancelled;
    }
};

enum class LogoOutcome : uint8_t {
    Written,          // the image is on the card
    Failed,           // writing it failed
    NoImage,          // the auxiliary number is in none of the ranges
    WrongGeneration,  // not generation V or VI
    ImageMissing,     // the image file is missing or not 910,176 bytes
};
const char* LogoOutcomeName(LogoOutcome o);

struct LogoResult {
    LogoOutcome outcome = LogoOutcome::WrongGeneration;
    LogoImage image = LogoImage::None;
    std::string aux;     // the auxiliary number it was chosen by
    std::string detail;  // why it failed, in words
    bool written() const { return outcome == LogoOutcome::Written; }
};

enum class ClearOutcome : uint8_t { Cleared, Declined, Failed };
struct ClearResult {
    ClearOutcome outcome = ClearOutcome::Failed;
    std::string journalEntry;  // the journal entry that can undo it (its folder)
    std::string journalId;     // ... and its id ('vkm recover --entry ID')
    std::string detail;
};

// --- The tools -------------------------------------------------------------

class MaintenanceTools {
public:
    MaintenanceTools(Session& s, VKM6Card& vi, ToolsOptions options = {});
    MaintenanceTools(const MaintenanceTools&) = delete;
    MaintenanceTools& operator=(const MaintenanceTools&) = delete;

    ToolsOptions& options() { return opt_; }

    // Writes the test pattern into sectors first..last (through the mapping,
    // then as the physical sector) and logs each sector; a range whose last
    // number is below its first tests nothing. With ask, the user confirms
    // first (the sectors' content is lost).
    FlashTestResult Button_CF_testClick(uint32_t first, uint32_t last, bool ask = false);
    // Programs sectors first..last with erase-first set, logging each.
    FlashTestResult test_for_del_sector_only(uint32_t first, uint32_t last, bool ask = false);

    // The image the connected card's auxiliary number selects (None on
    // generations other than V and VI).
    LogoImage logoForCard() const;
    // Writes the start-up image the card takes (generations V and VI).
    LogoResult write_LOGOClick();

    // Clears the card's catalogue after the question (ask), journaled so
    // that the journal's recovery puts it back, then reads the card again.
    ClearResult Button3Click(bool ask = true);

    // The link check of the candidate ports (cardsOnly: the card's ports
    // only; the connected port counts as the card's).
    std::vector<LinkReport> checkLinks(bool cardsOnly);
    // The window's start-up check: when a card's port fails, says why and
    // offers the fix (our udev rule through pkexec, or the command to run),
    // then asks for a re-plug on the note panel. True when every card port
    // passed (or none is attached).
    bool linkCheckAtStartup();

private:
    FlashTestResult flashTest(const char* name, uint32_t first, uint32_t last, bool ask, bool eraseOnly);
    std::string say(int windowMessage) const;
    int run(const std::vector<std::string>& argv);

    Session& s_;
    VKM6Card& vi_;
    ToolsOptions opt_;
};

}  // namespace vkm
