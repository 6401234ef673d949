// Detection's look into the journal, and writing back what it keeps.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "app/logs.h"
#include "catalog/fat.h"
#include "catalog/journal.h"
#include "catalog/journal_files.h"
#include "catalog/journal_texts.h"
#include "catalog/mapping_table.h"
#include "catalog/plan_aside.h"
#include "device/identify.h"
#include "device/sector_ops.h"
#include "package/srec.h"

namespace vkm {

using namespace journal;

namespace {

using Bytes = std::vector<uint8_t>;

// A kept file that is missing or unreadable never counts as equal to the card, so such cases fall
// to "differs".
bool Same(const std::optional<Bytes>& kept, const Bytes& card) { return kept && *kept == card; }

// The catalogue counts as readable only when the session holds exactly one sector of it and
// DecodeFatSector recognises it as known.
bool CatalogueReads(const SessionState& st) {
    return st.classic.CardFatSector.size() == kSectorSize && DecodeFatSector(st.classic.CardFatSector).known;
}

bool TableReads(const SessionState& st) {
    if (!IsMappedGeneration(st.card.Generation)) return true;
    if (st.classic.CardMappingImage.size() != kMappingTableBytes) return false;
    std::vector<uint16_t> t(kMappingEntries);
    DecodeMappingTable(st.classic.CardMappingImage, t);
    return MappingTableValid(t);
}

// A sector as the card holds it now (a physical one on IV, V, test unit).
std::optional<Bytes> ReadNow(Session& s, uint32_t sector, bool physical) {
    // Physical sectors are read with 1 as the last argument. A read that returns anything but
    // exactly one sector is treated as failed, so callers see an empty optional.
    Bytes got = Function_ReadSector(s, static_cast<uint16_t>(sector), physical ? 1 : 0).bytes;
    if (got.size() != kSectorSize) return std::nullopt;
    return got;
}

// The compaction image is either in the folder as a file (linked) or named by the path the
// manifest stores when linking failed.
bool HasCompactionImage(const JournalEntry& e) { return e.has(kCompactionImage) || !e.compactionImage.empty(); }

// The folder's own copy is preferred over the stored path.
std::string CompactionImagePath(const JournalEntry& e) {
    return e.has(kCompactionImage) ? e.path(kCompactionImage) : e.compactionImage;
}

// Builds the run's name from the operation's name, the optional detail and the start time, in
// language `lang`.
std::string RunName(const JournalEntry& e, uint8_t lang) {
    return JournalText(jtext::RunName, lang,
                       {JournalOperationName(e.operation, lang),
                        e.detail.empty() ? std::string() : JournalText(jtext::RunDetail, lang, {e.detail}),
                        JournalTime(e.started)});
}

// Finished: the card holds what the run wrote. Untouched: it holds what it held before. Restore:
// neither, but the old content can be written back. Lost: neither, and it cannot.
enum class Verdict { Finished, Untouched, Restore, Lost };

// What the card shows of an open entry's run.
Verdict Classify(Session& s, const JournalEntry& e) {
    const SessionState& st = s.st;
    const bool mapped = IsMappedGeneration(st.card.Generation);
    const std::optional<Bytes> before = ReadKept(e, kCatalogueFile);
    const std::optional<Bytes> beforeMap = mapped ? ReadKept(e, kMappingFile) : std::nullopt;
    // Finished: the card holds what the run wrote, and the catalogue sector
    // (the mapping table on IV, V, test unit) was its last write.
    if ((e.has(kNewCatalogue) || e.has(kNewMapping)) && (!e.catalogueEarly || e.state == JournalState::Written)) {
        // Only entries with a new catalogue or table can be Finished. A run whose catalogue is
        // written early counts only once every write was acknowledged (Written). A file the run
        // did not plan is expected to be unchanged, so the before copy stands in for it.
        const std::optional<Bytes> cat = e.has(kNewCatalogue) ? ReadKept(e, kNewCatalogue) : before;
        const std::optional<Bytes> map = e.has(kNewMapping) ? ReadKept(e, kNewMapping) : beforeMap;
        // Finished needs the catalogue, and on mapped cards also the table, to equal the run's new
        // versions byte for byte.
        if (Same(cat, st.classic.CardFatSector) && (!mapped || Same(map, st.classic.CardMappingImage))) return Verdict::Finished;
    }
    // Untouched: the card holds what it held, down to every sector kept.
    const Verdict otherwise = e.restorable ? Verdict::Restore : Verdict::Lost;
    // Catalogue-early runs and compactions are never judged Untouched: for them, a matching
    // catalogue and kept sectors do not cover every sector the run may have written. Any mismatch
    // of catalogue or table also sends the entry to Restore or Lost.
    if (e.catalogueEarly || HasCompactionImage(e) || !Same(before, st.classic.CardFatSector) ||
        (mapped && !Same(beforeMap, st.classic.CardMappingImage)))
        return otherwise;
    // Each kept sector is re-read from the card. A failed read, a missing kept file or any
    // differing byte means the run already erased or overwrote something.
    for (const KeptSector& k : KeptSectors(e)) {
        const std::optional<Bytes> now = ReadNow(s, k.sector, k.physical);
        if (!now || !Same(ReadKept(e, k.file), *now)) return otherwise;
    }
    return Verdict::Untouched;
}

// What the card shows now, beside an open entry's run.
std::string CardNow(const SessionState& st, const JournalEntry& e, uint8_t lang) {
    // The table is checked first, so an unreadable table is reported in preference to an
    // unreadable catalogue.
    if (!TableReads(st)) return JournalText(jtext::NowTableUnreadable, lang);
    if (!CatalogueReads(st)) return JournalText(jtext::NowCatalogueUnreadable, lang);
    const bool mapped = IsMappedGeneration(st.card.Generation);
    // This is only reached for entries that are neither Finished nor Untouched. A catalogue and
    // table as they were before therefore means other sectors were overwritten.
    if (Same(ReadKept(e, kCatalogueFile), st.classic.CardFatSector) &&
        (!mapped || Same(ReadKept(e, kMappingFile), st.classic.CardMappingImage)))
        return JournalText(jtext::NowSectorsOverwritten, lang);
    return JournalText(jtext::NowCatalogueOther, lang);
}

// An entry's note; the one the journal itself writes in the UI language.
std::string NoteText(const JournalEntry& e, uint8_t lang) {
    // The note is compared with the English template. Only the journal's own NoteNotRead text is
    // rendered in `lang`; any other note is shown as stored.
    return e.note == JournalTemplate(jtext::NoteNotRead, 0) ? JournalText(jtext::NoteNotRead, lang) : e.note;
}

std::string LostText(const JournalEntry& e, uint8_t lang) {
    // The path of the kept catalogue is mentioned only when catalogue.bin is in the folder;
    // otherwise an empty string fills that slot.
    const std::string kept =
        e.has(kCatalogueFile) ? JournalText(jtext::LostCatalogueKept, lang, {e.path(kCatalogueFile)}) : "";
    // The explanation is chosen in order: an erase, then a whole-card image, then the generic text
    // with or without the entry's note.
    if (e.operation == "erase") return JournalText(jtext::LostErase, lang, {kept});
    if (!e.imageFile.empty()) return JournalText(jtext::LostImage, lang, {e.imageFile, kept});
    if (e.note.empty()) return JournalText(jtext::LostNotEnough, lang, {kept});
    return JournalText(jtext::LostNotEnoughNote, lang, {NoteText(e, lang), kept});
}

// Only complete or recovered entries have after-files that describe how a run left the card.
bool IsLatestState(const JournalEntry& e) {
    return e.state == JournalState::Complete || e.state == JournalState::Recovered;
}

}  // namespace

std::string JournalRestoreText(const Session& s, const JournalEntry& e, uint8_t lang) {
    // Open and undoable entries restore the card as it was before the run, so the text lists their
    // kept files. A closed entry restores its after-files instead.
    if (e.open() || e.undoable) return JournalKeptText(e, lang, KeptEnding::Restore);
    std::vector<std::string> what{JournalText(jtext::KeptCatalogue, lang, {kAfterCatalogue})};
    // The card's generation decides whether the table is listed. Detection and RecoverFromJournal
    // only use entries whose generation matches the card.
    if (IsMappedGeneration(s.st.card.Generation)) what.push_back(JournalText(jtext::KeptMapping, lang, {kAfterMapping}));
    return JournalText(jtext::AfterRestore, lang, {JournalList(what, lang), RunName(e, lang), e.folder});
}

bool JournalAtDetection(Session& s, JournalPrompt prompt) {
    SessionState& st = s.st;
    // The window speaks the edition's language; the command line English.
    const uint8_t lang = prompt == JournalPrompt::Ask ? s.edition.uiLanguage : 0;
    // Cleared first, so that an entry found for an earlier card never survives a detection that
    // finds nothing.
    st.classic.InterruptedRunEntry.clear();
    const std::string root = JournalRootOf(st);
    // With no journal folder, or on generation VI, there is nothing to look at and detection goes
    // on.
    if (root.empty() || st.card.Generation == gen::VI) return true;
    // Entries of this card's serial key, newest first. Entries recorded for another generation or
    // sector count cannot be compared with this card's sectors, so they are dropped.
    std::vector<JournalEntry> entries = ListJournal(root, SerialNumberKeyOf(st.card.DeviceIdentity));
    std::erase_if(entries, [&st](const JournalEntry& e) {
        return e.generation != st.card.Generation || e.sectorCount != st.card.SectorCount;
    });
    if (entries.empty()) return true;

    std::optional<JournalEntry> found;
    std::string text;
    // Only open entries are classified, newest first.
    for (const JournalEntry& e : entries) {
        if (!e.open()) continue;
        switch (Classify(s, e)) {
            case Verdict::Finished:
                // Closing as Complete also supersedes the card's older open entries, so the loop
                // ends here.
                CloseEntry(s, e, JournalState::Complete, "The card held what the run wrote when it was detected.", true);
                s.host.infoLogAppend(JournalText(jtext::Finished, lang, {JournalOperationName(e.operation, lang),
                                                                         JournalTime(e.started), e.folder}));
                return true;
            case Verdict::Untouched:
                CloseEntry(s, e, JournalState::Unchanged, "The run stopped before it changed the card.", true);
                s.host.infoLogAppend(JournalText(jtext::Untouched, lang, {JournalOperationName(e.operation, lang),
                                                                          JournalTime(e.started), e.folder}));
                // The newest run changed nothing, but an older open run may have, so the loop goes
                // on. This continue skips the break below.
                continue;
            case Verdict::Lost: {
                const std::string lost =
                    JournalText(jtext::LostAtDetection, lang,
                                {JournalOperationName(e.operation, lang), JournalTime(e.started), CardNow(st, e, lang),
                                 LostText(e, lang)});
                // Closing the entry means the next detection does not warn about it again. The
                // warning box is shown with either prompt.
                CloseEntry(s, e, JournalState::Closed, "The user was told that nothing could be restored.", true);
                s.host.infoLogAppend(lost);
                s.host.messageBox(lost, MsgKind::Warning);
                return true;
            }
            case Verdict::Restore:
                // The newest restorable entry is kept; the break below then ends the loop.
                found = e;
                text = JournalText(jtext::Interrupted, lang,
                                   {RunName(e, lang), CardNow(st, e, lang), JournalRestoreText(s, e, lang)});
                break;
        }
        // Only a Restore verdict reaches this break: Finished and Lost return, and Untouched
        // continues.
        break;
    }
    // This fallback runs only when no open entry needs restoring but the catalogue or the table
    // does not read.
    if (!found && (!CatalogueReads(st) || !TableReads(st))) {
        // No run left open, yet the card does not read: the journal knows
        // how the last run that completed left it.
        const bool mapped = IsMappedGeneration(st.card.Generation);
        for (const JournalEntry& e : entries) {
            // The newest complete or recovered entry that kept an after-catalogue is the card's
            // last known state.
            if (!IsLatestState(e) || !e.has(kAfterCatalogue)) continue;
            // When the card still matches how that run left it, writing back would change nothing.
            // The break then also stops older entries from being offered.
            if (Same(ReadKept(e, kAfterCatalogue), st.classic.CardFatSector) &&
                (!mapped || Same(ReadKept(e, kAfterMapping), st.classic.CardMappingImage)))
                break;  // the card is as that run left it
            found = e;
            text = JournalText(!TableReads(st) ? jtext::TableUnreadableRestore : jtext::CatalogueUnreadableRestore,
                               lang, {JournalRestoreText(s, e, lang)});
            break;
        }
    }
    if (!found) return true;
    // Naming the folder lets `vkm recover` without an id find this entry through
    // JournalEntryToRecover.
    st.classic.InterruptedRunEntry = found->folder;
    s.host.infoLogAppend(text);
    // The command line only reports the finding; the user restores later.
    if (prompt == JournalPrompt::Report) {
        s.host.messageBox(text, MsgKind::Warning);
        return true;
    }
    // Any answer but Yes leaves the card alone, and detection still succeeds.
    if (s.host.messageBox(JournalText(jtext::RestoreQuestion, lang, {text}), MsgKind::Confirmation) != Answer::Yes)
        return true;
    std::string report;
    const bool ok = RecoverFromJournal(s, *found, &report, lang);
    s.host.infoLogAppend(report);
    s.host.messageBox(report, ok ? MsgKind::Information : MsgKind::Error);
    // False only when the user chose to restore and the restore failed.
    return ok;
}

std::optional<JournalEntry> JournalEntryToRecover(Session& s, const std::string& id, std::string* why) {
    const SessionState& st = s.st;
    const std::string root = JournalRootOf(st);
    const std::string serial = SerialNumberKeyOf(st.card.DeviceIdentity);
    if (!id.empty()) {
        for (JournalEntry& e : ListJournal(root, serial))
            if (e.id == id || std::to_string(e.seq) == id) return e;
        *why = "the journal has no entry " + id + " for this card (" + root + serial + "; 'vkm journal' lists them)";
        return std::nullopt;
    }
    if (!st.classic.InterruptedRunEntry.empty())
        if (std::optional<JournalEntry> e = LoadJournalEntry(st.classic.InterruptedRunEntry)) return e;
    *why = "the journal (" + root + serial + ") has no unfinished run of this card, and the card's catalogue reads";
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

// While a recovery writes, it is the run open on the card: what it is about
// to destroy goes into the entry it restores from (a first copy stays), and
// a table it writes opens no entry of its own.
class RecoveryKeeper final : public CardRunJournal {
public:
    // Installing itself as the session's run journal makes the sector routines keep their content
    // here during the restore.
    RecoveryKeeper(SessionState& st, std::string folder) : st_(st), folder_(std::move(folder)) { st_.classic.Journal = this; }
    ~RecoveryKeeper() override {
        // The destructor unhooks only its own pointer, so a journal installed after it is left in
        // place.
        if (st_.classic.Journal == this) st_.classic.Journal = nullptr;
    }
    RecoveryKeeper(const RecoveryKeeper&) = delete;
    RecoveryKeeper& operator=(const RecoveryKeeper&) = delete;
    bool keepSector(uint32_t sector, bool physical, std::span<const uint8_t> content) override {
        const std::string name = KeptSectorName(sector, physical);
        std::ifstream probe(folder_ + name);
        // An existing file is never overwritten. The first copy (what the original run found)
        // stays, even when a recovery is repeated.
        if (probe) return true;
        std::string why;
        return WriteKept(folder_, name, content, &why);
    }
    // Recovery writes no new-* files, so a table it writes opens no entry of its own.
    void planned(bool, std::span<const uint8_t>) override {}

private:
    SessionState& st_;
    std::string folder_;
};

// The sector of a card image file, erased beyond its end.
Bytes ImageSector(std::ifstream& in, uint32_t sector) {
    // The sector starts as all 0xFF. A short read leaves the rest erased, and a seek past the end
    // leaves the whole sector erased.
    Bytes b(kSectorSize, 0xFF);
    // Clears the eof or fail state an earlier read past the end left, which would otherwise make
    // this seekg and read do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(uint64_t{sector} * kSectorSize));
    if (in) in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(kSectorSize));
    return b;
}

// Generations I to III: the sectors to write back (catalogue, kept
// sectors, the compaction's moved sectors from its image), each only when
// the card holds something else; on III both sectors of a pair, since the
// erase takes the pair. Written as a programming run over those sectors.
bool RestoreClassic(Session& s, const JournalEntry& e, const Bytes& catalogue, bool before, uint8_t lang,
                    std::string* why, size_t* written) {
    SessionState& st = s.st;
    // Maps each sector to the content it must hold. A later assignment wins, so kept sectors
    // override the compaction image.
    std::map<uint32_t, Bytes> want;
    // The catalogue is always wanted, whether the restore goes back to before or to after the run.
    want[kCatalogueSector] = catalogue;
    if (before && HasCompactionImage(e)) {
        std::ifstream in(CompactionImagePath(e), std::ios::binary);
        if (!in) {
            *why = JournalText(jtext::WhyCompactionImage, lang, {CompactionImagePath(e), std::strerror(errno)});
            return false;
        }
        // Planned ranges are clipped to the card's sector count and kMappingEntries, and the
        // catalogue is skipped. For example, a range (16, 18) takes sectors 16, 17 and 18 from the
        // image.
        for (const auto& [first, last] : e.planned)
            for (uint32_t x = first; x <= last && x < st.card.SectorCount && x < kMappingEntries; ++x)
                if (x != kCatalogueSector) want[x] = ImageSector(in, x);
    }
    if (before) {
        for (const KeptSector& k : KeptSectors(e)) {
            // Physical kept sectors belong to mapped cards, and sectors beyond this card's size
            // cannot be written.
            if (k.physical || k.sector >= st.card.SectorCount) continue;
            std::optional<Bytes> b = ReadKept(e, k.file);
            if (!b || b->size() != kSectorSize) {
                *why = JournalText(jtext::WhyKeptSector, lang, {e.path(k.file)});
                return false;
            }
            want[k.sector] = std::move(*b);
        }
    }
    std::map<uint32_t, Bytes> now;
    // Each wanted sector is read once. Any failed read aborts before anything is written.
    for (const auto& [x, bytes] : want) {
        std::optional<Bytes> b = ReadNow(s, x, false);
        if (!b) {
            *why = JournalText(jtext::WhySectorRead, lang, {std::to_string(x)});
            return false;
        }
        now[x] = std::move(*b);
    }
    std::map<uint32_t, Bytes> write;
    // On III a pair is keyed by its even sector (7 & ~1 = 6). A pair is written when any wanted
    // member differs, and then both members are written.
    if (st.card.Generation == gen::III) {
        std::map<uint32_t, bool> pairsToWrite;
        for (const auto& [x, bytes] : want) pairsToWrite[x & ~1u] |= now[x] != bytes;
        for (const auto& [even, needed] : pairsToWrite) {
            if (!needed) continue;
            for (uint32_t x : {even, even + 1}) {
                if (x >= st.card.SectorCount) continue;
                if (want.count(x)) {
                    write[x] = want[x];
                    continue;
                }
                // The partner keeps what it holds; kept first, as any erase does.
                std::optional<Bytes> b = ReadNow(s, x, false);
                // If the partner cannot be read or kept in the entry, the restore stops before any
                // erase could destroy it.
                if (!b || !st.classic.Journal->keepSector(x, false, *b)) {
                    *why = JournalText(jtext::WhyPairPartner, lang, {std::to_string(x)});
                    return false;
                }
                write[x] = std::move(*b);
            }
        }
    } else {
        for (const auto& [x, bytes] : want)
            if (now[x] != bytes) write[x] = bytes;
    }

    // The catalogue's bytes go into the second sector of this two-sector program image (see
    // below).
    st.ProgramImage.assign(2 * kSectorSize, 0xFF);
    for (const auto& [x, bytes] : write) {
        SectorRecord& r = st.SectorRecords[x];
        const pkg::SectorSums sums = pkg::SumSector(bytes);
        r.eraseFirst = true;
        r.program = sums.nonBlank;
        r.sum8 = sums.sum8;
        r.xor8 = sums.xor8;
        // The source index points at the sector about to be appended: with LoadedImage holding 4
        // sectors, it is 4.
        r.source = static_cast<uint32_t>(st.LoadedImage.size() / kSectorSize);
        st.LoadedImage.insert(st.LoadedImage.end(), bytes.begin(), bytes.end());
        if (x == kCatalogueSector) std::copy(bytes.begin(), bytes.end(), st.ProgramImage.begin() + kSectorSize);
    }
    for (const auto& [x, bytes] : write) {
        // The sectors are written in ascending order. If one fails, the earlier ones are already
        // on the card, and `written` counts them.
        if (!Function_ProgramSector(s, static_cast<uint16_t>(x), 0, x == kCatalogueSector ? 1 : 0)) {
            *why = JournalText(jtext::WhySectorWrite, lang, {std::to_string(x)});
            return false;
        }
        ++*written;
    }
    // Read back what was written (the catalogue is compared after the
    // catalogue read).
    for (const auto& [x, bytes] : write) {
        // The catalogue is compared after RecoverFromJournal's catalogue read instead.
        if (x == kCatalogueSector) continue;
        if (!Same(ReadNow(s, x, false), bytes)) {
            *why = JournalText(jtext::WhyReadBack, lang, {std::to_string(x)});
            return false;
        }
    }
    return true;
}

// IV, V and the test unit: every kept physical sector that differs, then
// the mapping table (the catalogue and the packages it names are where
// that table points: new data never went there).
bool RestoreMapped(Session& s, const JournalEntry& e, const Bytes& table, bool before, uint8_t lang,
                   std::string* why, size_t* written) {
    SessionState& st = s.st;
    if (before) {
        for (const KeptSector& k : KeptSectors(e)) {
            if (!k.physical) continue;
            const std::optional<Bytes> b = ReadKept(e, k.file);
            if (!b || b->size() != kSectorSize) {
                *why = JournalText(jtext::WhyKeptSector, lang, {e.path(k.file)});
                return false;
            }
            // Physical sectors that already hold the kept content are not written.
            if (Same(ReadNow(s, k.sector, true), *b)) continue;
            if (!ProgramPhysicalSector(s, static_cast<uint16_t>(k.sector), *b)) {
                *why = JournalText(jtext::WhyPhysicalWrite, lang, {std::to_string(k.sector)});
                return false;
            }
            ++*written;
        }
    }
    // When the card already holds this table at full size, only the physical sectors needed
    // writing.
    if (table == st.classic.CardMappingImage && table.size() == kMappingTableBytes) return true;
    EnsureMappingTables(st);
    DecodeMappingTable(table, st.classic.LogicalToPhysical);
    bool ok;
    // A kept table that is not valid means the card had none, so the tables are invalidated
    // instead of written.
    if (MappingTableValid(st.classic.LogicalToPhysical)) {
        ok = Function_Write_Mapping_Table(s).ok;
    } else {
        // The card had no table: none may be read.
        ok = InvalidateMappingTables(s);
    }
    if (!ok) {
        *why = JournalText(jtext::WhyTableWrite, lang);
        return false;
    }
    // A table write counts as one write.
    ++*written;
    return true;
}

}  // namespace

