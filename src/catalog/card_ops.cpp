/*
 * Runs the card operations behind the main buttons: erase, program, verify, check, read-back and
 * the automatic run. Each one holds an OperationFrame, which disables the window and raises the
 * priority for its lifetime and restores both on every return path. Erase and program open a
 * JournalRun before the first write and finish it with the result. Program, verify and check walk
 * sectors 0 to WalkEnd by their SectorRecord flags and show progress through FinishField and the
 * bars. The Button_ handlers go through RunButton and ButtonFrame, which clear the logs, run the
 * operation, beep and, for erase, program and auto, read the tables back after a success.
 */
#include "catalog/card_ops.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>

#include "app/hex.h"
#include "app/logs.h"
#include "app/platform.h"
#include "catalog/compaction.h"
#include "catalog/fat.h"
#include "catalog/journal.h"
#include "catalog/mapping_table.h"
#include "app/atomic_file.h"
#include "device/file_save.h"
#include "device/sector_ops.h"
#include "protocol/protocol.h"

namespace vkm {

namespace {

constexpr const char* kReading = "Reading.....";
constexpr const char* kReadFinish = "Read finish!!";

// For example, 1500 gives "1500 ms".
std::string Ms(uint64_t ms) { return std::to_string(ms) + " ms"; }

void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }

// Status line 1 and the same text in the log.
void Status1(Session& s, const std::string& text) {
    s.host.setStatus1(text);
    Log(s, text);
}

// The final status of an operation: its OK text (status line 2 cleared) or
// its Fail text.
void Outcome(Session& s, bool ok, int okMsg, int failMsg) {
    Status1(s, Msg(s, ok ? okMsg : failMsg));
    if (ok) s.host.setStatus2("");
}

// Bytes done so far minus one, eight hex digits ("00000000" before the first).
std::string FinishField(uint64_t sectors) { return sectors == 0 ? "00000000" : Hex(sectors * kSectorSize - 1, 8); }

// The opening of a run over the planned sectors: its text on status line 1
// and in the log, the bars and the progress field at 0, the size field for
// `planned` sectors.
void OpenRun(Session& s, int text, int planned) {
    Status1(s, Msg(s, text));
    UI_Program_ProgressBar_Status(s, 0, 1);
    s.display.ProgFinish = FinishField(0);
    // The size field is the last byte offset of the planned sectors: 3 planned sectors give Hex(3
    // * kSectorSize - 1, 8), and 0 gives "00000000".
    s.display.ProgramSize = FinishField(static_cast<uint64_t>(planned));
}

// The programming bars alone (no work count: chips and passes are not sectors).
void SetProgramBars(Session& s, int done, int total) {
    // Each bar has its own maximum, so each is positioned through ProgressPosition with that
    // maximum and the same done/total.
    const std::vector<int> maxima = s.host.programBarMaxima();
    for (size_t i = 0; i < maxima.size(); ++i) s.host.setProgramBar(i, ProgressPosition(done, maxima[i], total));
}


// Sectors 0 .. SectorCount - 1 for which `planned` holds.
int CountPlanned(const SessionState& st, const std::function<bool(const SectorRecord&)>& planned) {
    // Counting stops at the shorter of the card and the record list, so a record list shorter than
    // the card is never read past its end.
    const size_t n = std::min<size_t>(st.card.SectorCount, st.SectorRecords.size());
    return static_cast<int>(std::count_if(st.SectorRecords.begin(), st.SectorRecords.begin() + static_cast<long>(n),
                                          planned));
}

// The sectors the walk of program, verify and check covers.
uint32_t WalkEnd(const SessionState& st) { return std::min<uint32_t>(st.ProgramSectors, kMappingEntries); }

// The box is the only report; the result carries no fault of its own.
OpResult UnexpectedGeneration(Session& s) {
    s.host.messageBox(kUnexpectedGenerationText, MsgKind::Error);
    return OpResult::Failed();
}

// A run that stopped without a fault of its own: a refusal the user was
// shown in a box, or why the run could not go on (the card gone, cancelled).
OpResult Stopped(const Session& s) { return OpResult::Failed(StopFault(s)); }

// The sectors of a whole-card image that hold data but lie beyond the
// card (from SectorCount on): [first, last], or nothing. Writing the
// others and dropping these would report a card as programmed that is not.
std::optional<std::pair<uint32_t, uint32_t>> DataBeyondCard(const SessionState& st) {
    // The first programmed sector beyond the card opens the range and every later one moves its
    // end, so gaps are spanned. For example, with SectorCount 100 and data in 105 and 110, the
    // range is {105, 110}. When SectorCount is at or past WalkEnd the loop is empty and nothing is
    // returned.
    std::optional<std::pair<uint32_t, uint32_t>> range;
    for (uint32_t j = st.card.SectorCount; j < WalkEnd(st); ++j) {
        if (!SectorRecordOf(st, j).program) continue;
        if (!range) range.emplace(j, j);
        range->second = j;
    }
    return range;
}

// Refuses a run over an image that does not fit the card, before anything
// is sent: the reason in a box and the log, the run's Fail text. True when
// refused.
bool RefusedImageTooLarge(Session& s, int failMsg) {
    const SessionState& st = s.st;
    const auto beyond = DataBeyondCard(st);
    if (!beyond) return false;
    // A card of 0 sectors shows "0 to 0" rather than wrapping the unsigned SectorCount - 1.
    const std::string why = "The image holds data in sectors " + std::to_string(beyond->first) + " to " +
                            std::to_string(beyond->second) + ", beyond the card's " + std::to_string(st.card.SectorCount) +
                            " sectors (0 to " + std::to_string(st.card.SectorCount == 0 ? 0 : st.card.SectorCount - 1) +
                            "); nothing was written to the card.";
    Log(s, why);
    s.host.messageBox(why, MsgKind::Error);
    Status1(s, Msg(s, failMsg));
    return true;
}

// The catalogue is the image's second sector, bytes kSectorSize to 2 * kSectorSize - 1. An image
// shorter than two sectors gives an empty span, which callers test for. The span points into
// `image` and must not outlive it or be used after it is resized.
std::span<const uint8_t> CatalogueOf(const std::vector<uint8_t>& image) {
    if (image.size() < 2 * kSectorSize) return {};
    return std::span<const uint8_t>(image).subspan(kSectorSize, kSectorSize);
}

// A sector already inside a range is ignored. Otherwise it is appended as a one-sector range and
// the list is re-sorted. Adjacent ranges are not merged.
void AddPlanned(std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t sector) {
    for (const auto& [a, b] : ranges)
        if (sector >= a && sector <= b) return;
    ranges.emplace_back(sector, sector);
    std::sort(ranges.begin(), ranges.end());
}

}  // namespace

