// Programs started by the real-time tests: a child with its stdout on a
// pipe (read line by line), and a vkm-sim server serving one card.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vkm::test {

inline const std::string kSimBinary = std::string(VKM_BINARY_DIR) + "/sim/vkm-sim";
inline const std::string kCliBinary = std::string(VKM_BINARY_DIR) + "/cli/vkm";

// Runs a program with its stdout on a pipe; killed and reaped on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line of output, waiting at most timeoutMs.
    std::string firstLine(int timeoutMs) { return nextLine(timeoutMs); }
    // The next line of output (without its line feed), waiting at most
    // timeoutMs; empty when none came.
    std::string nextLine(int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pending_.find('\n') == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return "";
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            pending_.append(buf, static_cast<size_t>(n));
        }
        const size_t nl = pending_.find('\n');
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
    }
    void signal(int sig) {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
    }
    // Waits up to timeoutMs for the program to end: its exit status, or -1.
    int waitExit(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return -1;
            usleep(10000);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // All output until the program ends; returns its exit status.
    int finish(std::string& output) {
        output += pending_;
        pending_.clear();
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// A vkm-sim server serving one card; path() is its pty.
struct SimServer {
    explicit SimServer(std::vector<std::string> args) : child(Build(std::move(args))), pty(child.firstLine(5000)) {}
    static std::vector<std::string> Build(std::vector<std::string> args) {
        args.insert(args.begin(), kSimBinary);
        return args;
    }
    Child child;
    std::string pty;
};

// Runs vkm on the port with the arguments; its exit status and stdout.
inline std::pair<int, std::string> RunVkm(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {kCliBinary, "--port", port});
    Child cli(args);
    std::string out;
    const int status = cli.finish(out);
    return {status, out};
}

}  // namespace vkm::test
