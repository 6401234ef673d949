/*
 * Moves the packages on the card together so that its free space forms one run: either down behind
 * the catalogue's first entry (ascending) or up against the card's end (descending). Compact first
 * reads the card back through Function_BACKUP and keeps that image on disk. It then plans moves
 * from the working catalogue's runs, checks the resulting layout and builds a whole new card image
 * in scratch copies. Only when that image is complete does it replace the session's working
 * catalogue and sector records. CompactionBackupAfterProgram later deletes the kept image once
 * programming has succeeded, or tells the user where the image is.
 */
#include "catalog/compaction.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/logs.h"
#include "app/platform.h"
#include "app/wait_dialog.h"
#include "app/atomic_file.h"
#include "device/file_save.h"
#include "device/sector_ops.h"
#include "package/package_load.h"
#include "package/srec.h"

namespace vkm {

namespace {

// Writes to the info log only; the debug log does not get these lines.
void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// The runs of sectors the entries of non-zero Kind start, by start sector:
// the longest entry of each start gives the run's length.
std::map<uint32_t, uint32_t> StartRuns(std::span<const VKM_FatData> fat) {
    // One entry per distinct start sector, with the longest length among the used entries that
    // share it. For example, entries {Kind 1, start 10, length 3}, {Kind 2, start 10, length 5}
    // and a Kind 0 entry give the single run {10: 5}.
    std::map<uint32_t, uint32_t> runs;
    for (const VKM_FatData& e : fat) {
        if (e.Kind == 0) continue;
        uint32_t& len = runs[e.StartSector];
        len = std::max(len, e.SectorLength);
    }
    return runs;
}

bool PlannedAt(std::span<const SectorRecord> records, uint32_t sector) {
    // A run counts as planned when the record of its first sector has eraseFirst set; a sector
    // beyond the records is never planned.
    return sector < records.size() && records[sector].eraseFirst;
}

std::string WithSlash(std::string dir) {
    // An empty folder stays empty, so callers that want the current directory must pass "./"
    // themselves.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// The wait dialog and the disabled window of a compaction, undone on every
// way out.
class CompactionFrame {
public:
    // The window is disabled before the dialog shows, and the destructor reverses both steps, so
    // every early return of Compact restores the window.
    explicit CompactionFrame(Session& s) : s_(s), wait_(s) {
        s_.host.setWindowEnabled(false);
        wait_.Show();
        wait_.setLabel(Msg(s_, msg::FreeSpaceAdjusting));
    }
    ~CompactionFrame() {
        wait_.Close();
        s_.host.setWindowEnabled(true);
    }
    CompactionFrame(const CompactionFrame&) = delete;
    CompactionFrame& operator=(const CompactionFrame&) = delete;
    TForm_Wait& wait() { return wait_; }

private:
    Session& s_;
    TForm_Wait wait_;
};

// Returns an empty image on any refusal, and in that case the session is left as it was. On
// success it returns n sectors of kSectorSize bytes, with 0xFF in every sector that holds nothing.
std::vector<uint8_t> Compact(Session& s, std::span<const uint8_t> source, bool ascending) {
    SessionState& st = s.st;
    const uint32_t n = st.card.SectorCount;
    // The question is asked before the frame disables the window; only the Debug edition asks it.
    bool userBackup = false;
    if (s.edition.is(AppMode::Debug))
        userBackup = s.host.messageBox(Msg(s, msg::BackupQuestion), MsgKind::Confirmation) == Answer::Yes;
    CompactionFrame frame(s);

    // Function_BACKUP fills only the sectors covered by the card's catalogue (CardFat); all other
    // bytes stay 0xFF.
    const std::vector<uint8_t> backup = Function_BACKUP(s);
    if (backup.empty()) {
        Log(s, "Free space adjusting: the card could not be read back; nothing was moved");
        return {};
    }
    // The card's packages are about to be moved: their image stays on disk
    // until the programming run that moves them has succeeded.
    std::string why;
    // Either a folder that cannot be created or a failed write leaves why non-empty, and both stop
    // the compaction before anything is moved.
    const std::string folder = UserDataFolderOf(st, &why);
    const std::string kept = folder.empty() ? std::string() : folder + CompactionBackupName(st);
    if (!kept.empty()) {
        const FileWriteResult saved = WriteFileAtomic(kept, backup);
        if (!saved) why = saved.error;
    }
    if (kept.empty() || !why.empty()) {
        Log(s, "Free space adjusting: the card's backup image could not be kept (" + why + "); nothing was moved");
        s.host.messageBox("The card's backup image could not be saved (" + why +
                              "); the packages were not moved.",
                          MsgKind::Error);
        return {};
    }
    // The Customer edition never writes these extra files, even when the user asked for them. A
    // failure here is only logged and does not stop the compaction.
    if (userBackup && !s.edition.is(AppMode::Customer)) {
        std::vector<std::string> paths;
        if (!SaveBackupFiles(s, backup, ReadBackFolderOf(st), &paths, &why)) Log(s, why);
    }

    // Both planners take the runs of the working catalogue; a run is planned when its first sector
    // is due to be erased and programmed.
    const std::vector<CompactionMove> moves = ascending ? PlanAscendingMoves(st.classic.WorkingFat, st.SectorRecords)
                                                        : PlanDescendingMoves(st.classic.WorkingFat, st.SectorRecords, n);
    // The descending planner can stop early and leave runs where they are, so this check is what
    // refuses a plan that overlaps or runs past the card.
    if (!CompactionLayoutValid(st.classic.WorkingFat, moves, n)) {
        Log(s, "Free space adjusting: the packages do not fit on the card once moved");
        return {};
    }

    // Scratch copies: nothing of the session changes before the image is whole.
    std::vector<SectorRecord> orig = st.SectorRecords;
    // Padding to n lets the loops below index any sector below n.
    if (orig.size() < n) orig.resize(n);
    std::vector<SectorRecord> records = orig;
    std::vector<VKM_FatData> fat = st.classic.WorkingFat;
    std::vector<uint8_t> image(uint64_t{n} * kSectorSize, 0xFF);

    // Sectors the backup holds (those of the catalogue read from the card).
    std::vector<uint8_t> onCard(n, 0);
    // Marks the sectors the backup actually read, because a moved run that is not planned can only
    // take its data from these.
    for (const VKM_FatData& e : st.classic.CardFat)
        if (e.Kind != 0)
            for (uint64_t i = e.StartSector; i < uint64_t{e.StartSector} + e.SectorLength && i < n; ++i) onCard[i] = 1;
    // The planned data of a sector as the plan held it before this compaction.
    const bool composed = st.classic.CompactionSource;
    // After an earlier compaction (CompactionSource), the source is a composed card image indexed
    // by sector number. Otherwise the loaded image is indexed by the record's source field: a
    // record at sector 40 with source 7 yields the loaded image's bytes from 7*kSectorSize. The
    // catalogue sector always comes from the source. A stream too short for the sector yields an
    // empty span.
    auto plannedData = [&](uint32_t sector) -> std::span<const uint8_t> {
        const bool fromSource = composed || sector == kCatalogueSector;
        const std::span<const uint8_t> stream = fromSource ? source : std::span<const uint8_t>(st.LoadedImage);
        const uint64_t at = (fromSource ? sector : orig[sector].source) * uint64_t{kSectorSize};
        if (stream.size() < at + kSectorSize) return {};
        return stream.subspan(at, kSectorSize);
    };
    auto place = [&](uint32_t to, std::span<const uint8_t> data) {
        std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(uint64_t{to} * kSectorSize));
    };

    // A vacated sector is taken out of the plan so that it is neither erased nor programmed,
    // unless a later move lands data on it and overwrites its record.
    std::vector<uint8_t> vacated(n, 0);
    for (const CompactionMove& m : moves)
        for (uint32_t k = 0; k < m.length; ++k) {
            vacated[m.from + k] = 1;
            records[m.from + k].program = records[m.from + k].eraseFirst = false;
        }
    // Planned sectors that stay where they are keep their data in the image.
    for (uint32_t i = 0; i < n; ++i) {
        if (vacated[i] || !orig[i].program) continue;
        const std::span<const uint8_t> data = plannedData(i);
        if (data.empty()) {
            Log(s, "Free space adjusting: the planned data of sector " + std::to_string(i) + " is missing");
            return {};
        }
        place(i, data);
    }
    // The total is at least 1 so that the progress division below stays defined when there are no
    // moves.
    const uint32_t total = std::max<uint32_t>(1, static_cast<uint32_t>(moves.size()));
    uint32_t movedRuns = 0;
    for (const CompactionMove& m : moves) {
        for (uint32_t k = 0; k < m.length; ++k) {
            const uint32_t from = m.from + k, to = m.to + k;
            if (m.planned) {
                // A planned run carries its records unchanged to the destination. A sector of the
                // run that was not to be programmed places nothing and stays 0xFF.
                records[to] = orig[from];
                if (!orig[from].program) continue;
                const std::span<const uint8_t> data = plannedData(from);
                if (data.empty()) {
                    Log(s, "Free space adjusting: the planned data of sector " + std::to_string(from) + " is missing");
                    return {};
                }
                place(to, data);
                continue;
            }
            // An unplanned run moves the data now on the card. Its record is rebuilt from that
            // data's sums, marked for programming, and given the destination as its source, which
            // matches the sector-indexed image returned here.
            if (!onCard[from]) {
                Log(s, "Free space adjusting: sector " + std::to_string(from) + " was not read from the card");
                return {};
            }
            const std::span<const uint8_t> data(backup.data() + uint64_t{from} * kSectorSize, kSectorSize);
            const pkg::SectorSums sums = pkg::SumSector(data);
            records[to] = SectorRecord{sums.nonBlank, true, sums.sum8, sums.xor8, to};
            place(to, data);
        }
        // Progress advances once per moved run: with 4 moves, the first finished run shows
        // kBarMax/4.
        frame.wait().setProgress(static_cast<int>(++movedRuns * TForm_Wait::kBarMax / total));
    }
    // Entries that shared a start move together.
    for (VKM_FatData& e : fat)
        for (const CompactionMove& m : moves)
            if (e.StartSector == m.from) {
                e.StartSector = m.to;
                break;
            }

    frame.wait().setProgress(TForm_Wait::kBarMax);
    // The session changes only from here on. Setting CompactionSource makes the next compaction
    // read planned data from the composed image by sector number.
    st.classic.WorkingFat = std::move(fat);
    st.SectorRecords = std::move(records);
    st.classic.CompactionSource = true;
    st.classic.CompactionBackupFile = kept;
    Log(s, "The card as it was before free space adjusting is kept in " + kept +
               " until programming has succeeded");
    frame.wait().setLabel(Msg(s, msg::FreeSpaceAdjustFinish));
    return image;
}

}  // namespace

// ---------------------------------------------------------------------------
// Planning

std::vector<CompactionMove> PlanAscendingMoves(std::span<const VKM_FatData> fat,
                                               std::span<const SectorRecord> records) {
    std::vector<CompactionMove> moves;
    // The run of the first entry is the anchor, and runs starting before it are never touched.
    // Runs {2:3, 5:1, 9:2}: end becomes 5. The run at 5 touches end and is not planned, so it
    // stays and end becomes 6. The run at 9 leaves a gap, so it moves from 9 to 6 and end becomes
    // 8.
    if (fat.empty() || fat[0].Kind == 0) return moves;
    const std::map<uint32_t, uint32_t> runs = StartRuns(fat);
    const uint32_t first = fat[0].StartSector;
    uint64_t end = uint64_t{first} + runs.at(first);
    for (auto it = runs.upper_bound(first); it != runs.end(); ++it) {
        const auto [start, len] = *it;
        const bool planned = PlannedAt(records, start);
        // A planned run is always moved to end, even when it already touches or overlaps the runs
        // before it.
        if (end < start || planned) {
            moves.push_back({start, static_cast<uint32_t>(end), len, planned});
            end += len;
        } else {
            end = std::max<uint64_t>(end, uint64_t{start} + len);
        }
    }
    return moves;
}

std::vector<CompactionMove> PlanDescendingMoves(std::span<const VKM_FatData> fat,
                                                std::span<const SectorRecord> records, uint32_t sectorCount) {
    // Runs are walked from the highest start down to just above the first entry's start, each one
    // moved up against the run above it. With 100 sectors and runs {2:3, 50:5, 90:10}: 90+10 is
    // not below 100, so that run stays and limit becomes 90. Then 50+5=55 is below 90, so the run
    // moves to 85 and limit becomes 85.
    std::vector<CompactionMove> moves;
    if (fat.empty() || fat[0].Kind == 0) return moves;
    const std::map<uint32_t, uint32_t> runs = StartRuns(fat);
    const uint32_t first = fat[0].StartSector;
    int64_t limit = sectorCount;  // where the run above starts
    for (auto it = runs.rbegin(); it != runs.rend() && it->first > first; ++it) {
        const auto [start, len] = *it;
        const bool planned = PlannedAt(records, start);
        if (int64_t{start} + len < limit || planned) {
            const int64_t to = limit - len;
            // Stopping here leaves every lower run where it is.
            if (to < 0) break;  // cannot fit: the layout check refuses it
            moves.push_back({start, static_cast<uint32_t>(to), len, planned});
            limit = to;
        } else {
            limit = std::min<int64_t>(limit, start);
        }
    }
    return moves;
}

bool CompactionLayoutValid(std::span<const VKM_FatData> fat, std::span<const CompactionMove> moves,
                           uint32_t sectorCount) {
    // Each run is checked at its final place (its move's destination, or where it already is);
    // sorted, the runs must end within the card and must not overlap. When several moves start at
    // one sector, the last of them decides the place.
    for (const CompactionMove& m : moves)
        if (uint64_t{m.from} + m.length > sectorCount) return false;
    std::map<uint32_t, uint32_t> runs = StartRuns(fat);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
    for (const auto& [start, len] : runs) {
        uint64_t at = start;
        for (const CompactionMove& m : moves)
            if (m.from == start) at = m.to;
        ranges.emplace_back(at, at + len);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].second > sectorCount) return false;
        if (i > 0 && ranges[i].first < ranges[i - 1].second) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files

std::string UserDataFolderOf(const SessionState& st, std::string* why) {
    // The folder is the configured one; otherwise the folder under XDG_DATA_HOME if that is an
    // absolute path; otherwise the one under HOME; otherwise a relative one. The result ends in
    // '/', and it is empty, with why set, when the folder cannot be created.
    std::string dir = st.UserDataFolder;
    if (dir.empty()) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (xdg != nullptr && xdg[0] == '/') dir = std::string(xdg) + "/velkora";
        else if (home != nullptr && home[0] != 0) dir = std::string(home) + "/.local/share/velkora";
        else dir = "./velkora";
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        if (why) *why = "cannot create the folder " + dir + (ec ? ": " + ec.message() : std::string());
        return {};
    }
    return WithSlash(dir);
}

