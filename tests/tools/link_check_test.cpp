// The link check's decisions on made-up facts (no devices needed), the
// window's start-up flow around them with a fake command runner, and the
// udev rule as the program writes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/plain_event_pump.h"
#include "engine/card_engine.h"
#include "sim/sim_link.h"
#include "support/classic_rig.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"
#include "tools/link_check.h"
#include "tools/maintenance_tools.h"

using namespace vkm;
using namespace vkm::test;

namespace {

// The card's USB vendor and product ids given to every check here; Good() carries the same pair,
// so its port counts as the card's, while a port with another vendor gets card false in the
// reports below.
const UsbIds kIds{"1209", "0001"};

// A healthy card port, as udev shows it with our rule applied.
PortFacts Good() {
    // Facts under which all four checks pass, whether ModemManager runs or not; each case below
    // starts from these and changes only the facts it is about.
    PortFacts f;
    f.devnode = "/dev/ttyACM0";
    f.known = true;
    f.driver = "cdc_acm";
    f.vendor = "1209";
    f.product = "0001";
    f.mmIgnore = "1";
    f.uaccessTag = true;
    f.accessible = true;
    return f;
}

// Whether ModemManager runs, and whether one installed rule file is found; with rule false,
// ruleFiles stays empty and the Rule check fails.
LinkEnvironment Env(bool mm, bool rule) {
    LinkEnvironment e;
    e.modemManagerRunning = mm;
    if (rule) e.ruleFiles = {"/etc/udev/rules.d/70-velkora-fm.rules"};
    return e;
}

// The checks that failed, in the report's own order; the cases compare whole vectors, so that
// order must match too, for example {Access, ModemManager, Rule}.
std::vector<LinkCheck> Failing(const LinkReport& r) {
    std::vector<LinkCheck> out;
    for (const LinkFinding& f : r.findings)
        if (!f.ok) out.push_back(f.check);
    return out;
}

// Serves fixed port facts and environment to CheckLinks and to the engine's start-up flow; a path
// it does not list gets default-constructed facts.
class FakeProbe final : public LinkProbe {
public:
    FakeProbe(std::vector<PortFacts> ports, LinkEnvironment env) : ports_(std::move(ports)), env_(std::move(env)) {}
    std::vector<std::string> ports() override {
        std::vector<std::string> out;
        for (const PortFacts& f : ports_) out.push_back(f.devnode);
        return out;
    }
    PortFacts port(const std::string& p) override {
        for (const PortFacts& f : ports_)
            if (f.devnode == p) return f;
        return {};
    }
    LinkEnvironment environment() override { return env_; }

private:
    std::vector<PortFacts> ports_;
    LinkEnvironment env_;
};

}  // namespace

