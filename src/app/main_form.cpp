/*
 * Runs the main window's lifetime and its periodic card detection, plus start-up helpers: process
 * priority, an HTTP query for the published version, and detached launching of external programs.
 * DetectionTimer turns the session's EventPump into a periodic timer by re-posting itself on each
 * firing. MainForm owns one; its Timer1Timer callback either runs the detect hook or, when a
 * detection is pending and no operation is busy, restarts the timer at the idle or connected
 * interval. FormShow starts the timer, which acts only while AutoDetect is set, as FormCreate
 * leaves it. FormClose stops the timer, releases the cartridge and closes the port.
 */
#include "app/main_form.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/logs.h"
#include "app/version.h"

// Declared for execve, so the launched program inherits this process's environment.
extern char** environ;

namespace vkm {

// ---------------------------------------------------------------------------
// DetectionTimer

DetectionTimer::DetectionTimer(EventPump& pump, Clock& clock, std::function<void()> onFire)
    : pump_(pump), clock_(clock), onFire_(std::move(onFire)) {}

// Disarming leaves no pending post in the pump that captures this destroyed timer.
DetectionTimer::~DetectionTimer() { disarm(); }

void DetectionTimer::arm() {
    // Any pending post is cancelled first, so each timer has at most one firing outstanding.
    disarm();
    if (!enabled_ || interval_ == 0) return;  // a zero interval never fires
    // The due time is absolute: now 10000 ms with interval 500 gives 10500.
    dueMs_ = clock_.nowMs() + interval_;
    timer_ = pump_.postAt(dueMs_, [this] { fire(); });
}

void DetectionTimer::disarm() {
    if (timer_ != 0) pump_.cancelTimer(timer_);
    timer_ = 0;
    dueMs_ = 0;
}

void DetectionTimer::fire() {
    // The post that ran is spent; clearing its id keeps arm's disarm from cancelling it again.
    timer_ = 0;
    // Re-arm before the handler runs, so a handler that stops the timer
    // cancels the next period.
    arm();
    if (onFire_) onFire_();
}

void DetectionTimer::start() {
    // Starting a running timer does nothing, so its pending due time is kept rather than pushed
    // back.
    if (enabled_) return;
    enabled_ = true;
    arm();
}

void DetectionTimer::stop() {
    enabled_ = false;
    disarm();
}

void DetectionTimer::setInterval(uint32_t ms) {
    // A new interval restarts a running timer's period from now; an equal interval leaves it
    // untouched.
    if (ms == interval_) return;
    interval_ = ms;
    if (enabled_) arm();
}

// ---------------------------------------------------------------------------
// Operating system and priority

uint8_t GetOSVersionInfo() { return 5; }

int PriorityNiceValue(uint8_t osVersionCode, int kind) {
    // Only codes 2 to 4 with kind 1 or 2 map to a nice value; -1000 marks every other case.
    if (osVersionCode < 2 || osVersionCode > 4) return -1000;
    if (kind == 1) return 0;    // normal
    if (kind == 2) return -10;  // high
    return -1000;
}

bool SetPriority(uint8_t osVersionCode, int kind) {
    int nice = PriorityNiceValue(osVersionCode, kind);
    // On the marker the priority is left as it is, and false is returned.
    if (nice == -1000) return false;
    // Raising the priority needs privileges; without them the scan simply
    // runs at normal priority.
    return setpriority(PRIO_PROCESS, 0, nice) == 0;
}

// ---------------------------------------------------------------------------
// Version query

namespace {

constexpr size_t kMaxVersionBody = 4096;

struct Body {
    std::string text;
    bool overflow = false;
};

size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * nmemb;
    // A body that would grow past kMaxVersionBody is refused; the flag lets the caller tell this
    // abort from a network failure.
    if (body->text.size() + n > kMaxVersionBody) {
        body->overflow = true;
        return 0;  // aborts the transfer
    }
    body->text.append(data, n);
    return n;
}

// Lets unique_ptr call curl_easy_cleanup on every return path.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Returns the trimmed response body; returns empty for no base URL, any curl failure, an oversize
// body, an HTTP status of 400 or above, or no status.
std::string FetchPublishedVersion(const VersionCheckSettings& cfg) {
    if (cfg.baseUrl.empty()) return {};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {};
    std::string url = cfg.baseUrl;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += kVersionQueryPath;
    Body body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when the process
    // has other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, cfg.totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
#if LIBCURL_VERSION_NUM >= 0x075500
    // Both the first request and any redirect are limited to http and https.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK || body.overflow) return {};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Status 0 means no HTTP response code was recorded.
    if (status >= 400 || status == 0) return {};
    // Trailing CR, LF, blank and tab are trimmed, so a body ending in a line break can still equal
    // kVersionText.
    std::string& t = body.text;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
    return t;
}

// Only app mode 2 queries. The result is true only when a non-empty version other than this one
// was published, after the user is told and the member page is opened.
bool check_is_newest_version(Session& s, const VersionCheckSettings& cfg) {
    Debug_function_trace(s, "check_is_newest_version");
    if (s.edition.appMode != 2) return false;
    std::string published = FetchPublishedVersion(cfg);
    // An empty answer carries no version: treated like a failed query.
    if (published.empty() || published == kVersionText) return false;
    s.host.messageBox(Msg(s, msg::NewVersion), MsgKind::Information);
    s.host.openUrl(cfg.memberPageUrl);
    return true;
}

// ---------------------------------------------------------------------------
// Launching a program detached

namespace {

// A name containing a slash is checked as given. Other names are tried in each PATH folder in
// order, with a default list when PATH is unset, and the first executable candidate wins.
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
        // The last entry has no colon, so the loop ends after trying it.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

// Returns true when the intermediate child exits with 0, that is, when the grandchild was forked.
// Whether execve then succeeded is not reported.
bool LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children need is prepared before fork: after fork only
    // async-signal-safe calls are made (other threads may hold locks).
    std::string exe = findOnPath(program);
    if (exe.empty()) return false;
    // argv[0] is the name as given, not the resolved path. argvStore owns the strings that argv
    // points to, so it must live until execve.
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
            // setsid moves the grandchild out of this process's session and away from its
            // controlling terminal.
            setsid();
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, STDIN_FILENO);
                // devnull is closed only when it is not itself one of the three standard
                // descriptors.
                if (devnull > STDERR_FILENO) close(devnull);
            }
            execve(exe.c_str(), argv.data(), environ);
            // 127 is the usual exit status for a failed exec. _exit skips the parent's atexit
            // handlers and buffered output in the child.
            _exit(127);
        }
        _exit(grand < 0 ? 1 : 0);
    }
    int status = 0;
    // Reaps the intermediate child, retrying while a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OpenUrlWithXdgOpen(const std::string& url) { return LaunchDetached("xdg-open", {url}); }

