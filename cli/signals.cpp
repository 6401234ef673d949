/*
 * Turns SIGINT, SIGTERM and SIGHUP into tasks on an event pump through a signalfd, watched by one
 * thread that also waits on an eventfd used by stop to end it.
 */
#include "cli/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vkm::cli {

SignalsToPump::SignalsToPump() {
    sigemptyset(&mask_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask_, sig);
    ::pthread_sigmask(SIG_BLOCK, &mask_, &old_);
    sigfd_ = ::signalfd(-1, &mask_, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without the descriptors the signals keep their default action.
    if (!ok()) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

SignalsToPump::~SignalsToPump() {
    stop();
    if (sigfd_ >= 0) ::close(sigfd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalsToPump::stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    // Any nonzero count makes stopFd_ readable, which wakes the poll below.
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
    thread_.join();
}

void SignalsToPump::start(EventPump& pump, std::function<void(int)> onSignal) {
    if (!ok()) return;
    thread_ = std::thread([this, &pump, onSignal = std::move(onSignal)] {
        for (;;) {
            pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            // A timeout of -1 waits with no limit; EINTR retries, and any other error ends the
            // thread.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop event is checked first, so a signal still pending at stop is not posted.
            if (fds[1].revents) return;
            signalfd_siginfo si{};
            if (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                const int sig = static_cast<int>(si.ssi_signo);
                // onSignal runs on the pump's thread, not on this one.
                pump.post([onSignal, sig] { onSignal(sig); });
            }
        }
    });
}

}  // namespace vkm::cli
