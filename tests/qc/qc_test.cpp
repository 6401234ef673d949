// The quality-control test on the in-process simulator (virtual clock):
// the test image chosen by generation and capacity, the stages each
// generation runs, the self test's endings and fault codes, and the sector
// that fails its loop test on generations I and II.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/data_files.h"
#include "package/file_map.h"
#include "package/package_load.h"
#include "package/srec.h"
#include "qc/quality_control.h"
#include "support/classic_rig.h"
#include "support/temp_dir.h"
#include "protocol/protocol.h"

using namespace vkm;
using namespace vkm::test;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> StageNames(const QcResult& r) {
    std::vector<std::string> names;
    for (const QcStageResult& st : r.stages) names.push_back(std::string(QcStageName(st.stage)) + (st.ok ? "" : "!"));
    return names;
}

// Requests of the card's log whose first bytes are `prefix`.
size_t CountRequests(ClassicRig& rig, const Bytes& prefix) {
    size_t n = 0;
    for (const Bytes& r : rig.requests())
        if (r.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.begin())) ++n;
    return n;
}

sim::CartridgeConfig Config(const std::string& model) {
    sim::CartridgeConfig c = RigConfig(model);
    c.timing.chipEraseMs = 300;  // also the erase phase of the self test
    c.timing.selfTestMs = 500;
    return c;
}

}  // namespace

TEST(QcImage, ChosenByGenerationAndCapacity) {
    struct Case {
        CardGeneration generation;
        uint32_t sectors;
        std::optional<std::string> image;
    };
    for (const Case& c : {Case{gen::I, 128, "QC_8M.HX"}, Case{gen::I, 256, "QC_16M.HX"}, Case{gen::II, 128, "QC_8M.HX"},
                          Case{gen::II, 256, "QC_16M.HX"}, Case{gen::III, 256, "QC_8M_VKM3.HX"},
                          Case{gen::IV, 16384, "QC_8M_VKM3.HX"}, Case{gen::V, 1024, "QC_8M_VKM3.HX"},
                          Case{gen::VI_Test, 1024, "QC_8M_VKM3.HX"}, Case{gen::VI, 30256, std::nullopt}}) {
        EXPECT_EQ(QcImageName(c.generation, c.sectors), c.image) << int(c.generation) << " " << c.sectors;
    }
}

// The images the build generates: S-records of the size each card needs,
// every sector full and different from every other, every byte value (so
// every bit set and cleared) in each sector.
TEST(QcImage, GeneratedImagesHoldTheTestPattern) {
    for (auto [name, sectors] : {std::pair{"QC_8M.HX", 128u}, std::pair{"QC_16M.HX", 256u}, std::pair{"QC_8M_VKM3.HX", 128u}}) {
        SCOPED_TRACE(name);
        const auto path = FindDataFile("qc", name);
        ASSERT_TRUE(path) << "the build generates " << name;
        pkg::FileMap map;
        ASSERT_TRUE(map.open(*path)) << map.error();
        pkg::SrecOptions opt;
        opt.prefillSectors = sectors;
        const pkg::SrecResult r = pkg::ParseSrec(map.bytes(), opt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.programSectors, sectors);
        std::set<Bytes> distinct;
        for (uint32_t s = 0; s < sectors; ++s) {
            const auto first = r.image.begin() + static_cast<long>(s) * 65536;
            const Bytes sector(first, first + 65536);
            std::set<uint8_t> values(sector.begin(), sector.end());
            EXPECT_EQ(values.size(), 256u) << "sector " << s;
            // Every 4,096-byte block (one transfer packet) holds data.
            for (size_t k = 0; k < sector.size(); k += 4096)
                EXPECT_TRUE(std::any_of(first + static_cast<long>(k), first + static_cast<long>(k) + 4096,
                                        [](uint8_t v) { return v != 0xFF; }))
                    << "sector " << s << " block " << k / 4096;
            EXPECT_NE(sector.back(), 0xFF) << "the last byte is data, so the image keeps its length";
            distinct.insert(sector);
        }
        EXPECT_EQ(distinct.size(), sectors);
    }
}