// ---------------------------------------------------------------------------
// MainForm

namespace {
std::string programDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().empty()) return "./";
    std::string dir = exe.parent_path().string();
    if (dir.back() != '/') dir += '/';
    return dir;
}
}  // namespace

// The timer's callback captures this; timer1_ is a member and dies with the form, so the callback
// never outlives it.
MainForm::MainForm(Session& s, Hooks hooks, Settings settings)
    : s_(s), hooks_(std::move(hooks)), settings_(std::move(settings)), timer1_(s.pump, s.clock, [this] { Timer1Timer(); }) {}

std::string MainForm::WindowTitle() const {
    uint8_t lang = s_.edition.uiLanguage;
    // App mode 3 takes its whole title from the second catalogue.
    if (s_.edition.appMode == 3)
        return std::string(MessageText(0, lang, Catalog::Bmw)) + " " + std::string(MessageText(1, lang, Catalog::Bmw));
    std::string t = std::string(MessageText(msg::AppName, lang)) + " ";
    if (s_.edition.appMode == 0) t += std::string(MessageText(msg::Debug, lang)) + " ";
    if (s_.edition.appMode == 1) t += std::string(MessageText(msg::RnD, lang)) + " ";
    return t + std::string(MessageText(msg::Version, lang));
}

void MainForm::FormCreate() {
    Debug_function_trace(s_, "FormCreate");
    SessionState& st = s_.st;
    st.AutoDetect = true;
    st.Flag_test_busy = false;
    openDir_ = programDirectory();

    // Sector-sized fill buffers of 0xFF and 0x00 are made once here and released in FormClose.
    st.BlankSector.assign(kSectorSize, 0xFF);
    st.ZeroSector.assign(kSectorSize, 0x00);
    st.BulkStream.clear();

    st.ReceiveMode = 1;
    st.ReplyComplete = false;
    st.Connected = false;
    st.OperationBusy = false;
    st.DetectPending = false;
    st.DebugLogOn = true;
    st.DebugFilter = true;
    st.ReplyCount = 0;
    st.ProgressTick = 0;
    st.ProgressDots.clear();
    timer1_.stop();

    st.OsVersionCode = GetOSVersionInfo();
    s_.link.setReadIntervalTimeout(kReadIntervalTimeoutMs);

    check_is_newest_version(s_, settings_.version);

    // Every edition gets its count, the installer edition 5 as well: with no
    // re-send allowed, a long transfer would give up on its first silence.
    st.RetryCount = s_.edition.retryCount();
    // Mode 2 sets its programming bars to zero (0 of 1 steps) at start.
    if (s_.edition.appMode == 2) UI_Program_ProgressBar_Status(s_, 0, 1);

    s_.host.setWindowTitle(WindowTitle());
}