// The window is disabled and the priority set to 2 until the destructor, which runs on every
// return path of the operation holding the frame.
OperationFrame::OperationFrame(Session& s) : s_(s), busy_(s), start_(s.clock.nowMs()) {
    s_.host.setWindowEnabled(false);
    SetPriority(s_, 2);
}

OperationFrame::~OperationFrame() {
    SetPriority(s_, 1);
    s_.host.setWindowEnabled(true);
}

// Milliseconds since the frame was built, that is, since the operation began.
uint64_t OperationFrame::elapsedMs() const { return s_.clock.nowMs() - start_; }

// An entry is the same entry before and after when its titles, description
// and length agree: a package a compaction moved is "moved", not added.
std::pair<std::string, std::string> DescribeProgramRun(const SessionState& st, const std::string& imageFile) {
    // A whole-card image is described by its file name alone, with no per-entry detail.
    if (st.RawImageLoaded) return {"image", imageFile};
    // An untouched catalogue means only data sectors are written.
    if (!st.CatalogueDirty) return {"program", ""};
    auto same = [](const VKM_FatData& a, const VKM_FatData& b) {
        return a.Title == b.Title && a.Description == b.Description && a.SectorLength == b.SectorLength;
    };
    // Only occupied entries (Kind not 0) of the catalogue read from the card take part.
    std::vector<const VKM_FatData*> before;
    for (const VKM_FatData& e : st.classic.CardFat)
        if (e.Kind != 0) before.push_back(&e);
    std::vector<std::string> added, removed, moved;
    // Names are listed once each, so two added entries with the same first title appear once.
    auto note = [](std::vector<std::string>& list, const VKM_FatData& e) {
        const std::string name = TitleText(e, 0);
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    };
    // One flag for each card entry, so each one pairs with at most one working entry.
    std::vector<uint8_t> matched(before.size(), 0);
    for (const VKM_FatData& e : st.classic.WorkingFat) {
        if (e.Kind == 0) continue;
        // Prefer the entry at the same place, then any unmatched equal one.
        std::optional<size_t> hit;
        // First pass: an equal entry at the same start sector, so an unchanged entry is never
        // taken as a move of its twin.
        for (size_t i = 0; i < before.size() && !hit; ++i)
            if (!matched[i] && same(*before[i], e) && before[i]->StartSector == e.StartSector) hit = i;
        // Second pass: any unmatched equal entry, which makes it a move when its start sector
        // differs.
        for (size_t i = 0; i < before.size() && !hit; ++i)
            if (!matched[i] && same(*before[i], e)) hit = i;
        if (!hit) {
            note(added, e);
            continue;
        }
        matched[*hit] = 1;
        if (before[*hit]->StartSector != e.StartSector) note(moved, e);
    }
    // Card entries no working entry claimed were removed. For example, card {A@10, B@20} and
    // working {A@10, B@15, C@30} give the detail "C added; B moved" and the operation "install".
    for (size_t i = 0; i < before.size(); ++i)
        if (!matched[i]) note(removed, *before[i]);
    // For example, {"X", "Y"} with "added" gives "X, Y added"; an empty list gives "" and is
    // skipped below.
    auto join = [](const std::vector<std::string>& names, const char* what) {
        std::string out;
        for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
        return out.empty() ? out : out + " " + what;
    };
    std::string detail;
    for (const std::string& part : {join(added, "added"), join(removed, "removed"), join(moved, "moved")})
        if (!part.empty()) detail += (detail.empty() ? "" : "; ") + part;
    std::string op = !added.empty() && !removed.empty() ? "install and delete"
                     : !added.empty()                   ? "install"
                     : !removed.empty()                 ? "delete"
                                                        : "catalogue write";
    // A compaction that only moved entries is "compaction"; one that also added is "compaction and
    // install".
    if (st.classic.CompactionSource) op = added.empty() && removed.empty() ? "compaction" : "compaction and " + op;
    return {op, detail};
}