std::string BackupImageName(const SessionState& st) { return ModuleSerial(st) + "_BACKUP.DBG"; }
std::string BackupPackageName(const SessionState& st) { return ModuleSerial(st) + "_BACKUP.BN"; }
std::string CompactionBackupName(const SessionState& st) { return ModuleSerial(st) + "_COMPACTION_BACKUP.DBG"; }

bool SaveBackupFiles(Session& s, std::span<const uint8_t> image, const std::string& folder,
                     std::vector<std::string>* paths, std::string* why) {
    // An empty folder means the current directory. The DBG image is written first and the BN
    // conversion second. paths receives each file written, and the first failure ends the
    // function.
    const std::string dir = WithSlash(folder.empty() ? std::string("./") : folder);
    const std::string dbg = dir + BackupImageName(s.st);
    const std::string bn = dir + BackupPackageName(s.st);
    auto save = [&](const std::string& path, std::span<const uint8_t> bytes) {
        const FileWriteResult r = WriteFileAtomic(path, bytes);
        if (!r && why) *why = r.error;
        if (r && paths) paths->push_back(path);
        return static_cast<bool>(r);
    };
    if (!save(dbg, image)) return false;
    const std::vector<uint8_t> package = BINtoBN(s, image);
    if (package.empty()) {
        if (why) *why = "the card image could not be converted into " + bn;
        return false;
    }
    return save(bn, package);
}

