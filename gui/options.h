// The program's command line: the edition and language (build-time
// defaults), the simulated cartridge and the screenshot mode.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "app/session.h"
#include "screenshot_tour.h"

namespace vkm::gui {

// The simulated cartridge started when no model is named: a generation VI
// card whose file system already holds a few files.
inline constexpr const char* kDefaultSimulatedModel = "0x8D";
inline constexpr const char* kDefaultSimulatedPreload = "demo";

struct ProgramOptions {
    Edition edition{};
    std::optional<QString> simulateModel;  // --simulate [MODEL]
    QString simulatePreload;               // the simulator's built-in content (default card only)
    QString screenshot;                    // --screenshot FILE: grab the screen after detection, then quit
    TourStage screenshotAfter = TourStage::Detected;  // --screenshot-after detect|load|burn
    QStringList files;                     // package files to load into the PC-side list at start
    bool help = false;
    bool version = false;
};

struct ParseResult {
    ProgramOptions options;
    QString error;  // empty on success
};

// Parses the arguments after the program name (Qt's own, such as
// -platform, are taken out by QApplication before).
ParseResult ParseArguments(const QStringList& args);

QString UsageText();

}  // namespace vkm::gui
