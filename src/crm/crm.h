// The exchange with the local CRM program through two text files in the
// CRM folder: the request (CRMREQ.txt) is written, the program (an
// executable "crm" in that folder, or the program the settings name) runs
// with that folder as its working directory, and its response (CRMOUT.txt)
// is read. Screen captures go to the folder "VKM" in it.
//
// Requests, one item a line, each line ended by CR LF:
//   "1" [key]                           fetch the current customer (response:
//                                       at least five lines, line 1 the key)
//   "2" key, key + yyyymmdd, path, text  insert a file into the customer's record
//   "3" key                             print the customer's document
//
// The response file is removed before each request, so a file left by an
// earlier run never passes for an answer. Failures raise ECrmError with the
// request's text; reason() says why.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ports.h"
#include "crm/run_and_wait.h"

namespace vkm::crm {

constexpr const char* kRequestFile = "CRMREQ.txt";
constexpr const char* kResponseFile = "CRMOUT.txt";
constexpr const char* kCaptureFolder = "VKM";
constexpr const char* kProgramName = "crm";
constexpr const char* kFolderEnv = "VKM_CRM_DIR";

constexpr const char* kGetCustomerError = "Got customer information from CRM error!";
constexpr const char* kInsertFileError = "Inserted file to CRM error!";
constexpr const char* kPrintError = "CRM printed document error!";

// A failed exchange: what() is the request's error text, reason() why.
class ECrmError : public std::runtime_error {
public:
    ECrmError(const std::string& text, std::string reason) : std::runtime_error(text), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The customer record from a response: line 1 is the key the later
// requests use; lines 2 to 5 are kept as they are.
struct TCustomerInfo {
    std::array<std::string, 5> Lines;
    const std::string& key() const { return Lines[0]; }
};

struct CrmSettings {
    // The CRM folder; empty: $VKM_CRM_DIR, else "crm" in the user's data
    // folder ($XDG_DATA_HOME/velkora/crm, ~/.local/share/velkora/crm).
    std::string folder;
    // The program; empty: "crm" in the CRM folder. Run without arguments.
    std::string program;
    // The longest wait for one run of the program.
    uint64_t limitMs = 15 * 60 * 1000;
};

// The CRM folder the settings lead to; empty when there is none (no home
// folder), with *why saying so.
std::string CrmFolder(const CrmSettings& settings, std::string* why = nullptr);

// Request texts (each line ended by CR LF). Items must not hold CR or LF:
// one would end its line early and smuggle in another.
std::string RequestGetCustomer(const std::string& key);
std::string RequestInsertFile(const std::string& key, const std::string& date, const std::string& path,
                              const std::string& text);
std::string RequestPrint(const std::string& key);
// The customer record from a response's text (lines ended by LF or CR LF);
// false when it has fewer than five lines.
bool ParseCustomerInfo(const std::string& response, TCustomerInfo& out);
// Today's local date as yyyymmdd.
std::string TodayYyyymmdd();

class Crm {
public:
    // The pump and clock the wait for the program runs on (the front end's).
    Crm(EventPump& pump, Clock& clock, CrmSettings settings = {});

    // The folder, its files and the program (as the settings resolve them).
    const std::string& folder() const { return folder_; }
    std::string requestPath() const;
    std::string responsePath() const;
    std::string program() const;
    // The capture folder, made when missing; empty on failure (*why says why).
    std::string captureFolder(std::string* why = nullptr) const;

    // Stops the program's run and the wait (see RunRequest::cancel).
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    // The date of request 2 (default: today's); tests fix it.
    void setDateSource(std::function<std::string()> today) { today_ = std::move(today); }

    // Writes the request, removes any old response, runs the program and
    // waits; true when the response file exists afterwards. lastError()
    // says why not.
    bool CrmExchange(const std::string& request);
    // Request "1" (with the key when it is not empty) and the response's
    // first five lines into customer(). Throws ECrmError.
    bool CrmGetCustomer(const std::string& key);
    // Request "2". Throws ECrmError.
    bool CrmInsertFile(const std::string& key, const std::string& path, const std::string& text);
    // Request "3". Throws ECrmError.
    bool CrmPrint(const std::string& key);

    const TCustomerInfo& customer() const { return customer_; }
    const std::string& lastError() const { return lastError_; }
    // How the program's last run ended.
    const RunResult& lastRun() const { return lastRun_; }

private:
    bool fail(std::string why);

    EventPump& pump_;
    Clock& clock_;
    CrmSettings settings_;
    std::string folder_;
    std::string folderError_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::function<std::string()> today_;
    TCustomerInfo customer_;
    std::string lastError_;
    RunResult lastRun_;
};

}  // namespace vkm::crm
