// The session: one record of everything a working session knows about the
// attached cartridge, plus the ports it reaches the outside world through.
// There is no global state: two sessions can serve two cartridges.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/fault.h"
#include "app/generation.h"
#include "app/panel_display.h"
#include "app/ports.h"
#include "app/fat_data.h"  // header-only: VKM_FatData, LoadedState

namespace vkm {

class Session;

// Build-time defaults (CMake options VKM_APPMODE / VKM_UILANGUAGE).
#ifndef VKM_APPMODE
#define VKM_APPMODE 2
#endif
#ifndef VKM_UILANGUAGE
#define VKM_UILANGUAGE 0
#endif
constexpr uint8_t kBuildAppMode = VKM_APPMODE;
constexpr uint8_t kBuildUiLanguage = VKM_UILANGUAGE;

constexpr uint32_t DetectIntervalIdle = 1000;
constexpr uint32_t DetectIntervalConnected = 100;

constexpr size_t kSectorSize = 65536;
constexpr size_t kReplyBufferSize = 128;

// The editions (AppMode) and their codes.
enum class AppMode : uint8_t { Debug = 0, RnD = 1, Customer = 2, Bmw = 3, Installer = 4 };
constexpr uint8_t ToCode(AppMode m) { return static_cast<uint8_t>(m); }

// The edition and language a session runs with.
struct Edition {
    uint8_t appMode = kBuildAppMode;      // an AppMode code: 0 debug, 1 R&D, 2 customer, 3 BMW, 4 installer
    uint8_t uiLanguage = kBuildUiLanguage;  // 0 en, 1 zh-TW, 2 zh-CN, 3 ja
    bool is(AppMode m) const { return appMode == ToCode(m); }
    // Unanswered re-sends allowed in long transfers.
    int32_t retryCount() const { return is(AppMode::Customer) ? 10 : 5; }
};

// Per-sector programming plan.
struct SectorRecord {
    bool program = false;     // sector is to be written
    bool eraseFirst = false;  // sector is to be erased before writing
    uint8_t sum8 = 0;
    uint8_t xor8 = 0;
    uint32_t source = 0;      // source sector in the program image
};

// Generation VI file-system geometry, computed at identification.
struct VKM6Geometry {
    uint32_t VKM6_N_max = 0;               // sectors the card reports
    uint32_t VKM6_N_max_alligned64KB = 0;  // allocation-table entries
    uint32_t VKM6_N_AllocationTable = 0;   // allocation-table sectors
    uint32_t VKM6_N_dirTable = 0;          // directory-table sectors
    uint32_t VKM6_N_MaxFileDirItems = 0;   // directory items
};

// The journal of a run that is changing a generation I to V card
// (catalog/journal.h), as the sector routines see it.
class CardRunJournal {
public:
    virtual ~CardRunJournal() = default;
    // Keeps the content of a sector that an erase or an overwrite is about
    // to take: a logical sector on I to III, a physical one on IV, V and the
    // test unit. The first copy of a sector stays. False when it could not
    // be kept; the caller must then not go ahead.
    virtual bool keepSector(uint32_t sector, bool physical, std::span<const uint8_t> content) = 0;
    // What the run is about to write as the card's catalogue sector, or as
    // its mapping table.
    virtual void planned(bool mappingTable, std::span<const uint8_t> image) = 0;
};

class Protocol;

// What the protocol keeps between a request and its reply: the receive mode,
// the framed reply, the bulk stream of a sector read, the sequence counter
// and the status animation. Private to the protocol; every other layer goes
// through class Protocol (protocol/protocol.h).
class ReplyRegisters {
    friend class Protocol;
    bool bulkMode_ = false;  // false: framed replies; true: raw bytes into bulk_
    bool complete_ = false;
    bool scanFramed_ = false;  // the scan reads the identification reply framed
    std::array<uint8_t, kReplyBufferSize> reply_{};
    int32_t count_ = 0;  // framed: bytes held; bulk: bytes still expected
    std::vector<uint8_t> bulk_;
    uint8_t commandSerial_ = 0;
    uint32_t progressTick_ = 0;
};

// The card's identity: what detection found (the identification reply, the
// generation and its geometry). It is fixed once detection has written it:
// the session shows it read-only (SessionState::card), and WriteIdentity is
// the one way to change it. SystemSectors holds the system sectors as the
// identification names them; which mapping-table slot is in use on
// generations IV, V and the test unit is catalogue state
// (ClassicCardState::TableSectors).
struct CardIdentity {
    CardGeneration Generation = gen::I;
    std::array<uint8_t, 8> DeviceIdentity{};
    std::string AuxNumberText;
    std::string SerialNumberText;
    std::string SerialNumberKey;
    uint32_t SectorCount = 1;
    bool TwoChip = false;
    uint8_t ChipSelect0 = 0;
    uint8_t ChipSelect1 = 0;
    std::string RootSoftwareName = "OBDII";
    std::array<uint16_t, 6> SystemSectors{};
    uint8_t ModelCode = 0;  // last payload byte of the identification reply
    VKM6Geometry Vkm6;      // generation VI geometry
};

// The catalogue state of generations I to V and the test unit: sector
// transfer, mapping table, catalogue, the whole-card operations and the
// journal of the run changing the card (device/sector_ops.h, catalog/).
// Generation VI keeps its file system in its own object (fs6/vkm6_card.h).
struct ClassicCardState {
    // Mapping table of generations IV, V and the test unit: logical sector ->
    // physical sector (0xEA74 = unmapped), signature and checksum entries
    // included; sized to 65,536 entries by the first table read or write.
    std::vector<uint16_t> LogicalToPhysical;
    // The sector pair (A, B) that holds the mapping table in use: detection
    // starts it at the identity's first pair, the table reader of IV, V and
    // the test unit moves it to the slot it found the table in, and the
    // writer to the slot it wrote. Generations I to III keep their fixed
    // pair here.
    std::array<uint16_t, 2> TableSectors{};
    // One byte per physical sector: 1 = holds a mapped logical sector.
    std::vector<uint8_t> PhysicalInUse;
    // The 131,072-byte table image the writer sends and verifies.
    std::vector<uint8_t> MappingTableImage;
    // The partner sector saved while a sector pair is erased (III to V).
    std::vector<uint8_t> PartnerSectorCopy;
    // Set by a pair erase whose partner could not be written back: nothing
    // may erase again until the user has the copy; PartnerSectorFile names
    // the file it was saved to (empty when even that failed).
    bool PartnerSectorLost = false;
    std::string PartnerSectorFile;
    // The sectors of the last read-back (Function_Read).
    std::vector<uint8_t> ReadBackStream;
    // The mapping table or the catalogue has been read since detection.
    bool CatalogueRead = false;
    // Set by compaction: every planned sector comes from ProgramImage.
    bool CompactionSource = false;
    // The backup image a compaction took of the card before moving its
    // packages: kept until the programming run after it has succeeded;
    // empty while there is none.
    std::string CompactionBackupFile;