// ---------------------------------------------------------------------------
// Detection's catalogue step

bool ReadMappingAndFat(Session& s) { return Function_Read_MAPPING_TABLE(s) && Function_ReadFAT(s); }

CatalogReaders ClassicCatalogReaders(JournalPrompt prompt) {
    CatalogReaders r;
    // && short-circuits, so the journal is consulted at detection only after the catalogue read
    // succeeded.
    r.readFat = [prompt](Session& s) { return Function_ReadFAT(s) && JournalAtDetection(s, prompt); };
    // The same holds here: the journal step needs both the mapping table and the catalogue read
    // first.
    r.readMappingAndFat = [prompt](Session& s) { return ReadMappingAndFat(s) && JournalAtDetection(s, prompt); };
    return r;
}

// ---------------------------------------------------------------------------
// Erase

OpResult Function_Erase(Session& s) {
    Debug_function_trace(s, "Function_Erase");
    SessionState& st = s.st;
    OperationFrame frame(s);
    // The times of the previous run are blanked, so a field this run does not set is not left
    // stale.
    s.display.AllTime.clear();
    s.display.ProgramTime.clear();
    s.display.VerifyTime.clear();
    SetProgramBars(s, 0, 1);
    Status1(s, Msg(s, msg::Erasing));
    // The journal records what the card held; nothing of it can be written
    // back once the flash is erased.
    JournalRun journal(s, "erase");
    // The plan covers the whole card, 0 to SectorCount - 1; a card of 0 sectors gives the single
    // range {0, 0}.
    journal.plannedSectors() = {{0, st.card.SectorCount == 0 ? 0 : st.card.SectorCount - 1}};
    journal.notRestorable(false);
    // Nothing has been erased when the journal cannot start; the run stops with the Fail text.
    if (!journal.begin()) {
        Outcome(s, false, msg::EraseOk, msg::EraseFail);
        return Stopped(s);
    }
    // The catalogue (first argument false, as in Function_Program) is planned to become a sector
    // of 0xFF bytes.
    journal.planned(false, std::vector<uint8_t>(kSectorSize, 0xFF));
    if (IsMappedGeneration(st.card.Generation)) {
        // Mapped generations also plan the mapping table (first argument true) as an empty table.
        std::vector<uint16_t> none(kMappingEntries);
        MakeEmptyMappingTable(none);
        journal.planned(true, EncodeMappingTable(none));
    }
    OpResult r = Erase_Flash(s, 0, st.card.ChipSelect0);
    if (st.card.TwoChip) {
        // The bars show half done between the two chips.
        SetProgramBars(s, 1, 2);
        // Both chips are erased; the result holds only when both were (the
        // first chip's fault when both failed).
        OpResult second = Erase_Flash(s, 0, st.card.ChipSelect1);
        // If the first chip failed, its result is kept; if it succeeded, the second chip's result
        // decides.
        if (r) r = std::move(second);
    }
    SetProgramBars(s, 1, 1);
    s.display.EraseTime = Ms(frame.elapsedMs());
    // Whatever a table named is gone, or may be.
    if (r) st.classic.PhysicalOnCard.clear();
    // The journal is closed with the outcome before the status shows it.
    journal.finish(r.ok);
    Outcome(s, r.ok, msg::EraseOk, msg::EraseFail);
    return r;
}

