/*
 * Tests for the logging and display helpers, each run on an AppRig whose recording host captures
 * what reaches the window. Memo2_Lines_Add drops protocol-tagged lines while the filter is on and
 * drops every line while the log is switched off. ProgressPosition scales progress to each bar's
 * own maximum. ShowFault and FaultText build fault lines from the catalogue. TForm_Wait mirrors
 * its state onto the host, and FaultWatch reports what the operation that created it showed or why
 * that run stopped.
 */
#include <gtest/gtest.h>

#include "app/logs.h"
#include "app/wait_dialog.h"
#include "app_fixture.h"

using namespace vkm;
using vkm::test::AppRig;

// A fresh rig starts with the log on and the filter ticked. In that state, lines tagged
// kProtocolTag are dropped and untagged lines pass.
TEST(DebugLog, FilterTickedAtStartPassesOnlyUntaggedLines) {
    AppRig r;
    EXPECT_TRUE(r.s.st.DebugLogOn);
    EXPECT_TRUE(r.s.st.DebugFilter);
    Memo2_Lines_Add(r.s, kProtocolTag, "< 1000 81 70 >");
    Memo2_Lines_Add(r.s, "", "Function_Detect");
    Memo2_Lines_Add(r.s, kProtocolTag, "[ 1010 3F C0 ]");
    EXPECT_EQ(r.host.debugLog, (std::vector<std::string>{"Function_Detect"}));

    // Unticked: every following packet is one line.
    r.s.st.DebugFilter = false;
    Memo2_Lines_Add(r.s, kProtocolTag, "< 1020 81 30 >");
    Memo2_Lines_Add(r.s, kProtocolTag, "[ 1030 3F 70 ]");
    EXPECT_EQ(r.host.debugLog, (std::vector<std::string>{"Function_Detect", "< 1020 81 30 >", "[ 1030 3F 70 ]"}));
}

TEST(DebugLog, SwitchSilencesEverythingAndClearEmpties) {
    AppRig r;
    r.s.st.DebugFilter = false;
    EXPECT_EQ(DebugSwitchCaption(r.s), "Switch Off");
    // The switch toggles DebugLogOn and the caption together; while it is off, both tagged and
    // untagged lines are dropped.
    Button_Debug_Window_SwitchClick(r.s);
    EXPECT_FALSE(r.s.st.DebugLogOn);
    EXPECT_EQ(DebugSwitchCaption(r.s), "Switch On");
    Memo2_Lines_Add(r.s, "", "dropped");
    Memo2_Lines_Add(r.s, kProtocolTag, "dropped too");
    EXPECT_TRUE(r.host.debugLog.empty());

    Button_Debug_Window_SwitchClick(r.s);
    EXPECT_TRUE(r.s.st.DebugLogOn);
    EXPECT_EQ(DebugSwitchCaption(r.s), "Switch Off");
    // The host records each change of the enabled state, so two clicks leave off followed by on.
    EXPECT_EQ(r.host.debugEnabled, (std::vector<bool>{false, true}));
    Memo2_Lines_Add(r.s, "", "kept");
    EXPECT_EQ(r.host.debugLog.size(), 1u);

    // Clear empties the host's log without switching it off, so later lines still appear.
    Button_Debug_ClearClick(r.s);
    EXPECT_TRUE(r.host.debugLog.empty());
    Memo2_Lines_Add(r.s, "", "after clear");
    EXPECT_EQ(r.host.debugLog, (std::vector<std::string>{"after clear"}));
}

