// The card commands of vkm and the two card families that carry them out.
// cmd_card.cpp parses the arguments, detects the cartridge and hands the
// command to the family of the card it found; cmd_classic.cpp (generations I
// to V and the test unit) and cmd_vi.cpp (generation VI) do the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/card_cli.h"

namespace vkm::cli {

enum class CardCommand {
    Ls,       // list the catalogue
    Install,  // install package files
    Rm,       // delete installed software
    Get,      // read files back (generation VI)
    Format,   // re-initialise the file system (generation VI)
    Fsck,     // consistency checks (generation VI)
    Read,     // read a range of logical sectors into a file (I to V)
    Erase,    // erase the whole card (I to V)
    Program,  // program a whole-card image (I to V)
    Verify,   // compare the card with a whole-card image (I to V)
    Check,    // the card's own checksum check against an image (I and II)
    Auto,     // program, then check or verify as the generation does (I to V)
    Backup,   // read the whole card into the two backup files (I to V)
};

// Every argument a card command may take; each command reads what it needs.
struct CardArgs {
    std::vector<std::string> files;  // package or image files
    std::vector<std::string> names;  // names or folder paths on the card
    std::string as = "auto";         // --as: bn, bn2, hx, bin or auto
    std::string output;              // -o: output file or folder
    bool json = false;
    bool yes = false;
    bool repair = false;             // fsck --repair
    std::optional<uint32_t> start, stop;  // read range, inclusive
};

// The name of a command as typed ("ls", "install", ...).
const char* CardCommandName(CardCommand c);

// Runs a command on a connected card of the family; returns an exit status.
int RunClassic(CardCommand c, CardCli& card, const CardArgs& args);
int RunVI(CardCommand c, CardCli& card, const CardArgs& args);

// When detection found a generation VI card without a file system it can
// read (blank, or the older layout): what was found and what to do; empty
// otherwise.
std::string ViNoFileSystemHint(CardCli& card);

// For commands a family does not offer: says so on stderr, exitcode::Usage.
int NotOnThisFamily(CardCommand c, const CardCli& card);

}  // namespace vkm::cli