// ---------------------------------------------------------------------------
// Program

OpResult Function_Program(Session& s) {
    Debug_function_trace(s, "Function_Program");
    SessionState& st = s.st;
    const bool mapped = IsMappedGeneration(st.card.Generation);
    // Generation VI is refused before the frame exists, so the window is never disabled for it.
    if (st.card.Generation == gen::VI) return UnexpectedGeneration(s);
    OperationFrame frame(s);

    // The refusal was already shown in a box and the log; only the time is filled in.
    if (RefusedImageTooLarge(s, msg::ProgramFail)) {
        s.display.ProgramTime = Ms(frame.elapsedMs());
        return OpResult::Failed();
    }
    // The description is taken before the catalogue refresh and the journal, from the catalogues
    // as they stand.
    const auto [operation, detail] = DescribeProgramRun(st, s.display.FileName);
    if (st.CatalogueDirty) {
        // A catalogue that would not read back is never written.
        std::string why;
        // A working catalogue too large to read back stops the run before the journal starts or
        // anything is sent.
        if (!CatalogueFits(WorkingEntryCount(st), &why)) {
            s.host.messageBox(why, MsgKind::Error);
            Status1(s, Msg(s, msg::ProgramFail));
            s.display.ProgramTime = Ms(frame.elapsedMs());
            return OpResult::Failed();
        }
        // ProgramImage's catalogue is refreshed here with false; mapped generations refresh it
        // again with true after the data sectors.
        Function_FATRefresh(s, st.ProgramImage, false);
    }

    // The journal keeps what the card holds before the first write.
    JournalRun journal(s, operation, detail);
    // The catalogue sector joins the journal's plan only when it will be rewritten.
    if (st.CatalogueDirty) AddPlanned(journal.plannedSectors(), kCatalogueSector);
    // A whole-card image overwrites packages in place on I to III, the
    // catalogue sector among the first; a compaction moves them, and only
    // the card image it read brings them back.
    if (st.RawImageLoaded && !mapped) journal.notRestorable(true, s.display.FileName);
    if (st.classic.CompactionSource && !st.classic.CompactionBackupFile.empty()) journal.keepCompactionImage(st.classic.CompactionBackupFile);
    if (st.classic.CompactionSource && st.classic.CompactionBackupFile.empty() && !mapped) journal.notRestorable(false);
    if (!journal.begin()) {
        Status1(s, Msg(s, msg::ProgramFail));
        s.display.ProgramTime = Ms(frame.elapsedMs());
        return Stopped(s);
    }
    // The catalogue is written either because it changed or because a whole-card image programs
    // that sector.
    const bool catalogueWritten = st.CatalogueDirty || (st.RawImageLoaded && SectorRecordOf(st, kCatalogueSector).program);
    // On a mapped generation with a changed catalogue, the planned catalogue is recorded only
    // after the second refresh; in every other case it is recorded now.
    if (catalogueWritten && (!mapped || !st.CatalogueDirty) && !CatalogueOf(st.ProgramImage).empty())
        journal.planned(false, CatalogueOf(st.ProgramImage));

    // Sectors to write or erase; verify and check count only eraseFirst.
    const int planned = CountPlanned(st, [](const SectorRecord& r) { return r.program || r.eraseFirst; });
    OpenRun(s, msg::Programming, planned);
    s.host.setStatus2("");

    OpResult r = OpResult::Done();
    int done = 0;
    for (uint32_t j = 0; j < WalkEnd(st); ++j) {
        // Events are handled before each sector, which is what lets a cancel request reach
        // CancelHere.
        s.pump.processEvents();
        // Once every planned sector is done, the sectors left to WalkEnd are not walked.
        if (done == planned) break;
        const SectorRecord rec = SectorRecordOf(st, j);
        if (!rec.program && !rec.eraseFirst) continue;
        // A cancel is checked before each sector and ends the run as Stopped rather than as a
        // sector fault.
        r = CancelHere(s) ? Stopped(s) : Function_ProgramSector(s, static_cast<uint16_t>(j), 0, 0);
        // The first failing sector ends the walk without counting it as done.
        if (!r) break;
        ++done;
        s.host.setStatus2(Msg(s, msg::PleaseWait));
        s.display.ProgFinish = FinishField(static_cast<uint64_t>(done));
        UI_Program_ProgressBar_Status(s, done, planned);
    }
    // With nothing planned the bars are set full rather than left at 0.
    if (planned == 0) UI_Program_ProgressBar_Status(s, 1, 1);

    // The catalogue goes last, after every data sector was written.
    if (r && st.CatalogueDirty) {
        // The records are grown to two entries before kCatalogueSector is indexed.
        if (st.SectorRecords.size() < 2) st.SectorRecords.resize(2);
        // Marking the catalogue sector program and eraseFirst puts it in a following verify's
        // count and comparison.
        st.SectorRecords[kCatalogueSector].program = true;
        st.SectorRecords[kCatalogueSector].eraseFirst = true;
        Status1(s, Msg(s, msg::WritingFat));
        if (mapped) {
            Function_FATRefresh(s, st.ProgramImage, true);
            journal.planned(false, CatalogueOf(st.ProgramImage));
            // The catalogue is written with 0, 1 where the data sectors use 0, 0; the mapping
            // table follows unless writeToHere is set.
            r = Function_ProgramSector(s, kCatalogueSector, 0, 1);
            if (r && !st.manual.writeToHere) r = Function_Write_Mapping_Table(s);
        } else {
            r = Function_ProgramSector(s, kCatalogueSector, 0, 1);
        }
    }
    // A whole-card image on a mapped generation also writes the mapping table, unless writeToHere
    // is set.
    if (r && st.RawImageLoaded && mapped && !st.manual.writeToHere) r = Function_Write_Mapping_Table(s);

    journal.finish(r.ok);
    Outcome(s, r.ok, msg::ProgramOk, msg::ProgramFail);
    CompactionBackupAfterProgram(s, r.ok);
    s.display.ProgramTime = Ms(frame.elapsedMs());
    // The dirty flag is cleared on every path that got past the journal's start, success or not.
    st.CatalogueDirty = false;
    // The card-side tree back at its root, the PC-side list emptied.
    s.views.CardTreeToRoot();
    s.views.ClearPcList();
    return r;
}

