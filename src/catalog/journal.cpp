/*
 * Keeps an on-disk journal of programming runs, one folder per run under
 * <root>/<serial>/<number>-<operation>/, holding a JSON manifest, the catalogue and mapping table
 * as the card had them before the run, the images the run plans to write, and the first copy of
 * each sector it overwrote. JournalRun::begin creates the folder and registers the run in the
 * session, or asks whether to go on without one; keepSector and planned store files while the run
 * is active; finish marks a successful entry Written and leaves its folder pending.
 * JournalAfterReadBack compares that entry with what the card reads back and closes it as
 * Complete, which supersedes older open entries of the same card and generation and prunes the
 * journal. LoadJournalEntry and ListJournal read manifests back, and PruneJournal caps the closed
 * entries kept per card and the bytes kept in all.
 */
#include "catalog/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/hex.h"
#include "app/atomic_file.h"
#include "app/logs.h"
#include "app/window_messages.h"
#include "catalog/journal_files.h"
#include "catalog/journal_texts.h"
#include "device/identify.h"
#include "device/sector_ops.h"

namespace vkm {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// LoadJournalEntry refuses any manifest whose "format" differs from this value, so a change to the
// manifest layout needs a new number here.
constexpr int kFormat = 1;
constexpr int64_t kAbandonedFolderAge = 3600;  // seconds before a folder without manifest is garbage

// Keeps only the low 16 bits, formatted at width 4 by Hex; KeptSectors parses exactly four hex
// characters back out of a file name.
std::string Hex4(uint32_t v) { return Hex(v & 0xFFFF, 4); }

// Whole seconds since the epoch, the unit of st_mtime, which FolderAge subtracts from it.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since the epoch: the unit of the manifest's started and finished stamps and of
// JournalTime's argument.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The operation as a folder-name part: letters and digits, '-' for the rest.
std::string Slug(const std::string& op) {
    std::string out;
    // Each run of other characters becomes a single '-', and none is added while out is still
    // empty, so "Install / FAT" traces to "Install-FAT"; a trailing '-' is trimmed, an empty
    // result becomes "run", and the result is cut to 40 characters.
    for (char c : op) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ok) {
            out += c;
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "run" : out.substr(0, 40);
}

// The inverse of JournalStateName over all seven states; an unknown name gives nullopt, and
// LoadJournalEntry then refuses the whole manifest.
std::optional<JournalState> StateNamed(const std::string& n) {
    for (JournalState s : {JournalState::Open, JournalState::Written, JournalState::Complete, JournalState::Recovered,
                           JournalState::Unchanged, JournalState::Superseded, JournalState::Closed})
        if (n == JournalStateName(s)) return s;
    return std::nullopt;
}

// ordered_json keeps insertion order, so the keys appear in the file in the order listed here.
Json ManifestJson(const JournalEntry& e) {
    Json planned = Json::array();
    // Each planned range is stored as a two-element array [first, last] of sector numbers.
    for (const auto& [a, b] : e.planned) planned.push_back({a, b});
    return Json{{"format", kFormat},
                {"seq", e.seq},
                {"serial", e.serial},
                {"generation", ToCode(e.generation)},
                {"sector_count", e.sectorCount},
                {"operation", e.operation},
                {"detail", e.detail},
                {"started", e.started},
                {"finished", e.finished},
                {"state", JournalStateName(e.state)},
                {"planned", planned},
                {"restorable", e.restorable},
                {"catalogue_early", e.catalogueEarly},
                {"undoable", e.undoable},
                {"image_file", e.imageFile},
                {"compaction_image", e.compactionImage},
                {"note", e.note}};
}

// The files of a folder (temporary files of unfinished writes left out)
// and their size.
void ScanFiles(JournalEntry& e) {
    // bytes counts every regular file, including dot-files, while files leaves out names starting
    // with '.'; a file whose size cannot be read adds 0.
    e.files.clear();
    e.bytes = 0;
    std::error_code ec;
    // Stepping with increment(ec) ends the scan at the first error instead of throwing, so an
    // unreadable folder yields a partial or empty list.
    for (fs::directory_iterator it(e.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ec2;
        const uint64_t size = it->is_regular_file(ec2) ? it->file_size(ec2) : 0;
        e.bytes += ec2 ? 0 : size;
        if (!name.empty() && name[0] != '.') e.files.push_back(name);
    }
    std::sort(e.files.begin(), e.files.end());
}

// Names only, sorted; a folder that cannot be opened gives an empty list.
std::vector<std::string> Subfolders(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2)) out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the decimal digits at the start of a folder name: "00000012-install" gives 12, and a name
// starting with anything but a digit gives 0.
uint64_t LeadingNumber(const std::string& name) {
    uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// A folder that cannot be stat'ed reports age 0, so PruneJournal never counts it as abandoned.
int64_t FolderAge(const std::string& folder) {
    struct stat sb {};
    if (::stat(folder.c_str(), &sb) != 0) return 0;
    return NowSeconds() - static_cast<int64_t>(sb.st_mtime);
}

void RemoveFolder(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// The journal's folder of an entry's folder (<root>/<serial>/<id>/).
std::string RootOfEntry(const std::string& folder) {
    // For "/r/SER/00000003-x/" the trailing '/' leaves no filename, so the first parent_path drops
    // only the slash; two more parents give "/r", returned as "/r/".
    fs::path p(folder);
    if (!p.has_filename()) p = p.parent_path();
    return p.parent_path().parent_path().string() + "/";
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

namespace journal {

// Serves the catalogue, mapping and sector copies an entry kept, as whole files; nullopt means the
// file is absent, not a regular file, over the size cap, or read short.
std::optional<std::vector<uint8_t>> ReadKept(const JournalEntry& e, const std::string& name) {
    // What ReadKept serves is one sector or one mapping table (two sectors);
    // anything else in its place (a folder, a pipe, a file grown large) is
    // not what the journal wrote.
    constexpr std::streamoff kLargestKept = 4 * 65536;
    std::error_code ec;
    if (!fs::is_regular_file(e.path(name), ec)) return std::nullopt;
    // Opening at the end lets tellg report the size before any bytes are read.
    std::ifstream in(e.path(name), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kLargestKept) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
    return bytes;
}

bool WriteKept(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes, std::string* why) {
    // why is set only on failure and only when the caller passed one.
    const FileWriteResult r = WriteFileAtomic(folder + name, bytes);
    if (!r && why) *why = r.error;
    return r.ok;
}

// The name is the logical or physical prefix, four hex digits and ".bin"; KeptSectors recognises
// exactly this shape.
std::string KeptSectorName(uint32_t sector, bool physical) {
    return std::string(physical ? kPhysicalPrefix : kSectorPrefix) + Hex4(sector) + ".bin";
}

std::vector<KeptSector> KeptSectors(const JournalEntry& e) {
    std::vector<KeptSector> out;
    for (const std::string& f : e.files) {
        for (bool physical : {false, true}) {
            const std::string prefix = physical ? kPhysicalPrefix : kSectorPrefix;
            // A name counts only when it is the prefix plus exactly eight characters ending in
            // ".bin"; the four characters between must all parse as hex, which the end pointer
            // check confirms.
            if (f.size() != prefix.size() + 8 || f.compare(0, prefix.size(), prefix) != 0 ||
                f.compare(f.size() - 4, 4, ".bin") != 0)
                continue;
            const std::string hex = f.substr(prefix.size(), 4);
            char* end = nullptr;
            const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 4) out.push_back({static_cast<uint32_t>(v), physical, f});
        }
    }
    return out;
}

bool SaveManifest(const JournalEntry& e, std::string* why) {
    // Indented two spaces and ended with a newline; the bytes go through WriteKept like any other
    // kept file.
    const std::string text = ManifestJson(e).dump(2) + "\n";
    return WriteKept(e.folder, kManifest, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), why);
}

// Takes the entry by copy and rewrites its manifest with the new state. If that save fails, it
// returns at once: the open-run files stay, older entries are not superseded, and nothing is
// pruned.
void CloseEntry(Session& s, JournalEntry e, JournalState state, const std::string& note, bool keepAfter) {
    const bool mapped = IsMappedGeneration(s.st.card.Generation);
    std::string why;
    if (keepAfter) {
        // The after copies record what the session holds for the card at close; a failure here
        // does not stop the close and is not reported by itself.
        if (!s.st.classic.CardFatSector.empty()) WriteKept(e.folder, kAfterCatalogue, s.st.classic.CardFatSector, &why);
        if (mapped && !s.st.classic.CardMappingImage.empty()) WriteKept(e.folder, kAfterMapping, s.st.classic.CardMappingImage, &why);
    }
    e.state = state;
    e.finished = NowMs();
    if (!note.empty()) e.note = e.note.empty() ? note : e.note + " " + note;
    e.compactionImage.clear();
    if (!SaveManifest(e, &why)) {
        s.host.infoLogAppend("The journal entry " + e.folder + " could not be updated: " + why);
        return;
    }
    // What only an open run needs goes once the entry is closed.
    std::error_code ec;
    // The error code makes a missing file harmless, since not every run planned each of these.
    for (const char* name : {kNewCatalogue, kNewMapping, kCompactionImage}) fs::remove(e.folder + name, ec);
    if (state == JournalState::Complete || state == JournalState::Recovered) {
        // The card is as this entry left it: earlier runs that did not
        // finish are behind it.
        for (JournalEntry& older : ListJournal(RootOfEntry(e.folder), e.serial)) {
            // Only open entries with a lower number and the same generation are superseded; they
            // get this entry's finish time, and their planned images and compaction link go once
            // their manifest is saved.
            if (!older.open() || older.seq >= e.seq || older.generation != e.generation) continue;
            older.state = JournalState::Superseded;
            older.finished = e.finished;
            older.compactionImage.clear();
            if (SaveManifest(older, &why))
                for (const char* name : {kNewCatalogue, kNewMapping, kCompactionImage}) fs::remove(older.folder + name, ec);
        }
    }
    // Runs with the header's default limits, so every close can also remove old closed entries of
    // other cards.
    PruneJournal(RootOfEntry(e.folder));
}

}  // namespace journal

using namespace journal;

// These strings are the manifest's "state" values, and StateNamed matches against them, so
// renaming one makes existing manifests unreadable; "?" covers values outside the enum.
const char* JournalStateName(JournalState s) {
    switch (s) {
        case JournalState::Open: return "open";
        case JournalState::Written: return "written";
        case JournalState::Complete: return "complete";
        case JournalState::Recovered: return "recovered";
        case JournalState::Unchanged: return "unchanged";
        case JournalState::Superseded: return "superseded";
        case JournalState::Closed: return "closed";
    }
    return "?";
}

bool JournalEntry::has(const std::string& name) const {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// Precedence is an explicit JournalFolder, then "journal" inside UserDataFolder, then
// XDG_DATA_HOME, then HOME, each of the last two only when absolute. The result always ends in
// '/', so callers append names directly; an empty result means there is no place for a journal.
std::string JournalRootOf(const SessionState& st) {
    std::string base;
    if (!st.JournalFolder.empty()) {
        base = st.JournalFolder;
    } else if (!st.UserDataFolder.empty()) {
        base = st.UserDataFolder + (st.UserDataFolder.back() == '/' ? "" : "/") + "journal";
    } else {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (xdg && xdg[0] == '/') {
            base = std::string(xdg) + "/velkora/journal";
        } else if (home && home[0] == '/') {
            base = std::string(home) + "/.local/share/velkora/journal";
        } else {
            return {};
        }
    }
    if (base.back() != '/') base += '/';
    return base;
}

// Any missing required field, wrong JSON type, other format, unknown state or unknown generation
// code gives nullopt; the optional fields fall back to empty, false or 0.
std::optional<JournalEntry> LoadJournalEntry(const std::string& folderIn) {
    std::string folder = folderIn;
    if (folder.empty()) return std::nullopt;
    if (folder.back() != '/') folder += '/';
    // A manifest holds a few dozen bytes per planned range of sectors; one
    // larger than this (or not a plain file) is not one the journal wrote.
    constexpr uintmax_t kLargestManifest = uintmax_t{4} << 20;
    std::error_code ec;
    const std::string path = folder + kManifest;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kLargestManifest) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Resizing to gcount keeps only what was actually read if the file shrank after its size was
    // taken.
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    // Parsing with exceptions off marks bad JSON as discarded; the at() and get() calls below can
    // still throw, which the catch turns into nullopt.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    JournalEntry e;
    try {
        if (j.value("format", 0) != kFormat) return std::nullopt;
        const auto state = StateNamed(j.at("state").get<std::string>());
        if (!state) return std::nullopt;
        e.folder = folder;
        // The id is the folder's last component: "/r/SER/00000003-x/" gives "00000003-x".
        e.id = fs::path(folder).parent_path().filename().string();
        e.seq = j.at("seq").get<uint64_t>();
        e.serial = j.at("serial").get<std::string>();
        // A code no generation has makes the manifest unreadable, like any
        // other field that is out of its range.
        const std::optional<CardGeneration> generation = GenerationFromCode(j.at("generation").get<uint32_t>());
        if (!generation) return std::nullopt;
        e.generation = *generation;
        e.sectorCount = j.at("sector_count").get<uint32_t>();
        e.operation = j.at("operation").get<std::string>();
        e.detail = j.value("detail", "");
        e.started = j.at("started").get<int64_t>();
        e.finished = j.value("finished", int64_t{0});
        e.state = *state;
        // Each range must be an array of at least two unsigned numbers; any other shape throws and
        // the manifest is refused.
        for (const auto& r : j.at("planned")) e.planned.emplace_back(r.at(0).get<uint32_t>(), r.at(1).get<uint32_t>());
        e.restorable = j.value("restorable", false);
        e.catalogueEarly = j.value("catalogue_early", false);
        e.undoable = j.value("undoable", false);
        e.imageFile = j.value("image_file", "");
        e.compactionImage = j.value("compaction_image", "");
        e.note = j.value("note", "");
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // files and bytes are taken from the folder as it is now, not from the manifest.
    ScanFiles(e);
    return e;
}

// An empty serial lists every card folder. An entry whose manifest names a different serial than
// its folder is dropped. Entries of one card come newest first by number; entries of different
// cards are ordered by start time, newest first, then by serial.
std::vector<JournalEntry> ListJournal(const std::string& root, const std::string& serial) {
    std::vector<JournalEntry> out;
    if (root.empty()) return out;
    const std::vector<std::string> cards = serial.empty() ? Subfolders(root) : std::vector<std::string>{serial};
    for (const std::string& card : cards) {
        for (const std::string& id : Subfolders(root + card)) {
            std::optional<JournalEntry> e = LoadJournalEntry(root + card + "/" + id);
            if (e && e->serial == card) out.push_back(std::move(*e));
        }
    }
    std::sort(out.begin(), out.end(), [](const JournalEntry& a, const JournalEntry& b) {
        if (a.serial == b.serial) return a.seq > b.seq;
        if (a.started != b.started) return a.started > b.started;
        return a.serial < b.serial;
    });
    return out;
}

// Per card, newest first: open entries are always kept and counted, and closed ones beyond
// closedPerCard are removed. For example, with a limit of 3, the fourth closed entry and every
// later one go. Then, across all cards, the oldest kept closed entries go until the total is
// within maxBytes; open entries are never removed, even over budget.
void PruneJournal(const std::string& root, size_t closedPerCard, uint64_t maxBytes) {
    if (root.empty()) return;
    std::vector<JournalEntry> closed;
    uint64_t total = 0;
    for (const std::string& card : Subfolders(root)) {
        const std::string cardDir = root + card + "/";
        size_t keptClosed = 0;
        std::vector<std::string> listed;
        for (const JournalEntry& e : ListJournal(root, card)) {  // newest first
            listed.push_back(e.id);
            if (e.open()) {
                total += e.bytes;
            } else if (++keptClosed > closedPerCard) {
                RemoveFolder(e.folder);
            } else {
                total += e.bytes;
                closed.push_back(e);
            }
        }
        // A folder whose manifest was never written held no run that wrote.
        for (const std::string& id : Subfolders(cardDir)) {
            const std::string folder = cardDir + id + "/";
            // A folder whose manifest exists but did not load is left alone; only a folder with no
            // manifest that has gone untouched for over an hour is removed, since a run writes its
            // manifest last.
            if (std::find(listed.begin(), listed.end(), id) == listed.end() && !fs::exists(folder + kManifest) &&
                FolderAge(folder) > kAbandonedFolderAge)
                RemoveFolder(folder);
        }
        std::error_code ec;
        if (fs::is_empty(cardDir, ec) && !ec) fs::remove(cardDir, ec);
    }
    std::sort(closed.begin(), closed.end(), [](const JournalEntry& a, const JournalEntry& b) {
        const int64_t ta = a.finished ? a.finished : a.started, tb = b.finished ? b.finished : b.started;
        if (ta != tb) return ta < tb;
        return a.seq < b.seq;
    });
    for (const JournalEntry& e : closed) {
        if (total <= maxBytes) break;
        RemoveFolder(e.folder);
        // min keeps the unsigned total from wrapping if the sizes have changed since they were
        // counted.
        total -= std::min(total, e.bytes);
    }
}

// Local time to the second; the milliseconds are dropped.
std::string JournalTime(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// Builds a sentence listing what the entry kept, in this order: the before catalogue, the mapping,
// the sector copies, and the compaction image, either as the linked file or as the path the
// manifest noted when linking failed. With nothing kept, the text names only the folder.
std::string JournalKeptText(const JournalEntry& e, uint8_t lang, KeptEnding ending) {
    std::vector<std::string> parts;
    if (e.has(kCatalogueFile)) parts.push_back(JournalText(jtext::KeptCatalogue, lang, {kCatalogueFile}));
    if (e.has(kMappingFile)) parts.push_back(JournalText(jtext::KeptMapping, lang, {kMappingFile}));
    const std::vector<KeptSector> kept = KeptSectors(e);
    if (!kept.empty()) {
        std::string names;
        for (const KeptSector& k : kept) names += (names.empty() ? "" : ", ") + k.file;
        parts.push_back(JournalText(kept.size() == 1 ? jtext::KeptSectorOne : jtext::KeptSectorMany, lang,
                                    {std::to_string(kept.size()), names}));
    }
    if (e.has(kCompactionImage)) {
        parts.push_back(JournalText(jtext::KeptCompactionImage, lang, {kCompactionImage}));
    } else if (!e.compactionImage.empty()) {
        parts.push_back(JournalText(jtext::KeptCompactionImage, lang, {e.compactionImage}));
    }
    if (parts.empty()) return JournalText(jtext::KeptNothing, lang, {e.folder});
    const int text = ending == KeptEnding::Bare       ? jtext::KeptBare
                     : ending == KeptEnding::Sentence ? jtext::KeptSentence
                                                      : jtext::KeptRestore;
    return JournalText(text, lang, {JournalList(parts, lang), JournalOperationName(e.operation, lang), e.folder});
}

// ---------------------------------------------------------------------------
// A run

JournalRun::JournalRun(Session& s, std::string operation, std::string detail) : s_(s) {
    // Records only the sectors planned when the run is constructed; later changes to SectorRecords
    // do not reach the manifest.
    const SessionState& st = s.st;
    e_.operation = std::move(operation);
    e_.detail = std::move(detail);
    e_.serial = SerialNumberKeyOf(st.card.DeviceIdentity);
    e_.generation = st.card.Generation;
    e_.sectorCount = st.card.SectorCount;
    // The sectors the records plan, as ranges.
    const uint32_t n = std::min<uint32_t>(st.card.SectorCount, static_cast<uint32_t>(st.SectorRecords.size()));
    for (uint32_t i = 0; i < n; ++i) {
        const SectorRecord& r = st.SectorRecords[i];
        if (!r.program && !r.eraseFirst) continue;
        // Adjacent sectors extend the last range: marked sectors 3, 4, 5 and 9 give (3,5) and
        // (9,9).
        if (!e_.planned.empty() && e_.planned.back().second + 1 == i) {
            e_.planned.back().second = i;
        } else {
            e_.planned.emplace_back(i, i);
        }
    }
}

// Clears the session's pointer only if it still names this run, so a run that ends without finish
// leaves nothing dangling.
JournalRun::~JournalRun() {
    if (s_.st.classic.Journal == this) s_.st.classic.Journal = nullptr;
}

void JournalRun::notRestorable(bool catalogueEarly, std::string imageFile) {
    e_.restorable = false;
    e_.catalogueEarly = catalogueEarly;
    e_.imageFile = std::move(imageFile);
}

// e_.folder is set only here, so every manifest saved by the run carries the folder that create
// made.
bool JournalRun::writeManifest(std::string* why) {
    e_.folder = folder_;
    return SaveManifest(e_, why);
}

// On failure why is written, and it must be non-null. The before copies and any compaction link
// are written first and the manifest last; if any step fails, the whole folder is removed.
bool JournalRun::create(std::string* why) {
    const SessionState& st = s_.st;
    const std::string root = JournalRootOf(st);
    if (root.empty()) {
        *why = "there is no home folder (HOME and XDG_DATA_HOME are not set)";
        return false;
    }
    const std::string cardDir = root + e_.serial + "/";
    std::error_code ec;
    fs::create_directories(cardDir, ec);
    if (ec) {
        *why = "cannot create " + cardDir + ": " + ec.message();
        return false;
    }
    // Every entry's folder name starts with its number.
    uint64_t seq = 0;
    // The next number is one above the highest leading number among this card's folders, whether
    // or not they hold a manifest.
    for (const std::string& id : Subfolders(cardDir)) seq = std::max(seq, LeadingNumber(id));
    // mkdir fails with EEXIST when the folder is already there; the number is then raised and
    // retried, up to about a hundred times, before giving up.
    for (int tries = 0;; ++tries) {
        ++seq;
        char id[24];
        std::snprintf(id, sizeof id, "%08llu-", static_cast<unsigned long long>(seq));
        folder_ = cardDir + id + Slug(e_.operation) + "/";
        if (::mkdir(folder_.c_str(), 0700) == 0) break;
        if (errno != EEXIST || tries > 100) {
            *why = "cannot create " + folder_ + ": " + std::strerror(errno);
            return false;
        }
    }
    e_.seq = seq;
    e_.started = NowMs();
    e_.state = JournalState::Open;
    const bool mapped = IsMappedGeneration(st.card.Generation);
    bool ok = true;
    if (!st.classic.CardFatSector.empty()) ok = WriteKept(folder_, kCatalogueFile, st.classic.CardFatSector, why);
    if (ok && mapped && !st.classic.CardMappingImage.empty()) ok = WriteKept(folder_, kMappingFile, st.classic.CardMappingImage, why);
    // A run can only be restored from the before copies, so a missing catalogue, or a missing
    // mapping table on a mapped generation, clears restorable and notes why.
    if (e_.restorable && (st.classic.CardFatSector.empty() || (mapped && st.classic.CardMappingImage.empty()))) {
        e_.restorable = false;
        e_.note = std::string(JournalTemplate(jtext::NoteNotRead, 0));
    }
    if (ok && !compactionImage_.empty()) {
        // A second name for the image keeps it while this entry is open,
        // whatever happens to the first; where that cannot be, its path.
        if (::link(compactionImage_.c_str(), (folder_ + kCompactionImage).c_str()) != 0) {
            e_.compactionImage = compactionImage_;
        }
    }
    if (ok) ok = writeManifest(why);
    if (!ok) RemoveFolder(folder_);
    return ok;
}

// When another run is already registered, this one is nested: it stays inactive, and keepSector
// and planned do nothing for it. True means the caller may proceed, with a journal or, after a
// Yes, without one; false means the user declined.
bool JournalRun::begin() {
    if (s_.st.classic.Journal) {
        nested_ = true;
        return true;
    }
    std::string why;
    if (create(&why)) {
        active_ = true;
        s_.st.classic.Journal = this;
        Memo2_Lines_Add(s_, "", "Journal: " + folder_);
        return true;
    }
    const std::string text = "The journal of this " + e_.operation + " could not be written (" + why +
                             "). Without it, a cable pulled or a battery running flat during the run can leave "
                             "the card without its catalogue. Go on without a journal?";
    s_.host.infoLogAppend(text);
    if (s_.host.messageBox(text, MsgKind::Confirmation) == Answer::Yes) {
        s_.host.infoLogAppend("Going on without a journal.");
        return true;
    }
    s_.host.infoLogAppend(std::string(WindowText(winmsg::NothingWritten, 0)));  // the journal speaks English
    return false;
}

// Only the active run acts. On failure the entry stays open on disk, and the log lists what it
// kept, read back from the folder. On success the entry becomes Written, its folder waits for
// JournalAfterReadBack, and the session's copies of the catalogue and mapping take the planned
// images.
void JournalRun::finish(bool ok) {
    if (!active_) return;
    active_ = false;
    if (s_.st.classic.Journal == this) s_.st.classic.Journal = nullptr;
    std::string why;
    if (!ok) {
        if (std::optional<JournalEntry> e = LoadJournalEntry(folder_)) {
            s_.host.infoLogAppend(JournalKeptText(*e) + "; when the card is detected again they can be restored.");
        }
        return;
    }
    e_.state = JournalState::Written;
    if (!writeManifest(&why)) s_.host.infoLogAppend("The journal entry " + folder_ + " could not be updated: " + why);
    s_.st.classic.JournalPending = folder_;
    // Every write was acknowledged: the card holds what the run wrote.
    if (!plannedCatalogue_.empty()) s_.st.classic.CardFatSector = plannedCatalogue_;
    if (!plannedMapping_.empty()) s_.st.classic.CardMappingImage = plannedMapping_;
}

// The first copy of a sector wins, so a sector written twice keeps its content from before the
// first write. False comes only from an active run that could not write the copy.
bool JournalRun::keepSector(uint32_t sector, bool physical, std::span<const uint8_t> content) {
    if (!active_) return true;
    const std::string name = KeptSectorName(sector, physical);
    std::error_code ec;
    if (fs::exists(folder_ + name, ec)) return true;  // the first copy is the card's own
    std::string why;
    if (WriteKept(folder_, name, content, &why)) return true;
    s_.host.infoLogAppend("The journal could not keep sector " + Hex4(sector) + ": " + why);
    return false;
}

// The image is held in memory for finish and kept on disk for JournalAfterReadBack; a failed disk
// write is only logged.
void JournalRun::planned(bool mappingTable, std::span<const uint8_t> image) {
    if (!active_) return;
    (mappingTable ? plannedMapping_ : plannedCatalogue_).assign(image.begin(), image.end());
    std::string why;
    if (!WriteKept(folder_, mappingTable ? kNewMapping : kNewCatalogue, image, &why))
        s_.host.infoLogAppend("The journal could not keep what the run writes: " + why);
}

// ---------------------------------------------------------------------------

void JournalAfterReadBack(Session& s) {
    // One attempt per pending entry: the folder name is cleared before any check, so a mismatch or
    // unreadable entry is not examined again. Each side is compared against the planned image if
    // one was kept, otherwise against the before copy; a side whose file cannot be read is not
    // compared. A match closes the entry as Complete with after copies.
    SessionState& st = s.st;
    if (st.classic.JournalPending.empty()) return;
    const std::string folder = std::exchange(st.classic.JournalPending, std::string());
    std::optional<JournalEntry> e = LoadJournalEntry(folder);
    if (!e || !e->open()) return;
    const bool mapped = IsMappedGeneration(st.card.Generation);
    auto wanted = [&](const char* planned, const char* before) {
        return e->has(planned) ? ReadKept(*e, planned) : ReadKept(*e, before);
    };
    const auto cat = wanted(kNewCatalogue, kCatalogueFile);
    const auto map = mapped ? wanted(kNewMapping, kMappingFile) : std::nullopt;
    if ((cat && *cat != st.classic.CardFatSector) || (map && *map != st.classic.CardMappingImage)) {
        s.host.infoLogAppend("The card did not read back what the " + e->operation +
                             " wrote; its journal entry stays open in " + e->folder);
        return;
    }
    CloseEntry(s, *e, JournalState::Complete, "", true);
}

}  // namespace vkm
