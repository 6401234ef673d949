/*
 * Talks to an external CRM program through files in a shared folder. Each exchange writes the
 * request atomically, removes any old response, runs the program and waits for it, then checks
 * that a response file appeared. The request builders produce CRLF lines, each request starting
 * with its command number: 1 gets a customer, 2 inserts a file, 3 prints. The public Crm methods
 * refuse fields holding line breaks, and on any failure they throw ECrmError carrying lastError_.
 * The folder is resolved once, at construction.
 */
#include "crm/crm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/atomic_file.h"
#include "app/plain_file.h"

namespace vkm::crm {

namespace {

// A response larger than this is no customer record.
constexpr size_t kMaxResponseBytes = 1 << 20;

std::string Line(const std::string& item) { return item + "\r\n"; }

// Either CR or LF alone would split a field into extra request lines and shift every later line.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Reads the response when it is a plain file of at most kMaxResponseBytes.
bool ReadResponse(const std::string& path, std::string& out, std::string& why) {
    std::vector<uint8_t> bytes;
    // The lower bound is 0, so an empty response is read and only fails later in
    // ParseCustomerInfo; BadSize therefore means too large.
    const PlainFileRead r = ReadPlainFile(path, 0, kMaxResponseBytes, bytes);
    switch (r.status) {
        case PlainFileRead::Status::Ok: out.assign(bytes.begin(), bytes.end()); return true;
        case PlainFileRead::Status::CannotOpen:
            why = "cannot open the CRM's response " + path + ": " + std::strerror(r.err);
            break;
        case PlainFileRead::Status::ReadFailed:
            why = "cannot read the CRM's response " + path + ": " + std::strerror(r.err);
            break;
        case PlainFileRead::Status::NotPlain: why = "the CRM's response " + path + " is not a plain file"; break;
        case PlainFileRead::Status::BadSize:
            why = "the CRM's response " + path + " has " + std::to_string(r.size) + " bytes, too many for a customer record";
            break;
        case PlainFileRead::Status::Changed:
            why = "the CRM's response " + path + " changed its size while it was read";
            break;
    }
    return false;
}

}  // namespace

// Checked in order: the setting, the variable kFolderEnv, XDG_DATA_HOME, then HOME; unset or empty
// values are skipped. With only HOME=/home/u set, the folder is /home/u/.local/share/velkora/crm.
std::string CrmFolder(const CrmSettings& settings, std::string* why) {
    if (!settings.folder.empty()) return settings.folder;
    if (const char* env = std::getenv(kFolderEnv); env && *env) return env;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/velkora/crm";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/velkora/crm";
    if (why) *why = "there is no CRM folder: set one, or VKM_CRM_DIR, or HOME";
    return {};
}

// An empty key sends only "1\r\n"; the key "K7" gives "1\r\nK7\r\n".
std::string RequestGetCustomer(const std::string& key) { return Line("1") + (key.empty() ? "" : Line(key)); }

std::string RequestInsertFile(const std::string& key, const std::string& date, const std::string& path,
                              const std::string& text) {
    // The key is sent twice: on its own, then with the date string appended directly, with no
    // separator.
    return Line("2") + Line(key) + Line(key + date) + Line(path) + Line(text);
}

std::string RequestPrint(const std::string& key) { return Line("3") + Line(key); }

// Each entry of info.Lines takes the next line in order, with a trailing CR removed. It fails if
// the text ends before every entry is filled, and any text after that is ignored. out is assigned
// only on success. The last line needs no newline, but "a\nb\n" for three lines fails, because
// nothing follows the final newline.
bool ParseCustomerInfo(const std::string& response, TCustomerInfo& out) {
    TCustomerInfo info;
    size_t at = 0;
    for (std::string& line : info.Lines) {
        if (at >= response.size()) return false;
        size_t end = response.find('\n', at);
        if (end == std::string::npos) end = response.size();
        line = response.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
    }
    out = std::move(info);
    return true;
}

std::string TodayYyyymmdd() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local struct rather than shared static storage.
    localtime_r(&now, &local);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &local);
    return b;
}