// ---------------------------------------------------------------------------
// Verify

OpResult Function_Verify(Session& s) {
    Debug_function_trace(s, "Function_Verify");
    SessionState& st = s.st;
    OperationFrame frame(s);
    // The refusal was already shown in a box; verify sets no time.
    if (RefusedImageTooLarge(s, msg::VerifyFail)) return OpResult::Failed();
    // Progress counts eraseFirst sectors, while the comparison covers sectors marked program.
    const int planned = CountPlanned(st, [](const SectorRecord& r) { return r.eraseFirst; });
    OpenRun(s, msg::Verifying, planned);
    s.host.setStatus2("");

    OpResult r = OpResult::Done();
    int done = 0;
    for (uint32_t i = 0; i < WalkEnd(st) && r; ++i) {
        const SectorRecord rec = SectorRecordOf(st, i);
        // A cancel is checked only before a sector that will be read.
        if (rec.program && CancelHere(s)) {
            r = Stopped(s);
        } else if (rec.program) {
            const SectorRead got = Function_ReadSector(s, static_cast<uint16_t>(i), 0);
            const std::span<const uint8_t> want = SectorSource(st, static_cast<uint16_t>(i), SourceFor::Verify);
            if (!got) {
                // The sector could not be read: fault 0050.
                r = OpResult::Failed(ShowFault(s, "0050"));
            } else if (want.empty()) {
                Log(s, "Sector " + Hex(i, 4) + ": nothing to compare it with");
                r = OpResult::Failed(ShowFault(s, "0051"));
            } else {
                // Exactly want.size() bytes are compared against the read sector, which must hold
                // at least that many.
                const auto diff = std::mismatch(want.begin(), want.end(), got.bytes.begin());
                if (diff.first != want.end()) {
                    r = OpResult::Failed(ShowFault(s, "0051"));
                    // The logged address is absolute: a difference at byte 5 of sector 2 logs 2 *
                    // kSectorSize + 5 in eight hex digits.
                    Log(s, "##" + Hex(uint64_t{i} * kSectorSize + static_cast<uint64_t>(diff.first - want.begin()), 8));
                }
            }
        }
        // Progress moves only after a clean eraseFirst sector; any failure ends the loop first.
        if (r && rec.eraseFirst) {
            ++done;
            s.display.ProgFinish = FinishField(static_cast<uint64_t>(done));
            UI_Program_ProgressBar_Status(s, done, planned);
        }
    }
    if (r && planned == 0) UI_Program_ProgressBar_Status(s, 1, 1);
    Outcome(s, r.ok, msg::VerifyOk, msg::VerifyFail);
    s.display.VerifyTime = Ms(frame.elapsedMs());
    return r;
}