void MainForm::FormShow() {
    Debug_function_trace(s_, "FormShow");
    UI_Device_status(s_, Msg(s_, msg::Detecting), colour::Black);
    if (s_.st.OsVersionCode == 1) s_.host.messageBox(Msg(s_, msg::OtherProgramsWarning), MsgKind::Information);
    if (s_.st.OsVersionCode == 2 && hooks_.is_sp3_driver && hooks_.is_sp3_driver()) {
        // The driver must be replaced first: no detection in this session.
        bool changed = hooks_.change_usb_driver && hooks_.change_usb_driver();
        if (changed)
            s_.host.showNote(Msg(s_, msg::UsbDriverChanged));
        else
            s_.host.messageBox(std::string(kUsbDriverChangeFailed), MsgKind::Error);
        return;
    }
    timer1_.setInterval(DetectIntervalIdle);
    timer1_.start();
}

void MainForm::runDetect() {
    if (hooks_.Function_Detect) hooks_.Function_Detect();
}

void MainForm::Timer1Timer() {
    Debug_function_trace(s_, "Timer1Timer");
    SessionState& st = s_.st;
    // Stopping first leaves the timer off unless the last branch restarts it; after running
    // detection it stays stopped.
    timer1_.stop();
    if (!st.AutoDetect) return;
    if (!st.DetectPending) {
        runDetect();
        return;
    }
    if (st.OperationBusy) return;  // re-armed when the operation ends
    UI_Device_status(s_, Msg(s_, msg::Detecting), colour::Black);
    // A connected card is polled at DetectIntervalConnected, otherwise at DetectIntervalIdle.
    timer1_.setInterval(st.Connected ? DetectIntervalConnected : DetectIntervalIdle);
    timer1_.start();
    st.DetectPending = false;
}

void MainForm::FormClose() {
    Debug_function_trace(s_, "FormClose");
    timer1_.stop();
    if (hooks_.releaseCartridge) hooks_.releaseCartridge();
    // Port errors while closing are not reported.
    try {
        s_.link.ClosePort();
    } catch (...) {
    }
    SessionState& st = s_.st;
    // Swapping with an empty vector releases the storage, which clear() would keep.
    std::vector<uint8_t>().swap(st.BlankSector);
    std::vector<uint8_t>().swap(st.ZeroSector);
    std::vector<uint8_t>().swap(st.BulkStream);
}

void MainForm::Button_detect_deviceClick() {
    Debug_function_trace(s_, "Button_detect_deviceClick");
    runDetect();
}

void MainForm::Button_BMW_ProgramData_AutoDetectClick() {
    Debug_function_trace(s_, "Button_BMW_ProgramData_AutoDetectClick");
    runDetect();
}

void MainForm::Button_BMW_Factory_DetectClick() {
    Debug_function_trace(s_, "Button_BMW_Factory_DetectClick");
    runDetect();
}

}  // namespace vkm
