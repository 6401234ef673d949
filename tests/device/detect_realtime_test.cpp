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

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "serial/tcomm.h"
#include "support/catalog_stub.h"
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
    CardGeneration generation;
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
    o.catalog = test::AcceptingCatalogReaders();
    Device device(s, o);
    auto t0 = std::chrono::steady_clock::now();
    device.Function_Detect();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    DetectResult r{s.st.Connected, s.st.card.Generation, host.infoLog, device.window().serialField, secs};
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

// A pty whose device chatters: 100 bytes every 5 ms, never pausing long
// enough for a line to go quiet, whether anyone listens or not.
struct ChatteringPty {
    ChatteringPty() {
        if (silent.master >= 0) fcntl(silent.master, F_SETFL, fcntl(silent.master, F_GETFL) | O_NONBLOCK);
        thread = std::thread([this] { run(); });
    }
    ~ChatteringPty() {
        stop = true;
        thread.join();
    }
    void run() {
        const std::vector<uint8_t> burst(100, 0x33);
        while (!stop) {
            if (silent.master >= 0) {
                [[maybe_unused]] ssize_t w = write(silent.master, burst.data(), burst.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    SilentPty silent;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace

TEST(DetectRealTime, AChatteringPortScannedBeforeTheCardDoesNotHideIt) {
    // The scan tries the last port first: the chattering one, whose bytes
    // must not spill into the identification reply of the card after it.
    ChatteringPty chatter;
    ASSERT_FALSE(chatter.silent.path.empty());
    SimServer sim({"--model", "0x84"});
    ASSERT_FALSE(sim.pty.empty());
    RealClock clock;
    PlainEventPump pump(clock);
    test::RecordingHost host;
    TComm comm(pump);
    Session s(Edition{}, host, pump, clock, comm);
    comm.setReadIntervalTimeout(10);
    DeviceOptions o;
    o.enumeratePorts = [&] { return std::vector<std::string>{sim.pty, chatter.silent.path}; };
    o.catalog = test::AcceptingCatalogReaders();
    Device device(s, o);
    device.Function_Detect();
    EXPECT_TRUE(s.st.Connected) << device.problem();
    EXPECT_EQ(s.st.card.Generation, gen::III);
    device.FormCloseRelease();
    comm.ClosePort();
}

TEST(DetectRealTime, EachFamilyOverAPtyToTheSimulator) {
    struct Case {
        std::vector<std::string> args;
        CardGeneration generation;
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
    // An identified card counts as connected only once the catalogue reader
    // of its family has read its catalogue; a build without that reader says
    // so and exits 1 ("identified" below), one with it exits 0.
    struct Case {
        std::vector<std::string> simArgs;  // empty: a silent pty
        int status;                        // 0: identified
        std::vector<std::string> log;
        std::string fault;  // empty: null
        int generation;
    } cases[] = {
        {{"--model", "0x85", "--serial", "00015123"}, 0,
         {"Hardware: Velkora III", "Total space:128MB", "ONE CHIP FLASH INSIDE", ""}, "", 2},
        {{"--model", "0x80"}, 0, {"Hardware: Velkora II", "Total space: 8MB", "ONE CHIP FLASH INSIDE", ""}, "", 1},
        {{"--model", "0x00"}, 2, {"Fault code:0003"}, "0003", 2},
        {{"--model", "0x86"}, 2, {"Fault code:0001"}, "0001", 0},
        {{}, 1, {}, "", 0},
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
        // The JSON run first: it says whether an identified card connected.
        bool connected = false;
        for (bool json : {true, false}) {
            std::vector<std::string> argv{kCliBinary, "detect", "--port", port};
            if (json) argv.push_back("--json");
            Child cli(argv);
            std::string out;
            const int status = cli.finish(out);
            if (json) {
                auto j = nlohmann::json::parse(out);
                connected = j["connected"];
                EXPECT_EQ(status, c.status == 0 ? (connected ? 0 : 1) : c.status);
                EXPECT_EQ(j["generation"], c.generation);
                const auto log = j["log"].get<std::vector<std::string>>();
                ASSERT_GE(log.size(), c.log.size());
                EXPECT_TRUE(std::equal(c.log.begin(), c.log.end(), log.begin()));
                if (c.fault.empty()) {
                    EXPECT_TRUE(j["fault"].is_null());
                } else {
                    EXPECT_EQ(j["fault"], c.fault);
                }
                EXPECT_EQ(j["system_sectors"].size(), 6u);
                for (const char* key : {"model", "sector_count", "serial", "aux"}) EXPECT_TRUE(j.contains(key)) << key;
                if (connected) {
                    EXPECT_TRUE(j["problem"].is_null());
                    if (c.simArgs.size() > 2) {
                        EXPECT_EQ(j["serial"], "RR 00 01 35");
                    }
                } else {
                    EXPECT_FALSE(j["problem"].get<std::string>().empty());
                }
            } else if (connected) {
                EXPECT_EQ(status, 0);
                std::string expected;
                for (const auto& l : c.log) expected += l + "\n";
                EXPECT_EQ(out.substr(0, expected.size()), expected);
                EXPECT_NE(out.find("S/N : "), std::string::npos);
            } else {
                // Results on stdout, the fault and the reason on stderr.
                EXPECT_EQ(out, "Device not EXIST\n");
            }
        }
    }
}
