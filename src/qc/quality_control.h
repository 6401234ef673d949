// The quality-control test of a freshly built cartridge (generations I to V
// and the generation VI test unit): a blank test (step 1) and a loop test
// (step 2), then on generations I to III programming a test image and
// checking (I, II) or verifying (III) it.
//
// Generations I and II are tested sector by sector under the host's control
// (82 A0/B0 s with the frame checksum, then 81 30 on every sector: the card
// must answer 70 00 00, the checksum pair of an erased sector). Generation
// III and later run each step as a self test inside the card (A5/A6 with a
// sequence number): "[" or "\" ticks while it runs, D0 on failure, "Z" and
// the sequence number at the end.
//
// Fault codes ("Fault code:" + code, status line 2 and the information log):
//   0019 the test image could not be converted
//   1000 I/II: a sector could not be erased; III and up: the self test was
//        not acknowledged
//   1001 I/II: a sector failed its test (the test goes on with the next
//        sector; the sector is read back into <serial>_SEC<ss>.DBG in the
//        read-back folder); III and up: the self test failed after a "\" tick
//   1002 I/II: no reply to a test request; III and up: the self test ended
//        without another code (a wrong sequence number, an unexpected reply,
//        silence)
//   1020 I/II: a sector is not blank after the test; III and up: the self
//        test failed otherwise
//   1021 I/II: no reply to the blank check
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

// The stages of a test, in the order they run.
enum class QcStage : uint8_t { Blank, Loop, Program, Check, Verify };
// "blank", "loop", "program", "check", "verify".
const char* QcStageName(QcStage stage);
// The status line a test ends with: the whole test (step -1), its blank
// step (0) or its loop step (1), passed or failed ("Q.C test OK!!").
const char* QcStatusText(int step, bool passed);

struct QcStageResult {
    QcStage stage = QcStage::Blank;
    bool ok = false;
};

struct QcResult {
    bool passed = false;
    // The model has no quality-control test (generation VI) or no card is
    // connected: nothing was sent.
    bool refused = false;
    // The fault the test ended with (this test's "1001" ..., or the code a
    // program, check or verify stage showed, with the reason when the card
    // went or the user cancelled); empty when it passed or failed without
    // one (a missing image).
    Fault fault;
    std::vector<QcStageResult> stages;  // the stages that ran
    uint64_t ms = 0;                    // elapsed
    std::string image;                  // the test image chosen, empty when none
    // Generations I and II: the sectors that failed their test, and the
    // files their read-back went to.
    std::vector<uint32_t> failedSectors;
    std::vector<std::string> savedFiles;
};

// Where a test is, for the front ends: the stage, the sectors done (I, II)
// or the self test's ticks (III and up), and the elapsed time of the stage.
struct QcProgress {
    QcStage stage = QcStage::Blank;
    bool selfTest = false;     // III and up
    uint32_t done = 0;         // sectors done (I, II) or ticks so far
    uint32_t total = 0;        // sectors, or the ticks the card is expected to send
    uint8_t lastTick = 0;      // 0x5B, 0x5C, or 0 before the first
    uint64_t elapsedMs = 0;    // since the stage began
};

// The test image for a generation and capacity: "QC_16M.HX" for I and II
// with 256 sectors, "QC_8M.HX" for I and II otherwise, "QC_8M_VKM3.HX" for
// III, IV, V and the test unit; none for generation VI.
std::optional<std::string> QcImageName(CardGeneration generation, uint32_t sectorCount);
// The ticks a self test sends: step 0 3 x SectorCount on III, 384 on IV and
// later; step 1 2 x SectorCount on III, 256 on IV and later.
uint32_t QcExpectedTicks(CardGeneration generation, uint32_t sectorCount, int step);

struct QcOptions {
    // Finds a test image by name; default: FindDataFile("qc", name).
    std::function<std::optional<std::string>(const std::string& name)> findImage;
    // How long a self test may stay silent before the host gives up on it.
    uint32_t selfTestSilenceMs = 2400000;
};

class QualityControl {
public:
    explicit QualityControl(Session& s, QcOptions options = {});
    QualityControl(const QualityControl&) = delete;
    QualityControl& operator=(const QualityControl&) = delete;

    // The three buttons: the whole test, step 1 alone, step 2 alone. Each
    // clears the total-time field, status line 1 and both logs, and beeps
    // once on success and three times on failure.
    QcResult Button_QCClick();
    QcResult Button_QC_BlankClick();
    QcResult Button_QC_LoopClick();

    // One step (0 blank test, 1 loop test) of the generation's kind.
    bool VKM1_2_Function_QC(int step);
    bool VKM3_Function_QC(int step);

    // Called on the main thread as a test advances (every sector, every
    // tick, and every 200 ms while a self test runs).
    void setProgressListener(std::function<void(const QcProgress&)> listener) { listener_ = std::move(listener); }

    // The generations that have a test: I to V and the test unit.
    static bool Supported(CardGeneration generation);

private:
    // The buttons' common start: fault and files cleared, the fields and
    // logs cleared; false (r refused, said, three beeps) without a card of a
    // generation that has the test.
    bool startButton(const char* name, QcResult& r);
    QcResult runButton(const char* name, int step);
    bool runStep(int step);
    void fault(const std::string& code);
    void report(const QcProgress& p) {
        if (listener_) listener_(p);
    }
    bool loadImage(QcResult& r);
    void saveFailedSector(uint32_t sector);

    Session& s_;
    QcOptions options_;
    std::function<void(const QcProgress&)> listener_;
    // The run in progress: its failed sectors and their read-back files.
    std::vector<uint32_t> failedSectors_;
    std::vector<std::string> savedFiles_;
};

}  // namespace vkm
