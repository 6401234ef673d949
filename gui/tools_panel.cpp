/*
 * Lays out the sector-range fields and four tool buttons in a grid, and wires each button to a
 * CardEngine tool. connectTo wraps every handler twice. The outer wrapper skips the click while
 * busy() is true and calls done() afterwards. The inner body runs only when the engine reports a
 * connection, and for the range tools only when both fields parse.
 */
#include "tools_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "engine/card_engine.h"
#include "tools/maintenance_tools.h"

namespace vkm::gui {

namespace {
QPushButton* Button(const QString& caption, const char* name, QWidget* parent) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    return b;
}

// Parses base 10. *ok turns false for empty or non-numeric text, and the returned value is then 0.
uint32_t Number(const QLineEdit* e, bool* ok) { return e->text().toUInt(ok, 10); }
}  // namespace

ToolsPanel::ToolsPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("ToolsPanel");
    setFrameShape(QFrame::StyledPanel);
    auto* g = new QGridLayout(this);
    g->setContentsMargins(4, 4, 4, 4);
    // One validator serves both fields and allows one to five digits, so each value is at most
    // 99999.
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{1,5}"), this);
    cfFirst = new QLineEdit("0", this);
    cfFirst->setObjectName("Edit_CF_start");
    cfLast = new QLineEdit("0", this);
    cfLast->setObjectName("Edit_CF_stop");
    for (QLineEdit* e : {cfFirst, cfLast}) {
        e->setValidator(digits);
        e->setMaximumWidth(70);
    }
    cfTest = Button("CF test", "Button_CF_test", this);
    eraseTest = Button("CF erase test", "Button_CF_erase_test", this);
    writeLogo = Button("Write LOGO", "write_LOGO", this);
    button3 = Button("Button3", "Button3", this);
    button3->setToolTip("Clear the card's catalogue (asks first; the journal can put it back)");
    g->addWidget(new QLabel("Sectors", this), 0, 0);
    g->addWidget(cfFirst, 0, 1);
    g->addWidget(cfLast, 0, 2);
    g->addWidget(cfTest, 1, 0);
    g->addWidget(eraseTest, 1, 1, 1, 2);
    g->addWidget(writeLogo, 2, 0);
    g->addWidget(button3, 2, 1, 1, 2);
}

void ToolsPanel::connectTo(CardEngine& engine, std::function<bool()> busy, std::function<void()> done) {
    // Either std::function may be empty: an empty busy never blocks a click, and an empty done is
    // skipped. done runs even when the body did nothing because the card was disconnected or the
    // input was bad.
    auto guarded = [busy, done](std::function<void()> f) {
        return [busy, done, f] {
            if (busy && busy()) return;
            f();
            if (done) done();
        };
    };
    // Reads both fields on every click. Example: "10" and "25" give first 10, last 25 and true. An
    // empty field makes it return false.
    auto range = [this](uint32_t* first, uint32_t* last) {
        bool a = false, b = false;
        *first = Number(cfFirst, &a);
        *last = Number(cfLast, &b);
        return a && b;
    };
    // The raw pointer is copied into each handler, so the engine must outlive these connections.
    CardEngine* e = &engine;
    connect(cfTest, &QPushButton::clicked, this, guarded([e, range] {
                uint32_t first = 0, last = 0;
                if (e->connected() && range(&first, &last)) e->tools().Button_CF_testClick(first, last, true);
            }));
    connect(eraseTest, &QPushButton::clicked, this, guarded([e, range] {
                uint32_t first = 0, last = 0;
                if (e->connected() && range(&first, &last)) e->tools().test_for_del_sector_only(first, last, true);
            }));
    connect(writeLogo, &QPushButton::clicked, this, guarded([e] {
                if (e->connected()) e->tools().write_LOGOClick();
            }));
    connect(button3, &QPushButton::clicked, this, guarded([e] {
                if (e->connected()) e->tools().Button3Click(true);
            }));
}

}  // namespace vkm::gui
