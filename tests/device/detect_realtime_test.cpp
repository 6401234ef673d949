// The whole path in real time: TComm over a pty to the vkm-sim server
// process, and the vkm command line against it, for each family and for a
// port that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "serial/tcomm.h"
#include "support/child_process.h"
#include "support/recording_host.h"

using namespace vkm;
using vkm::test::Child;
using vkm::test::kCliBinary;
using vkm::test::kSimBinary;
using vkm::test::SimServer;

namespace {

struct DetectResult {
    bool connected;
    uint8_t generation;
    std::vector<std::string> log;
    std::string serial;
    double seconds;
};

DetectResult DetectOver(const std::string& port) {
    RealClock clock;
    PlainEventPump pump(clock);
    test::RecordingHost host;
    TComm comm(pump);
    TCommProperties props = TCommProperties::MainWindow();
    props.ReadIntervalTimeout = 10;  // as the window sets it at start-up
    comm.setProperties(props);
    Session s(Edition{}, host, pump, clock, comm);
    s.st.AutoDetect = false;
    DeviceOptions o;
    o.typedPort = port;
    Device device(s, o);
    auto t0 = std::chrono::steady_clock::now();
    device.Function_Detect();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    DetectResult r{s.st.Connected, s.st.Generation, host.infoLog, device.window().serialField, secs};
    if (s.st.Connected) {
        // A second detection pings the card over the re-opened port.
        device.Function_Detect();
        EXPECT_TRUE(s.st.Connected) << "ping of " << port;
    }
    device.FormCloseRelease();
    comm.ClosePort();
    return r;
}

// A pty nobody serves: its master stays open and unread.
struct SilentPty {
    SilentPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
    }
    ~SilentPty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string path;
};

}  // namespace

TEST(DetectRealTime, EachFamilyOverAPtyToTheSimulator) {
    struct Case {
        std::vector<std::string> args;
        uint8_t generation;
        std::string firstLogLine;
    } cases[] = {
        {{"--model", "I"}, gen::I, "Hardware: Velkora I"},
        {{"--model", "0x81"}, gen::II, "Hardware: Velkora II"},
        {{"--model", "0x83"}, gen::III, "Hardware: Velkora III"},
        {{"--model", "0x8A"}, gen::IV, "Hardware: Velkora IV"},
        {{"--model", "0x8C", "--blocks", "2048"}, gen::V, "Hardware: Velkora V"},
        {{"--model", "0x7F", "--blocks", "1024"}, gen::VI_Test, "Hardware: Velkora VI_test"},
        {{"--model", "0x8D", "--nmax", "30000"}, gen::VI, "Step1, USB detect on device the VKM_ID = VKM_V600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        SimServer sim(c.args);
        ASSERT_FALSE(sim.pty.empty()) << "vkm-sim did not start: " << kSimBinary;
        DetectResult r = DetectOver(sim.pty);
        EXPECT_TRUE(r.connected);
        EXPECT_EQ(r.generation, c.generation);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log[0], c.firstLogLine);
        EXPECT_LT(r.seconds, 1.0);
    }
}

TEST(DetectRealTime, SilentPortIsDeviceNotExistAfterOneScan) {
    SilentPty pty;
    ASSERT_FALSE(pty.path.empty());
    DetectResult r = DetectOver(pty.path);
    EXPECT_FALSE(r.connected);
    EXPECT_TRUE(r.log.empty());
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 1.5);
}

TEST(DetectRealTime, CommandLineOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> simArgs;  // empty: a silent pty
        int status;
        std::vector<std::string> log;
        std::string fault;  // empty: null
        bool connected;
        int generation;
    } cases[] = {
        {{"--model", "0x85", "--serial", "00015123"}, 0,
         {"Hardware: Velkora III", "Total space:128MB", "ONE CHIP FLASH INSIDE", ""}, "", true, 2},
        {{"--model", "0x80"}, 0, {"Hardware: Velkora II", "Total space: 8MB", "ONE CHIP FLASH INSIDE", ""}, "", true, 1},
        {{"--model", "0x00"}, 2, {"Fault code:0003"}, "0003", false, 2},
        {{"--model", "0x86"}, 2, {"Fault code:0001"}, "0001", false, 0},
        {{}, 1, {}, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simArgs.empty() ? "silent" : c.simArgs[1]);
        std::unique_ptr<SimServer> sim;
        SilentPty silent;
        std::string port = silent.path;
        if (!c.simArgs.empty()) {
            sim = std::make_unique<SimServer>(c.simArgs);
            ASSERT_FALSE(sim->pty.empty());
            port = sim->pty;
        }
        for (bool json : {false, true}) {
            std::vector<std::string> argv{kCliBinary, "--port", port, "detect"};
            if (json) argv.push_back("--json");
            Child cli(argv);
            std::string out;
            EXPECT_EQ(cli.finish(out), c.status);
            if (json) {
                auto j = nlohmann::json::parse(out);
                EXPECT_EQ(j["connected"], c.connected);
                EXPECT_EQ(j["generation"], c.generation);
                EXPECT_EQ(j["log"].get<std::vector<std::string>>(), c.log);
                if (c.fault.empty()) {
                    EXPECT_TRUE(j["fault"].is_null());
                } else {
                    EXPECT_EQ(j["fault"], c.fault);
                }
                EXPECT_EQ(j["system_sectors"].size(), 6u);
                for (const char* key : {"model", "sector_count", "serial", "aux"}) EXPECT_TRUE(j.contains(key)) << key;
                if (c.status == 0 && c.simArgs.size() > 2) {
                    EXPECT_EQ(j["serial"], "RR 00 01 35");
                }
            } else {
                std::string expected;
                for (const auto& l : c.log) expected += l + "\n";
                EXPECT_EQ(out.substr(0, expected.size()), expected);
                if (c.status == 0) {
                    EXPECT_NE(out.find("S/N : "), std::string::npos);
                }
                if (c.status == 1) {
                    EXPECT_EQ(out, "Device not EXIST\n");
                }
            }
        }
    }
}