// ---------------------------------------------------------------------------
// Check (generations I and II: the card sums its own sectors)

OpResult Function_Check(Session& s) {
    Debug_function_trace(s, "Function_Check");
    SessionState& st = s.st;
    if (st.card.Generation != gen::I && st.card.Generation != gen::II) return UnexpectedGeneration(s);
    OperationFrame frame(s);
    // The selection of a sector shows its own fault when it goes unanswered.
    const FaultWatch faults(s);
    if (RefusedImageTooLarge(s, msg::CheckFail)) return OpResult::Failed();
    const int planned = CountPlanned(st, [](const SectorRecord& r) { return r.eraseFirst; });
    OpenRun(s, msg::Checking, planned);

    Protocol p(s);
    bool ok = true;
    int done = 0;
    for (uint32_t k = 0; k < WalkEnd(st) && ok; ++k) {
        const SectorRecord rec = SectorRecordOf(st, k);
        if (!rec.eraseFirst) continue;
        bool matched = false;
        uint8_t cardSum = 0, cardXor = 0;
        // Each sector is selected and asked again until it matches or RetryCount tries are spent.
        // A RetryCount of 0 makes no request and ends in fault 0070 with zeroed card values.
        for (int attempts = st.RetryCount; attempts > 0 && ok && !matched; --attempts) {
            // A failed selection shows its own fault, which FaultWatch carries into the result.
            if (!SelectSector12(s, static_cast<uint16_t>(k))) {
                ok = false;
                break;
            }
            const proto::Request check = proto::MakeRequest(proto::Cmd::CheckSector12);
            Memo2_Lines_Add(s, kProtocolTag, "< " + HexBytes(check.bytes.data(), check.count) + ">");
            // The reply is armed before the request goes out.
            p.expectReply();
            p.Send(check);
            // No reply in time gives fault 0071, with no further attempts.
            if (!p.awaitReply(check.replyWait)) {
                ShowFault(s, "0071");
                ok = false;
                break;
            }
            const auto& reply = p.reply();
            cardSum = reply[2];
            cardXor = reply[3];
            // A match needs reply byte 1 to be 0x70 and bytes 2 and 3 to equal the record's sum
            // and xor.
            matched = reply[1] == 0x70 && cardSum == rec.sum8 && cardXor == rec.xor8;
        }
        // Every attempt answered but none matched; the card's values from the last attempt are
        // logged against the expected ones.
        if (ok && !matched) {
            ShowFault(s, "0070");
            LogSumMismatch(s, k, rec.sum8, rec.xor8, cardSum, cardXor);
            ok = false;
        }
        if (!ok) break;
        ++done;
        // One to five '>' cycle after the wait text: done 1 gives ">>", done 4 gives ">>>>>" and
        // done 5 gives ">".
        s.host.setStatus2(Msg(s, msg::PleaseWait) + std::string(static_cast<size_t>(done % 5) + 1, '>'));
        s.display.ProgFinish = FinishField(static_cast<uint64_t>(done));
        UI_Program_ProgressBar_Status(s, done, planned);
    }
    if (ok && planned == 0) UI_Program_ProgressBar_Status(s, 1, 1);
    Outcome(s, ok, msg::CheckOk, msg::CheckFail);
    // The result comes through FaultWatch, so a fault shown during selection becomes the returned
    // fault.
    return faults.result(ok);
}

// ---------------------------------------------------------------------------
// Read-back

std::optional<SectorRange> ReadRangeOf(const SessionState& st) {
    const ManualPanelInputs& m = st.manual;
    // Generations up to III always use the up-down values; later ones need both typed values, or
    // there is no range.
    if (st.card.Generation <= gen::III) return SectorRange{m.readStart, m.readStop};
    if (!m.typedReadStart || !m.typedReadStop) return std::nullopt;
    return SectorRange{*m.typedReadStart, *m.typedReadStop};
}

// Both the up-down and the typed fields are set, so either generation's range reads the same.
void SetReadRange(SessionState& st, uint32_t start, uint32_t stop) {
    st.manual.readStart = start;
    st.manual.readStop = stop;
    st.manual.typedReadStart = start;
    st.manual.typedReadStop = stop;
}

