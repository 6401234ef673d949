// vkm watch against the simulator over a pty: the cartridge's arrival at
// start, its loss when the simulator goes away (the port hangs up), a
// refused model, and the end on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

using vkm::test::Child;
using vkm::test::kCliBinary;
using vkm::test::SimServer;

namespace {

nlohmann::json Event(Child& watch, int timeoutMs) {
    const std::string line = watch.nextLine(timeoutMs);
    if (line.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(line);
}

}  // namespace

TEST(WatchRealTime, ReportsTheCardComingAndGoingUntilInterrupted) {
    if (!std::filesystem::exists(kCliBinary)) GTEST_SKIP() << "vkm is not built";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto sim = std::make_unique<SimServer>(std::vector<std::string>{"--model", "0x84", "--serial", "00015123"});
        ASSERT_FALSE(sim->pty.empty());
        Child watch({kCliBinary, "watch", "--json", "--port", sim->pty});
        // The first detection runs a second after start, as on first display.
        // The card is identified; it counts as found once the catalogue
        // reader of its family has read it, and as failed (with why) before.
        auto e = Event(watch, 5000);
        ASSERT_TRUE(e.contains("event")) << "no event";
        EXPECT_TRUE(e["event"] == "found" || (e["event"] == "failed" && !e["problem"].get<std::string>().empty()))
            << e.dump();
        EXPECT_EQ(e["generation"], 2);
        EXPECT_EQ(e["serial"], "RR 00 01 35");
        EXPECT_EQ(e["port"], sim->pty);
        EXPECT_EQ(e["log"][0], "Hardware: Velkora III");

        // The simulator goes away: the port hangs up, detection runs again.
        sim.reset();
        e = Event(watch, 5000);
        EXPECT_EQ(e["event"], "gone") << e.dump();
        EXPECT_EQ(e["serial"], "RR 00 01 35");

        watch.signal(sig);
        EXPECT_EQ(watch.waitExit(3000), 0);
    }
}

TEST(WatchRealTime, ARefusedModelIsReportedOnce) {
    if (!std::filesystem::exists(kCliBinary)) GTEST_SKIP() << "vkm is not built";
    SimServer sim({"--model", "0x42"});
    ASSERT_FALSE(sim.pty.empty());
    Child watch({kCliBinary, "watch", "--port", sim.pty});
    const std::string line = watch.nextLine(5000);
    EXPECT_EQ(line, "refused: Fault code:0001 on " + sim.pty);
    EXPECT_TRUE(watch.nextLine(1500).empty());  // nothing changed, nothing printed
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.waitExit(3000), 0);
}
