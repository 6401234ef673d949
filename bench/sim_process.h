// vkm-sim as a child process for the benchmarks that drive the real serial
// path (TComm over a pty).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vkm::bench {

// vkm-sim as a child process; pty() is its terminal.
class SimProcess {
public:
    // Looks for vkm-sim in sim/ under the directory two levels above the running executable,
    // starts it with its stdout on a pipe and its stderr on /dev/null, and takes the first line it
    // prints as the pty path.
    explicit SimProcess(std::vector<std::string> args) {
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
        const std::string sim = (exe.parent_path().parent_path() / "sim" / "vkm-sim").string();
        args.insert(args.begin(), sim);
        int fds[2];
        // When the pipe cannot be made, pid_ stays -1 and pty_ stays empty, so the destructor does
        // nothing.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, sim.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its write end so that read() sees end of file once the child exits or
        // closes its stdout.
        close(fds[1]);
        std::string line;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        // Reads one byte at a time until a newline arrives; each poll waits at most 5000 ms, and a
        // timeout, end of file or error ends the loop.
        while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0 && read(fds[0], &c, 1) == 1)
            line += c;
        close(fds[0]);
        // Output that does not end in a newline counts as no pty, and pty() stays empty.
        if (!line.empty() && line.back() == '\n') pty_ = line.substr(0, line.size() - 1);
    }
    // SIGTERM and then a blocking waitpid, so the child is reaped before the object goes away.
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Copying is deleted so that only one object signals and waits for the child.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    const std::string& pty() const { return pty_; }

private:
    pid_t pid_ = -1;
    std::string pty_;
};

}  // namespace vkm::bench
