// The files of a journal entry (catalog/journal.h), shared by the run that
// writes an entry and by detection and recovery, which read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session.h"
#include "catalog/journal_entry.h"

namespace vkm::journal {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kCatalogueFile = "catalogue.bin";
constexpr const char* kMappingFile = "mapping.bin";
constexpr const char* kNewCatalogue = "new-catalogue.bin";
constexpr const char* kNewMapping = "new-mapping.bin";
constexpr const char* kAfterCatalogue = "after-catalogue.bin";
constexpr const char* kAfterMapping = "after-mapping.bin";
constexpr const char* kCompactionImage = "compaction-image.bin";
constexpr const char* kSectorPrefix = "sector-";
constexpr const char* kPhysicalPrefix = "physical-";

// A sector kept before an erase or a write took it.
struct KeptSector {
    uint32_t sector = 0;
    bool physical = false;  // a physical sector (IV, V, test unit), else logical
    std::string file;
};

std::optional<std::vector<uint8_t>> ReadKept(const JournalEntry& e, const std::string& name);
bool WriteKept(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes, std::string* why);
std::string KeptSectorName(uint32_t sector, bool physical);
std::vector<KeptSector> KeptSectors(const JournalEntry& e);
bool SaveManifest(const JournalEntry& e, std::string* why);
// Closes an entry: its state and note, the card's catalogue and table as
// the session read them last (keepAfter), nothing an open run needs; a
// complete or recovered entry supersedes the card's older open ones. Prunes.
void CloseEntry(Session& s, JournalEntry e, JournalState state, const std::string& note, bool keepAfter);

}  // namespace vkm::journal
