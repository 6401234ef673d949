// A Host for tests: records everything shown and answers message boxes from a
// script (Yes/No questions default to No when the script runs out).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/ports.h"

namespace vkm::test {

struct ShownBox {
    std::string text;
    MsgKind kind;
};

class RecordingHost : public Host {
public:
    void setStatus1(const std::string& s) override { status1 = s; status1History.push_back(s); }
    void setStatus2(const std::string& s) override { status2 = s; status2History.push_back(s); }
    void deviceStatus(const std::string& text, uint32_t c) override {
        deviceText = text;
        deviceColour = c;
        setStatus1(text);
    }
    void infoLogAppend(const std::string& l) override { infoLog.push_back(l); }
    void infoLogClear() override { infoLog.clear(); }
    void debugLogAppend(const std::string& l) override { debugLog.push_back(l); }
    void debugLogClear() override { debugLog.clear(); }
    void setProgress(ProgressBar b, int pos, int max) override { progress.push_back({b, pos, max}); }
    void waitDialogShow(const std::string& label) override { waitShown = true; waitLabel = label; }
    void waitDialogProgress(int p) override { waitPercent = p; }
    void waitDialogClose() override { waitShown = false; }
    Answer messageBox(const std::string& text, MsgKind kind) override {
        boxes.push_back({text, kind});
        if (kind != MsgKind::Confirmation) return Answer::Ok;
        if (answers.empty()) return Answer::No;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    void beep() override { ++beeps; }
    void openUrl(const std::string& u) override { urls.push_back(u); }
    void setWindowEnabled(bool e) override { windowEnabled = e; }
    void workProgress(int done, int total) override {
        if (onWorkProgress) onWorkProgress(done, total);
    }

    struct Progress {
        ProgressBar bar;
        int pos, max;
    };
    std::string status1, status2, deviceText, waitLabel;
    std::vector<std::string> status1History, status2History;
    uint32_t deviceColour = 0;
    std::vector<std::string> infoLog, debugLog, urls;
    std::vector<Progress> progress;
    std::vector<ShownBox> boxes;
    std::deque<Answer> answers;
    bool waitShown = false;
    int waitPercent = 0;
    int beeps = 0;
    bool windowEnabled = true;
    // Called with the count behind the programming bars: lets a test act in
    // the middle of a run (pull the cable, cancel, plug a device in).
    std::function<void(int done, int total)> onWorkProgress;
};

}  // namespace vkm::test
