/*
 * Reads the chosen screen captures off a generation VI card into the CRM's capture folder, then
 * files them and prints through the CRM exchange. Button_printClick binds the session's cancel
 * flag to the Crm and lends the card a list to record the saved paths in for one read. It then
 * fetches the current customer, converts each capture to a JPEG, inserts it and asks for the
 * printout. Fail records a failure in the PrintResult, logs it and shows it, so each early exit is
 * one return.
 */
#include "crm/print.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/logs.h"
#include "crm/capture.h"
#include "fs6/vkm6_card.h"

namespace vkm::crm {

namespace {

// The size check comes first so the compare never starts before the string's beginning; an empty
// tail matches any string.
bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The names the card's read-back prints: the picture endings.
bool IsCaptureName(const std::string& name) { return EndsWith(name, ".raw15") || EndsWith(name, ".raw4"); }

// The card's saved-paths list, set for one read and always taken back.
class SavedPaths {
public:
    SavedPaths(VKM6Card& vi, std::vector<std::string>& list) : vi_(vi) { vi_.setSavedPaths(&list); }
    ~SavedPaths() { vi_.setSavedPaths(nullptr); }
    SavedPaths(const SavedPaths&) = delete;
    SavedPaths& operator=(const SavedPaths&) = delete;

private:
    VKM6Card& vi_;
};

// The wait dialog while the CRM program works; the window's Cancel ends the
// wait.
class WaitDialog {
public:
    WaitDialog(Host& host, const std::string& label) : host_(host) { host_.waitDialogShow(label); }
    ~WaitDialog() { host_.waitDialogClose(); }
    WaitDialog(const WaitDialog&) = delete;
    WaitDialog& operator=(const WaitDialog&) = delete;

private:
    Host& host_;
};

// The CRM's waits look at the session's cancel while the workflow runs.
class CancelBinding {
public:
    CancelBinding(Crm& crm, const Session& s) : crm_(crm) { crm_.setCancelFlag(s.cancelFlag()); }
    ~CancelBinding() { crm_.setCancelFlag(nullptr); }
    CancelBinding(const CancelBinding&) = delete;
    CancelBinding& operator=(const CancelBinding&) = delete;

private:
    Crm& crm_;
};

// With an empty reason the log and the box show only the text; otherwise the log puts the reason
// in brackets and the box puts it on a second line. Returning r lets callers write return
// Fail(...).
PrintResult& Fail(Session& s, PrintResult& r, std::string text, std::string reason) {
    r.error = std::move(text);
    r.reason = std::move(reason);
    const std::string shown = r.reason.empty() ? r.error : r.error + "\n" + r.reason;
    s.host.infoLogAppend(r.reason.empty() ? r.error : r.error + " (" + r.reason + ")");
    s.host.messageBox(shown, MsgKind::Error);
    return r;
}

}  // namespace

// Rows whose NodeId lies outside the node table are skipped rather than looked up out of range.
std::vector<uint32_t> CaptureNodes(const VKM6Card& vi) {
    std::vector<uint32_t> nodes;
    for (const auto& row : vi.fs().catalogue()) {
        const auto& all = vi.fs().nodes();
        if (row.NodeId < all.size() && IsCaptureName(all[row.NodeId].nameText())) nodes.push_back(row.NodeId);
    }
    return nodes;
}

PrintResult Button_printClick(Session& s, VKM6Card& vi, Crm& crm, const std::vector<uint32_t>& nodes) {
    PrintResult r;
    // Without a connected card, ran stays false and nothing is shown, not even an error box.
    if (!s.st.Connected) return r;
    r.ran = true;
    Debug_function_trace(s, "Button_printClick");
    BusyScope busy(s);
    CancelBinding cancel(crm, s);

    std::string why;
    const std::string folder = crm.captureFolder(&why);
    if (folder.empty()) return Fail(s, r, "The captures cannot be read from the card", why);
    if (nodes.empty()) return Fail(s, r, "There is no capture to print", "no raw15 or raw4 file was chosen");
    bool read;
    {
        // The inner scope takes the list back from the card as soon as the read ends, before any
        // CRM step runs.
        SavedPaths saved(vi, r.captures);
        read = vi.Read_File_function(nodes, folder, "", 2);
    }
    // The read has told the user why it stopped.
    if (!read || r.captures.empty()) return r;

    try {
        WaitDialog wait(s.host, "Waiting for the CRM program " + crm.program());
        // An empty key sends request 1 without one, so the CRM answers with the customer currently
        // open in it.
        crm.CrmGetCustomer("");
        r.customerKey = crm.customer().key();
        for (const std::string& path : r.captures) {
            // Cancel is checked before each capture; images inserted before a failure stay listed
            // in r.inserted.
            if (s.cancelRequested()) return Fail(s, r, kInsertFileError, "cancelled");
            const ConvertResult c = ConvertCapture(path);
            if (!c) return Fail(s, r, "The capture could not be converted", c.error);
            if (!c.warning.empty()) s.host.infoLogAppend(c.warning);
            crm.CrmInsertFile(r.customerKey, c.jpegPath, "");
            r.inserted.push_back(c.jpegPath);
            // An image that is already gone counts as removed; any other failure is only logged
            // and the loop goes on.
            if (::unlink(c.jpegPath.c_str()) != 0 && errno != ENOENT)
                s.host.infoLogAppend(c.jpegPath + ": inserted, but the image could not be removed: " +
                                     std::strerror(errno));
        }
        crm.CrmPrint(r.customerKey);
    } catch (const ECrmError& e) {
        return Fail(s, r, e.what(), e.reason());
    }
    r.ok = true;
    s.host.infoLogAppend("Printed the document of customer " + r.customerKey + " with " +
                         std::to_string(r.inserted.size()) + (r.inserted.size() == 1 ? " capture" : " captures"));
    return r;
}

}  // namespace vkm::crm
