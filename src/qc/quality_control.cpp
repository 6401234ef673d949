#include "qc/quality_control.h"

#include <algorithm>
#include <deque>

#include "app/atomic_file.h"
#include "app/data_files.h"
#include "app/hex.h"
#include "app/logs.h"
#include "app/platform.h"
#include "catalog/card_ops.h"
#include "device/file_save.h"
#include "device/sector_ops.h"
#include "package/file_map.h"
#include "package/package_load.h"
#include "protocol/protocol.h"

namespace vkm {

namespace {

constexpr uint32_t kTestReplyWaitMs = 10000;     // I/II: reply to 82 A0/B0 and to 81 30
constexpr int kEraseTries = 3;                   // I/II: erases of a sector before fault 1000
constexpr uint32_t kSelfTestTotalMs = 2000;      // III and up: the self-test request's total time-out
constexpr uint32_t kSelfTestAckWaitMs = 2400000; // ... and its wait for the acknowledgement
constexpr uint32_t kIndicatorMs = 200;           // the wait indicator on status line 2
constexpr uint32_t kSequenceByteWaitMs = 1000;   // the byte after a final "Z" that came alone
// A card that keeps sending progress ticks far beyond what its test has
// would keep the wait going for ever: this many times the expected count
// ends it (no fault code: 1002).
constexpr uint32_t kTickLimitFactor = 4;
// The caption of the error box shown when a self test ends on a byte it does not expect.
constexpr const char* kUnexpectedBox = "非預期錯誤";

// For example, 1500 becomes "1500 ms".
std::string Ms(uint64_t ms) { return std::to_string(ms) + " ms"; }
void Log(Session& s, const std::string& line) { s.host.infoLogAppend(line); }
// Shows a text on status line 1 and logs it.
void Status1(Session& s, const std::string& text) {
    s.host.setStatus1(text);
    Log(s, text);
}

// The programming bars alone (the self test's ticks are no work count).
void SetBars(Session& s, int done, int total) {
    // Each bar is scaled to its own maximum, so the same done/total fraction fills bars of any
    // length alike.
    const std::vector<int> maxima = s.host.programBarMaxima();
    for (size_t i = 0; i < maxima.size(); ++i) s.host.setProgramBar(i, ProgressPosition(done, maxima[i], total));
}

// Bytes done minus one, eight hex digits ("00000000" before the first).
std::string FinishField(uint64_t sectors) { return sectors == 0 ? "00000000" : Hex(sectors * kSectorSize - 1, 8); }


// While it lives every byte the card sends is kept in order (a pty may join
// the self test's one-byte replies into one chunk) and also handed to the
// protocol's parser, which the request sender waits on.
class ByteTap {
public:
    // The handler captures this, so the tap must outlive every callback it gets; copying is
    // deleted because a copy's handler would still point at the original.
    explicit ByteTap(Session& s) : s_(s) {
        s_.link.setOnReceiveData([this](const uint8_t* data, size_t len) {
            bytes_.insert(bytes_.end(), data, data + len);
            Protocol(s_).Comm1ReceiveData(data, len);
        });
    }
    // Reinstalls Protocol's own receive handler, so the plain parser is back on every path out of
    // the self test.
    ~ByteTap() { Protocol(s_).attach(); }
    ByteTap(const ByteTap&) = delete;
    ByteTap& operator=(const ByteTap&) = delete;
    std::deque<uint8_t>& bytes() { return bytes_; }

private:
    Session& s_;
    std::deque<uint8_t> bytes_;
};

}  // namespace

const char* QcStageName(QcStage stage) {
    switch (stage) {
        case QcStage::Blank: return "blank";
        case QcStage::Loop: return "loop";
        case QcStage::Program: return "program";
        case QcStage::Check: return "check";
        case QcStage::Verify: return "verify";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

const char* QcStatusText(int step, bool passed) {
    if (step < 0) return passed ? "Q.C test OK!!" : "Q.C test fail!!";
    if (step == 0) return passed ? "Blank data OK!!" : "Blank data Fail!!";
    // Any step above 0 counts as the loop step.
    return passed ? "Loop data OK!!" : "Loop data Fail!!";
}

std::optional<std::string> QcImageName(CardGeneration generation, uint32_t sectorCount) {
    // Only exactly 256 sectors selects the 16M image; every other count, 0 included, gets the 8M
    // one.
    if (generation == gen::I || generation == gen::II) return sectorCount == 256 ? "QC_16M.HX" : "QC_8M.HX";
    if (generation == gen::III || generation == gen::IV || generation == gen::V || generation == gen::VI_Test)
        return "QC_8M_VKM3.HX";
    return std::nullopt;
}

uint32_t QcExpectedTicks(CardGeneration generation, uint32_t sectorCount, int step) {
    // For example, generation III with 128 sectors expects 384 ticks in step 0 and 256 in step 1;
    // every other generation gets the fixed 384/256.
    if (generation == gen::III) return (step == 0 ? 3u : 2u) * sectorCount;
    return step == 0 ? 384u : 256u;
}

// The sector count does not affect whether a name exists, so 0 is passed.
bool QualityControl::Supported(CardGeneration generation) { return QcImageName(generation, 0).has_value(); }

QualityControl::QualityControl(Session& s, QcOptions options) : s_(s), options_(std::move(options)) {
    // Only fills the finder when the caller left it empty.
    if (!options_.findImage) options_.findImage = [](const std::string& name) { return FindDataFile("qc", name); };
}

void QualityControl::fault(const std::string& code) { ShowFault(s_, code); }

// ---------------------------------------------------------------------------
// Buttons

bool QualityControl::loadImage(QcResult& r) {
    SessionState& st = s_.st;
    // The dereference relies on loadImage being called only after startButton has refused
    // generations without an image.
    const std::string name = *QcImageName(st.card.Generation, st.card.SectorCount);
    r.image = name;
    const std::optional<std::string> path = options_.findImage(name);
    pkg::FileMap map;
    if (!path || !map.open(*path)) {
        const std::string t = name + " load fail!!";
        s_.host.setStatus2(t);
        Log(s_, t);
        // A missing image logs the folders searched, joined with ", "; a file that would not open
        // logs the map's error instead.
        Log(s_, path ? *path + ": " + map.error() : name + ": not found in " + [&] {
            std::string folders;
            for (const std::string& f : DataFolders("qc")) folders += (folders.empty() ? "" : ", ") + f;
            return folders;
        }());
        return false;
    }
    std::vector<uint8_t> image = HexToBin_Conv(s_, map.bytes());
    map.close();
    // An empty conversion counts as failure; no code is shown here.
    if (image.empty()) {
        // The converter has shown fault 0019.
        return false;
    }
    st.ProgramImage = std::move(image);
    // The image is a whole card: every planned sector comes from it, and
    // nothing of a catalogue edit or a compaction is pending.
    st.RawImageLoaded = true;
    st.CatalogueDirty = false;
    st.classic.CompactionSource = false;
    if (((st.card.Generation == gen::I || st.card.Generation == gen::II) && st.card.SectorCount == 256) ||
        st.card.Generation == gen::III) {
        // On these cards each sector planned for programming is also marked to be erased first.
        for (SectorRecord& rec : st.SectorRecords) rec.eraseFirst = rec.program;
    }
    // The field holds the last byte index, so an image of 0x800000 bytes shows "007FFFFF".
    s_.display.ProgramSize = Hex(st.ProgramImage.size() - 1, 8);
    return true;
}

bool QualityControl::startButton(const char* name, QcResult& r) {
    const SessionState& st = s_.st;
    // Cleared before the checks, so a refused run reports no sectors or files from an earlier run.
    failedSectors_.clear();
    savedFiles_.clear();
    Memo2_Lines_Add(s_, "", name);
    s_.display.AllTime.clear();
    s_.host.setStatus1("");
    s_.host.infoLogClear();
    s_.host.debugLogClear();
    s_.host.infoLogColour(colour::Black);
    // Refuses both without a connection and for a generation with no image; the status text tells
    // the two apart.
    if (st.Connected && Supported(st.card.Generation)) return true;
    r.refused = true;
    const std::string t = st.Connected ? "The quality-control test is for generations I to V and the test unit"
                                       : Msg(s_, msg::DeviceNotExist);
    s_.host.setStatus2(t);
    Log(s_, t);
    ButtonBeeps(s_, false);
    return false;
}

QcResult QualityControl::Button_QCClick() {
    Debug_function_trace(s_, "Button_QCClick");
    SessionState& st = s_.st;
    QcResult r;
    // Zeroed before the start checks, so a refused run shows no size.
    s_.display.ProgramSize = "00000000";
    const FaultWatch faults(s_);
    if (!startButton("Button_QCClick", r)) return r;
    BusyScope busy(s_);
    Status1(s_, "Start Q.C!!");
    const uint64_t t0 = s_.clock.nowMs();

    bool ok = loadImage(r);
    if (ok) {
        const bool classic12 = st.card.Generation == gen::I || st.card.Generation == gen::II;
        std::vector<QcStage> stages = {QcStage::Blank, QcStage::Loop};
        if (classic12) stages.insert(stages.end(), {QcStage::Program, QcStage::Check});
        if (st.card.Generation == gen::III) stages.insert(stages.end(), {QcStage::Program, QcStage::Verify});
        for (QcStage stage : stages) {
            bool done = false;
            switch (stage) {
                case QcStage::Blank: done = runStep(0); break;
                case QcStage::Loop: done = runStep(1); break;
                case QcStage::Program: done = Function_Program(s_).ok; break;
                case QcStage::Check: done = Function_Check(s_).ok; break;
                case QcStage::Verify: done = Function_Verify(s_).ok; break;
            }
            r.stages.push_back({stage, done});
            // The first failing stage ends the test, so r.stages ends with that stage marked not
            // ok.
            if (!done) {
                ok = false;
                break;
            }
        }
    }

    s_.host.beep();
    if (ok) {
        Status1(s_, QcStatusText(-1, true));
    } else {
        // Together with the beep above, a failed test beeps three times and a passed one once.
        s_.host.beep();
        s_.host.beep();
        s_.host.infoLogColour(colour::Red);
        Status1(s_, QcStatusText(-1, false));
    }
    // The total covers image loading as well as every stage.
    r.ms = s_.clock.nowMs() - t0;
    s_.display.AllTime = Ms(r.ms);
    r.passed = ok;
    r.fault = faults.result(ok).fault;
    r.failedSectors = failedSectors_;
    r.savedFiles = savedFiles_;
    return r;
}

QcResult QualityControl::Button_QC_BlankClick() { return runButton("Button_QC_BlankClick", 0); }
QcResult QualityControl::Button_QC_LoopClick() { return runButton("Button_QC_LoopClick", 1); }

QcResult QualityControl::runButton(const char* name, int step) {
    Debug_function_trace(s_, name);
    QcResult r;
    const FaultWatch faults(s_);
    if (!startButton(name, r)) return r;
    s_.host.setStatus1(step == 0 ? "Start QC Blank!!" : "Start QC Loop!!");
    Log(s_, step == 0 ? "Start Q.C Blank!!" : "Start Q.C Loop!!");
    const uint64_t t0 = s_.clock.nowMs();
    const bool ok = runStep(step);
    r.stages.push_back({step == 0 ? QcStage::Blank : QcStage::Loop, ok});
    ButtonBeeps(s_, ok);
    r.ms = s_.clock.nowMs() - t0;
    r.passed = ok;
    r.fault = faults.result(ok).fault;
    r.failedSectors = failedSectors_;
    r.savedFiles = savedFiles_;
    return r;
}

bool QualityControl::runStep(int step) {
    const CardGeneration g = s_.st.card.Generation;
    if (g == gen::I || g == gen::II) return VKM1_2_Function_QC(step);
    return VKM3_Function_QC(step);
}

// ---------------------------------------------------------------------------
// Generations I and II

void QualityControl::saveFailedSector(uint32_t sector) {
    SessionState& st = s_.st;
    failedSectors_.push_back(sector);
    // A read that does not yield a whole sector still leaves the sector in failedSectors_, but no
    // file is saved.
    const std::vector<uint8_t> content = Function_ReadSector(s_, static_cast<uint16_t>(sector), 0).bytes;
    if (content.size() != kSectorSize) {
        Log(s_, "Sector " + Hex(sector, 2) + " could not be read back; nothing was saved");
        return;
    }
    // For example, sector 10 goes to "<serial>_SEC0A.DBG" in the read-back folder.
    const std::string path = ReadBackFolderOf(st) + ModuleSerial(st) + "_SEC" + Hex(sector, 2) + ".DBG";
    if (const FileWriteResult w = WriteFileAtomic(path, content); !w) {
        Log(s_, path + ": " + w.error);
        return;
    }
    savedFiles_.push_back(path);
    Log(s_, path);
}

bool QualityControl::VKM1_2_Function_QC(int step) {
    Debug_function_trace(s_, "VKM1_2_Function_QC");
    SessionState& st = s_.st;
    if (st.card.Generation != gen::I && st.card.Generation != gen::II) return false;
    OperationFrame frame(s_);
    const QcStage stage = step == 0 ? QcStage::Blank : QcStage::Loop;
    const uint8_t sub = step == 0 ? 0xA0 : 0xB0;
    Log(s_, step == 0 ? "Q.C. STEP1" : "Q.C. STEP2");
    Status1(s_, Msg(s_, msg::Programming));
    s_.host.setStatus2("");
    // Capped at 256 because the request carries the sector in one byte: sectors 0 to 255 fit.
    const uint32_t sectors = std::min<uint32_t>(st.card.SectorCount, 256);
    // Every sector gets at least one attempt, whatever the retry count.
    const int attemptsPerSector = std::max<int32_t>(st.RetryCount, 1);
    Protocol p(s_);

    // Sends a framed request straight to the port and waits for the reply.
    auto request = [&](std::vector<uint8_t> bytes) {
        // Additive checksum over the frame: 82 A0 05 sums to 0x127 and appends 27.
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        bytes.push_back(sum);
        Memo2_Lines_Add(s_, kProtocolTag,
                        "< " + std::to_string(s_.clock.GetTickCount()) + " " + HexBytes(bytes.data(), bytes.size()) + ">");
        // The reply state is reset before writing, so a reply that comes at once is not cleared
        // away; the write result is not checked, and a refused write shows up as a timed-out wait.
        p.expectReply();
        p.Comm1_WriteCommData(bytes.data(), static_cast<uint16_t>(bytes.size()));
        return p.awaitReply(kTestReplyWaitMs);
    };
    auto progress = [&](uint32_t done) {
        s_.display.ProgFinish = FinishField(done);
        UI_Program_ProgressBar_Status(s_, static_cast<int>(done), static_cast<int>(sectors));
        report({stage, false, done, sectors, 0, frame.elapsedMs()});
    };

    // Phase A: erase, select and test every sector. A sector that fails
    // its test is saved for analysis and the test goes on.
    bool passed = true;
    bool stop = false;
    UI_Program_ProgressBar_Status(s_, 0, static_cast<int>(sectors));
    for (uint32_t sec = 0; sec < sectors && !stop; ++sec) {
        // Each attempt erases again before retesting, so a retry starts from a freshly erased
        // sector.
        for (int attempts = attemptsPerSector; attempts > 0; --attempts) {
            if (CancelHere(s_)) {
                passed = false;
                stop = true;
                break;
            }
            bool erased = false;
            // Up to kEraseTries erases, ending early once the link is lost.
            for (int t = 0; t < kEraseTries && !erased && !s_.link.lost(); ++t) erased = Erase_Flash(s_, 1, sec).ok;
            if (!erased) {
                fault("1000");
                passed = false;
                stop = true;
                break;
            }
            if (!SelectSector12(s_, static_cast<uint16_t>(sec)) ||
                !request({0x82, sub, static_cast<uint8_t>(sec)})) {
                fault("1002");
                passed = false;
                stop = true;
                break;
            }
            // The card must echo the subcommand plus 0x40 with two zero bytes: A0 expects E0 00 00
            // and B0 expects F0 00 00.
            if (p.reply()[1] == static_cast<uint8_t>(sub + 0x40) && p.reply()[2] == 0 && p.reply()[3] == 0)
                break;
            // After the last attempt the sector is recorded as failed, but stop stays false, so
            // the loop moves on to the next sector.
            if (attempts == 1) {
                fault("1001");
                Log(s_, ErrorSectorLine(sec));
                saveFailedSector(sec);
                passed = false;
            }
        }
        // Progress still advances past a failed sector; only a stop freezes it.
        if (!stop) progress(sec + 1);
    }

    // Phase B: every sector must now be blank.
    if (passed) {
        Status1(s_, Msg(s_, msg::Checking));
        progress(0);
        for (uint32_t sec = 0; sec < sectors && passed; ++sec) {
            bool blank = false;
            uint8_t cardSum = 0, cardXor = 0;
            for (int attempts = attemptsPerSector; attempts > 0 && !blank; --attempts) {
                // A missing reply ends the check at once with 1021; only wrong contents are
                // retried.
                if (!SelectSector12(s_, static_cast<uint16_t>(sec)) || !request({0x81, 0x30})) {
                    fault("1021");
                    passed = false;
                    break;
                }
                cardSum = p.reply()[2];
                cardXor = p.reply()[3];
                blank = p.reply()[1] == 0x70 && cardSum == 0 && cardXor == 0;
            }
            // The last attempt's pair is logged against the expected 0 and 0.
            if (passed && !blank) {
                fault("1020");
                LogSumMismatch(s_, sec, 0, 0, cardSum, cardXor);
                passed = false;
            }
            if (passed) progress(sec + 1);
        }
    }

    if (passed) {
        Status1(s_, QcStatusText(step, true));
        s_.host.setStatus2("");
    } else {
        Status1(s_, QcStatusText(step, false));
    }
    return passed;
}

// ---------------------------------------------------------------------------
// Generations III and up: the card's self test

bool QualityControl::VKM3_Function_QC(int step) {
    Debug_function_trace(s_, "VKM3_Function_QC");
    SessionState& st = s_.st;
    if (st.card.Generation == gen::I || st.card.Generation == gen::II || !Supported(st.card.Generation)) return false;
    OperationFrame frame(s_);
    const QcStage stage = step == 0 ? QcStage::Blank : QcStage::Loop;
    // The bars start at zero out of one, because the tick total is only the card's expected count.
    SetBars(s_, 0, 1);
    s_.display.ProgFinish = "00000000";
    Status1(s_, Msg(s_, msg::Programming));
    s_.host.setStatus2("");
    Log(s_, step == 0 ? "Q.C. STEP1" : "Q.C. STEP2");
    const uint8_t cmd = step == 0 ? 0xA5 : 0xA6;
    Protocol p(s_);
    // A fresh number for each run; the card must echo it after the final 0x5A for the step to
    // pass.
    const uint8_t seq = p.Get_Command_Serial_Number();
    const uint8_t req[2] = {cmd, seq};
    const uint32_t expected = QcExpectedTicks(st.card.Generation, st.card.SectorCount, step);

    // Installed before the reply state is reset and the request is sent, so the acknowledgement
    // and any ticks sent with it are all caught.
    ByteTap tap(s_);
    p.expectReply();
    const uint64_t t0 = s_.clock.nowMs();
    bool passed = false;
    std::string code;
    // Mode 0 takes a reply beginning 0x5A, 0x5B or 0x5C as the acknowledgement; if none comes, the
    // step ends with 1000.
    if (!p.Send_Package_VKM3(req, sizeof req, 0, kSelfTestAckWaitMs, kSelfTestTotalMs)) {
        code = "1000";
    } else {
        Log(s_, "Erase Time:" + std::to_string(s_.clock.nowMs() - t0));
        auto& in = tap.bytes();
        // The acknowledgement the sender took; what came with it is the test's.
        if (!in.empty()) in.pop_front();
        uint32_t ticks = 0;
        uint8_t lastTick = 0;
        uint32_t indicator = 0;
        uint64_t nextIndicator = s_.clock.nowMs() + kIndicatorMs;
        uint64_t silentUntil = s_.clock.nowMs() + options_.selfTestSilenceMs;
        bool ended = false;
        while (!ended) {
            if (in.empty()) {
                // Sleeps until the earlier of the indicator and silence deadlines, waking as soon
                // as a byte arrives.
                s_.waitUntil(std::min(nextIndicator, silentUntil), [&in] { return !in.empty(); });
                const uint64_t now = s_.clock.nowMs();
                // Silence or a lost link ends the wait with no code, which becomes 1002 below.
                if (in.empty() && (now >= silentUntil || s_.link.lost())) {
                    Log(s_, s_.link.lost() ? "The card is gone: " + s_.link.lostReason()
                                           : "The card said nothing more for " + Ms(options_.selfTestSilenceMs));
                    break;
                }
                if (now >= nextIndicator) {
                    nextIndicator = now + kIndicatorMs;
                    // The dot count cycles 2, 3, 4, 5, 1 as indicator goes 1 to 5.
                    s_.host.setStatus2(Msg(s_, msg::PleaseWait) + std::string(++indicator % 5 + 1, '.'));
                    report({stage, true, ticks, expected, lastTick, s_.clock.nowMs() - t0});
                }
                continue;
            }
            // Any byte restarts the silence timer, ticks and final bytes alike.
            silentUntil = s_.clock.nowMs() + options_.selfTestSilenceMs;
            const uint8_t b = in.front();
            in.pop_front();
            if (b == 0x5B || b == 0x5C) {
                lastTick = b;
                // With 256 expected ticks, the 1025th ends the wait; max(…, 1) keeps an expected
                // count of 0 from ending it on the first tick.
                if (++ticks > kTickLimitFactor * std::max<uint32_t>(expected, 1)) {
                    Log(s_, "The card sent " + std::to_string(ticks) + " progress ticks; its test has " +
                                std::to_string(expected));
                    break;
                }
                SetBars(s_, static_cast<int>(ticks), static_cast<int>(expected));
                report({stage, true, ticks, expected, lastTick, s_.clock.nowMs() - t0});
                continue;
            }
            ended = true;
            if (b == 0xD0) {
                // A failure after a 0x5C tick gives 1001; after a 0x5B tick, or before any tick,
                // it gives 1020.
                code = lastTick == 0x5C ? "1001" : "1020";
                break;
            }
            if (b == 0x5A) {
                // The sequence byte may come in a later chunk than the 0x5A, so it gets up to
                // kSequenceByteWaitMs.
                if (in.empty())
                    s_.waitUntil(s_.clock.nowMs() + kSequenceByteWaitMs, [&in] { return !in.empty(); });
                if (!in.empty() && in.front() == seq) {
                    in.pop_front();
                    passed = true;
                    break;
                }
            }
            // Reached for any other final byte, or for a 0x5A without a matching sequence number;
            // code stays empty, so the step reports 1002.
            Memo2_Lines_Add(s_, "", "Self test ended with " + Hex(b, 2) +
                                        (in.empty() ? std::string() : " " + Hex(in.front(), 2)) + ", sequence number " +
                                        Hex(seq, 2));
            s_.host.messageBox(kUnexpectedBox, MsgKind::Error);
        }
        if (passed) SetBars(s_, 1, 1);
    }
    // Every unsuccessful path without its own code reports 1002.
    if (!passed && code.empty()) code = "1002";

    if (passed) {
        Status1(s_, QcStatusText(step, true));
        s_.host.setStatus2("");
    } else {
        Status1(s_, QcStatusText(step, false));
        fault(code);
    }
    // Measured from before the request, so the time includes the wait for the acknowledgement.
    const uint64_t ms = s_.clock.nowMs() - t0;
    s_.display.ProgramTime = Ms(ms);
    Log(s_, "Q.C. Time:" + Ms(ms));
    return passed;
}

}  // namespace vkm
