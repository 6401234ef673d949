// --screenshot: a picture of the whole screen once the window has found its
// card, optionally after a sample package was loaded and burnt, then the
// program quits. Used by scripts/screenshots.sh on a virtual screen.
#pragma once

#include <QString>

namespace vkm::gui {

class TForm_MAIN;

enum class TourStage {
    Detected,  // after the first detection
    Loaded,    // a sample package loaded (the load's message box closed)
    Burned,    // ... and burnt: customer edition with "Program OK!" showing,
               // debug and R&D editions after install and Program
};

// "detect", "load" or "burn"; false for anything else.
bool ParseTourStage(const QString& text, TourStage* stage);

// Arms the tour on the window: `samples` is the folder of the sample
// packages. Message boxes shown on the way are answered with their default
// button. The program exits with 0 when the picture was saved.
void ArmScreenshot(TForm_MAIN& form, const QString& file, TourStage stage, const QString& samples);

}  // namespace vkm::gui