// Each case gives the facts and environment, then the expected overall result, failing checks,
// proposed fix and whether the port is the card's.
TEST(LinkCheck, Decisions) {
    using C = LinkCheck;
    struct Case {
        const char* name;
        PortFacts facts;
        LinkEnvironment env;
        bool ok;
        std::vector<LinkCheck> failing;
        LinkFix fix;
        bool card;
    };
    std::vector<Case> cases;
    cases.push_back({"healthy, ModemManager running", Good(), Env(true, true), true, {}, LinkFix::None, true});
    {
        // The rule ignored by ModemManager is not needed when it does not run.
        PortFacts f = Good();
        // Without the ignore mark the port is only at risk while ModemManager runs; with the rule
        // file present but not applied to this device, a replug is the fix.
        f.mmIgnore.clear();
        cases.push_back({"no ModemManager", f, Env(false, true), true, {}, LinkFix::None, true});
        cases.push_back({"ModemManager probes it, rule applied nowhere", f, Env(true, true), false,
                         {C::ModemManager}, LinkFix::Replug, true});
    }
    {
        // A fresh system fails three checks and needs the rule installed; once the rule exists and
        // ModemManager is gone, only Access is left and a replug applies it.
        PortFacts f = Good();
        f.accessible = false;
        f.uaccessTag = false;
        f.mmIgnore.clear();
        f.accessDetail = "root:dialout 0660; you are not in group dialout";
        cases.push_back({"fresh system: no rule, no access, ModemManager", f, Env(true, false), false,
                         {C::Access, C::ModemManager, C::Rule}, LinkFix::InstallRule, true});
        cases.push_back({"rule installed after the plug-in", f, Env(false, true), false, {C::Access}, LinkFix::Replug,
                         true});
    }
    {
        // The rule did apply and still no access: not at the seat.
        PortFacts f = Good();
        // The uaccess tag is still set, so the rule did apply; nothing the program can do is left,
        // hence Manual.
        f.accessible = false;
        cases.push_back({"rule applied, no seat", f, Env(false, true), false, {C::Access}, LinkFix::Manual, true});
    }
    {
        PortFacts f = Good();
        f.driver = "usbserial_generic";
        cases.push_back({"another driver", f, Env(false, true), false, {C::Driver}, LinkFix::Manual, true});
        f.driver.clear();
        cases.push_back({"no driver", f, Env(false, true), false, {C::Driver}, LinkFix::Manual, true});
    }
    {
        // A pty (the simulator): udev does not know it.
        PortFacts f;
        f.devnode = "/dev/pts/3";
        f.accessible = true;
        cases.push_back({"pty", f, Env(false, true), false, {C::Driver}, LinkFix::Manual, false});
    }
    {
        // Another vendor's ACM device: the rule does not cover it.
        PortFacts f = Good();
        // The rule matches only the card's ids, so for this device installing or replugging cannot
        // help: Manual when the rule exists, InstallRule only for the missing Rule check.
        f.vendor = "2341";
        f.product = "0043";
        f.mmIgnore.clear();
        f.uaccessTag = false;
        cases.push_back({"other ACM device", f, Env(true, true), false, {C::ModemManager}, LinkFix::Manual, false});
        cases.push_back({"other ACM device, no rule", f, Env(true, false), false, {C::ModemManager, C::Rule},
                         LinkFix::InstallRule, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkReport r = CheckLink(c.facts, c.env, kIds);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(Failing(r), c.failing);
        EXPECT_EQ(r.fix, c.fix);
        EXPECT_EQ(r.card, c.card);
        // Every report carries a finding for each of the four checks, passing or not.
        ASSERT_EQ(r.findings.size(), 4u);
        // A reason and advice are given exactly when the port is not ok.
        EXPECT_EQ(r.why.empty(), c.ok) << r.why;
        EXPECT_EQ(r.advice.empty(), c.ok) << r.advice;
    }
    // The access detail from the facts has to reach the reason shown to the user.
    PortFacts f = Good();
    f.accessible = false;
    f.accessDetail = "root:dialout 0660; you are not in group dialout";
    EXPECT_NE(CheckLink(f, Env(false, true), kIds).why.find("not in group dialout"), std::string::npos);
}

// With cardsOnly false every port is reported; with true only the card's port, unless a connected
// port is named, which is then reported as well (here 2).
TEST(LinkCheck, CardsOnlyPicksTheCardsPortsAndTheConnectedOne) {
    PortFacts other = Good();
    other.devnode = "/dev/ttyUSB0";
    other.vendor = "0403";
    other.driver = "ftdi_sio";
    FakeProbe probe({Good(), other}, Env(false, true));
    EXPECT_EQ(CheckLinks(probe, kIds, false).size(), 2u);
    std::vector<LinkReport> cards = CheckLinks(probe, kIds, true);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].port, "/dev/ttyACM0");
    cards = CheckLinks(probe, kIds, true, "/dev/ttyUSB0");
    EXPECT_EQ(cards.size(), 2u);
}

// ---------------------------------------------------------------------------
// The window's start-up flow