// The image is chosen by generation and capacity and loaded before the card
// is touched: a missing one ends the test with "<name> load fail!!" and
// nothing sent.
TEST(QcRun, MissingImageEndsBeforeAnyCardAccess) {
    struct Case {
        std::string model;
        uint32_t sectorCount;  // 0: as detected
        std::string image;
    };
    for (const Case& c : {Case{"I", 0, "QC_8M.HX"}, Case{"I", 256, "QC_16M.HX"}, Case{"0x80", 0, "QC_8M.HX"},
                          Case{"0x81", 0, "QC_16M.HX"}, Case{"0x84", 0, "QC_8M_VKM3.HX"},
                          Case{"0x7F", 0, "QC_8M_VKM3.HX"}}) {
        SCOPED_TRACE(c.model);
        ClassicRig rig(Config(c.model));
        ASSERT_TRUE(rig.detect());
        if (c.sectorCount) WriteIdentity(rig.s.st).SectorCount = c.sectorCount;
        std::vector<std::string> asked;
        QcOptions o;
        o.findImage = [&](const std::string& name) -> std::optional<std::string> {
            asked.push_back(name);
            return std::nullopt;
        };
        QualityControl qc(rig.s, o);
        const QcResult r = qc.Button_QCClick();
        EXPECT_EQ(asked, std::vector<std::string>{c.image});
        EXPECT_FALSE(r.passed);
        EXPECT_TRUE(r.stages.empty());
        EXPECT_EQ(r.image, c.image);
        EXPECT_EQ(rig.host.status2, c.image + " load fail!!");
        EXPECT_EQ(rig.host.status1, "Q.C test fail!!");
        EXPECT_EQ(rig.host.beeps, 3);
        EXPECT_TRUE(rig.requests().empty()) << "the card was not touched";
    }
}

// An image that is not an S-record file: fault 0019, nothing sent.
TEST(QcRun, UnconvertibleImageIsFault0019) {
    TempDir dir;
    const std::string bad = dir.file("QC_8M.HX");
    {
        std::ofstream f(bad);
        f << "this is not an S-record file\n";
    }
    ClassicRig rig(Config("I"));
    ASSERT_TRUE(rig.detect());
    QcOptions o;
    o.findImage = [&](const std::string&) { return std::optional<std::string>(bad); };
    QualityControl qc(rig.s, o);
    const QcResult r = qc.Button_QCClick();
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.fault.code, "0019");
    EXPECT_TRUE(rig.logged("Fault code:0019"));
    EXPECT_TRUE(rig.requests().empty());
}

