/*
 * Plans the install of one loaded package row into the working catalogue. Function_FATADD
 * validates the row and handles the system software slot, then checks the catalogue limit. It
 * picks a start with FirstFitStart (or slot 0) and, when no gap is big enough, refuses on mapped
 * generations or else runs a compaction through Compacted. It then appends entries and marks,
 * fills a SectorRecord for each occupied sector and, in some cases, copies the data into
 * ProgramImage. PlanRollback snapshots the plan first and restores it on every return that comes
 * before keep().
 */
#include "catalog/install.h"

#include <algorithm>
#include <filesystem>

#include "app/logs.h"
#include "catalog/compaction.h"
#include "catalog/fat.h"
#include "device/sector_ops.h"
#include "package/srec.h"

namespace vkm {

namespace {

// Shown on generations IV, V and the test unit when the package fits only
// once the free space is reorganised, which the next programming run does.
constexpr const char* kReorganiseFirst = "空間必需重組，請先執行燒錄，燒錄步驟會自動重組空間!!!";

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// Always returns false, so callers can write `return Box(...)` to fail with a message.
bool Box(Session& s, const std::string& text, MsgKind kind) {
    s.host.messageBox(text, kind);
    return false;
}

bool NoRoomWithoutReorganising(Session& s, const std::string& name) {
    Log(s, name + " was not installed: no gap on the card is large enough; a programming run that rewrites the "
               "catalogue closes the gaps between packages, after which it fits");
    return Box(s, kReorganiseFirst, MsgKind::Information);
}

// What an install may change before it knows it succeeds: restored unless
// keep() is called.
class PlanRollback {
public:
    // The plan fields are copied at construction; records and image are saved only once a
    // compaction is about to replace them.
    explicit PlanRollback(SessionState& st)
        : st_(st),
          fat_(st.classic.WorkingFat),
          marks_(st.classic.NewEntryMarks),
          oldSystem_(st.classic.OldSystemVersion),
          compactionSource_(st.classic.CompactionSource),
          keptFile_(st.classic.CompactionBackupFile) {}
    ~PlanRollback() {
        if (kept_) return;
        st_.classic.WorkingFat = std::move(fat_);
        st_.classic.NewEntryMarks = std::move(marks_);
        st_.classic.OldSystemVersion = oldSystem_;
        st_.classic.CompactionSource = compactionSource_;
        if (records_) st_.SectorRecords = std::move(*records_);
        if (image_) st_.ProgramImage = std::move(*image_);
        // A changed CompactionBackupFile means a compaction in this install kept the image. The
        // file is deleted only when no earlier backup was recorded, and the earlier name is
        // restored either way.
        if (st_.classic.CompactionBackupFile != keptFile_) {
            // The card was not touched: the image this install kept is not needed.
            std::error_code ec;
            if (keptFile_.empty()) std::filesystem::remove(st_.classic.CompactionBackupFile, ec);
            st_.classic.CompactionBackupFile = keptFile_;
        }
    }
    // Copying is disabled, since two copies would both restore the plan.
    PlanRollback(const PlanRollback&) = delete;
    PlanRollback& operator=(const PlanRollback&) = delete;

