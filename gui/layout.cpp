/*
 * Computes window and pane sizes without touching any widget. LayoutFor picks the customer pane
 * from screen-size bands, or fixed sizes for the other editions. ShrinkPane takes a requested
 * number of pixels off a pane, but never below the minimum sizes. FitColumns divides a list's
 * width among its three columns. The window applies what these return.
 */
#include "layout.h"

#include <algorithm>
#include <cstdint>

#include "app/session.h"

namespace vkm::gui {

namespace {

// A list shows its three columns, a frame and a vertical scroll bar.
constexpr int kListChrome = 20;

// Width and height bands are chosen independently. For example, 1280 x 720 gives tree 170, list
// 480 wide and 350 high, and panel 500. Only screens below 801 wide set a tree height and a 6 pt
// font. Screens from 801 to 1024 wide use 8 pt, and wider screens keep the application font.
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
    // Every mode other than customer gets fixed sizes with the tree above the list. The list width
    // is 200 + 200 + 90 + 20 = 510.
    if (appMode == ToCode(AppMode::Customer)) {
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
    // Both flags need width and height strictly below the limits: 640 x 480 is sizeable and
    // maximised, while 800 x 600 is not.
    w.sizeable = SmallScreen(screen);
    w.maximised = w.sizeable;
    return w;
}

PaneGeometry ShrinkPane(PaneGeometry p, int width, int height) {
    if (width > 0) {
        const int treeShare = p.treeBesideList ? p.treeWidth : 0;
        const int total = treeShare + p.listWidth;
        // Width is split in proportion to the widths. Tree 130 beside list 225, shrunk by 71:
        // fromTree = 71*130/355 = 26, so the tree becomes 104 and the list 225 - 45 = 180.
        const int fromTree = total > 0 ? width * treeShare / total : 0;
        if (p.treeBesideList) p.treeWidth = std::max(kMinTreeWidth, p.treeWidth - fromTree);
        const int listWas = p.listWidth;
        p.listWidth = std::max(kMinListWidth, p.listWidth - (width - fromTree));
        // With the tree above the list, treeShare is 0 and the list takes the whole cut. The tree
        // then loses what the list actually lost, so a clamp at kMinListWidth also limits the
        // tree.
        if (!p.treeBesideList) p.treeWidth = std::max(kMinTreeWidth, p.treeWidth - (listWas - p.listWidth));
    }
    if (height > 0) {
        const int listWas = p.listHeight;
        if (!p.treeBesideList && p.treeHeight > 0) {
            // Tree above the list: both give up height, the list the larger part.
            const int fromTree = std::min(height / 3, std::max(0, p.treeHeight - kMinListHeight / 2));
            p.treeHeight -= fromTree;
            height -= fromTree;
            if (p.panelHeight > 0) p.panelHeight -= fromTree;
        }
        p.listHeight = std::max(kMinListHeight, p.listHeight - height);
        const int taken = listWas - p.listHeight;
        // Beside the list, the tree is never left taller than the list.
        if (p.treeBesideList && p.treeHeight > p.listHeight) p.treeHeight = p.listHeight;
        // The panel shrinks by what the list really gave up, not by the request, so a list stopped
        // at kMinListHeight stops the panel too.
        if (p.panelHeight > 0) p.panelHeight -= taken;
    }
    return p;
}

std::array<int, 3> FitColumns(const std::array<int, 3>& base, const std::array<int, 3>& natural, int available) {
    std::array<int, 3> c{};
    // The Space column gets its natural width, but at least 1 pixel, before the two text columns
    // share the rest.
    c[2] = std::max(natural[2], 1);
    const int rest = std::max(0, available - c[2]);
    const int baseSum = std::max(1, base[0] + base[1]);
    // Computed in 64 bits so rest * base[0] cannot overflow. The remainder of the division goes to
    // column 1, so the three widths sum to available whenever available is at least c[2].
    c[0] = static_cast<int>(static_cast<int64_t>(rest) * base[0] / baseSum);
    c[1] = rest - c[0];
    // A column that needs less than its share lends the difference to the
    // other where that one needs more.
    if (natural[0] < c[0] && natural[1] > c[1]) {
        const int lend = std::min(c[0] - natural[0], natural[1] - c[1]);
        c[0] -= lend;
        c[1] += lend;
    } else if (natural[1] < c[1] && natural[0] > c[0]) {
        const int lend = std::min(c[1] - natural[1], natural[0] - c[0]);
        c[1] -= lend;
        c[0] += lend;
    }
    return c;
}

}  // namespace vkm::gui