// Four hex digits, for example 16 gives "0010".
std::string ReadRangeText(uint32_t value) { return Hex(value, 4); }

// Up to generation III the name uses hex ("SERIAL_SEC0010-0020.BIN"); later ones use decimal typed
// values, with "?" for one not typed ("SERIAL_SEC16-?.BIN").
std::string ReadBackFileName(const SessionState& st) {
    const std::string serial = ModuleSerial(st);
    if (st.card.Generation <= gen::III)
        return serial + "_SEC" + ReadRangeText(st.manual.readStart) + "-" + ReadRangeText(st.manual.readStop) + ".BIN";
    const auto typed = [](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("?"); };
    return serial + "_SEC" + typed(st.manual.typedReadStart) + "-" + typed(st.manual.typedReadStop) + ".BIN";
}

void UpDown_ReadStartAddrClick(SessionState& st, int64_t position, uint32_t max) {
    // The start is clamped to 0 to max, and pushes the stop up when it passes it, so start never
    // exceeds stop.
    const uint32_t start = static_cast<uint32_t>(std::clamp<int64_t>(position, 0, max));
    st.manual.readStart = start;
    if (start >= st.manual.readStop) st.manual.readStop = start;
}

void UpDown_ReadStopAddrClick(SessionState& st, int64_t position, uint32_t max) {
    uint32_t stop;
    // Out of range wraps rather than clamps: max + 1 or more gives 0, and below 0 gives max.
    if (position >= static_cast<int64_t>(max) + 1) {
        stop = 0;
    } else if (position < 0) {
        stop = max;
    } else {
        stop = static_cast<uint32_t>(position);
    }
    st.manual.readStop = stop;
    // A stop below the start pulls the start down to it.
    if (st.manual.readStart >= stop) st.manual.readStart = stop;
}

OpResult Function_Read(Session& s, const ReadBackSink& sink) {
    Debug_function_trace(s, "Function_Read");
    SessionState& st = s.st;
    OperationFrame frame(s);
    Status1(s, kReading);
    UI_Program_ProgressBar_Status(s, 0, 1);
    s.display.ProgFinish = FinishField(0);
    // Cleared first, so a failed read leaves no earlier read-back behind.
    st.classic.ReadBackStream.clear();

    const std::optional<SectorRange> range = ReadRangeOf(st);
    // The range must run forward and end below kMappingEntries, which also keeps the uint16_t
    // sector numbers in range.
    if (!range || range->stop < range->start || range->stop >= kMappingEntries) {
        Log(s, "The read range is not a range of sectors");
        Status1(s, kReadFailText);
        return OpResult::Failed();  // the log line says why
    }
    const uint32_t count = range->stop - range->start + 1;
    std::vector<uint8_t> work;
    uint64_t lastMark = s.clock.nowMs();
    uint32_t n = 0;
    for (uint32_t b = range->start; b <= range->stop; ++b) {
        if (CancelHere(s)) {
            Status1(s, kReadFailText);
            return Stopped(s);
        }
        const SectorRead sector = Function_ReadSector(s, static_cast<uint16_t>(b), 0);
        if (!sector) {
            Status1(s, kReadFailText);
            return OpResult::Failed(sector.fault);
        }
        // With a sink, each sector goes to it and nothing is collected; a refusal ends the read.
        if (sink && !sink(sector.bytes)) {
            // The sink's owner knows why it could not take the sector.
            Status1(s, kReadFailText);
            return OpResult::Failed();
        }
        if (!sink) work.insert(work.end(), sector.bytes.begin(), sector.bytes.end());
        // Every sector whose number is a multiple of 100 shows the time since the previous mark,
        // the first mark being the start.
        if (b % 100 == 0) {
            const uint64_t now = s.clock.nowMs();
            s.display.VerifyTime = Ms(now - lastMark);
            lastMark = now;
        }
        ++n;
        s.display.ProgFinish = FinishField(n);
        UI_Program_ProgressBar_Status(s, static_cast<int>(n), static_cast<int>(count));
    }
    // With a sink this stores an empty stream.
    st.classic.ReadBackStream = std::move(work);
    // The file is written only when nothing was streamed to a sink and the edition is not
    // Customer.
    if (!sink && !s.edition.is(AppMode::Customer)) {
        const std::string path = ReadBackFolderOf(st) + ReadBackFileName(st);
        if (FileWriteResult w = WriteFileAtomic(path, st.classic.ReadBackStream); !w) {
            Log(s, w.error);
            Status1(s, kReadFailText);
            // A failed write is a host fault carrying the writer's error text.
            return OpResult::Failed(Fault{FaultCause::Host, {}, w.error});
        }
    }
    Status1(s, kReadFinish);
    // The field used for the per-100 times finally shows the whole read's time.
    s.display.VerifyTime = Ms(frame.elapsedMs());
    return OpResult::Done();
}

