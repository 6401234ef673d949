// vkm-sim over its pseudo-terminal, in real time, driven like a serial port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "card_bench.h"
#include "support/run_program.h"

extern char** environ;

using namespace vkm::sim::test;

namespace {

// Path of the built server binary under VKM_BINARY_DIR; each test skips when it is not executable.
const std::string kSimPath = std::string(VKM_BINARY_DIR) + "/sim/vkm-sim";

// Milliseconds from the steady clock, which never goes back, so deadlines built from it ignore
// wall-clock changes.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One vkm-sim process; killed (SIGTERM) and reaped by the destructor.
class SimProcess {
public:
    // Spawns the server with its stdout on a pipe and keeps the first line it prints as path().
    // The pipe is close-on-exec, but dup2 onto fd 1 gives the child a descriptor without that
    // flag. If pipe2 or posix_spawn fails, pid_ stays -1 and path() is empty.
    explicit SimProcess(std::vector<std::string> args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{kSimPath};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of all, which must live until posix_spawn returns.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kSimPath.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its write end so that read sees end of file once the child closes
        // stdout or exits, instead of waiting for the deadline.
        close(out[1]);
        // The first line is the terminal path.
        std::string line;
        uint64_t end = NowMs() + 5000;
        char c;
        while (pid_ > 0 && NowMs() < end) {
            pollfd p{out[0], POLLIN, 0};
            // Waits at most what is left of the 5 s; a timeout or an error ends the line early.
            if (poll(&p, 1, static_cast<int>(end - NowMs())) <= 0) break;
            // Reads one byte at a time and stops at the newline; end of file also stops, keeping
            // whatever was read.
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(out[0]);
        path_ = line;
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& path() const { return path_; }
    // Sends sig (SIGTERM by default); returns the exit status (or -1 when it
    // did not end in 5 s).
    int stop(int sig = SIGTERM) {
        // After a reap pid_ is -1, so a second call, such as the one from the destructor, returns
        // -1 at once.
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        // Polls up to 500 times at 10 ms, which is the 5 s deadline. A killed process reports 128
        // plus its signal number, e.g. 143 for SIGTERM.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        // If it is still running after 5 s, it is forced down and waited for so no zombie is left.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// The host side: the slave opened raw, like a serial port.
class Port {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // cfmakeraw turns off echo and line processing so bytes pass unchanged. If open fails, fd_
    // stays negative and ok() is false.
    explicit Port(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        termios t {};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B230400);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Port() {
        if (fd_ >= 0) close(fd_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Writes all of req, looping over partial writes, then collects bytes until at least want have
    // arrived or waitMs has run out. The result can be short on timeout or longer if one read
    // brings extra. A failed write returns nothing, and an empty req only reads.
    Bytes exchange(const Bytes& req, size_t want, int waitMs = 2000) {
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = write(fd_, req.data() + off, req.size() - off);
            if (n <= 0) return {};
            off += static_cast<size_t>(n);
        }
        Bytes got;
        uint64_t end = NowMs() + static_cast<uint64_t>(waitMs);
        uint8_t buf[8192];
        while (got.size() < want && NowMs() < end) {
            pollfd p{fd_, POLLIN, 0};
            // poll waits for what is left of the deadline; a timeout (0) or an error ends the
            // collection.
            if (poll(&p, 1, static_cast<int>(end - NowMs())) <= 0) break;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

private:
    int fd_;
};

TEST(PtyServerRealTime, SurvivesCloseAndReopenAndKeepsItsImage) {
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    // mkstemp replaces the six X characters with a unique name and creates the file, so the server
    // starts on an existing empty image.
    char image[] = "/tmp/vkm-sim-ptyXXXXXX";
    int fd = mkstemp(image);
    ASSERT_GE(fd, 0);
    close(fd);
    // 64 KiB of pattern data, sent below as 16 packets of 4096 bytes.
    const Bytes data = Pattern(65536, 42);
    {
        SimProcess sim({"--model", "0x84", "--image", image});
        // rfind at position 0 is a starts-with test: the first line must be a /dev/pts path.
        ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
        {
            Port p(sim.path());
            ASSERT_TRUE(p.ok());
            // 17 bytes: the header, 15 payload bytes ending in the model byte 0x84, and the
            // checksum.
            Bytes id = p.exchange({0x80}, 17);
            ASSERT_EQ(id.size(), 17u);
            EXPECT_EQ(id[1], 0xC0);
            EXPECT_EQ(id[15], 0x84);
        }
        // The host closes and reopens the port, as detection does.
        for (int round = 0; round < 2; ++round) {
            Port p(sim.path());
            ASSERT_TRUE(p.ok());
            EXPECT_EQ(p.exchange({0x81, 0x70, 0xF1}, 3), (Bytes{0x81, 0xB0, 0x31})) << "round " << round;
        }
        Port p(sim.path());
        // The write request is acknowledged with 0x5A, and then each 4096-byte packet gets its own
        // 0x5A.
        ASSERT_EQ(p.exchange({0xA0, 0x00, 0x06, 0, 0, 0, 0x10}, 1), Bytes{0x5A});
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(p.exchange(Bytes(data.begin() + k * 4096, data.begin() + (k + 1) * 4096), 1), Bytes{0x5A});
        // Status 0 shows the server ends cleanly on SIGTERM; the image must then hold the data for
        // the next server.
        EXPECT_EQ(sim.stop(), 0);
    }
    // A new server on the same image still holds the sector.
    SimProcess sim({"--model", "0x84", "--image", image});
    Port p(sim.path());
    ASSERT_TRUE(p.ok());
    // The same request with 0xA1 reads back, and each 0x5A from the host draws the next 4096-byte
    // packet.
    ASSERT_EQ(p.exchange({0xA1, 0x00, 0x06, 0, 0, 0, 0x10}, 1), Bytes{0x5A});
    Bytes back;
    for (int k = 0; k < 16; ++k) {
        Bytes part = p.exchange({0x5A}, 4096);
        ASSERT_EQ(part.size(), 4096u) << "packet " << k;
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(sim.stop(), 0);
    std::remove(image);
}

// The lines of a request log: time, then '<' (host), '>' (card) or '-' (note).
struct LogLine {
    // Time taken from the first ten characters of the line.
    uint64_t ms;
    // Character at index 11: '<', '>' or '-'.
    char dir;
    // The whole line, time and trailing newline included; Find searches it.
    std::string text;
};
// Lines shorter than 12 characters cannot hold a time and a direction and are skipped. A missing
// file gives an empty list.
std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string l(buf);
        if (l.size() < 12) continue;
        out.push_back({std::stoull(l.substr(0, 10)), l[11], l});
    }
    std::fclose(f);
    return out;
}
// Returns the nth match (counting from 0) or nullptr. nth is decremented only on matches, so nth =
// 1 finds the second. The pointer points into log and is valid only while that vector is
// unchanged.
const LogLine* Find(const std::vector<LogLine>& log, const std::string& what, size_t nth = 0) {
    for (const auto& l : log)
        if (l.text.find(what) != std::string::npos && nth-- == 0) return &l;
    return nullptr;
}

TEST(PtyServerRealTime, LogTimesAreWhenThingsHappen) {
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    vkm::test::TempDir dir;
    const std::string logPath = dir.file("sim.log");
    // Each reply is held 300 ms after its request, and all traffic goes to logPath.
    SimProcess sim({"--model", "0x84", "--latency-ms", "300", "--log", logPath});
    ASSERT_FALSE(sim.path().empty());
    {
        Port p(sim.path());
        ASSERT_TRUE(p.ok());
        // The reply is logged when it is written, 300 ms after the request,
        // not when the card schedules it.
        EXPECT_TRUE(p.exchange({0x80}, 17, 100).empty());
        auto log = ReadLog(logPath);
        EXPECT_EQ(Find(log, "> "), nullptr) << "a reply logged before it was written";
        // An empty request only waits, up to 2 s more, for the delayed 17 bytes.
        ASSERT_EQ(p.exchange({}, 17, 2000).size(), 17u);
        // The line is written just after the bytes, which the host may
        // already have read: wait for it a little.
        const LogLine* req = nullptr;
        const LogLine* rep = nullptr;
        // Re-reads the log every 10 ms for up to 2 s until both a request line and a reply line
        // appear; rep is the last '>' line.
        for (int i = 0; i < 200 && !(req && rep); ++i) {
            if (i > 0) usleep(10000);
            log = ReadLog(logPath);
            req = Find(log, "< ");
            rep = nullptr;
            for (const auto& l : log)
                if (l.dir == '>') rep = &l;
        }
        ASSERT_TRUE(req && rep);
        // 10 ms of slack under the 300 ms latency.
        EXPECT_GE(rep->ms, req->ms + 290);
    }
    // Closed, and opened again 400 ms later: each note carries its own time.
    usleep(400000);
    {
        Port p(sim.path());
        ASSERT_TRUE(p.ok());
        // A request whose reply the closing port never gets.
        EXPECT_TRUE(p.exchange({0x80}, 17, 50).empty());
    }
    // Sleeps past the reply's due time so the server has noted the unsent reply before it is
    // stopped.
    usleep(500000);
    sim.stop();
    auto log = ReadLog(logPath);
    const LogLine* closed = Find(log, "port closed");
    const LogLine* reopened = Find(log, "port opened", 1);
    ASSERT_TRUE(closed && reopened);
    // The reopen came 400 ms after the close; the check fails if both notes carry one shared time.
    EXPECT_GE(reopened->ms, closed->ms + 350);
    EXPECT_NE(Find(log, "not sent, the port closed first"), nullptr);
    int replies = 0;
    for (const auto& l : log) replies += l.dir == '>';
    // Only the first identification reply was written; the second is the one noted as not sent.
    EXPECT_EQ(replies, 1);
}

TEST(PtyServerRealTime, NoReplyLeavesBeforeTheLinkModelAllows) {
    // The server aims its sleeps early by the lateness of its last wakes;
    // a reply must still never be written before its due time. Under the
    // link model the 17-byte identification reply to the 1-byte request is
    // due 18 bytes at 1.2 MB/s plus the 1 ms reply cost after the request
    // was read, so no exchange can take less, however the wakes fall.
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    SimProcess sim({"--model", "0x84", "--link-model", "--latency-ms", "0"});
    ASSERT_FALSE(sim.path().empty());
    Port p(sim.path());
    ASSERT_TRUE(p.ok());
    // 18 bytes at 1.2e6 bytes per second take 15 us; adding 1000 us of reply cost gives 1015 us.
    const double minimumUs = 18.0 * 1e6 / 1.2e6 + 1000.0;
    double shortest = 1e9;
    // The shortest of 200 round trips is compared, so a single early write would pull the minimum
    // under the bound.
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(p.exchange({0x80}, 17).size(), 17u) << i;
        shortest = std::min(shortest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    EXPECT_GE(shortest, minimumUs);
}

TEST(PtyServerRealTime, HangupEndsTheServerAndRemovesItsLink) {
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    vkm::test::TempDir dir;
    const std::string link = dir.file("ttyVKM");
    SimProcess sim({"--model", "0x84", "--link", link});
    ASSERT_FALSE(sim.path().empty());
    char target[256] = {};
    // readlink adds no terminating NUL, which is why the buffer is zeroed and one byte is kept
    // free.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.path());
    EXPECT_EQ(sim.stop(SIGHUP), 0);
    struct stat st {};
    // lstat looks at the link itself, so failure means the link file is gone, not just its target.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(PtyServerRealTime, NumericOptionsAreCheckedWithTheirRange) {
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--blocks", "-5"}, "--blocks: must be a whole number from 0 to 65535, not -5"},
        {{"--blocks", "abc"}, "--blocks: must be a whole number from 0 to 65535, not 'abc'"},
        {{"--nmax", "99999999999"}, "--nmax: must be a whole number from 0 to 4294967295"},
        {{"--latency-ms", "-1"}, "--latency-ms: must be a whole number from 0 to 86400000"},
        {{"--ack-ms", "1.5"}, "--ack-ms: must be a whole number"},
        {{"--bytes-per-second", "0"}, "--bytes-per-second: must be a number above 0"},
        {{"--bytes-per-second", "inf"}, "--bytes-per-second: must be a number above 0"},
        {{"--drop-first-replies", "-2"}, "--drop-first-replies: must be a whole number from 0"},
        {{"--garbage-before-reply", "100000000"}, "--garbage-before-reply: must be a whole number from 0 to 65536"},
        {{"--stop-after-sector-writes", "0"}, "--stop-after-sector-writes: must be a whole number from 1"},
        {{"--no-ack-packet", "16"}, "--no-ack-packet: must be a whole number from 0 to 15, not 16"},
    };
    // Each case runs the server to completion with a 5 s cap. Messages are matched as substrings,
    // so some cases check only the start of the text.
    for (const auto& c : cases) {
        std::vector<std::string> argv{kSimPath};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vkm::test::RunOptions o;
        o.timeoutMs = 5000;
        auto r = vkm::test::RunProgram(argv, o);
        EXPECT_FALSE(r.timedOut) << c.args[0];
        EXPECT_NE(r.status, 0) << c.args[0];
        // Anything on stdout would be the terminal path, which a rejected option must not produce.
        EXPECT_TRUE(r.out.empty()) << c.args[0] << ": no terminal is opened";
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(PtyServerRealTime, BadOptionsFail) {
    if (access(kSimPath.c_str(), X_OK) != 0) GTEST_SKIP() << "vkm-sim is not built: " << kSimPath;
    for (std::vector<std::string> args : {std::vector<std::string>{"--model", "II"},
                                          std::vector<std::string>{"--serial", "xyz"},
                                          std::vector<std::string>{"--no-ack-packet", "16"}}) {
        SimProcess sim(args);
        EXPECT_TRUE(sim.path().empty()) << args[0];
        int rc = sim.stop();
        // 1 or 2 is an exit with an error status; above 100 covers 128 plus a signal number, if
        // stop's SIGTERM caught the process still running.
        EXPECT_TRUE(rc == 1 || rc == 2 || rc > 100) << args[0] << " exit " << rc;
    }
}

}  // namespace
