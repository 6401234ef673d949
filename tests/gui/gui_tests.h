// The window's Qt Test classes, run by one program (main.cpp): each class
// is one ctest entry ("gui.<Class>"); classes whose name contains
// "RealTime" wait on the wall clock.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vkm::gui::test {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

// Each factory returns a new test object that the caller owns through unique_ptr; the ones whose
// sources are shown define it at the end of the file as std::make_unique of the test class.
std::unique_ptr<QObject> MakeLayoutTest();
std::unique_ptr<QObject> MakeOptionsTest();
std::unique_ptr<QObject> MakePanesTest();
std::unique_ptr<QObject> MakePaneModelTest();
std::unique_ptr<QObject> MakeDebugLogTest();
std::unique_ptr<QObject> MakeWaitDialogTest();
std::unique_ptr<QObject> MakeDetectRealTimeTest();
std::unique_ptr<QObject> MakePaneSpeedRealTimeTest();
std::unique_ptr<QObject> MakeSimulateRealTimeTest();
std::unique_ptr<QObject> MakeBurnRealTimeTest();
std::unique_ptr<QObject> MakeViCardRealTimeTest();
std::unique_ptr<QObject> MakeResponsivenessRealTimeTest();
std::unique_ptr<QObject> MakeManualPanelRealTimeTest();
std::unique_ptr<QObject> MakeClassicCardRealTimeTest();
std::unique_ptr<QObject> MakeBmwPanelRealTimeTest();

// Builds the list anew on each call, pairing each class name (the "<Class>" part of the ctest
// entry) with its factory, in the same order as the declarations above.
inline std::vector<std::pair<const char*, TestFactory>> AllTests() {
    // Brace initialisation turns each plain function into a TestFactory; a new test needs both a
    // declaration above and a row here, or it is not part of this list.
    return {
        {"LayoutTest", MakeLayoutTest},
        {"OptionsTest", MakeOptionsTest},
        {"PanesTest", MakePanesTest},
        {"PaneModelTest", MakePaneModelTest},
        {"DebugLogTest", MakeDebugLogTest},
        {"WaitDialogTest", MakeWaitDialogTest},
        {"DetectRealTimeTest", MakeDetectRealTimeTest},
        {"PaneSpeedRealTimeTest", MakePaneSpeedRealTimeTest},
        {"SimulateRealTimeTest", MakeSimulateRealTimeTest},
        {"BurnRealTimeTest", MakeBurnRealTimeTest},
        {"ViCardRealTimeTest", MakeViCardRealTimeTest},
        {"ResponsivenessRealTimeTest", MakeResponsivenessRealTimeTest},
        {"ManualPanelRealTimeTest", MakeManualPanelRealTimeTest},
        {"ClassicCardRealTimeTest", MakeClassicCardRealTimeTest},
        {"BmwPanelRealTimeTest", MakeBmwPanelRealTimeTest},
    };
}

}  // namespace vkm::gui::test
