// Backup and free-space compaction of generations I to III: the card image
// read back from the catalogue's entries, the two backup files, and the two
// compactions that move installed packages together when an install finds
// no room. A compaction works on scratch copies of the working catalogue and
// the sector records and commits them only when the new card image is
// complete; it always keeps the image it read on disk, in the user's data
// folder, until the programming run after it has succeeded, because that
// run overwrites the packages it moves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

// --- Pure planning ----------------------------------------------------------

// One run of sectors a compaction moves: the entries that start at `from`
// (they move together) and start at `to` afterwards. `planned`: the entries
// were planned by an install (their first sector is marked erase-first) and
// their data comes from the plan rather than from the card.
struct CompactionMove {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t length = 0;  // the longest entry that starts at `from`
    bool planned = false;
};

// Toward sector 0: walking up from entry 1, every entry behind a gap, and
// every planned entry, moves to start where the one before it ends.
std::vector<CompactionMove> PlanAscendingMoves(std::span<const VKM_FatData> fat,
                                               std::span<const SectorRecord> records);
// Toward the end of the card: walking down from the highest entry to entry
// 1 (which never moves), every entry before a gap, and every planned entry,
// moves to end where the one above it starts (the highest: at sectorCount).
std::vector<CompactionMove> PlanDescendingMoves(std::span<const VKM_FatData> fat,
                                                std::span<const SectorRecord> records, uint32_t sectorCount);
// True when the entries lie within the card before and after the moves and
// none overlaps another run of sectors once moved.
bool CompactionLayoutValid(std::span<const VKM_FatData> fat, std::span<const CompactionMove> moves,
                           uint32_t sectorCount);

// --- Files --------------------------------------------------------------------

// The user's data folder ($XDG_DATA_HOME/velkora, ~/.local/share/velkora, or
// SessionState::UserDataFolder), created when missing; with a trailing '/'.
// Empty with the reason when it cannot be created.
std::string UserDataFolderOf(const SessionState& st, std::string* why = nullptr);

// Serial + "_BACKUP.DBG" (the raw image) and serial + "_BACKUP.BN" (the
// image as a .bn package).
std::string BackupImageName(const SessionState& st);
std::string BackupPackageName(const SessionState& st);
// Where a compaction keeps the card image it read.
std::string CompactionBackupName(const SessionState& st);

// Writes the two backup files of a card image into folder (with or without
// a trailing '/'); the paths written go to *paths. False with the system's
// reason in *why.
bool SaveBackupFiles(Session& s, std::span<const uint8_t> image, const std::string& folder,
                     std::vector<std::string>* paths = nullptr, std::string* why = nullptr);

// --- On the card --------------------------------------------------------------

// The card image: SectorCount sectors of 0xFF with every sector of every
// catalogue entry read from the card (CardFat). Empty when a sector could
// not be read.
std::vector<uint8_t> Function_BACKUP(Session& s);

// The two compactions. `source` holds the planned sectors by their logical
// number once a compaction has composed the plan (CompactionSource);
// before that a planned sector's data comes from LoadedImage at its
// SourceSector. On success the scratch catalogue and records become
// WorkingFat and SectorRecords, CompactionSource is set and the new card
// image is returned (the caller makes it ProgramImage); empty on failure,
// with nothing changed.
std::vector<uint8_t> Function_SpaceAscendAdj(Session& s, std::span<const uint8_t> source);
std::vector<uint8_t> Function_SpaceDescendAdj(Session& s, std::span<const uint8_t> source);

// After a programming run: a compaction's backup image is removed once the
// run has succeeded; after a failed run the user is told where it is.
void CompactionBackupAfterProgram(Session& s, bool programmed);

}  // namespace vkm