// ---------------------------------------------------------------------------
// Automatic run

OpResult Function_Auto(Session& s, AutoStep* reached) {
    Debug_function_trace(s, "Function_Auto");
    SessionState& st = s.st;
    const uint64_t t0 = s.clock.nowMs();
    s.display.AllTime.clear();
    s.display.ProgramTime.clear();
    s.display.VerifyTime.clear();
    UI_Program_ProgressBar_Status(s, 0, 1);
    s.host.setProgress(ProgressBar::Other, 0, 100);
    OpResult r;
    // The step is moved forward before each later operation runs, so `reached` names the last one
    // attempted, whether it failed or completed.
    AutoStep step = AutoStep::Program;
    switch (st.card.Generation) {
        case gen::I:
        case gen::II:
            r = Function_Program(s);
            if (r) {
                step = AutoStep::Check;
                r = Function_Check(s);
            }
            break;
        // Generation III program, then verify by reading back.
        case gen::III:
            r = Function_Program(s);
            if (r) {
                step = AutoStep::Verify;
                r = Function_Verify(s);
            }
            break;
        // These generations only program.
        case gen::IV:
        case gen::V:
        case gen::VI_Test:
            r = Function_Program(s);
            break;
        default:
            // Any other generation, VI among them, is refused with the box.
            r = UnexpectedGeneration(s);
            break;
    }
    s.display.AllTime = Ms(s.clock.nowMs() - t0);
    if (reached) *reached = step;
    return r;
}

// ---------------------------------------------------------------------------
// Buttons

void ButtonBeeps(Session& s, bool ok) {
    // One beep for success, three for failure.
    for (int i = ok ? 1 : 3; i > 0; --i) s.host.beep();
}

OpResult ButtonFrame(Session& s, const std::string& name, const std::function<OpResult()>& run) {
    // The button's name goes to the protocol memo before both logs are cleared for the run.
    Memo2_Lines_Add(s, "", name);
    s.host.infoLogClear();
    s.host.debugLogClear();
    OpResult r = run();
    ButtonBeeps(s, r.ok);
    return r;
}

OpResult ButtonFrame(Session& s, const std::string& name, const std::function<bool()>& run) {
    // The bool form is run inside a FaultWatch, so a fault shown during it becomes the OpResult's
    // fault.
    return ButtonFrame(s, name, std::function<OpResult()>([&] {
                           const FaultWatch faults(s);
                           return faults.result(run());
                       }));
}

namespace {

OpResult RunButton(Session& s, const char* name, const std::function<OpResult(Session&)>& op, bool rereadAfter) {
    Debug_function_trace(s, name);
    OpResult r = ButtonFrame(s, name, [&] { return op(s); });
    if (r.ok && rereadAfter) {
        // The tables are read back only after a success; their read results are ignored and the
        // operation's result is returned.
        if (IsMappedGeneration(s.st.card.Generation)) Function_Read_MAPPING_TABLE(s);
        Function_ReadFAT(s);
    }
    return r;
}

}  // namespace

// Erase, program and auto change the card and read the tables back; verify, check and read leave
// them as they are.
OpResult Button_EraseClick(Session& s) { return RunButton(s, "Button_EraseClick", Function_Erase, true); }
OpResult Button_ProgramClick(Session& s) { return RunButton(s, "Button_ProgramClick", Function_Program, true); }
OpResult Button_VerifyClick(Session& s) { return RunButton(s, "Button_VerifyClick", Function_Verify, false); }
OpResult Button_CHECKClick(Session& s) { return RunButton(s, "Button_CHECKClick", Function_Check, false); }
OpResult Button_ReadClick(Session& s, const ReadBackSink& sink) {
    // The sink is captured by reference, which holds because RunButton returns before this call
    // does.
    return RunButton(s, "Button_ReadClick", [&sink](Session& x) { return Function_Read(x, sink); }, false);
}
OpResult Button_AutoClick(Session& s, AutoStep* reached) {
    return RunButton(s, "Button_AutoClick", [reached](Session& x) { return Function_Auto(x, reached); }, true);
}

}  // namespace vkm
