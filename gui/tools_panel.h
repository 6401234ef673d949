// The maintenance tools in the debug and R&D editions: the flash test's
// sector range (two decimal fields) with its two buttons, the start-up logo
// and "Button3" (the catalogue clear).
#pragma once

#include <QFrame>
#include <functional>

class QLineEdit;
class QPushButton;

namespace vkm {
class CardEngine;
}

namespace vkm::gui {

class ToolsPanel final : public QFrame {
    Q_OBJECT
public:
    explicit ToolsPanel(QWidget* parent = nullptr);

    // Runs the tools on the engine's card; busy tells whether another
    // operation runs (then a click does nothing), done redraws the window.
    void connectTo(CardEngine& engine, std::function<bool()> busy, std::function<void()> done);

    QLineEdit *cfFirst, *cfLast;  // the two sector-range fields
    QPushButton *cfTest, *eraseTest, *writeLogo, *button3;
};

}  // namespace vkm::gui
