// Runs a program to its end with its standard output and error kept apart,
// for tests of the command line as a user meets it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace vkm::test {

struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;  // standard output
    std::string err;  // standard error
    long maxRssKb = 0;  // the program's peak memory
    double seconds = 0;
    bool timedOut = false;  // killed after RunOptions::timeoutMs
};

struct RunOptions {
    std::string stdoutPath;  // instead of capturing it (for example /dev/full)
    std::string stdinPath = "/dev/null";
    int timeoutMs = 60000;   // then the program is killed
};

inline ProgramRun RunProgram(const std::vector<std::string>& argv, const RunOptions& o = {}) {
    TempDir dir;
    const std::string outPath = o.stdoutPath.empty() ? dir.file("out") : o.stdoutPath;
    const std::string errPath = dir.file("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, o.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ProgramRun r;
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
        int st = 0;
        rusage ru{};
        // Looks in every 5 ms (a test helper; the programs themselves never poll).
        for (;;) {
            const pid_t w = wait4(pid, &st, WNOHANG, &ru);
            if (w == pid) break;
            if (w < 0) break;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(o.timeoutMs)) {
                r.timedOut = true;
                kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.maxRssKb = ru.ru_maxrss;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    if (o.stdoutPath.empty()) r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

}  // namespace vkm::test
