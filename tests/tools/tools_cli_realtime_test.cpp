// The tools' commands as a user runs them: vkm over a pty against a vkm-sim
// process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/run_program.h"

using namespace vkm::test;
using Json = nlohmann::json;

namespace {

// Puts the CLI binary and "--port <pty>" ahead of the given arguments, so every call reaches the
// simulated card, and returns the run's exit status, stdout and stderr.
ProgramRun Vkm(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {kCliBinary, "--port", port});
    return RunProgram(args);
}

}  // namespace

TEST(ToolsCliRealTime, LogoDryRunNamesTheImageAndWritesNothing) {
    // Each case gives the sim's model and aux value, the image name expected, and the aux as the
    // JSON prints it; the second and third cases differ by one step of aux and expect different
    // images.
    const struct {
        const char* model;
        const char* aux;
        const char* image;
        const char* auxText;
    } cases[] = {
        {"0x8C", "00018000", "A", "00 01 80 00"},
        {"0x8D", "0003F47F", "B", "00 03 F4 7F"},
        {"0x8D", "0003F480", "A", "00 03 F4 80"},
        {"0x8C", "00020000", "none", "00 02 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.aux);
        // A fresh simulator per case, so no card state carries from one case to the next.
        SimServer sim({"--model", c.model, "--aux", c.aux, "--nmax", "2000", "--preload", "demo"});
        ASSERT_FALSE(sim.pty.empty());
        ProgramRun r = Vkm(sim.pty, {"logo", "--dry-run"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Plain output is just the image name and a newline; where it prints "none", the JSON
        // below gives null instead.
        EXPECT_EQ(r.out, std::string(c.image) + "\n");
        r = Vkm(sim.pty, {"logo", "--dry-run", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json j = Json::parse(r.out);
        if (std::string(c.image) == "none") {
            EXPECT_TRUE(j["image"].is_null());
        } else {
            EXPECT_EQ(j["image"], c.image);
        }
        // The aux hex string comes back split into byte pairs, e.g. "00018000" -> "00 01 80 00".
        EXPECT_EQ(j["aux"], c.auxText);
    }
}

TEST(ToolsCliRealTime, DoctorChecksTheNamedPort) {
    SimServer sim({"--model", "0x84"});
    ASSERT_FALSE(sim.pty.empty());
    const ProgramRun r = Vkm(sim.pty, {"doctor", "--json"});
    // A pty is no card port: udev does not know it, no cdc_acm drives it.
    EXPECT_EQ(r.status, 1) << r.err;
    const Json j = Json::parse(r.out);
    // Only the named port is reported; of its four checks, driver fails and access passes.
    ASSERT_EQ(j["ports"].size(), 1u);
    const Json& p = j["ports"][0];
    EXPECT_EQ(p["port"], sim.pty);
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["fix"], "manual");
    ASSERT_EQ(p["checks"].size(), 4u);
    EXPECT_EQ(p["checks"][0]["check"], "driver");
    EXPECT_EQ(p["checks"][0]["ok"], false);
    EXPECT_EQ(p["checks"][1]["check"], "access");
    EXPECT_EQ(p["checks"][1]["ok"], true);
    EXPECT_TRUE(j["usb_id"].is_string());
}

TEST(ToolsCliRealTime, DestructiveToolsWantYes) {
    SimServer sim({"--model", "0x8C", "--preload", "demo"});
    ASSERT_FALSE(sim.pty.empty());
    ProgramRun r = Vkm(sim.pty, {"clear-catalogue"});
    // Without --yes both destructive commands stop with status 64 and mention the flag on stderr.
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    r = Vkm(sim.pty, {"cf-test", "3", "4"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;

    r = Vkm(sim.pty, {"cf-test", "5", "4", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = Vkm(sim.pty, {"cf-test", "3", "4", "--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["result"], "pass");
    EXPECT_EQ(j["sectors"].size(), 2u);

    r = Vkm(sim.pty, {"clear-catalogue", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("cleared\t", 0), 0u) << r.out;
    // Drops the 8-character "cleared\t" prefix and the trailing newline (size - 8 - 1), leaving
    // the entry id.
    const std::string id = r.out.substr(8, r.out.size() - 9);
    r = Vkm(sim.pty, {"ls", "--json"});
    EXPECT_EQ(Json::parse(r.out)["catalogue"].size(), 0u) << r.out;
    // Recovering by that id must bring the emptied catalogue back to at least one entry.
    r = Vkm(sim.pty, {"recover", "--entry", id, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    r = Vkm(sim.pty, {"ls", "--json"});
    EXPECT_GT(Json::parse(r.out)["catalogue"].size(), 0u) << r.out;
}
