// The whole-card operations of generations I to V and the test unit: erase,
// program (the planned sectors, then the catalogue and the mapping table),
// verify, the card's own checksum check, read-back of a sector range and the
// automatic run, each in the common frame (busy scope, controls off,
// raised priority, progress, status lines, elapsed time), and the buttons
// that start them (logs, beeps, re-reading the card afterwards). They live
// with the catalogue because programming rebuilds and writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "app/session.h"
#include "catalog/journal.h"
#include "device/device.h"

namespace vkm {

// Detection's catalogue step for generations I to V and the test unit,
// followed by the journal's look for a run of the card that did not finish
// (the window asks whether to restore it; the command line reports it).
CatalogReaders ClassicCatalogReaders(JournalPrompt prompt = JournalPrompt::Ask);
// Mapping table, then catalogue (IV, V, test unit); true when both read.
bool ReadMappingAndFat(Session& s);

// Where the sectors of a read-back go: to the sink as they arrive (false
// from the sink ends the read), or, without one, into ReadBackStream.
using ReadBackSink = std::function<bool(std::span<const uint8_t> sector)>;

// What a programming run does to the card, for its journal entry: the
// operation ("install", "delete", "install and delete", "catalogue write",
// "compaction and install" ..., "image", "program") and the detail: the
// names added, removed and moved ("KIA added; HONDA, FORD moved"); for a
// whole image loaded, its file.
std::pair<std::string, std::string> DescribeProgramRun(const SessionState& st, const std::string& imageFile);

// The common frame of an operation on the card: controls off, busy (a
// BusyScope), raised priority; the reverse on every way out.
class OperationFrame {
public:
    explicit OperationFrame(Session& s);
    ~OperationFrame();
    OperationFrame(const OperationFrame&) = delete;
    OperationFrame& operator=(const OperationFrame&) = delete;
    uint64_t elapsedMs() const;

private:
    Session& s_;
    BusyScope busy_;
    uint64_t start_;
};

// The operations: each returns its result with the fault that stopped it
// (the one it showed; empty after a refusal the user was shown in a box).
OpResult Function_Erase(Session& s);
OpResult Function_Program(Session& s);
OpResult Function_Verify(Session& s);
OpResult Function_Check(Session& s);
OpResult Function_Read(Session& s, const ReadBackSink& sink = {});
// The steps of the automatic run: programming, then the check (I, II) or
// the verify (III); IV and later only program.
enum class AutoStep : uint8_t { Program, Check, Verify };
// `reached`, when given, gets the step the run started last: the one that
// failed when the run fails.
OpResult Function_Auto(Session& s, AutoStep* reached = nullptr);

// The buttons: clear the logs, run, one beep on success and three on
// failure; after a successful erase, program or automatic run the card is
// read again (mapping table on IV, V and the test unit, then catalogue).
// Each returns the run's result with the fault that stopped it.
OpResult Button_EraseClick(Session& s);
OpResult Button_ProgramClick(Session& s);
OpResult Button_VerifyClick(Session& s);
OpResult Button_CHECKClick(Session& s);
OpResult Button_ReadClick(Session& s, const ReadBackSink& sink = {});
OpResult Button_AutoClick(Session& s, AutoStep* reached = nullptr);
// The status line of a read-back that failed.
inline constexpr const char* kReadFailText = "Read fail!!";

// The frame those buttons share, for the front ends' own buttons: the name
// to the debug log, both logs cleared, the run, then ButtonBeeps; the
// run's result (a run that returns only whether it succeeded: with the
// last fault it showed).
OpResult ButtonFrame(Session& s, const std::string& name, const std::function<OpResult()>& run);
OpResult ButtonFrame(Session& s, const std::string& name, const std::function<bool()>& run);
// One beep on success, three on failure.
void ButtonBeeps(Session& s, bool ok);

// --- Read range --------------------------------------------------------

// The read range as the manual panel holds it: the spinners on I to III,
// the typed decimal numbers on IV and later. Empty when a typed number is
// not a sector number.
struct SectorRange {
    uint32_t start = 0;
    uint32_t stop = 0;
};
std::optional<SectorRange> ReadRangeOf(const SessionState& st);
// Sets the panel's range fields for the session's generation.
void SetReadRange(SessionState& st, uint32_t start, uint32_t stop);
// Serial number, "_SEC", start, "-", stop, ".BIN": typed numbers on IV and
// later, four hex digits on I to III.
std::string ReadBackFileName(const SessionState& st);

// The range spinners (positions already changed by the click): the start
// is kept within 0..max and pushes the stop up to itself; the stop wraps
// from max to 0 and from below 0 to max, and pushes the start down to itself.
void UpDown_ReadStartAddrClick(SessionState& st, int64_t position, uint32_t max);
void UpDown_ReadStopAddrClick(SessionState& st, int64_t position, uint32_t max);
// A spinner's text: four hex digits.
std::string ReadRangeText(uint32_t value);

}  // namespace vkm