// today_ is called at each insert, so the date is the one at the time of the request. A folder
// error is kept and reported by every exchange.
Crm::Crm(EventPump& pump, Clock& clock, CrmSettings settings)
    : pump_(pump), clock_(clock), settings_(std::move(settings)), today_(TodayYyyymmdd) {
    folder_ = CrmFolder(settings_, &folderError_);
}

std::string Crm::requestPath() const { return folder_ + "/" + kRequestFile; }
std::string Crm::responsePath() const { return folder_ + "/" + kResponseFile; }
std::string Crm::program() const {
    return settings_.program.empty() ? folder_ + "/" + kProgramName : settings_.program;
}

std::string Crm::captureFolder(std::string* why) const {
    if (folder_.empty()) {
        if (why) *why = folderError_;
        return {};
    }
    const std::string dir = folder_ + "/" + kCaptureFolder;
    std::error_code ec;
    // The folder is created on each call; a folder that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (why) *why = "cannot make the capture folder " + dir + ": " + ec.message();
        return {};
    }
    return dir;
}

// It always returns false, so callers can write "return fail(...)".
bool Crm::fail(std::string why) {
    lastError_ = std::move(why);
    return false;
}

bool Crm::CrmExchange(const std::string& request) {
    // Cleared first, so lastError_ and lastRun_ describe only this exchange.
    lastError_.clear();
    lastRun_ = RunResult{};
    if (folder_.empty()) return fail(folderError_);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fail("cannot make the CRM folder " + folder_ + ": " + ec.message());
    if (FileWriteResult w = WriteFileAtomic(requestPath(), std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        !w)
        return fail("cannot write the request " + requestPath() + ": " + w.error);
    // An answer left from an earlier run must not count for this one.
    if (::unlink(responsePath().c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove the old response " + responsePath() + ": " + std::strerror(errno));

    RunRequest rq;
    rq.program = program();
    rq.workingDirectory = folder_;
    rq.limitMs = settings_.limitMs;
    rq.cancel = cancel_;
    lastRun_ = RunAndWait(pump_, clock_, rq);
    // A run that did not end is reported with the run's own error.
    if (!lastRun_.ended()) return fail(lastRun_.error);
    // The program's exit status is not examined: the response file is the answer.
    struct stat st {};
    // Only the response's existence is checked here; lstat also succeeds for a symbolic link, and
    // ReadResponse later refuses anything that is not a plain file.
    if (::lstat(responsePath().c_str(), &st) != 0)
        return fail(program() + " ended (exit status " + std::to_string(lastRun_.exitCode) + ") without writing " +
                    responsePath());
    return true;
}

// It returns true or throws, never false; customer_ changes only when the response parses.
bool Crm::CrmGetCustomer(const std::string& key) {
    if (HasLineBreak(key)) throw ECrmError(kGetCustomerError, "the customer key holds a line break");
    if (!CrmExchange(RequestGetCustomer(key))) throw ECrmError(kGetCustomerError, lastError_);
    std::string text, why;
    if (!ReadResponse(responsePath(), text, why)) throw ECrmError(kGetCustomerError, why);
    if (!ParseCustomerInfo(text, customer_))
        throw ECrmError(kGetCustomerError, "the CRM's response " + responsePath() +
                                               " has fewer than the five lines of a customer record");
    return true;
}

bool Crm::CrmInsertFile(const std::string& key, const std::string& path, const std::string& text) {
    // All three fields are checked before anything is written, so a refused request leaves the
    // folder untouched.
    if (HasLineBreak(key) || HasLineBreak(path) || HasLineBreak(text))
        throw ECrmError(kInsertFileError, "the customer key, the file path or the text holds a line break");
    if (!CrmExchange(RequestInsertFile(key, today_(), path, text))) throw ECrmError(kInsertFileError, lastError_);
    return true;
}

bool Crm::CrmPrint(const std::string& key) {
    if (HasLineBreak(key)) throw ECrmError(kPrintError, "the customer key holds a line break");
    if (!CrmExchange(RequestPrint(key))) throw ECrmError(kPrintError, lastError_);
    return true;
}

}  // namespace vkm::crm