    // The run changing the card, while one is open (catalog/journal.h): the
    // sector routines keep what they are about to destroy there.
    CardRunJournal* Journal = nullptr;
    // The journal entry of the last run that succeeded, until the catalogue
    // has been read back (then the entry is complete).
    std::string JournalPending;
    // The unresolved journal entry detection found for this card; empty
    // when there is none.
    std::string InterruptedRunEntry;
    // The card's catalogue sector as last read or written (empty when it
    // could not be read) and, on IV, V and the test unit, its valid mapping
    // table image (empty when the card has none).
    std::vector<uint8_t> CardFatSector;
    std::vector<uint8_t> CardMappingImage;
    // IV, V and the test unit: 1 for every physical sector that a mapping
    // table the card may show maps. New data never goes there while another
    // sector is free, so the table in use keeps naming what it named.
    std::vector<uint8_t> PhysicalOnCard;

    // The catalogue (file allocation table): entry i is [i - 1]. CardFat as
    // read from the card; WorkingFat as the install and delete plans edit it.
    std::vector<VKM_FatData> CardFat;
    std::vector<VKM_FatData> WorkingFat;
    // One mark per WorkingFat entry: added in this session, not yet written.
    std::vector<uint8_t> NewEntryMarks;
    uint16_t FatMagic = 0xA11E;      // 0xA11E normal, 0xA22E pre-programmed software
    uint16_t FatHeaderWord = 0x0200;
    uint16_t FatSectorCount = 0;     // SectorCount when the catalogue was read
    std::array<uint8_t, 100> FatHeaderBlock{};
    // The card's system software is older than 3.5.
    bool OldSystemVersion = false;
};

// The manual panel's inputs, as numbers: the front end turns what was typed
// into them (ParseSectorNumber) and shows the range back.
struct ManualPanelInputs {
    // "Write_to_here": program IV/V sectors from a fixed physical sector,
    // the one typed in its edit (nullopt: what was typed is not a number).
    bool writeToHere = false;
    std::optional<uint32_t> writeToHereSector = 0;
    // The read range: the spinners of generations I to III, and the typed
    // decimal numbers of IV and later (nullopt: not a number).
    uint32_t readStart = 0;
    uint32_t readStop = 0;
    std::optional<uint32_t> typedReadStart = 0;
    std::optional<uint32_t> typedReadStop = 0;
};

// A decimal sector number as typed (blanks around it allowed); nullopt when
// the text is not one.
std::optional<uint32_t> ParseSectorNumber(std::string_view text);

// The record every subsystem reads and writes on the main thread, by owner:
// the loaded packages (LoadedState: LoadedPackages, LoadedImage,
// ProgramImage ...), the card's identity (card), the catalogue state of
// generations I to V (classic), the manual panel's inputs (manual), and the
// session's own flags and settings below. The protocol's registers are not
// here: they are private to the protocol (Session::wire).
struct SessionState : LoadedState {
private:
    CardIdentity identity_;

public:
    SessionState() = default;
    // Not copied: `card` refers into the record it belongs to.
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The card's identity, read-only: detection writes it through
    // WriteIdentity (and so do the set-ups of sessions without a card).
    const CardIdentity& card = identity_;
    friend CardIdentity& WriteIdentity(SessionState& st);

