// What the window's fields show about the loaded files and the last
// operation. The core fills them in as it works; the front ends draw them
// (the window after each operation, vkm's package listing). They are the
// presentation's, not the card's: the session keeps them beside its record.
#pragma once

#include <string>

namespace vkm {

struct PanelDisplay {
    // The loaded files.
    std::string Checksum = "0000";        // four upper-case hex digits
    std::string ProgramSize = "00000000";  // image size - 1, eight hex digits
    std::string SoftwareId;
    std::string FileName;
    std::string ProgramTime;  // "<n> ms"
    // The customer layout's visible step panel (1..4) and which buttons are
    // enabled.
    int CustomerStep = 1;
    bool LoadButtonsEnabled = true;
    bool CustomerLoadEnabled = true;
    bool ProgramButtonsEnabled = false;  // program, verify, check, auto
    bool InstallButtonsEnabled = false;  // Button_Copy2Card and Button1 ("Burn")
    // What the whole-card operations of generations I to V show: elapsed
    // times ("<n> ms") and the progress field.
    std::string AllTime;
    std::string EraseTime;
    std::string VerifyTime;
    std::string ProgFinish = "00000000";  // bytes done - 1, eight hex digits
};

}  // namespace vkm