// Generation I, 128 sectors: both steps sector by sector, then the test image
// is programmed and checked; the card ends up holding it.
TEST(QcRun, GenerationIRunsBothStepsThenProgramsAndChecksTheImage) {
    ClassicRig rig(Config("I"));
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    std::vector<QcProgress> progress;
    qc.setProgressListener([&](const QcProgress& p) { progress.push_back(p); });
    const QcResult r = qc.Button_QCClick();
    EXPECT_TRUE(r.passed) << rig.host.status2;
    EXPECT_EQ(StageNames(r), (std::vector<std::string>{"blank", "loop", "program", "check"}));
    EXPECT_EQ(r.image, "QC_8M.HX");
    EXPECT_TRUE(r.fault.empty());
    EXPECT_EQ(rig.host.status1, "Q.C test OK!!");
    EXPECT_EQ(rig.host.beeps, 1);
    EXPECT_TRUE(rig.logged("Start Q.C!!"));
    EXPECT_TRUE(rig.logged("Q.C. STEP1"));
    EXPECT_TRUE(rig.logged("Q.C. STEP2"));
    EXPECT_TRUE(rig.logged("Blank data OK!!"));
    EXPECT_TRUE(rig.logged("Loop data OK!!"));
    EXPECT_EQ(rig.s.display.ProgramSize, "007FFFFF");
    EXPECT_EQ(rig.s.display.AllTime, std::to_string(r.ms) + " ms");

    // 82 A0 s and 82 B0 s with the frame checksum, then 81 30 for every sector.
    const std::vector<Bytes> req = rig.requests();
    EXPECT_NE(std::find(req.begin(), req.end(), Bytes{0x82, 0xA0, 0x05, 0x27}), req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Bytes{0x82, 0xB0, 0x7F, 0xB1}), req.end());
    EXPECT_EQ(CountRequests(rig, {0x82, 0xA0}), 128u);
    EXPECT_EQ(CountRequests(rig, {0x82, 0xB0}), 128u);
    EXPECT_EQ(CountRequests(rig, {0x81, 0x30}), 2u * 128u + 128u) << "two blank checks, then the image check";

    // The card holds the image.
    for (uint32_t s : {0u, 1u, 64u, 127u}) {
        const auto want = rig.s.st.ProgramImage.begin() + static_cast<long>(s) * 65536;
        EXPECT_TRUE(std::equal(want, want + 65536, rig.flash().sector(s).begin())) << "sector " << s;
    }
    // Sector progress of both steps.
    ASSERT_FALSE(progress.empty());
    EXPECT_FALSE(progress.back().selfTest);
    EXPECT_EQ(progress.back().done, 128u);
    EXPECT_EQ(progress.back().total, 128u);
}

// Generation III: two self tests, then the image is programmed and verified.
TEST(QcRun, GenerationIIIRunsTwoSelfTestsThenProgramsAndVerifies) {
    ClassicRig rig(Config("0x84"));
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    const QcResult r = qc.Button_QCClick();
    EXPECT_TRUE(r.passed) << rig.host.status2;
    EXPECT_EQ(StageNames(r), (std::vector<std::string>{"blank", "loop", "program", "verify"}));
    EXPECT_EQ(r.image, "QC_8M_VKM3.HX");
    const auto want = rig.s.st.ProgramImage.begin() + 100l * 65536;
    EXPECT_TRUE(std::equal(want, want + 65536, rig.flash().sector(100).begin()));
}

// Generation IV (and V, the test unit): the two self tests only; the image is
// loaded but nothing is programmed. Each request carries the next sequence
// number; the ticks move the bars and reach the listener.
TEST(QcRun, GenerationIVRunsOnlyTheSelfTests) {
    for (std::string model : {"0x89", "0x8C", "0x7F"}) {
        SCOPED_TRACE(model);
        ClassicRig rig(Config(model));
        ASSERT_TRUE(rig.detect());
        QualityControl qc(rig.s);
        uint32_t blankTicks = 0, loopTicks = 0;
        qc.setProgressListener([&](const QcProgress& p) {
            EXPECT_TRUE(p.selfTest);
            (p.stage == QcStage::Blank ? blankTicks : loopTicks) = p.done;
        });
        const uint8_t seq = Protocol(rig.s).lastCommandSerial();
        const QcResult r = qc.Button_QCClick();
        EXPECT_TRUE(r.passed) << rig.host.status2;
        EXPECT_EQ(StageNames(r), (std::vector<std::string>{"blank", "loop"}));
        EXPECT_FALSE(rig.s.st.ProgramImage.empty()) << "the image is loaded";
        EXPECT_EQ(rig.dataPackets(), 0u) << "and not programmed";
        const std::vector<Bytes> req = rig.requests();
        const Bytes a5{0xA5, static_cast<uint8_t>(seq + 1)}, a6{0xA6, static_cast<uint8_t>(seq + 2)};
        if (model == "0x7F") continue;  // command mode first; the request is the same
        EXPECT_EQ(req, (std::vector<Bytes>{a5, a6}));
        EXPECT_EQ(blankTicks, 384u);
        EXPECT_EQ(loopTicks, 256u);
        EXPECT_TRUE(rig.logged("Q.C test OK!!"));
    }
}