TEST(ProgressBars, PositionIsDoneTimesMaxOverTotalInIntegers) {
    struct Case {
        int done, max, total, pos;
    };
    // Worked cases: 1*100/3 truncates to 33. For 40000*65535/65536, the product 2,621,400,000
    // exceeds INT32_MAX, and the quotient truncates to 39999. A total of 0 gives 0. A done of -3
    // gives 0, and a done of 11 out of 10 is held to the full 100. A max of 0 gives 0.
    const Case cases[] = {
        {0, 100, 50, 0},          {50, 100, 50, 100},     {25, 100, 50, 50},
        {1, 100, 3, 33},          {2, 100, 3, 66},        {1, 100, 65536, 0},
        {65535, 100, 65536, 99},  {65536, 65536, 65536, 65536},
        {40000, 65535, 65536, 39999},  // needs more than 32 bits in between
        {7, 100, 0, 0},           // nothing to do: empty, no division by zero
        {-3, 100, 10, 0},         {11, 100, 10, 100},     // kept inside the bar
        {5, 0, 10, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgressPosition(c.done, c.max, c.total), c.pos) << c.done << "*" << c.max << "/" << c.total;
}

TEST(ProgressBars, EveryProgrammingBarIsSetWithItsOwnMaximum) {
    AppRig r;
    // Each of the four bars has its own maximum. At 1 of 3 this gives 100/3=33, 1000/3=333,
    // 37/3=12 and 65535/3=21845.
    r.host.maxima = {100, 1000, 37, 65535};
    UI_Program_ProgressBar_Status(r.s, 3, 3);
    using Bar = vkm::test::AppHost::Bar;
    EXPECT_EQ(r.host.bars, (std::vector<Bar>{{0, 100}, {1, 1000}, {2, 37}, {3, 65535}}));
    r.host.bars.clear();
    UI_Program_ProgressBar_Status(r.s, 1, 3);
    EXPECT_EQ(r.host.bars, (std::vector<Bar>{{0, 33}, {1, 333}, {2, 12}, {3, 21845}}));
    r.host.bars.clear();
    UI_Program_ProgressBar_Status(r.s, 0, 3);
    EXPECT_EQ(r.host.bars, (std::vector<Bar>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
}

TEST(ProgressBars, DefaultHostGetsOneBarOfHundred) {
    AppRig r;
    vkm::test::RecordingHost plain;
    // A session on a plain RecordingHost gets a single Program bar with maximum 100, so 1 of 2
    // becomes 50.
    Session s(Edition{2, 0}, plain, r.pump, r.clock, r.link);
    UI_Program_ProgressBar_Status(s, 1, 2);
    ASSERT_EQ(plain.progress.size(), 1u);
    EXPECT_EQ(plain.progress[0].bar, ProgressBar::Program);
    EXPECT_EQ(plain.progress[0].pos, 50);
    EXPECT_EQ(plain.progress[0].max, 100);
}

TEST(Faults, FaultTextInEachLanguageAndWhereItIsShown) {
    for (uint8_t lang = 0; lang < kLanguageCount; ++lang) {
        AppRig r(2, lang);
        // In every language column, FaultText is the catalogue's FaultCode text followed directly
        // by the code.
        EXPECT_EQ(FaultText(r.s, "0055"), std::string(MessageText(msg::FaultCode, lang)) + "0055");
    }
    AppRig r;
    ShowFault(r.s, "0090");
    EXPECT_EQ(r.host.status2, "Fault code:0090");
    EXPECT_EQ(r.host.infoLog, (std::vector<std::string>{"Fault code:0090"}));
}

TEST(DeviceStatus, TextAndColourReachTheFieldsAndStatusLine) {
    AppRig r;
    UI_Device_status(r.s, Msg(r.s, msg::DeviceNotExist), colour::Red);
    EXPECT_EQ(r.host.deviceText, "Device not EXIST");
    EXPECT_EQ(r.host.deviceColour, colour::Red);
    EXPECT_EQ(r.host.status1, "Device not EXIST");
}

TEST(WaitDialog, CaptionInLanguageAndEveryShowStartsEmpty) {
    // Language 3 is used here; the host receives the caption as soon as the dialog is constructed,
    // before any Show.
    AppRig r(2, 3);
    TForm_Wait wait(r.s);
    EXPECT_EQ(wait.caption(), "お待ちください");
    EXPECT_EQ(r.host.waitCaption, "お待ちください");

    wait.Show();
    wait.setLabel("Detecting...");
    wait.setProgress(70);
    EXPECT_TRUE(r.host.waitShown);
    EXPECT_EQ(r.host.waitLabel, "Detecting...");
    EXPECT_EQ(r.host.waitPercent, 70);
    // A percentage above kBarMax is held at kBarMax.
    wait.setProgress(250);
    EXPECT_EQ(wait.progress(), TForm_Wait::kBarMax);
    wait.Close();
    EXPECT_FALSE(r.host.waitShown);

    // Each Show resets the label and the progress left over from the previous showing.
    wait.Show();
    EXPECT_TRUE(wait.visible());
    EXPECT_EQ(wait.label(), "");
    EXPECT_EQ(r.host.waitLabel, "");
    EXPECT_EQ(r.host.waitPercent, 0);
}

TEST(WaitDialog, ClosedWhenDestroyedWhileShown) {
    AppRig r;
    {
        TForm_Wait wait(r.s);
        wait.Show();
        EXPECT_TRUE(r.host.waitShown);
    }
    // The destructor closed the dialog, because it was still shown when it went out of scope.
    EXPECT_FALSE(r.host.waitShown);
}

// What an operation returns is the fault it showed itself, with the reason
// beside it: not one an earlier operation left behind, and the card's going
// or a cancel when it showed none.
TEST(FaultWatch, ResultIsTheLastFaultShownSinceItBeganOrWhyTheRunStopped) {
    AppRig r;
    // This fault is shown before the watch exists, so no watch below may report it.
    ShowFault(r.s, "0011");  // an earlier operation's
    {
        const FaultWatch w(r.s);
        EXPECT_TRUE(w.result(false).fault.empty());
        ShowFault(r.s, "0030");
        ShowFault(r.s, "0031");
        const OpResult failed = w.result(false);
        EXPECT_FALSE(failed);
        // Of two faults shown, the later one wins; it carries cause Card and no reason text.
        EXPECT_EQ(failed.fault, (Fault{FaultCause::Card, "0031", ""}));
        EXPECT_EQ(r.host.status2, "Fault code:0031");
        // A run that went on and did everything is done, whatever it showed.
        EXPECT_TRUE(w.result(true));
        EXPECT_TRUE(w.result(true).fault.empty());
    }
    {
        // With the link reporting a loss, the watch gives cause CardGone and the loss text even
        // before any code is shown; a later code keeps that cause and reason.
        r.link.lost = "hang-up";
        const FaultWatch w(r.s);
        const Fault gone = w.result(false).fault;
        EXPECT_EQ(gone.cause, FaultCause::CardGone);
        EXPECT_TRUE(gone.code.empty());
        EXPECT_EQ(FaultText(r.s, gone), "the card is gone: hang-up");
        ShowFault(r.s, "0030");
        const Fault coded = w.result(false).fault;
        EXPECT_EQ(coded, (Fault{FaultCause::CardGone, "0030", "the card is gone: hang-up"}));
        EXPECT_EQ(FaultText(r.s, coded), "Fault code:0030 (the card is gone: hang-up)");
        EXPECT_EQ(r.host.status2, FaultText(r.s, coded));
        r.link.lost.clear();
    }
    {
        const FaultWatch w(r.s);
        // A cancel request makes CancelHere true and makes the watch report Cancelled instead of a
        // fault.
        r.s.requestCancel();
        EXPECT_TRUE(CancelHere(r.s));
        EXPECT_EQ(w.result(false).fault.cause, FaultCause::Cancelled);
    }
}
