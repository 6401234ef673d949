// What every vkm command that works on a cartridge shares: the exit
// statuses, a Host that keeps results off stderr and answers questions from
// --yes, progress with rate and time left, and a card session that detects
// first and closes as the window does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <streambuf>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/main_form.h"
#include "app/plain_event_pump.h"
#include "app/session.h"
#include "cli/commands.h"
#include "device/device.h"
#include "engine/card_engine.h"
#include "serial/tcomm.h"

namespace vkm::cli {

// The one table of exit statuses of every vkm command.
namespace exitcode {
constexpr int Ok = 0;        // done
constexpr int Failed = 1;    // the operation failed, a file was refused, or no cartridge answered
constexpr int Refused = 2;   // a cartridge answered but its model is refused
constexpr int Usage = 64;    // bad arguments (also: a destructive command without --yes)
constexpr int IoError = 74;  // results could not be written (stdout or an output file)
constexpr int Interrupted = 130;  // stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP
}  // namespace exitcode

// Text that came from a file or a card (names, titles, descriptions), made
// safe for a terminal: tab, line feed and carriage return become \t, \n and
// \r; other control characters (C0, DEL, and C1 as U+0080..U+009F) and bytes
// that are not UTF-8 become \xHH (\u0085 for C1). Everything else, the
// backslash of folder paths included, passes unchanged. Use it for every
// such text printed as text; JSON output escapes on its own.
std::string Printable(std::string_view text);

// " (Fault code:0030 (reason))" to follow a status text; empty when the
// failure has no fault.
std::string FaultSuffix(const Session& s, const Fault& f);

// Standard output for results: while it lives, std::cout writes through a
// buffer of its own to descriptor 1 that remembers why a write failed (a full
// disk, a closed pipe). main() makes one and ends with finish().
class StdoutSink {
public:
    StdoutSink();
    ~StdoutSink();
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;
    // Flushes; returns status, or exitcode::IoError after saying on stderr
    // why the results could not be written.
    int finish(int status);

    class Buffer;

private:
    std::unique_ptr<Buffer> buf_;
    std::streambuf* old_;
};

// Progress of long work on stderr: units done of total, rate and time left.
// On a terminal one line is redrawn at most ten times a second; otherwise a
// line is printed at every tenth of the work.
class ProgressPrinter {
public:
    // unit: what is counted ("sectors"); unitBytes: bytes per unit for the
    // rate (0: the rate is given in units per second).
    explicit ProgressPrinter(std::string unit = "sectors", size_t unitBytes = 65536);
    ~ProgressPrinter();
    // True when it printed (a line, or the terminal's line redrawn).
    bool update(int done, int total);
    // Ends the line drawn on a terminal.
    void finish();

private:
    using Steady = std::chrono::steady_clock;
    std::string line(int done, int total) const;
    std::string unit_;
    size_t unitBytes_;
    bool tty_;
    bool open_ = false;  // a redrawn line is on the terminal
    int lastTenth_ = -1;
    int lastTotal_ = -1;
    int lastDone_ = 0;
    Steady::time_point start_;
    Steady::time_point lastDraw_;
};

// The Host of card commands. The information log and message boxes are
// messages (stderr); results are printed by the command itself on stdout.
// A question is answered Yes only with --yes; a question answered No is
// remembered so the command can say which --yes was missing.
class CliHost : public Host {
public:
    struct Options {
        bool yes = false;    // answer every question Yes
        bool quiet = false;  // keep the information log and status lines off stderr
    };
    explicit CliHost(Options o) : opt_(o) {}

    void setStatus1(const std::string& s) override;
    void setStatus2(const std::string& s) override { status2 = s; }
    void deviceStatus(const std::string& text, uint32_t) override { deviceText = text; }
    void infoLogAppend(const std::string& line) override;
    Answer messageBox(const std::string& text, MsgKind kind) override;
    void workProgress(int done, int total) override;
    void waitDialogShow(const std::string& label) override { waitLabel = label; }
    void waitDialogLabel(const std::string& label) override { waitLabel = label; }

    // Ends a progress line on the terminal (before printing results).
    void endProgress();

    std::string status1, status2, deviceText, waitLabel;
    std::vector<std::string> infoLog;
    std::vector<std::string> boxes;
    std::vector<std::string> declinedQuestions;

private:
    // Prints a message line on stderr, unless it repeats the last one.
    void say(const std::string& line);

    Options opt_;
    std::optional<ProgressPrinter> progress_;
    std::string lastLine_;  // the last message line printed
};

// One cartridge for one command: the serial port (the --port path, or
// discovery) and the card engine on it (created as the window is at
// start-up: read interval, retry count, initial state; no version query;
// detection with the catalogue readers of every card family, a run the
// journal finds unfinished reported), closed as the window closes (release
// request, port closed) when it goes out of scope.
class CardCli {
public:
    CardCli(const Context& ctx, CliHost::Options hostOptions);
    ~CardCli();
    CardCli(const CardCli&) = delete;
    CardCli& operator=(const CardCli&) = delete;

    // Runs detection. Returns exitcode::Ok when a cartridge is connected with
    // its catalogue read; otherwise says why on stderr (the catalogue's text,
    // the reason, and each port that could not be opened with the system's
    // reason) and returns exitcode::Failed (none answered, or its catalogue
    // did not read) or exitcode::Refused.
    int detect();
    // The status detection would report now, without printing anything.
    int status() const;
    // Says on stderr why the card is not connected.
    void explain() const;

    CardEngine& engine() { return engine_; }
    CardFamily family() const { return engine_.family(); }
    Session& session() { return engine_.session(); }
    SessionState& st() { return engine_.session().st; }
    const SessionState& st() const { return engine_.session().st; }
    Device& device() { return engine_.device(); }
    MainForm& form() { return engine_.form(); }
    VKM6Card& vi() { return engine_.vi(); }
    TComm& comm() { return comm_; }
    PlainEventPump& pump() { return pump_; }
    CliHost& host() { return host_; }
    const Context& context() const { return ctx_; }

private:
    const Context& ctx_;
    CliHost host_;
    RealClock clock_;
    PlainEventPump pump_{clock_};
    TComm comm_{pump_};
    CardEngine engine_;
};

// Runs `body` on the card found, the way every card command does: detection
// first (its failure is the status), Ctrl-C (SIGINT, SIGTERM, SIGHUP)
// cancels the run at its next safe point and a second one ends the program
// at once; an interrupted run that did not complete ends with
// exitcode::Interrupted. `name` is the command's name in messages.
int RunOnCard(const Context& ctx, CliHost::Options hostOptions, const std::string& name,
              const std::function<int(CardCli&)>& body);


}  // namespace vkm::cli
