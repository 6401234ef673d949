#include "layout.h"

namespace vkm::gui {

namespace {

// A list shows its three columns, a frame and a vertical scroll bar.
constexpr int kListChrome = 20;

PaneGeometry CustomerPane(ScreenSize screen) {
    PaneGeometry p;
    if (screen.width < 801) {
        p.treeWidth = 130;
        p.treeHeight = 200;
        p.columns = {80, 100, 45};
        p.listWidth = 225;
        p.paneFontPt = 6;
    } else if (screen.width < 1025) {
        p.treeWidth = 130;
        p.columns = {150, 150, 45};
        p.listWidth = 350;
        p.paneFontPt = 8;
    } else if (screen.width < 1153) {
        p.treeWidth = 150;
        p.columns = {170, 170, 70};
        p.listWidth = 410;
    } else {
        p.treeWidth = 170;
        p.columns = {190, 190, 70};
        p.listWidth = 480;
    }
    if (screen.height < 601) {
        p.listHeight = 260;
        p.panelHeight = 405;
    } else if (screen.height < 769) {
        p.listHeight = 350;
        p.panelHeight = 500;
    } else {
        p.listHeight = 450;
        p.panelHeight = 600;
    }
    return p;
}

}  // namespace

WindowGeometry LayoutFor(uint8_t appMode, ScreenSize screen) {
    WindowGeometry w;
    if (appMode == 2) {
        w.pane = CustomerPane(screen);
        w.stepPanels = true;
    } else {
        w.pane.columns = kListColumns;
        w.pane.listWidth = kListColumns[0] + kListColumns[1] + kListColumns[2] + kListChrome;
        w.pane.treeWidth = 160;
        w.pane.treeHeight = 110;
        w.pane.listHeight = 240;
        w.pane.treeBesideList = false;
    }
    w.sizeable = SmallScreen(screen);
    w.maximised = w.sizeable;
    return w;
}

}  // namespace vkm::gui
