#include "crm/run_and_wait.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vkm::crm {

namespace {

// How long an ended program has between SIGTERM and SIGKILL.
constexpr uint64_t kTerminateGraceMs = 2000;

// A started program and the thread that waits for it to end and then wakes
// the pump. The thread waits without reaping (WNOWAIT), so the process id
// stays the program's until this object reaps it: a signal sent before that
// never reaches another process. Destroying it ends the program if it still
// runs, so neither the thread nor the process outlives the call.
class Child {
public:
    Child(EventPump& pump, pid_t pid) : pid_(pid) {
        waiter_ = std::thread([this, &pump] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            ended_.store(true, std::memory_order_release);
            pump.post([] {});  // wakes the wait; the pump outlives the call
        });
    }
    ~Child() {
        if (!ended()) ::kill(pid_, SIGKILL);
        waiter_.join();
        reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Collects the ended program; its exit status as the shell shows it
    // (128 + signal when a signal ended it).
    int reap() {
        if (!reaped_) {
            int st = 0;
            pid_t r;
            do {
                r = ::waitpid(pid_, &st, 0);
            } while (r < 0 && errno == EINTR);
            reaped_ = true;
            if (r == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
        }
        return code_;
    }
    void signal(int sig) const {
        if (!reaped_) ::kill(pid_, sig);
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int code_ = -1;
    std::atomic<bool> ended_{false};
    std::thread waiter_;
};

struct SpawnSetup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string FolderOf(const std::string& program) {
    const size_t slash = program.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return program.substr(0, slash);
}

}  // namespace

RunResult RunAndWait(EventPump& pump, Clock& clock, const RunRequest& rq) {
    RunResult r;
    std::string wd = rq.workingDirectory.empty() ? FolderOf(rq.program) : rq.workingDirectory;
    while (wd.size() > 1 && wd.back() == '/') wd.pop_back();

    SpawnSetup setup;
    posix_spawn_file_actions_addchdir_np(&setup.fa, wd.c_str());
    // The program starts with the usual signal handling, whatever this
    // process ignores (SIGPIPE, SIGXFSZ) or blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args;
    args.push_back(rq.program);
    args.insert(args.end(), rq.parameters.begin(), rq.parameters.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, rq.program.c_str(), &setup.fa, &setup.attr, argv.data(), environ); rc != 0) {
        r.status = RunResult::Status::StartFailed;
        r.error = "cannot start " + rq.program + " in " + wd + ": " + std::strerror(rc);
        return r;
    }

    Child child(pump, pid);
    const auto cancelled = [&rq] { return rq.cancel && rq.cancel->load(std::memory_order_acquire); };
    const auto done = [&] { return child.ended() || cancelled(); };
    const uint64_t deadline = clock.nowMs() + rq.limitMs;
    while (!done()) {
        const uint64_t now = clock.nowMs();
        if (now >= deadline) break;
        pump.pumpUntil(rq.cancel ? std::min<uint64_t>(deadline, now + kCancelLookMs) : deadline, done);
    }
    if (child.ended()) {
        r.status = RunResult::Status::Exited;
        r.exitCode = child.reap();
        return r;
    }

    // Given up on: cancelled or out of time. The program is asked to end,
    // then made to.
    if (cancelled()) {
        r.status = RunResult::Status::Cancelled;
        r.error = rq.program + " was cancelled and has been ended";
    } else {
        r.status = RunResult::Status::TimedOut;
        r.error = rq.program + " did not end within " + std::to_string(rq.limitMs / 1000) + " s and has been ended";
    }
    child.signal(SIGTERM);
    pump.pumpUntil(clock.nowMs() + kTerminateGraceMs, [&child] { return child.ended(); });
    child.signal(SIGKILL);
    return r;  // ~Child reaps it
}

}  // namespace vkm::crm
