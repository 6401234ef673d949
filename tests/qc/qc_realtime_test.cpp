// vkm qc as a user meets it, against vkm-sim over a pty: the final status on
// stdout, the progress on stderr, --json, the exit statuses, and the .DBG
// file of a generation II sector that fails its loop test.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using namespace vkm;
using test::kCliBinary;
using test::SimServer;
using test::TempDir;

namespace {

// vkm --port PTY ARGS... run in `folder`.
test::ProgramRun Vkm(const std::string& folder, const std::string& pty, const std::string& args) {
    return test::RunProgram({"/bin/sh", "-c", "cd '" + folder + "' && exec '" + kCliBinary + "' --port " + pty + " " + args},
                            [] {
                                test::RunOptions o;
                                o.timeoutMs = 120000;
                                return o;
                            }());
}

// A quick self test: the erase phase and the progress phase in well under a second.
const std::vector<std::string> kQuick = {"--chip-erase-ms", "100", "--self-test-ms", "300"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(QcCliRealTime, GenerationIVPassesWithTicksOnStderr) {
    TempDir dir;
    SimServer sim(With({"--model", "0x89"}, kQuick));
    ASSERT_FALSE(sim.pty.empty());
    const test::ProgramRun r = Vkm(dir.path().string(), sim.pty, "qc");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Q.C test OK!!\n");
    EXPECT_NE(r.err.find("Self test (blank): 384/384 ticks"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Self test (loop): 256/256 ticks"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Q.C. Time:"), std::string::npos);
}

TEST(QcCliRealTime, JsonAndExitStatusOfFailures) {
    struct Case {
        std::string name;
        std::vector<std::string> sim;
        std::string args;
        int status;
        std::string fault;
        std::vector<std::string> stages;
    };
    for (const Case& c : {
             Case{"III self test fails", With({"--model", "0x84", "--self-test-fails"}, kQuick), "qc --json", 1, "1020",
                  {"blank:fail"}},
             Case{"V wrong sequence, loop", With({"--model", "0x8C", "--blocks", "512", "--self-test-wrong-sequence"}, kQuick),
                  "qc --step loop --json", 1, "1002", {"loop:fail"}},
             Case{"test unit passes", With({"--model", "0x7F", "--blocks", "512"}, kQuick), "qc --json", 0, "",
                  {"blank:pass", "loop:pass"}},
         }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimServer sim(c.sim);
        ASSERT_FALSE(sim.pty.empty());
        const test::ProgramRun r = Vkm(dir.path().string(), sim.pty, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["result"], c.status == 0 ? "pass" : "fail");
        if (c.fault.empty()) {
            EXPECT_TRUE(j["fault"].is_null());
        } else {
            EXPECT_EQ(j["fault"], c.fault);
        }
        std::vector<std::string> stages;
        for (const auto& s : j["stages"]) stages.push_back(s["stage"].get<std::string>() + ":" + s["result"].get<std::string>());
        EXPECT_EQ(stages, c.stages);
        EXPECT_TRUE(j["ms"].is_number_unsigned());
    }
}

// Generation II: a sector that fails its loop test is saved beside the user
// (the current folder) and the test goes on; the failure on stdout.
TEST(QcCliRealTime, GenerationIILoopFailureLeavesTheSectorFile) {
    TempDir dir;
    SimServer sim({"--model", "0x80", "--serial", "0000C0DE", "--sector-erase-ms", "2", "--loop-test-fail-sector", "7"});
    ASSERT_FALSE(sim.pty.empty());
    const test::ProgramRun r = Vkm(dir.path().string(), sim.pty, "qc --step loop");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Loop data Fail!! (Fault code:1001)\n");
    EXPECT_NE(r.err.find("Error sector No. : 07"), std::string::npos) << r.err;
    const std::filesystem::path dbg = dir.path() / "0000C0DE_SEC07.DBG";
    ASSERT_TRUE(std::filesystem::exists(dbg));
    EXPECT_EQ(std::filesystem::file_size(dbg), 65536u);
}

// A generation VI card has no quality-control test: exit 2, nothing on stdout.
TEST(QcCliRealTime, GenerationVIIsRefused) {
    TempDir dir;
    SimServer sim({"--model", "0x8D", "--nmax", "300", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    const test::ProgramRun r = Vkm(dir.path().string(), sim.pty, "qc");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("generation VI"), std::string::npos) << r.err;
}
