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

// The smallest list a pane keeps when the window is fitted to a small screen.
constexpr int kMinListWidth = 150;
constexpr int kMinListHeight = 90;
constexpr int kMinTreeWidth = 90;

// The pane `width` and `height` pixels smaller, so that a window laid out for
// the screen also fits it with this toolkit's fonts and frames: the tree and
// the list give up width in proportion to their widths, the list, the tree
// and the panel give up height. Nothing goes below the minimums above.
PaneGeometry ShrinkPane(PaneGeometry p, int width, int height);

// The widths of the three list columns in `available` pixels. The Space
// column is as wide as its widest text (`natural[2]`), so a number is never
// cut; the two text columns share the rest in the proportion of `base`,
// and where one needs less than its share (`natural`) the other may use
// the difference. The widths add up to `available` (a text column wider
// than its width is cut, and its cells tell the whole text as a tooltip).
std::array<int, 3> FitColumns(const std::array<int, 3>& base, const std::array<int, 3>& natural, int available);

}  // namespace vkm::gui