bool RecoverFromJournal(Session& s, const JournalEntry& eIn, std::string* report, uint8_t lang) {
    SessionState& st = s.st;
    // The entry is reloaded, so its manifest's current state decides what happens; if the folder
    // does not load, the passed entry is used.
    const JournalEntry e = LoadJournalEntry(eIn.folder).value_or(eIn);
    const bool mapped = IsMappedGeneration(st.card.Generation);
    // An undoable run is undone: the card as it was before it.
    const bool before = e.open() || e.undoable;
    // Sectors cannot be written back to a card of another generation or size, or to generation VI.
    if (e.generation != st.card.Generation || e.sectorCount != st.card.SectorCount || st.card.Generation == gen::VI) {
        *report = JournalText(jtext::EntryOtherCard, lang, {e.folder});
        return false;
    }
    if (before && !e.restorable) {
        *report = JournalText(jtext::NotRestorable, lang, {RunName(e, lang), LostText(e, lang), e.folder});
        // Closing the entry and clearing InterruptedRunEntry means the entry is not offered again.
        CloseEntry(s, e, JournalState::Closed, "The user was told that nothing could be restored.", true);
        st.classic.InterruptedRunEntry.clear();
        return false;
    }
    // Before the run: catalogue.bin and mapping.bin. After it: the after-*.bin files.
    const std::optional<Bytes> catalogue = ReadKept(e, before ? kCatalogueFile : kAfterCatalogue);
    const std::optional<Bytes> table = mapped ? ReadKept(e, before ? kMappingFile : kAfterMapping) : std::nullopt;
    if (!catalogue || catalogue->size() != kSectorSize || (mapped && (!table || table->size() != kMappingTableBytes))) {
        *report = JournalText(mapped ? jtext::NoCatalogueTable : jtext::NoCatalogue, lang, {e.folder});
        return false;
    }

    std::string why;
    size_t written = 0;
    bool ok;
    {
        // Both objects live only around the writes, so the keeper is unhooked before the
        // read-back.
        PlanAside aside(s, PlanAside::Mapping::ImageOnly);
        RecoveryKeeper keeper(st, e.folder);
        ok = mapped ? RestoreMapped(s, e, *table, before, lang, &why, &written)
                    : RestoreClassic(s, e, *catalogue, before, lang, &why, &written);
    }
    // What the card reads now, compared with what was written back.
    const bool read = (!mapped || Function_Read_MAPPING_TABLE(s)) && Function_ReadFAT(s);
    // On mapped cards the catalogue is never written, yet it must read back as kept through the
    // restored table.
    if (ok && (!read || st.classic.CardFatSector != *catalogue || (mapped && st.classic.CardMappingImage != *table))) {
        ok = false;
        why = JournalText(jtext::WhyNotAsRestored, lang);
    }
    const std::string state = JournalText(before ? jtext::StateBefore : jtext::StateAfter, lang, {RunName(e, lang)});
    if (!ok) {
        *report = JournalText(jtext::RestoreFailed, lang, {state, why, e.folder});
        return false;
    }
    const std::string files =
        before ? JournalKeptText(e, lang, KeptEnding::Sentence) : JournalRestoreText(s, e, lang);
    *report = JournalText(written == 1 ? jtext::RestoredOne : jtext::RestoredMany, lang,
                          {state, std::to_string(written), files});
    st.classic.InterruptedRunEntry.clear();
    if (before) {
        // Times are stored in milliseconds but have seconds precision here. Closing as Recovered
        // also supersedes older open entries.
        CloseEntry(s, e, JournalState::Recovered, "Restored at " + JournalTime(int64_t{std::time(nullptr)} * 1000) + ".", true);
    } else {
        // A closed entry keeps its state; only its note records the write-back, for example "X."
        // becomes "X. Written back to the card."
        JournalEntry again = e;
        if (!again.note.empty()) again.note += ' ';
        again.note += "Written back to the card.";
        SaveManifest(again, &why);
    }
    return true;
}

}  // namespace vkm
