// Installing a loaded package on a generation I to V card: a planning step.
// Function_FATADD finds room for the package in the card's logical sectors
// (the system software always at sector 0, anything else in the first gap
// large enough, in address order), enters it into WorkingFat and marks every
// sector it will occupy in its SectorRecord (data to write, erase first,
// expected checksum, source sector). Nothing reaches the card here: the
// programming run writes the plan and the catalogue.
//
// A refused install leaves WorkingFat, the sector records, ProgramImage and
// the mapping table exactly as they were.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

// What the install takes of a PC-side row.
struct InstallRow {
    std::string name;               // as the PC-side pane shows it
    std::vector<uint32_t> entries;  // loaded-package entries (1-based); the first gives the sectors
};

// A card-side row as the duplicate test compares it.
struct CardRowKey {
    std::string name;   // as the card-side pane shows it
    std::string line2;  // title line 2 of the row's first entry
};

// The system package is too old to install: title line 2 starts "91" and
// the character after its first "V"/"v" is below "3", or is "3" with the
// character two places further below "5".
bool SystemPackageTooOld(const std::string& line2);

// Where a package of `needed` sectors goes: the end of the first entry (in
// address order from entry 1) followed by a gap of at least `needed`
// sectors, or the end of the highest entry. Entries of Kind 0 take no room.
uint32_t FirstFitStart(std::span<const VKM_FatData> fat, uint32_t needed);

// Generations IV, V and the test unit place new packages only behind the
// last one or in a gap; the free space between packages is closed by the
// next programming run that rewrites the catalogue (it renumbers the
// packages against the end of the card; no data moves). True when packages
// of these lengths (in this order) would not all be placed now although the
// card's free space holds them: a catalogue-only run first makes room.
bool NeedsReorganising(const SessionState& st, std::span<const uint32_t> lengths);

// Adds one PC-side row to the card's plan. True when the row was handled:
// installed, or skipped by the user's answer or a version refusal; false
// when installing failed (no catalogue for an ordinary package, no room,
// the catalogue full, compaction failed) and then nothing has changed.
// Questions and refusals go through the session's Host.
bool Function_FATADD(Session& s, const InstallRow& row, std::span<const CardRowKey> cardRows);

// Whether the plan holds anything for the card: an entry added or removed,
// or a sector marked to write or erase.
bool ClassicPlanHasChanges(const SessionState& st);

}  // namespace vkm
