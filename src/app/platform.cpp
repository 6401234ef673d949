#include "app/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vkm {

// ---------------------------------------------------------------------------
// Operating system and priority

uint8_t GetOSVersionInfo() { return 5; }

int PriorityNiceValue(uint8_t osVersionCode, int kind) {
    if (osVersionCode < 2 || osVersionCode > 4) return -1000;
    if (kind == 1) return 0;    // normal
    if (kind == 2) return -10;  // high
    return -1000;
}

bool SetPriority(uint8_t osVersionCode, int kind) {
    int nice = PriorityNiceValue(osVersionCode, kind);
    if (nice == -1000) return false;
    // Raising the priority needs privileges; without them the scan simply
    // runs at normal priority.
    return setpriority(PRIO_PROCESS, 0, nice) == 0;
}

// ---------------------------------------------------------------------------
// Launching a program detached

namespace {

std::string findOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string{};
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = rest.find(':');
        // An empty PATH entry means the current folder.
        const std::string_view dir = colon == 0 || rest.empty() ? std::string_view(".") : rest.substr(0, colon);
        std::string candidate;
        candidate.reserve(dir.size() + 1 + program.size());
        candidate.append(dir).append(1, '/').append(program);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

bool LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children need is prepared before fork: after fork only
    // async-signal-safe calls are made (other threads may hold locks).
    std::string exe = findOnPath(program);
    if (exe.empty()) return false;
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Intermediate child: start the grandchild and leave at once, so the
        // grandchild is adopted by init and never becomes our zombie.
        pid_t grand = fork();
        if (grand == 0) {
            setsid();
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, STDIN_FILENO);
                if (devnull > STDERR_FILENO) close(devnull);
            }
            execve(exe.c_str(), argv.data(), environ);
            _exit(127);
        }
        _exit(grand < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OpenUrlWithXdgOpen(const std::string& url) { return LaunchDetached("xdg-open", {url}); }

}  // namespace vkm