    ClassicCardState classic;
    ManualPanelInputs manual;

    bool Connected = false;
    bool AutoDetect = true;
    bool DetectPending = false;
    bool Flag_test_busy = false;

    // Unanswered re-sends allowed in long transfers (the edition's figure;
    // tests may lower it).
    int32_t RetryCount = 10;

    std::vector<uint8_t> BlankSector;
    std::vector<SectorRecord> SectorRecords;

    // File-manager workflows.
    std::vector<uint8_t> InstalledMark;  // per loaded entry (entry i at i - 1): added to the card by an install
    bool CatalogueFresh = false;         // the catalogue was just read: the next install starts a new plan
    uint32_t CardEntryCount = 0;         // card-side catalogue entries with a non-zero Kind

    uint8_t OsVersionCode = 5;
    bool DebugLogOn = true;
    bool DebugFilter = true;  // the "Fillter" check box, ticked at start-up
    // Legacy code page of the ANSI texts (iconv name); empty: the one of the
    // session's language (see app/codepage.h).
    std::string AnsiCodePage;

    // Folders. Read-back files, and a partner sector that could not be
    // written back; empty: the program's folder.
    std::string ReadBackFolder;
    // The user's own data (the compaction's backup image); empty:
    // $XDG_DATA_HOME/velkora, or ~/.local/share/velkora.
    std::string UserDataFolder;
    // The host-side journal of the runs that change the card; empty:
    // "journal" in the user's data folder.
    std::string JournalFolder;
};

// The card's identity for writing. Detection (device/) is its writer; a
// session without a card (a package inspected offline, a test's set-up)
// may fill it in as detection would. Nothing else writes it, and the
// structure check holds every other file to that.
inline CardIdentity& WriteIdentity(SessionState& st) { return st.identity_; }

// What the views of the two panes are told when the data behind them
// changes. FileManagerViews (ui/views.h) listens; a session without views
// tells nobody.
class ViewListener {
public:
    virtual ~ViewListener() = default;
    virtual void ItemFAT_IN() {}      // rebuild the PC-side view
    virtual void ItemFAT_OUT() {}     // rebuild the cartridge-side view
    virtual void ClearPcList() {}     // empty the PC-side list and its selected-size total
    virtual void CardTreeToRoot() {}  // select the root of the cartridge-side tree
};

// The session's listeners, told in the order they came.
class ViewEvents {
public:
    void add(ViewListener* l) { listeners_.push_back(l); }
    void remove(ViewListener* l) { std::erase(listeners_, l); }
    void ItemFAT_IN() { tell(&ViewListener::ItemFAT_IN); }
    void ItemFAT_OUT() { tell(&ViewListener::ItemFAT_OUT); }
    void ClearPcList() { tell(&ViewListener::ClearPcList); }
    void CardTreeToRoot() { tell(&ViewListener::CardTreeToRoot); }

private:
    void tell(void (ViewListener::*event)()) {
        // A listener may leave (and be gone) while another is told: each is
        // looked up again before it is told.
        const std::vector<ViewListener*> now = listeners_;
        for (ViewListener* l : now)
            if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) (l->*event)();
    }
    std::vector<ViewListener*> listeners_;
};

