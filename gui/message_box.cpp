/*
 * Fills a QMessageBox by message kind and widens it so its title stays readable. The icon and
 * buttons follow the kind. A zero-height spacer added as a new last row of the box's grid sets a
 * minimum width: the title's width in a bold copy of the box's font plus kTitleBarChrome.
 */
#include "message_box.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace vkm::gui {

void PrepareMessageBox(QMessageBox& box, const QString& title, const QString& text, MsgKind kind) {
    box.setWindowTitle(title);
    box.setText(text);
    switch (kind) {
        case MsgKind::Information: box.setIcon(QMessageBox::Information); break;
        case MsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
        case MsgKind::Error: box.setIcon(QMessageBox::Critical); break;
        case MsgKind::Confirmation: box.setIcon(QMessageBox::Question); break;
    }
    // A confirmation offers Yes and No with No as the default, so Enter answers No. Every other
    // kind offers only Ok.
    if (kind == MsgKind::Confirmation) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // The title bar's font is the window manager's; a bold version of the
    // box's font stands in for it.
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(title) + kTitleBarChrome;
    // If the box's layout is not a QGridLayout, no spacer is added and the box keeps its natural
    // width.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

}  // namespace vkm::gui
