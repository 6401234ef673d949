// TComm against a pty pair: real threads, real descriptors, wall-clock waits.
#include <gtest/gtest.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/plain_event_pump.h"
#include "serial/tcomm.h"
#include "support/pty_pair.h"

using namespace vkm;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251 + i / 251);
    return v;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class TCommRealTime : public ::testing::Test {
protected:
    TCommRealTime() {
        TCommProperties p = TCommProperties::MainWindow();
        p.CommName = pty.slavePath();
        p.ReadIntervalTimeout = 10;  // as after start-up
        comm->setProperties(p);
        comm->setOnReceiveData([this](const uint8_t* d, size_t n) {
            chunks.emplace_back(d, d + n);
            received.insert(received.end(), d, d + n);
        });
        comm->setOnRequestHangup([this] { ++hangups; });
        comm->setOnSendDataEmpty([this] { ++emptyEvents; });
    }

    bool pumpFor(std::chrono::milliseconds ms, const std::function<bool()>& done) {
        return pump.pumpUntil(clock.nowMs() + static_cast<uint64_t>(ms.count()), done);
    }

    test::PtyPair pty;
    RealClock clock;
    PlainEventPump pump{clock};
    std::unique_ptr<TComm> comm = std::make_unique<TComm>(pump);
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> received;
    int hangups = 0;
    int emptyEvents = 0;
};

TEST_F(TCommRealTime, OpenCloseAndReopen) {
    EXPECT_FALSE(comm->isOpen());
    comm->ClosePort();  // closed: nothing happens
    comm->OpenPort();
    EXPECT_TRUE(comm->isOpen());
    EXPECT_GE(comm->fd(), 0);
    EXPECT_TRUE(comm->SendDataEmpty());
    comm->ClosePort();
    EXPECT_FALSE(comm->isOpen());
    EXPECT_EQ(comm->fd(), -1);
    comm->ClosePort();

    // Opens again and still carries bytes.
    comm->OpenPort();
    const uint8_t ping[] = {0x81, 0x70};
    ASSERT_TRUE(pty.writeMaster(ping, sizeof ping));
    EXPECT_TRUE(pumpFor(5s, [&] { return received.size() == 2; }));
    EXPECT_EQ(received, std::vector<uint8_t>(ping, ping + 2));
}

TEST_F(TCommRealTime, OpenFailuresCarryTheirTexts) {
    comm->OpenPort();
    int fdBefore = comm->fd();
    try {
        comm->OpenPort();
        FAIL() << "second OpenPort did not throw";
    } catch (const ECommsError& e) {
        EXPECT_STREQ(e.what(), "This serial port already opened");
    }
    // The open port is untouched: same descriptor, both directions work.
    EXPECT_TRUE(comm->isOpen());
    EXPECT_EQ(comm->fd(), fdBefore);
    const uint8_t out[] = {1, 2, 3};
    ASSERT_TRUE(comm->WriteData(out, 3));
    EXPECT_EQ(pty.readMaster(3, 5000), std::vector<uint8_t>(out, out + 3));
    ASSERT_TRUE(pty.writeMaster(out, 3));
    EXPECT_TRUE(pumpFor(5s, [&] { return received.size() == 3; }));

    // Each failure carries the system's reason beside the component's text.
    struct Case {
        std::string path;
        const char* text;
        std::vector<std::string> reasons;  // one of these
    };
    const Case cases[] = {
        // Held by the first component: refused by the exclusive open, or by
        // the lock (root may pass the first).
        {pty.slavePath(), "Error opening serial port", {"Device or resource busy", "in use by another program"}},
        {"/dev/no-such-serial-port", "Error opening serial port", {"No such file or directory"}},
        {"", "Error opening serial port", {"No such file or directory"}},
        {"/tmp", "Error opening serial port", {"Is a directory"}},
        {"/dev/null", "Cannot setup comm buffer", {"not a serial line: Inappropriate ioctl for device"}},
    };
    for (const auto& c : cases) {
        TComm other(pump);
        other.setCommName(c.path);
        try {
            other.OpenPort();
            ADD_FAILURE() << c.path << " opened";
        } catch (const ECommsError& e) {
            EXPECT_STREQ(e.what(), c.text) << c.path;
            EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), e.reason()), c.reasons.end())
                << c.path << ": " << e.reason();
        }
        EXPECT_FALSE(other.isOpen());
    }
    EXPECT_TRUE(comm->isOpen());
}