    // Before a compaction replaces the records and the program image.
    void saveRecords() { records_ = st_.SectorRecords; }
    void takeImage(std::vector<uint8_t> replaced) { image_ = std::move(replaced); }
    void keep() { kept_ = true; }

private:
    SessionState& st_;
    std::vector<VKM_FatData> fat_;
    std::vector<uint8_t> marks_;
    bool oldSystem_;
    bool compactionSource_;
    std::string keptFile_;
    std::optional<std::vector<SectorRecord>> records_;
    std::optional<std::vector<uint8_t>> image_;
    bool kept_ = false;
};

// Runs a compaction; its image becomes ProgramImage. False (with the
// message shown) when it failed.
bool Compacted(Session& s, PlanRollback& rollback, bool ascending) {
    // The records are saved before the compaction overwrites them. After the swap the old
    // ProgramImage sits in the rollback, ready to be restored if a later check fails.
    SessionState& st = s.st;
    s.host.messageBox(Msg(s, msg::FreeSpaceMustAdjust), MsgKind::Information);
    rollback.saveRecords();
    std::vector<uint8_t> image =
        ascending ? Function_SpaceAscendAdj(s, st.ProgramImage) : Function_SpaceDescendAdj(s, st.ProgramImage);
    // On failure, the rollback's destructor in the caller restores the saved records.
    if (image.empty()) return Box(s, Msg(s, msg::FreeSpaceAdjustFail), MsgKind::Error);
    std::swap(st.ProgramImage, image);
    rollback.takeImage(std::move(image));
    return true;
}

// The catalogue entry made from a loaded package.
VKM_FatData CatalogueEntryOf(const VKM_FatData& p, uint32_t start) {
    // Kind, attribute, title, description and length come from the package; the start is the
    // planned one.
    VKM_FatData e;
    e.Kind = p.Kind;
    e.Attr = p.Attr;
    e.Title = p.Title;
    e.Description = p.Description;
    e.StartSector = start;
    e.SectorLength = p.SectorLength;
    return e;
}

// The end of the entry with the highest start (of equal starts the later).
uint32_t EndOfHighest(std::span<const VKM_FatData> fat) {
    // Walks the address order from index 0 to the last entry; an empty catalogue gives 0.
    size_t cur = 0;
    for (std::optional<size_t> next = NextInAddressOrder(fat, cur); next; next = NextInAddressOrder(fat, cur)) cur = *next;
    return fat.empty() ? 0 : fat[cur].StartSector + fat[cur].SectorLength;
}

}  // namespace

bool SystemPackageTooOld(const std::string& line2) {
    // Only "91" lines are judged. A major below '3' is enough, so "91V2" is too old; "91V3.4" is
    // too old, and "91V3" is not, because no minor follows.
    if (line2.rfind("91", 0) != 0) return false;
    const size_t v = line2.find_first_of("Vv");
    if (v == std::string::npos || v + 1 >= line2.size()) return false;
    const char next = line2[v + 1];
    if (next < '3') return true;
    return next == '3' && v + 3 < line2.size() && line2[v + 3] < '5';
}

uint32_t FirstFitStart(std::span<const VKM_FatData> fat, uint32_t needed) {
    // Returns the end of the first entry, in address order from index 0, whose following gap is at
    // least `needed`; else the end of the highest entry. Example: entries 0+10, 10+5 and 30+4 with
    // needed 10 give 15, while needed 20 gives 34. Callers check the result against SectorCount.
    if (fat.empty()) return 0;
    size_t cur = 0;
    for (std::optional<size_t> next = NextInAddressOrder(fat, cur); next; next = NextInAddressOrder(fat, cur)) {
        // Signed 64-bit arithmetic makes a negative gap between overlapping entries fail the test
        // instead of wrapping.
        const int64_t end = int64_t{fat[cur].StartSector} + fat[cur].SectorLength;
        if (int64_t{fat[*next].StartSector} - end >= needed) return static_cast<uint32_t>(end);
        cur = *next;
    }
    return fat[cur].StartSector + fat[cur].SectorLength;
}

bool NeedsReorganising(const SessionState& st, std::span<const uint32_t> lengths) {
    // Only mapped generations with a non-empty catalogue are judged.
    if (!IsMappedGeneration(st.card.Generation) || st.classic.WorkingFat.empty()) return false;
    std::vector<VKM_FatData> fat = st.classic.WorkingFat;
    // Sectors in use, each once (entries of one package share their sectors).
    std::vector<uint8_t> inUse(st.card.SectorCount, 0);
    for (const VKM_FatData& e : fat) {
        if (e.Kind == 0) continue;
        for (uint64_t l = e.StartSector; l < uint64_t{e.StartSector} + e.SectorLength && l < inUse.size(); ++l)
            inUse[l] = 1;
    }
    const uint64_t used = static_cast<uint64_t>(std::count(inUse.begin(), inUse.end(), 1));
    uint64_t total = 0;
    bool blocked = false;
    // Each placed length is appended to the scratch catalogue so later lengths see it. Blocked
    // lengths are not placed but still count toward the total.
    for (uint32_t needed : lengths) {
        total += needed;
        const uint32_t start = FirstFitStart(fat, needed);
        if (uint64_t{start} + needed > st.card.SectorCount) {
            blocked = true;
            continue;
        }
        VKM_FatData placed;
        placed.Kind = 2;
        placed.StartSector = start;
        placed.SectorLength = needed;
        fat.push_back(placed);
    }
    // Beyond the free space no reorganising helps (the install says so).
    return blocked && used + total <= st.card.SectorCount;
}

bool ClassicPlanHasChanges(const SessionState& st) {
    // Either the catalogue differs from the card's, or some record is flagged to program or to
    // erase first.
    if (st.classic.WorkingFat != st.classic.CardFat) return true;
    return std::any_of(st.SectorRecords.begin(), st.SectorRecords.end(),
                       [](const SectorRecord& r) { return r.program || r.eraseFirst; });
}

bool Function_FATADD(Session& s, const InstallRow& row, std::span<const CardRowKey> cardRows) {
    Debug_function_trace(s, "Function_FATADD");
    SessionState& st = s.st;
    const bool mapped = IsMappedGeneration(st.card.Generation);
    // Row entries are 1-based indices into LoadedPackages; one bad index rejects the whole row
    // before anything changes.
    for (uint32_t e : row.entries)
        if (e == 0 || e > st.LoadedPackages.size()) return false;
    if (row.entries.empty()) return false;
    const VKM_FatData& first = st.LoadedPackages[row.entries.front() - 1];
    const std::string line2 = TitleText(first, 1);
    const std::string& root = st.card.RootSoftwareName;
    // A system row is one whose name starts with the root software name; an empty root never
    // matches.
    const bool systemRow = !root.empty() && row.name.compare(0, root.size(), root) == 0;

    bool replaceSystem = false;
    if (systemRow) {
        if (SystemPackageTooOld(line2)) {
            s.host.messageBox(Msg(s, msg::ObdiiTooOld) + " " + FaultText(s, "0020"), MsgKind::Warning);
            // The row is left unplanned, returning true.
            return true;
        }
        // Replacement needs no question when the catalogue is empty or in Installer mode.
        replaceSystem = st.classic.WorkingFat.empty() || s.edition.is(AppMode::Installer) ||
                        s.host.messageBox(Msg(s, msg::Overwrite) + root + " ??", MsgKind::Confirmation) == Answer::Yes;
    }
    if (!replaceSystem && st.classic.WorkingFat.empty())
        return Box(s, Msg(s, msg::SystemFileNotExist), MsgKind::Error);

    // A catalogue that would not read back is never planned.
    const bool systemThere = !st.classic.WorkingFat.empty() && st.classic.WorkingFat[0].Kind != 0;
    // Replacing the system adds an entry only when slot 0 is empty; any other row adds one per
    // entry. Example: 150 entries plus a two-entry row is 152, which is refused.
    const size_t adding = replaceSystem ? (systemThere ? 0 : 1) : row.entries.size();
    if (!CatalogueFits(WorkingEntryCount(st) + adding)) {
        // Rows before this one stay planned; this one and the rest are not.
        return Box(s,
                   row.name + " was not installed: the catalogue would then hold " +
                       std::to_string(WorkingEntryCount(st) + adding) + " entries, and a card keeps at most " +
                       std::to_string(kMaxCatalogueEntries) + ".",
                   MsgKind::Error);
    }

    if (!replaceSystem) {
        for (const CardRowKey& k : cardRows) {
            if (k.name != row.name || k.line2 != line2) continue;
            // Installer mode skips the duplicate question and installs the row again; a No leaves
            // nothing planned.
            if (s.edition.is(AppMode::Installer)) continue;
            if (s.host.messageBox(row.name + Msg(s, msg::AlreadyExists), MsgKind::Confirmation) != Answer::Yes)
                return true;
        }
    }

    // Every return before this one has changed nothing; from here on the rollback restores on
    // early exits.
    PlanRollback rollback(st);
    // A flagged old system blocks every install except its own replacement.
    if (replaceSystem) st.classic.OldSystemVersion = false;
    if (st.classic.OldSystemVersion) {
        s.host.messageBox(Msg(s, msg::ObdiiTooOldUpdate) + " " + FaultText(s, "0021"), MsgKind::Warning);
        return true;
    }

    // The first entry's length is the package's sector count; all the row's entries share one
    // start.
    const uint32_t needed = first.SectorLength;
    uint32_t start = 0;
    if (replaceSystem) {
        // With fewer than two entries, slot 0 is made to exist and no room check is needed.
        if (st.classic.WorkingFat.size() < 2) {
            st.classic.WorkingFat.resize(1);
        } else if (needed > st.classic.WorkingFat[0].SectorLength) {
            // Room is the distance from entry 0's start to the next entry's start, or the whole
            // card when none follows. It is recomputed after the compaction has moved entries.
            auto room = [&st] {
                const std::optional<size_t> next = NextInAddressOrder(st.classic.WorkingFat, 0);
                return next ? int64_t{st.classic.WorkingFat[*next].StartSector} - st.classic.WorkingFat[0].StartSector
                            : int64_t{st.card.SectorCount};
            };
            if (room() < needed) {
                if (mapped) return NoRoomWithoutReorganising(s, row.name);
                // A descending compaction packs the other entries toward the card's end, widening
                // the room behind entry 1.
                if (!Compacted(s, rollback, false)) return false;
                if (room() < needed) return Box(s, Msg(s, msg::FreeSpaceAdjustFail), MsgKind::Error);
            }
        }
        if (needed > st.card.SectorCount) return Box(s, Msg(s, msg::FreeSpaceNotEnough), MsgKind::Error);
        st.classic.WorkingFat[0] = CatalogueEntryOf(first, 0);
        if (st.classic.NewEntryMarks.size() < st.classic.WorkingFat.size()) st.classic.NewEntryMarks.resize(st.classic.WorkingFat.size(), 0);
        st.classic.NewEntryMarks[0] = 1;
    } else {
        // Mapped generations refuse instead of compacting, since their programming run closes the
        // gaps.
        start = FirstFitStart(st.classic.WorkingFat, needed);
        if (uint64_t{start} + needed > st.card.SectorCount) {
            if (mapped) return NoRoomWithoutReorganising(s, row.name);
            if (!Compacted(s, rollback, true)) return false;
            // After an ascending compaction the entries lie packed from sector 0, so the free room
            // begins at the end of the highest.
            start = EndOfHighest(st.classic.WorkingFat);
            if (uint64_t{start} + needed > st.card.SectorCount)
                return Box(s, Msg(s, msg::FreeSpaceAdjustFail), MsgKind::Error);
        }
        if (st.classic.NewEntryMarks.size() < st.classic.WorkingFat.size()) st.classic.NewEntryMarks.resize(st.classic.WorkingFat.size(), 0);
        for (uint32_t e : row.entries) {
            st.classic.WorkingFat.push_back(CatalogueEntryOf(st.LoadedPackages[e - 1], start));
            st.classic.NewEntryMarks.push_back(1);
        }
    }

    // The plan of every sector the package occupies; sectors beyond the
    // loaded image are blank.
    const uint64_t from = uint64_t{first.StartSector} * kSectorSize;
    const std::vector<uint8_t>& blank = st.BlankSector.size() == kSectorSize ? st.BlankSector
                                                                             : std::vector<uint8_t>(kSectorSize, 0xFF);
    // Data is copied into ProgramImage only for starts 0 or 1, or once a compaction has composed
    // the image; otherwise the records alone carry the plan.
    const bool intoProgramImage = start <= 1 || st.classic.CompactionSource;
    if (intoProgramImage && st.ProgramImage.size() < (uint64_t{start} + needed) * kSectorSize)
        st.ProgramImage.resize((uint64_t{start} + needed) * kSectorSize, 0xFF);
    // Every index start + k is below SectorCount, because start + needed was checked against it on
    // each path.
    if (st.SectorRecords.size() < st.card.SectorCount) st.SectorRecords.resize(st.card.SectorCount);
    for (uint32_t k = 0; k < needed; ++k) {
        const uint64_t at = from + uint64_t{k} * kSectorSize;
        const std::span<const uint8_t> data = st.LoadedImage.size() >= at + kSectorSize
                                                  ? std::span<const uint8_t>(st.LoadedImage.data() + at, kSectorSize)
                                                  : std::span<const uint8_t>(blank);
        const pkg::SectorSums sums = pkg::SumSector(data);
        const uint32_t sector = start + k;
        if (intoProgramImage)
            std::copy(data.begin(), data.end(), st.ProgramImage.begin() + static_cast<long>(uint64_t{sector} * kSectorSize));
        // The record gets the data's sums, and its last field is the package's own sector in
        // LoadedImage, first.StartSector + k.
        st.SectorRecords[sector] = SectorRecord{sums.nonBlank, true, sums.sum8, sums.xor8, first.StartSector + k};
    }
    // Reached only when every step succeeded; the plan is then kept.
    rollback.keep();
    return true;
}

}  // namespace vkm
