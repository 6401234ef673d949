// A pseudo-terminal pair for driving a serial component in tests: the
// component opens slavePath(), the test plays the device on master().
// The pair also holds a descriptor of its own on the slave, so settings can
// be read back with tcgetattr and the line does not hang up when the
// component closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkm::test {

class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
        slavePath_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ < 0) fail("open slave");
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ~PtyPair() {
        closeMaster();
        if (slave_ >= 0) ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // The device vanishing: the slave side sees a hang-up.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    termios slaveAttr() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }

    // Writes all bytes to the master; false if that takes over timeoutMs.
    bool writeMaster(const uint8_t* data, size_t len, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t off = 0;
        while (off < len) {
            ssize_t w = ::write(master_, data + off, len - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (!waitFor(POLLOUT, deadline)) return false;
        }
        return true;
    }
    bool writeMaster(const std::vector<uint8_t>& v, int timeoutMs = 10000) {
        return writeMaster(v.data(), v.size(), timeoutMs);
    }

    // Reads from the master until n bytes came or timeoutMs passed.
    std::vector<uint8_t> readMaster(size_t n, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        while (out.size() < n) {
            size_t want = std::min(sizeof buf, n - out.size());
            ssize_t r = ::read(master_, buf, want);
            if (r > 0) {
                out.insert(out.end(), buf, buf + r);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) break;
            if (!waitFor(POLLIN, deadline)) break;
        }
        return out;
    }

private:
    [[noreturn]] static void fail(const char* what) { throw std::runtime_error(std::string("PtyPair: ") + what); }

    bool waitFor(short events, std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master_, events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace vkm::test