namespace {

// An engine whose tools use a FakeProbe and a command runner that records each argv and returns
// commandStatus; with more than four arguments, argv[4] is read as the file being installed and
// its text kept in ruleSeen while the command runs.
struct StartupRig {
    StartupRig(std::vector<PortFacts> ports, LinkEnvironment env, int commandStatus)
        : pump(clock), sim(pump, clock, RigConfig("0x84")) {
        EngineOptions o;
        o.port = "/dev/ttyACM0";
        // The lambda copies ports and env, so each probe the engine makes starts from the same
        // facts.
        o.tools.makeLinkProbe = [ports, env] { return std::make_unique<FakeProbe>(ports, env); };
        o.tools.runCommand = [this, commandStatus](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            if (argv.size() > 4) {
                std::ifstream in(argv[4]);
                std::stringstream ss;
                ss << in.rdbuf();
                ruleSeen = ss.str();
            }
            return commandStatus;
        };
        engine.emplace(host, pump, clock, sim, std::move(o));
    }
    VirtualClock clock;
    PlainEventPump pump;
    RecordingHost host;
    sim::SimLink sim;
    std::optional<CardEngine> engine;
    std::vector<std::vector<std::string>> commands;
    std::string ruleSeen;
};

// A card port as on a fresh system: no access, no uaccess tag and no ModemManager ignore mark.
PortFacts Fresh() {
    PortFacts f = Good();
    f.accessible = false;
    f.uaccessTag = false;
    f.mmIgnore.clear();
    return f;
}

// True when any shown message box contains part.
bool Shown(const RecordingHost& h, const std::string& part) {
    for (const ShownBox& b : h.boxes)
        if (b.text.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// The runtime folder is a fresh temporary one for this test.
TEST(LinkCheckStartup, InstallsTheRuleThroughPkexecThenAsksForAReplug) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().string().c_str(), 1);
    StartupRig r({Fresh()}, Env(true, false), 0);
    // The one confirmation is answered Yes; the false result means the card is not usable until it
    // is plugged in again.
    r.host.answers = {Answer::Yes};
    EXPECT_FALSE(r.engine->tools().linkCheckAtStartup());
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0][0], "pkexec");
    // The install runs through pkexec with the rule's destination last, and the file it installs
    // holds exactly the program's rule text.
    EXPECT_EQ(r.commands[0].back(), "/etc/udev/rules.d/70-velkora-fm.rules");
    EXPECT_EQ(r.ruleSeen, UdevRuleText());
    ASSERT_EQ(r.host.boxes.size(), 2u);
    EXPECT_EQ(r.host.boxes[0].kind, MsgKind::Confirmation);
    EXPECT_NE(r.host.boxes[0].text.find("not set up"), std::string::npos);
    EXPECT_TRUE(Shown(r.host, "un-plug the USB cable"));
}

// Declining runs nothing; a failing install command (status 127) gives the sudo command to run by
// hand and no replug advice.
TEST(LinkCheckStartup, DeclinedOrFailedFixSaysWhatToRun) {
    {
        StartupRig r({Fresh()}, Env(true, false), 0);
        r.host.answers = {Answer::No};
        EXPECT_FALSE(r.engine->tools().linkCheckAtStartup());
        EXPECT_TRUE(r.commands.empty());
    }
    {
        TempDir dir;
        ::setenv("XDG_RUNTIME_DIR", dir.path().string().c_str(), 1);
        StartupRig r({Fresh()}, Env(true, false), 127);
        r.host.answers = {Answer::Yes};
        EXPECT_FALSE(r.engine->tools().linkCheckAtStartup());
        EXPECT_EQ(r.commands.size(), 1u);
        EXPECT_TRUE(Shown(r.host, "sudo install -m 0644"));
        EXPECT_FALSE(Shown(r.host, "un-plug the USB cable"));
    }
}

// A healthy card port, or no ports at all, passes without any box or command.
TEST(LinkCheckStartup, HealthyOrNoCardSaysNothing) {
    for (const auto& ports : {std::vector<PortFacts>{Good()}, std::vector<PortFacts>{}}) {
        StartupRig r(ports, Env(true, true), 0);
        EXPECT_TRUE(r.engine->tools().linkCheckAtStartup());
        EXPECT_TRUE(r.host.boxes.empty());
        EXPECT_TRUE(r.commands.empty());
    }
}

// ---------------------------------------------------------------------------
// The rule

TEST(UdevRule, TheProgramWritesTheBuildsRule) {
    // The rule file generated by the build must match what the program writes.
    std::ifstream in(std::string(VKM_BINARY_DIR) + "/data/udev/70-velkora-fm.rules");
    std::stringstream built;
    built << in.rdbuf();
    EXPECT_EQ(UdevRuleText(), built.str());
    // The rule must match the card's ids, grant seat access and tell ModemManager to ignore the
    // device.
    const UsbIds ids = CardUsbIds();
    const std::string text = UdevRuleText();
    EXPECT_NE(text.find("ATTRS{idVendor}==\"" + ids.vendor + "\", ATTRS{idProduct}==\"" + ids.product + "\""),
              std::string::npos);
    EXPECT_NE(text.find("TAG+=\"uaccess\""), std::string::npos);
    EXPECT_NE(text.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos);

    TempDir dir;
    std::string why;
    // Installing into a given folder writes the rule under its own name with mode 0644.
    ASSERT_TRUE(InstallUdevRule(&why, dir.path().string())) << why;
    const std::string path = dir.path().string() + "/" + kUdevRuleName;
    std::ifstream written(path);
    std::stringstream w;
    w << written.rdbuf();
    EXPECT_EQ(w.str(), text);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A folder that does not exist fails, with the reason in why.
    EXPECT_FALSE(InstallUdevRule(&why, dir.path().string() + "/missing"));
    EXPECT_NE(why.find("cannot write"), std::string::npos);
}
