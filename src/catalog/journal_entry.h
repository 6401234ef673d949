// One entry of the host-side journal as its folder and manifest describe
// it (catalog/journal.h writes and reads them).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/generation.h"

namespace vkm {

enum class JournalState : uint8_t { Open, Written, Complete, Recovered, Unchanged, Superseded, Closed };
const char* JournalStateName(JournalState s);

// One entry as its folder and manifest describe it.
struct JournalEntry {
    std::string folder;  // with a trailing '/'
    std::string id;      // the folder's name
    uint64_t seq = 0;    // order of the card's runs
    std::string serial;
    CardGeneration generation = gen::I;
    uint32_t sectorCount = 0;
    std::string operation;  // "install", "delete", "compaction", "image", "program", "erase", "mapping table" ...
    std::string detail;     // what the run adds and removes
    int64_t started = 0;    // milliseconds since the epoch
    int64_t finished = 0;   // 0 while open
    JournalState state = JournalState::Open;
    std::vector<std::pair<uint32_t, uint32_t>> planned;  // sector ranges, first and last
    bool restorable = true;       // what the card held before can be written back
    bool catalogueEarly = false;  // the catalogue sector is not the run's last write (whole-card image, I to III)
    // The run can be undone once it has completed: restoring the entry
    // writes back the card as it was before the run (a catalogue clear).
    bool undoable = false;
    std::string imageFile;        // the whole-card image the run programs
    std::string compactionImage;  // the compaction's card image, when it could not be linked into the folder
    std::string note;
    std::vector<std::string> files;  // the files of the folder, by name
    uint64_t bytes = 0;

    bool open() const { return state == JournalState::Open || state == JournalState::Written; }
    bool has(const std::string& name) const;
    std::string path(const std::string& name) const { return folder + name; }
};

}  // namespace vkm