// A session: the record, the edition it runs as and the ports it talks through.
// Subsystems take a Session& and never keep globals.
class Session {
public:
    Session(Edition edition, Host& host, EventPump& pump, Clock& clock, Link& link)
        : edition(edition), host(host), pump(pump), clock(clock), link(link) {
        st.RetryCount = edition.retryCount();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True while an operation runs (any BusyScope is open): detection and
    // device changes wait for it.
    bool busy() const { return busyDepth_ > 0; }
    // Called on the main thread when the last BusyScope closes (the main
    // window re-arms a detection that had to wait). One listener.
    void setIdleListener(std::function<void()> f) { onIdle_ = std::move(f); }

    // Cancel of the running operation: any thread may ask; the operations
    // look at it between sectors (never inside a catalogue, mapping-table or
    // file-system table write) and end with the cancelled fault. Cleared
    // when the outermost BusyScope opens.
    void requestCancel() { cancel_.store(true); }
    bool cancelRequested() const { return cancel_.load(); }
    // The flag itself, for waits that look at it from another thread.
    const std::atomic<bool>* cancelFlag() const { return &cancel_; }

    // Dispatches the pump until done() or the deadline, like
    // EventPump::pumpUntil, but ends at once when the line is lost: nothing
    // sent can be answered then. Returns done().
    bool waitUntil(uint64_t deadlineMs, const std::function<bool()>& done) {
        pump.pumpUntil(deadlineMs, [&] { return done() || link.lost(); });
        return done();
    }
    // A pause of ms that still dispatches events (the window stays alive)
    // and ends early when the line is lost.
    void pause(uint32_t ms) { waitUntil(clock.nowMs() + ms, [] { return false; }); }

    // The faults shown so far (ShowFault, app/logs.h): the last one and how
    // many. A FaultWatch turns them into the result of an operation.
    void noteFault(Fault f) {
        lastFault_ = std::move(f);
        ++faultsShown_;
    }
    const Fault& lastFault() const { return lastFault_; }
    uint64_t faultsShown() const { return faultsShown_; }

    const Edition edition;
    Host& host;
    EventPump& pump;
    Clock& clock;
    Link& link;
    SessionState st;
    // What the window's fields show (the front ends draw it).
    PanelDisplay display;
    // Who is told when the data behind the panes changes.
    ViewEvents views;
    // The protocol's registers (protocol/protocol.h reads and writes them).
    ReplyRegisters wire;

private:
    friend class BusyScope;
    int busyDepth_ = 0;
    std::atomic<bool> cancel_{false};
    std::function<void()> onIdle_;
    Fault lastFault_;
    uint64_t faultsShown_ = 0;
};

// The busy mark of an operation, counted: nested operations (an install
// that programs, which reads the catalogue back) keep the session busy until
// the outermost one ends.
class BusyScope {
public:
    explicit BusyScope(Session& s) : s_(s) {
        if (s_.busyDepth_++ == 0) s_.cancel_.store(false);
    }
    ~BusyScope() {
        if (--s_.busyDepth_ == 0 && s_.onIdle_) s_.onIdle_();
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    Session& s_;
};

}  // namespace vkm
