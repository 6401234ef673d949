/*
 * Implements the main window's detection timer, the published-version query over HTTP, and the
 * window's create, show, close and detect handlers. The timer posts one task on the event pump at
 * now plus the interval and posts the next one each time it fires. Timer1Timer stops that timer on
 * every tick and then runs detection, re-arms it, or only marks DetectPending while an operation
 * runs. In that last case the idle listener set up in the constructor restarts the timer.
 * FormCreate prepares the session state, FormShow starts the timer, and FormClose stops it and
 * closes the port.
 */
#include "shell/main_form.h"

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

#include "app/data_files.h"
#include "app/logs.h"
#include "app/version.h"
#include "protocol/protocol.h"

extern char** environ;

namespace vkm {

// ---------------------------------------------------------------------------
// DetectionTimer

DetectionTimer::DetectionTimer(EventPump& pump, Clock& clock, std::function<void()> onFire)
    : pump_(pump), clock_(clock), onFire_(std::move(onFire)) {}

DetectionTimer::~DetectionTimer() { disarm(); }

// Disarming first keeps at most one task posted. For example, at 1000 ms with a 500 ms interval,
// the task is due at 1500.
void DetectionTimer::arm() {
    disarm();
    if (!enabled_ || interval_ == 0) return;  // a zero interval never fires
    dueMs_ = clock_.nowMs() + interval_;
    timer_ = pump_.postAt(dueMs_, [this] { fire(); });
}

void DetectionTimer::disarm() {
    if (timer_ != 0) pump_.cancelTimer(timer_);
    timer_ = 0;
    dueMs_ = 0;
}

// The task that just ran is already spent, so its id is cleared before arm() so that disarm() does
// not cancel it.
void DetectionTimer::fire() {
    timer_ = 0;
    // Re-arm before the handler runs, so a handler that stops the timer
    // cancels the next period.
    arm();
    if (onFire_) onFire_();
}

// A second start() while enabled does not move the due time.
void DetectionTimer::start() {
    if (enabled_) return;
    enabled_ = true;
    arm();
}

void DetectionTimer::stop() {
    enabled_ = false;
    disarm();
}

// Setting the same interval leaves the pending due time alone. A new interval restarts the period
// from now.
void DetectionTimer::setInterval(uint32_t ms) {
    if (ms == interval_) return;
    interval_ = ms;
    if (enabled_) arm();
}

// ---------------------------------------------------------------------------
// Version query

namespace {

constexpr size_t kMaxVersionBody = 4096;

struct Body {
    std::string text;
    bool overflow = false;
};

// Gets size*nmemb bytes per call. With 4000 bytes held, a 200-byte chunk makes 4200, which is over
// the cap. Returning 0 then makes curl_easy_perform fail, and the overflow flag also forces an
// empty result.
size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * nmemb;
    if (body->text.size() + n > kMaxVersionBody) {
        body->overflow = true;
        return 0;  // aborts the transfer
    }
    body->text.append(data, n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Returns an empty string on any failure. Trailing slashes are removed from the base before the
// query path is added.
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
    // Keeps libcurl from using signals for its time-outs, which matters when other threads run.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, cfg.totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK || body.overflow) return {};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Status 0 means no response code was received.
    if (status >= 400 || status == 0) return {};
    std::string& t = body.text;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
    return t;
}

// Only the Customer edition asks. Any published version that differs from VersionText() counts as
// new, and then the function returns true after the message and the member page.
bool check_is_newest_version(Session& s, const VersionCheckSettings& cfg) {
    Debug_function_trace(s, "check_is_newest_version");
    if (!s.edition.is(AppMode::Customer)) return false;
    std::string published = FetchPublishedVersion(cfg);
    // An empty answer carries no version: treated like a failed query.
    if (published.empty() || published == VersionText()) return false;
    s.host.messageBox(Msg(s, msg::NewVersion), MsgKind::Information);
    s.host.openUrl(cfg.memberPageUrl);
    return true;
}

// ---------------------------------------------------------------------------
// MainForm

MainForm::MainForm(Session& s, Hooks hooks, Settings settings)
    : s_(s), hooks_(std::move(hooks)), settings_(std::move(settings)), timer1_(s.pump, s.clock, [this] { Timer1Timer(); }) {
    // A detection that a device change or a tick asked for during an
    // operation runs once the outermost operation has ended.
    s_.setIdleListener([this] {
        // Does nothing unless a tick or device change marked detection pending while auto-detect
        // is on.
        if (!s_.st.DetectPending || !s_.st.AutoDetect) return;
        timer1_.setInterval(DetectIntervalConnected);
        timer1_.start();
    });
}

// Clears the listener so the session cannot call into a destroyed form.
MainForm::~MainForm() { s_.setIdleListener(nullptr); }

// The Bmw edition's title is entries 0 and 1 of its own catalog. Other editions add the Debug and
// RnD words before the version text.
std::string MainForm::WindowTitle() const {
    uint8_t lang = s_.edition.uiLanguage;
    if (s_.edition.is(AppMode::Bmw))
        return std::string(MessageText(0, lang, Catalog::Bmw)) + " " + std::string(MessageText(1, lang, Catalog::Bmw));
    std::string t = std::string(MessageText(msg::AppName, lang)) + " ";
    if (s_.edition.is(AppMode::Debug)) t += std::string(MessageText(msg::Debug, lang)) + " ";
    if (s_.edition.is(AppMode::RnD)) t += std::string(MessageText(msg::RnD, lang)) + " ";
    return t + std::string(MessageText(msg::Version, lang));
}

void MainForm::FormCreate() {
    Debug_function_trace(s_, "FormCreate");
    SessionState& st = s_.st;
    st.AutoDetect = true;
    st.Flag_test_busy = false;
    openDir_ = ProgramDirectory();

    // The blank sector is kSectorSize bytes of 0xFF.
    st.BlankSector.assign(kSectorSize, 0xFF);
    Protocol(s_).reset();

    st.Connected = false;
    st.DetectPending = false;
    st.DebugLogOn = true;
    st.DebugFilter = true;
    // Nothing may fire before FormShow starts the timer.
    timer1_.stop();

    st.OsVersionCode = GetOSVersionInfo();
    s_.link.setReadIntervalTimeout(kReadIntervalTimeoutMs);

    check_is_newest_version(s_, settings_.version);

    // Every edition gets its count, the installer edition 5 as well: with no
    // re-send allowed, a long transfer would give up on its first silence.
    st.RetryCount = s_.edition.retryCount();
    if (s_.edition.is(AppMode::Customer)) UI_Program_ProgressBar_Status(s_, 0, 1);

    s_.host.setWindowTitle(WindowTitle());
}

void MainForm::FormShow() {
    Debug_function_trace(s_, "FormShow");
    UI_Device_status(s_, Msg(s_, msg::Detecting), colour::Black);
    if (s_.st.OsVersionCode == 1) s_.host.messageBox(Msg(s_, msg::OtherProgramsWarning), MsgKind::Information);
    // Both hooks are optional and are checked before they are called.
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

// Each tick stops the timer, so later ticks happen only when something restarts it. After an
// operation ends with detection pending, the first tick shows "detecting" and re-arms, and the
// second tick runs detection.
void MainForm::Timer1Timer() {
    Debug_function_trace(s_, "Timer1Timer");
    SessionState& st = s_.st;
    timer1_.stop();
    if (!st.AutoDetect) return;
    if (s_.busy()) {
        // Never in the middle of an operation: the idle listener re-arms
        // the timer once the outermost one has ended.
        st.DetectPending = true;
        return;
    }
    if (!st.DetectPending) {
        runDetect();
        return;
    }
    UI_Device_status(s_, Msg(s_, msg::Detecting), colour::Black);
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
    // Swapping with an empty vector frees the storage as well as the contents.
    std::vector<uint8_t>().swap(st.BlankSector);
    Protocol(s_).reset();
}

// The detect buttons run detection at once and do not check busy or AutoDetect.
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
