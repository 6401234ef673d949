// The program's command line: the edition and language (build-time
// defaults), the simulated cartridge and the screenshot mode.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "app/session.h"

namespace vkm::gui {

// The model the simulated cartridge is started with when none is named:
// a generation III card (16 MB).
inline constexpr const char* kDefaultSimulatedModel = "0x84";

struct ProgramOptions {
    Edition edition{};
    std::optional<QString> simulateModel;  // --simulate [MODEL]
    QString screenshot;                    // --screenshot FILE: grab the screen after detection, then quit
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
