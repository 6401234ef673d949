// The host-side journal of generations I to V and the test unit: before the
// first write of a run that changes a card (programming, which every
// install, delete and compaction ends in, an erase, a mapping-table write),
// what the card holds and the run will destroy is saved in the user's data
// folder, per card serial number, so that a pulled cable or a dead battery
// never costs a customer's card.
//
//   <journal>/<serial>/<seq>-<operation>/
//     manifest.json        operation, times, planned sectors, state
//     catalogue.bin        the catalogue sector as the card held it
//     mapping.bin          IV, V, test unit: the mapping table as the card held it
//     new-catalogue.bin    what the run writes as the catalogue sector
//     new-mapping.bin      ... and as the mapping table
//     sector-XXXX.bin      a sector a pair erase took (I to III), kept before the erase
//     physical-XXXX.bin    a physical sector a table on the card named, kept before it was reused
//     compaction-image.bin the card image a compaction read before it moved packages
//     after-*.bin          what the card read back after the run (complete entries)
//
// States: open (the run is writing, or stopped), written (every write was
// acknowledged, the read-back is missing), then closed as complete (read
// back as written), recovered (restored from the journal), unchanged (the
// run stopped before it changed the card), superseded (a later run on the
// card completed) or closed (nothing could be restored; the user was told).
// An open entry is never deleted; of the closed ones the newest few of each
// card are kept, and all of them together stay under a size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/session.h"
#include "catalog/journal_entry.h"

namespace vkm {

constexpr size_t kJournalClosedPerCard = 8;            // closed entries kept per card
constexpr uint64_t kJournalMaxBytes = uint64_t{64} << 20;  // closed entries beyond this go, oldest first

// The journal's folder with a trailing '/': SessionState::JournalFolder, or
// "journal" in the user's data folder (SessionState::UserDataFolder, or
// "velkora" in $XDG_DATA_HOME, ~/.local/share). Empty when there is no home
// folder to put it in.
std::string JournalRootOf(const SessionState& st);
// The entries of one card (serial) or of every card (empty serial), newest
// first. Folders without a readable manifest are left out.
std::vector<JournalEntry> ListJournal(const std::string& root, const std::string& serial = {});
std::optional<JournalEntry> LoadJournalEntry(const std::string& folder);
// Drops closed entries beyond the newest `closedPerCard` of each card and,
// oldest first, beyond `maxBytes` in all; folders that never got a
// manifest once they are an hour old. Open entries always stay.
void PruneJournal(const std::string& root, size_t closedPerCard = kJournalClosedPerCard,
                  uint64_t maxBytes = kJournalMaxBytes);
// Local time of a journal time (milliseconds since the epoch):
// "2024-06-11 10:15:00".
std::string JournalTime(int64_t ms);
// How JournalKeptText ends: bare (the caller's words follow), as a
// sentence, or with a sentence saying that restoring writes them back.
enum class KeptEnding : uint8_t { Bare, Sentence, Restore };
// The files an entry keeps of the card, in words with their names, and
// where; in UI language `lang` (catalog/journal_texts.h).
std::string JournalKeptText(const JournalEntry& e, uint8_t lang = 0, KeptEnding ending = KeptEnding::Bare);

// The journal of one run that changes the card. Opened (begin) before the
// run's first write; while open the sector routines keep in it what they
// are about to destroy; finish(true) once every write has succeeded, and
// the next catalogue read completes the entry (JournalAfterReadBack). A run
// started while another is open belongs to that one's entry.
class JournalRun final : public CardRunJournal {
public:
    JournalRun(Session& s, std::string operation, std::string detail = {});
    ~JournalRun() override;
    JournalRun(const JournalRun&) = delete;
    JournalRun& operator=(const JournalRun&) = delete;

    // Saves what the card holds. When the journal cannot be written the
    // user is asked whether to go on without one; false: the run must not
    // write anything.
    bool begin();
    // The run's outcome: an entry whose writes all succeeded waits for the
    // read-back; a failed one stays open and the log says what it keeps.
    void finish(bool ok);

    bool keepSector(uint32_t sector, bool physical, std::span<const uint8_t> content) override;
    void planned(bool mappingTable, std::span<const uint8_t> image) override;

    // This run writes an entry of its own (false: nested, or going on without).
    bool active() const { return active_; }
    const std::string& folder() const { return folder_; }
    // Before begin(): the run's old content cannot be written back (a
    // whole-card image on I to III, an erase); catalogueEarly: the
    // catalogue sector is written before other sectors.
    void notRestorable(bool catalogueEarly, std::string imageFile = {});
    // Before begin(): the run can be undone after it has completed (its
    // entry restores the card as it was before the run).
    void undoable() { e_.undoable = true; }
    // Before begin(): the card image a compaction read before moving
    // packages; the entry keeps it (a hard link, else its path) while open.
    void keepCompactionImage(const std::string& path) { compactionImage_ = path; }
    // The sector ranges the run writes (from the sector records by default).
    std::vector<std::pair<uint32_t, uint32_t>>& plannedSectors() { return e_.planned; }

private:
    bool create(std::string* why);
    bool writeManifest(std::string* why);

    Session& s_;
    JournalEntry e_;
    std::string folder_;
    std::string compactionImage_;
    std::vector<uint8_t> plannedCatalogue_, plannedMapping_;
    bool active_ = false;
    bool nested_ = false;
};

// After a successful catalogue read: completes the entry of the run that
// succeeded last (SessionState::JournalPending) when the card reads back
// what it wrote, and prunes the journal.
void JournalAfterReadBack(Session& s);

// --- Detection and recovery ------------------------------------------------

enum class JournalPrompt : uint8_t {
    Ask,     // a Yes/No box offers the restore (the window)
    Report,  // the finding is shown; the user restores later (the command line)
};

// After detection's catalogue step: looks for a run of this card that did
// not finish (or, when the card's catalogue or mapping table does not read,
// for the last state the journal knows). Entries the card shows finished or
// untouched are closed with a line in the log; otherwise the user is told
// what happened, when and what can be restored, SessionState::
// InterruptedRunEntry names the entry, and with Ask a Yes restores the
// card at once. False only when a restore was tried and failed. With Ask
// (the window) the texts are in the session's UI language, with Report
// (the command line) in English.
bool JournalAtDetection(Session& s, JournalPrompt prompt);

// The entry `vkm recover` works on: the one named by id, else the one
// detection found. Empty with the reason in *why (English, for the command
// line).
std::optional<JournalEntry> JournalEntryToRecover(Session& s, const std::string& id, std::string* why);
// What restoring the entry writes, in words, in UI language `lang`.
std::string JournalRestoreText(const Session& s, const JournalEntry& e, uint8_t lang = 0);
// Writes back what the entry keeps (the card as it was before an open
// entry's run, or as it was after a closed entry's run), reads the card
// again and compares. True when the card reads back as restored; *report
// says what was done and where the files are, in UI language `lang`. An
// entry with nothing that can be written back is closed, and *report says
// so.
bool RecoverFromJournal(Session& s, const JournalEntry& e, std::string* report, uint8_t lang = 0);

}  // namespace vkm