// How a self test ends: D0 after "[" ticks (blank) is 1020, after "\" ticks
// (loop) 1001; "Z" with another sequence number is the unexpected-error box
// and 1002.
TEST(QcRun, SelfTestEndings) {
    struct Case {
        std::string name;
        bool fails, wrongSequence;
        int step;
        std::string fault;
        bool box;
    };
    for (const Case& c : {Case{"D0 blank", true, false, 0, "1020", false}, Case{"D0 loop", true, false, 1, "1001", false},
                          Case{"Z wrong sequence", false, true, 0, "1002", true},
                          Case{"Z wrong sequence, loop", false, true, 1, "1002", true}}) {
        SCOPED_TRACE(c.name);
        sim::CartridgeConfig cfg = Config("0x84");
        cfg.faults.selfTestFails = c.fails;
        cfg.faults.selfTestWrongSequence = c.wrongSequence;
        ClassicRig rig(cfg);
        ASSERT_TRUE(rig.detect());
        QualityControl qc(rig.s);
        const QcResult r = c.step == 0 ? qc.Button_QC_BlankClick() : qc.Button_QC_LoopClick();
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.fault.code, c.fault);
        EXPECT_EQ(StageNames(r), std::vector<std::string>{c.step == 0 ? "blank!" : "loop!"});
        EXPECT_TRUE(rig.logged(c.step == 0 ? "Blank data Fail!!" : "Loop data Fail!!"));
        EXPECT_TRUE(rig.logged("Fault code:" + c.fault));
        EXPECT_EQ(rig.host.status2, "Fault code:" + c.fault);
        EXPECT_EQ(rig.host.beeps, 3);
        ASSERT_EQ(rig.host.boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(rig.host.boxes[0].text, "非預期錯誤");
        }
    }
}

// A card that keeps sending progress ticks far beyond its test's count does
// not hold the test for ever: it ends with no fault code of its own (1002).
TEST(QcRun, EndlessTicksEndTheSelfTest) {
    sim::CartridgeConfig cfg = Config("0x89");
    cfg.faults.selfTestTickFactor = 10;
    ClassicRig rig(cfg);
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    const QcResult r = qc.Button_QC_BlankClick();
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.fault.code, "1002");
    EXPECT_TRUE(rig.logged("The card sent 1537 progress ticks; its test has 384"));
}

// The whole test stops at the first stage that fails.
TEST(QcRun, WholeTestStopsAtTheFailingSelfTest) {
    sim::CartridgeConfig cfg = Config("0x89");
    cfg.faults.selfTestWrongSequence = true;
    ClassicRig rig(cfg);
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    const QcResult r = qc.Button_QCClick();
    EXPECT_EQ(StageNames(r), std::vector<std::string>{"blank!"});
    EXPECT_EQ(r.fault.code, "1002");
    EXPECT_EQ(rig.host.status1, "Q.C test fail!!");
    EXPECT_EQ(CountRequests(rig, {0xA6}), 0u);
}