TEST_F(TCommRealTime, WriteDataRefusesEmptyWritesAndClosedPort) {
    const uint8_t b[] = {0x55};
    EXPECT_FALSE(comm->WriteData(b, 1));  // closed
    comm->OpenPort();
    pumpFor(100ms, [] { return false; });
    int eventsBefore = emptyEvents;
    EXPECT_FALSE(comm->WriteData(b, 0));
    EXPECT_TRUE(comm->SendDataEmpty());
    pumpFor(100ms, [] { return false; });
    EXPECT_EQ(emptyEvents, eventsBefore);  // nothing was queued, so no new empty phase
    EXPECT_TRUE(pty.readMaster(1, 100).empty());
    comm->ClosePort();
    EXPECT_FALSE(comm->WriteData(b, 1));
}

TEST_F(TCommRealTime, BurstArrivesCompleteInOrderInBoundedChunks) {
    // The read interval never holds bytes back, whatever its value.
    for (uint32_t interval : {1000u, 10u, 0u}) {
        SCOPED_TRACE(interval);
        chunks.clear();
        received.clear();
        comm->setReadIntervalTimeout(interval);
        comm->OpenPort();
        const auto data = Pattern(100000);
        std::thread writer([&] { pty.writeMaster(data); });
        bool done = pumpFor(20s, [&] { return received.size() >= data.size(); });
        writer.join();
        ASSERT_TRUE(done) << received.size();
        EXPECT_EQ(received, data);
        for (const auto& c : chunks) EXPECT_LE(c.size(), TComm::kReadChunk);
        // The line going quiet is not a hang-up, and the port still reads.
        pumpFor(100ms, [] { return false; });
        EXPECT_EQ(hangups, 0);
        const uint8_t more[] = {7, 8, 9};
        ASSERT_TRUE(pty.writeMaster(more, 3));
        ASSERT_TRUE(pumpFor(5s, [&] { return received.size() == data.size() + 3; }));
        comm->ClosePort();
    }
}

TEST_F(TCommRealTime, ChunksKeepTheirOrderWhicheverThreadReadsThem) {
    // The main thread reads the port itself while it waits in the pump; the
    // receive thread reads what arrives while it does not. A stream of
    // small bursts that arrives across both comes out complete and in
    // order, and a hang-up while the main thread waits ends the line
    // without leaving the pump to spin.
    comm->OpenPort();
    const auto data = Pattern(60000);
    std::atomic<bool> hangUp{false};
    std::thread device([&] {
        size_t off = 0;
        size_t step = 1;
        while (off < data.size()) {
            const size_t n = std::min(data.size() - off, step);  // 1 to 701 bytes
            if (!pty.writeMaster(data.data() + off, n)) return;
            off += n;
            step = step * 7 % 701 + 1;
            std::this_thread::sleep_for(200us);
        }
        while (!hangUp) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        pty.closeMaster();
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        pumpFor(3ms, [&] { return received.size() >= data.size(); });
        std::this_thread::sleep_for(2ms);  // away from the pump: the receive thread reads
    }
    EXPECT_EQ(received, data);
    hangUp = true;
    EXPECT_TRUE(pumpFor(5s, [&] { return comm->lost(); }));
    device.join();
    EXPECT_EQ(hangups, 1);
    EXPECT_EQ(received.size(), data.size());
    const double cpu0 = ProcessCpuSeconds();
    pumpFor(500ms, [] { return false; });
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.1);
}