// ---------------------------------------------------------------------------
// On the card

std::vector<uint8_t> Function_BACKUP(Session& s) {
    Debug_function_trace(s, "Function_BACKUP");
    SessionState& st = s.st;
    const uint32_t n = st.card.SectorCount;
    // The image is held whole: one that would take most of the computer's
    // memory is refused rather than risked.
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // A card image larger than half of the physical memory is refused before anything is allocated
    // or read.
    if (pages > 0 && pageSize > 0 && uint64_t{n} * kSectorSize > uint64_t(pages) * uint64_t(pageSize) / 2) {
        Log(s, "Backup: the card image (" + std::to_string(uint64_t{n} * kSectorSize >> 20) +
                   " MB) does not fit in this computer's memory");
        return {};
    }
    std::vector<uint8_t> image(uint64_t{n} * kSectorSize, 0xFF);
    std::vector<uint8_t> read(n, 0);
    int total = 0;
    // Sectors shared by several entries are counted once per entry, both here and in done, so done
    // reaches total.
    for (const VKM_FatData& e : st.classic.CardFat)
        if (e.Kind != 0) total += static_cast<int>(e.SectorLength);

    BusyScope busy(s);
    SetPriority(s, 2);
    bool ok = true;
    int done = 0;
    const size_t entries = st.classic.CardFat.size();
    // The first failure (a cancel, a sector beyond the card, or a short read) ends every loop, and
    // the image is then returned empty.
    for (size_t k = 0; k < entries && ok; ++k) {
        const VKM_FatData& e = st.classic.CardFat[k];
        if (e.Kind == 0) continue;
        for (uint64_t i = e.StartSector; i < uint64_t{e.StartSector} + e.SectorLength; ++i) {
            if (i >= n) {
                Log(s, "Backup: entry " + std::to_string(k + 1) + " names sector " + std::to_string(i) +
                           ", beyond the card's " + std::to_string(n));
                ok = false;
                break;
            }
            // done counts a shared sector before it is skipped, which keeps it in step with total.
            ++done;
            if (read[i]) continue;  // shared by an entry read before
            if (CancelHere(s)) {
                ok = false;
                break;
            }
            const std::vector<uint8_t> sector = Function_ReadSector(s, static_cast<uint16_t>(i), 0).bytes;
            if (sector.size() != kSectorSize) {
                ok = false;
                break;
            }
            std::copy(sector.begin(), sector.end(), image.begin() + static_cast<long>(i * kSectorSize));
            read[i] = 1;
            s.host.workProgress(done, total);
        }
        s.host.waitDialogProgress(static_cast<int>((k + 1) * TForm_Wait::kBarMax / entries));
    }
    // Priority returns to 1 whether or not the read succeeded.
    SetPriority(s, 1);
    if (!ok) image.clear();
    return image;
}

std::vector<uint8_t> Function_SpaceAscendAdj(Session& s, std::span<const uint8_t> source) {
    Debug_function_trace(s, "Function_SpaceAscendAdj");
    return Compact(s, source, true);
}

std::vector<uint8_t> Function_SpaceDescendAdj(Session& s, std::span<const uint8_t> source) {
    Debug_function_trace(s, "Function_SpaceDescendAdj");
    return Compact(s, source, false);
}

void CompactionBackupAfterProgram(Session& s, bool programmed) {
    // Nothing happens when no compaction image is kept.
    std::string& kept = s.st.classic.CompactionBackupFile;
    if (kept.empty()) return;
    if (programmed) {
        std::error_code ec;
        // Removal errors are ignored; the path is forgotten either way.
        std::filesystem::remove(kept, ec);
        kept.clear();
        return;
    }
    // After a failed run the path is kept, so that a later successful run can still delete the
    // file.
    const std::string text = "The card as it was before free space adjusting is kept in " + kept +
                             " (a raw card image: program it as a Binary image to put the card back as it was).";
    Log(s, text);
    s.host.messageBox(text, MsgKind::Warning);
}

}  // namespace vkm