// A generation II sector that fails its loop test on every attempt is read
// back into <serial>_SEC<ss>.DBG and the test goes on with the next sector;
// one that fails fewer times than there are attempts passes.
TEST(QcRun, SectorFailingTheLoopTestIsSavedAndTheTestGoesOn) {
    struct Case {
        int failTimes;
        bool saved;
    };
    for (const Case& c : {Case{3, true}, Case{2, false}}) {
        SCOPED_TRACE(c.failTimes);
        sim::CartridgeConfig cfg = Config("0x80");
        cfg.serial = 0x0000A0B1;
        cfg.faults.loopTestFailSector = 5;
        cfg.faults.loopTestFailTimes = c.failTimes;
        ClassicRig rig(cfg);
        ASSERT_TRUE(rig.detect());
        rig.s.st.RetryCount = 3;
        const std::filesystem::path dbg = std::filesystem::path(rig.s.st.ReadBackFolder) / "0000A0B1_SEC05.DBG";
        std::filesystem::remove(dbg);
        QualityControl qc(rig.s);
        const QcResult r = qc.Button_QC_LoopClick();
        EXPECT_EQ(r.passed, !c.saved);
        EXPECT_EQ(CountRequests(rig, {0x82, 0xB0, 0x05}), 3u);
        EXPECT_EQ(CountRequests(rig, {0x82, 0xB0}), 127u + 3u) << "every sector is tested";
        EXPECT_EQ(std::filesystem::exists(dbg), c.saved);
        if (!c.saved) {
            EXPECT_TRUE(rig.logged("Loop data OK!!"));
            continue;
        }
        EXPECT_EQ(r.fault.code, "1001");
        EXPECT_EQ(r.failedSectors, std::vector<uint32_t>{5});
        EXPECT_EQ(r.savedFiles, std::vector<std::string>{dbg.string()});
        EXPECT_EQ(std::filesystem::file_size(dbg), 65536u);
        EXPECT_TRUE(rig.logged("Error sector No. : 05"));
        EXPECT_TRUE(rig.logged("Loop data Fail!!"));
        EXPECT_EQ(CountRequests(rig, {0x81, 0x30}), 0u) << "no blank check after a failed phase";
    }
}

// A sector the loop test leaves dirty fails the blank check: 1020 with both
// checksum pairs logged, and the check stops there.
TEST(QcRun, SectorNotBlankAfterTheTestIs1020) {
    sim::CartridgeConfig cfg = Config("I");
    cfg.faults.dirtyAfterLoopSector = 9;
    ClassicRig rig(cfg);
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    const QcResult r = qc.Button_QC_LoopClick();
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.fault.code, "1020");
    EXPECT_TRUE(rig.logged("Error sector No. : 09"));
    EXPECT_TRUE(rig.logged("CheckSum (File Manager): 00 00"));
    EXPECT_TRUE(rig.logged("CheckSum (Cartridge)   : 01 FF"));
    EXPECT_EQ(CountRequests(rig, {0x81, 0x30}), 9u + 10u) << "sectors 0-8 once, sector 9 on every attempt";
}

// A test request the card does not answer within 10,000 ms: 1002, and the
// test stops there.
TEST(QcRun, NoReplyToATestRequestIs1002) {
    ClassicRig rig(Config("I"));
    ASSERT_TRUE(rig.detect());
    bool drop = false;
    rig.link.onWrite = [&](const uint8_t* d, size_t n) { drop = n == 4 && d[0] == 0x82 && d[1] == 0xA0 && d[2] == 3; };
    rig.link.onReply = [&](std::vector<uint8_t>&) { return !drop; };
    QualityControl qc(rig.s);
    const uint64_t t0 = rig.clock.nowMs();
    const QcResult r = qc.Button_QC_BlankClick();
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.fault.code, "1002");
    EXPECT_GE(rig.clock.nowMs() - t0, 10000u);
    EXPECT_EQ(CountRequests(rig, {0x82, 0xA0, 0x04}), 0u);
    EXPECT_TRUE(rig.logged("Blank data Fail!!"));
}

// Generation VI has no quality-control test: refused, nothing sent.
TEST(QcRun, GenerationVIIsRefused) {
    ClassicRig rig(Config("0x8D"));
    ASSERT_TRUE(rig.detect());
    QualityControl qc(rig.s);
    const QcResult r = qc.Button_QCClick();
    EXPECT_TRUE(r.refused);
    EXPECT_FALSE(r.passed);
    EXPECT_TRUE(rig.requests().empty());
}
