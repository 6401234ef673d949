// The window's message boxes: title, text, icon and buttons by kind, and a
// width that leaves the title readable in a window manager's title bar
// (a box with a short text is otherwise narrower than its title).
#pragma once

#include <QMessageBox>
#include <QString>

#include "app/ports.h"

namespace vkm::gui {

// Room a title bar takes besides the title: the window icon and the
// minimise, maximise and close buttons.
constexpr int kTitleBarChrome = 160;

void PrepareMessageBox(QMessageBox& box, const QString& title, const QString& text, MsgKind kind);

}  // namespace vkm::gui
