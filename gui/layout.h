// Window geometry per edition and screen size: the pane sizes of the
// customer layout follow the screen's width and height, and only a screen
// narrower than 800 and lower than 600 pixels gets a sizeable, maximised
// window. Pure: the window applies what this computes.
#pragma once

#include <array>
#include <cstdint>

namespace vkm::gui {

struct ScreenSize {
    int width = 1024;
    int height = 768;
};

// Sizes of one file-manager pane (both panes share them).
struct PaneGeometry {
    int treeWidth = 140;
    int treeHeight = 0;    // 0: as high as the list
    int listWidth = 510;
    int listHeight = 300;
    int panelHeight = 0;   // 0: fitted to the content
    std::array<int, 3> columns{200, 200, 90};  // "Vehicle brand", "Version information", "Space"
    int paneFontPt = 0;    // 0: the application font
    bool treeBesideList = true;  // else the tree sits above the list
};

struct WindowGeometry {
    PaneGeometry pane;
    bool sizeable = false;   // sizeable border, system menu, minimise and maximise
    bool maximised = false;  // starts maximised
    bool stepPanels = false; // the customer four-step guide is shown
};

// Column widths of the lists outside the customer layout.
constexpr std::array<int, 3> kListColumns{200, 200, 90};

// The BMW installer's panel.
constexpr int kBmwPanelWidth = 1024;
constexpr int kBmwPanelHeight = 760;

// True when the screen is narrower than 800 and lower than 600 pixels.
constexpr bool SmallScreen(ScreenSize s) { return s.width < 800 && s.height < 600; }

WindowGeometry LayoutFor(uint8_t appMode, ScreenSize screen);

}  // namespace vkm::gui