TEST_F(TCommRealTime, ReplyIsDeliveredWithoutWaitingForSilence) {
    // A reply reaches the main thread as soon as it has arrived, not after
    // the inter-byte time-out: here one second, which a delivery that waits
    // for silence could not beat.
    comm->setReadIntervalTimeout(1000);
    comm->OpenPort();
    const uint8_t reply[] = {0x5A};
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pty.writeMaster(reply, 1));
    ASSERT_TRUE(pumpFor(5s, [&] { return received.size() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(TCommRealTime, NothingOfAClosedPortArrivesAfterItsClose) {
    // A port that chatters without a pause (100 bytes every 5 ms), closed in
    // mid-stream: whatever was read before the close, posted or still in
    // hand, never reaches OnReceiveData afterwards.
    bool closed = false;
    size_t afterClose = 0;
    comm->setOnReceiveData([&](const uint8_t*, size_t n) {
        if (closed) afterClose += n;
        received.resize(received.size() + n);
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        closed = false;
        received.clear();
        comm->OpenPort();
        std::atomic<bool> stop{false};
        std::thread chatter([&] {
            const auto burst = Pattern(100);
            while (!stop) {
                pty.writeMaster(burst, 100);
                std::this_thread::sleep_for(5ms);
            }
        });
        pumpFor(100ms, [] { return false; });
        // Let the receive thread post a little more that the pump has not seen.
        std::this_thread::sleep_for(20ms);
        comm->ClosePort();
        closed = true;
        stop = true;
        chatter.join();
        pumpFor(100ms, [] { return false; });
        EXPECT_EQ(afterClose, 0u);
        EXPECT_GT(received.size(), 0u) << "the chatter was delivered while the port was open";
    }
}

TEST_F(TCommRealTime, TransmitKeepsOrderAndAnnouncesEachEmptyPhaseOnce) {
    comm->OpenPort();
    const auto big = Pattern(70000);
    std::vector<uint8_t> expected;
    for (size_t len : {size_t{1}, size_t{4096}, big.size(), size_t{3}}) {
        ASSERT_TRUE(comm->WriteData(big.data(), len));
        expected.insert(expected.end(), big.begin(), big.begin() + static_cast<ptrdiff_t>(len));
    }
    EXPECT_EQ(pty.readMaster(expected.size(), 10000), expected);
    ASSERT_TRUE(pumpFor(5s, [&] { return comm->SendDataEmpty() && emptyEvents >= 1; }));
    pumpFor(100ms, [] { return false; });

    int before = emptyEvents;
    const uint8_t ten[10] = {};
    ASSERT_TRUE(comm->WriteData(ten, sizeof ten));
    EXPECT_EQ(pty.readMaster(10, 5000).size(), 10u);
    ASSERT_TRUE(pumpFor(5s, [&] { return emptyEvents == before + 1; }));
    pumpFor(200ms, [] { return false; });
    EXPECT_EQ(emptyEvents, before + 1);
    EXPECT_TRUE(comm->SendDataEmpty());
    EXPECT_EQ(hangups, 0);
}

TEST_F(TCommRealTime, LineSettingsReadBackOnThePty) {
    comm->OpenPort();
    termios t = pty.slaveAttr();
    EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

    struct Case {
        LineSettings s;
        speed_t speed;
        bool cstopb;
        tcflag_t parity;
    };
    const Case cases[] = {
        {{9600, Parity::Mark, StopBits::One}, B9600, false, PARENB | PARODD | CMSPAR},
        {{230400, Parity::None, StopBits::Two}, B230400, true, 0},
        {{115200, Parity::Space, StopBits::OneHalf}, B115200, true, PARENB | CMSPAR},
        {{9600, Parity::Even, StopBits::One}, B9600, false, PARENB},
    };
    for (const auto& c : cases) {
        comm->setLineSettings(c.s);  // applied at once while open
        EXPECT_EQ(comm->lineSettings(), c.s);
        termios u = pty.slaveAttr();
        EXPECT_EQ(cfgetospeed(&u), c.speed) << c.s.baud;
        EXPECT_EQ(cfgetispeed(&u), c.speed) << c.s.baud;
        EXPECT_EQ((u.c_cflag & CSTOPB) != 0, c.cstopb) << c.s.baud;
        // A pty always reads back PARENB clear and CS8; the kind of parity
        // stays visible in PARODD and CMSPAR.
        EXPECT_EQ(u.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR)) << c.s.baud;
    }

    // Storing an unchanged value does not touch the line; a changed one does.
    termios mine = pty.slaveAttr();
    cfsetospeed(&mine, B19200);
    cfsetispeed(&mine, B19200);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &mine), 0);
    comm->setLineSettings(comm->lineSettings());
    comm->setReadIntervalTimeout(50);
    termios after = pty.slaveAttr();
    EXPECT_EQ(cfgetospeed(&after), speed_t{B19200});
    comm->setBaudRate(230400);
    after = pty.slaveAttr();
    EXPECT_EQ(cfgetospeed(&after), speed_t{B230400});
}

TEST_F(TCommRealTime, CloseDuringLongWriteIsBounded) {
    comm->OpenPort();
    // Nobody reads the master: the pty fills and the transmit thread waits.
    const auto data = Pattern(4 * 1024 * 1024);
    ASSERT_TRUE(comm->WriteData(data.data(), data.size()));
    ASSERT_TRUE(comm->WriteData(data.data(), 1000));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(comm->SendDataEmpty());
    auto t0 = std::chrono::steady_clock::now();
    comm->ClosePort();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(comm->isOpen());
    EXPECT_TRUE(comm->SendDataEmpty());
}

TEST_F(TCommRealTime, VanishedPeerIsReportedAsHangupWithoutSpinning) {
    comm->OpenPort();
    const uint8_t last[] = {0xAA, 0xBB};
    ASSERT_TRUE(pty.writeMaster(last, 2));
    ASSERT_TRUE(pumpFor(5s, [&] { return received.size() == 2; }));
    pty.closeMaster();
    ASSERT_TRUE(pumpFor(5s, [&] { return hangups >= 1; }));
    // A write to the vanished device fails in the transmit thread, which
    // asks for the hang-up too; neither thread keeps running.
    const uint8_t b[] = {1};
    comm->WriteData(b, 1);
    pumpFor(300ms, [] { return false; });
    double cpu0 = ProcessCpuSeconds();
    pumpFor(500ms, [] { return false; });
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.1);
    EXPECT_LE(hangups, 2);
    auto t0 = std::chrono::steady_clock::now();
    comm->ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(TCommRealTime, ChunksPostedBeforeDestructionAreDropped) {
    comm->OpenPort();
    const uint8_t b[] = {1, 2, 3};
    ASSERT_TRUE(pty.writeMaster(b, 3));
    std::this_thread::sleep_for(300ms);  // the chunk is posted, not yet pumped
    comm.reset();
    pump.processEvents();
    EXPECT_TRUE(received.empty());
}

TEST_F(TCommRealTime, DiscardNulDropsZeroBytes) {
    TCommProperties p = comm->properties();
    p.IgnoreNullChar = true;
    comm->setProperties(p);
    comm->OpenPort();
    const uint8_t b[] = {'a', 0, 'b', 0, 0, 'c'};
    ASSERT_TRUE(pty.writeMaster(b, sizeof b));
    ASSERT_TRUE(pumpFor(5s, [&] { return received.size() >= 3; }));
    pumpFor(100ms, [] { return false; });
    EXPECT_EQ(std::string(received.begin(), received.end()), "abc");
}

}  // namespace
