/*
 * Builds the BMW data-base and update widgets inside two existing group boxes and starts installs
 * through an attached CardEngine. The family buttons, the factory button and the .bn2 button are
 * all gated by canRun(). canRun() is true only with an engine attached, no panel run in progress,
 * the session not busy, the engine connected and a generation VI card. Each handler sets running_
 * around its call into the engine's installer, so refresh() keeps every button disabled meanwhile.
 * Until attach() runs, no button can start anything. The installer's display and status hooks
 * write straight into two labels.
 */
#include "bmw_panel.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/data_files.h"
#include "app/logs.h"
#include "bmw/bmw_installer.h"
#include "engine/card_engine.h"
#include "texts.h"

namespace vkm::gui {

namespace {

QLabel* Label(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    return l;
}

// Searches the three button sets in the same order the grid is built. The first matching id wins;
// with no match it returns nullptr, which runFamily ignores.
const bmw::FamilyButton* FindButton(const QString& id) {
    for (const auto* set : {&bmw::DataBaseButtons(), &bmw::UpdateButtons(), &bmw::SpeedButtons()})
        for (const auto& b : *set)
            if (id == QString::fromStdString(b.id)) return &b;
    return nullptr;
}

}  // namespace

BmwPanel::BmwPanel(uint8_t lang, QGroupBox* dataBase, QGroupBox* update, QObject* parent)
    : QObject(parent), lang_(lang) {
    // Uses the bmw data folder when one is found, else the program directory. This folder is the
    // base for every install and the file dialog's starting point.
    const std::optional<std::string> found = FindDataFolder("bmw");
    folder_ = found ? *found : ProgramDirectory();

    // Data Base: the two rows of family buttons, the speed buttons and the
    // button that installs any .bn2 file.
    auto* grid = new QGridLayout();
    int row = 0;
    // One grid row per button set. Speed buttons are 32 pixels tall and the others 48.
    for (const auto* set : {&bmw::DataBaseButtons(), &bmw::UpdateButtons(), &bmw::SpeedButtons()}) {
        int col = 0;
        for (const auto& b : *set) {
            auto* btn = new QPushButton(Q(b.caption), dataBase);
            btn->setObjectName(Q(b.id));
            btn->setMinimumHeight(set == &bmw::SpeedButtons() ? 32 : 48);
            // The tooltip lists the button's files joined by ", ", so files a and b give "a, b".
            btn->setToolTip(Q([&] {
                std::string t;
                for (const auto& f : b.files) t += (t.empty() ? "" : ", ") + f;
                return t;
            }()));
            const QString id = Q(b.id);
            // The id is captured by value, so each button keeps its own copy after the loop ends.
            connect(btn, &QPushButton::clicked, this, [this, id] { runFamily(id); });
            grid->addWidget(btn, row, col++);
            familyButtons_.push_back(btn);
        }
        ++row;
    }
    readBn2_ = new QPushButton(WText(winmsg::BmwInstallFile, lang_), dataBase);
    readBn2_->setObjectName("Button_RD_BMW_DATA");
    connect(readBn2_, &QPushButton::clicked, this, &BmwPanel::Button_RD_BMW_DATAClick);
    // The install-file button takes the row after the last set and spans two columns.
    grid->addWidget(readBn2_, row, 0, 1, 2);
    // If the box already has a vertical layout, the grid is appended with a stretch below it;
    // otherwise the grid becomes the box's layout.
    if (auto* v = qobject_cast<QVBoxLayout*>(dataBase->layout())) {
        v->addLayout(grid);
        v->addStretch(1);
    } else {
        dataBase->setLayout(grid);
    }

    // Update: the status texts, the "Complete in" labels and the factory panel
    // (the progress bar is already there).
    auto* ug = qobject_cast<QVBoxLayout*>(update->layout());
    status_ = Label(update, "StaticText_BMW_Burning");
    display_ = Label(update, "StaticText_BMW_Display");
    auto* times = new QHBoxLayout();
    complete_[0] = Label(update, "Label_BMW_CompleteIn");
    complete_[1] = Label(update, "Label_BMW_Minutes");
    times->addWidget(complete_[0]);
    times->addWidget(complete_[1]);
    times->addStretch(1);
    factory_ = new QWidget(update);
    factory_->setObjectName("Panel_BMW_Factory");
    auto* fl = new QHBoxLayout(factory_);
    fl->setContentsMargins(0, 0, 0, 0);
    factoryButton_ = new QPushButton(WText(winmsg::BmwInstallAll, lang_), factory_);
    factoryButton_->setObjectName("Button_BMW_Factory_install_all");
    factoryButton_->setMinimumHeight(40);
    connect(factoryButton_, &QPushButton::clicked, this, &BmwPanel::Button_BMW_Factory_install_allClick);
    fl->addWidget(factoryButton_);
    fl->addStretch(1);
    factory_->hide();  // the edition's layout hides it
    // The shortcut is bound to the update box's window and shows or hides the factory panel.
    auto* toggle = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")), update->window());
    connect(toggle, &QShortcut::activated, this, [this] { factory_->setVisible(!factory_->isVisible()); });
    // If the update box has no vertical layout, the labels and factory panel are created but never
    // placed.
    if (ug) {
        ug->insertWidget(0, status_);
        ug->insertWidget(1, display_);
        ug->insertLayout(2, times);
        ug->addWidget(factory_);
    }
    // No engine is attached yet, so this starts every button disabled.
    refresh();
}

void BmwPanel::attach(CardEngine& engine) {
    engine_ = &engine;
    bmw::BmwInstaller::Hooks h;
    // The hook's integer argument is ignored; only the text reaches the label.
    h.display = [this](int, const std::string& text) { display_->setText(Q(text)); };
    h.status = [this](const std::string& text) { status_->setText(Q(text)); };
    engine.bmw().setHooks(h);
    // Re-evaluates the buttons now that canRun() has an engine to ask.
    refresh();
}

void BmwPanel::setCompleteIn(const std::string& first, const std::string& second) {
    complete_[0]->setText(Q(first));
    complete_[1]->setText(Q(second));
}

bool BmwPanel::canRun() const {
    return engine_ != nullptr && !running_ && !engine_->session().busy() && engine_->connected() &&
           engine_->session().st.card.Generation == gen::VI;
}

void BmwPanel::refresh() {
    const bool on = canRun();
    for (QPushButton* b : familyButtons_) b->setEnabled(on);
    factoryButton_->setEnabled(on);
    readBn2_->setEnabled(on);
}

void BmwPanel::setRunning(bool on) {
    running_ = on;
    refresh();
}

// Checks the family buttons first, then the factory button, then the install-file button; returns
// nullptr if no object name matches.
QPushButton* BmwPanel::button(const QString& objectName) const {
    for (QPushButton* b : familyButtons_)
        if (b->objectName() == objectName) return b;
    if (factoryButton_->objectName() == objectName) return factoryButton_;
    if (readBn2_->objectName() == objectName) return readBn2_;
    return nullptr;
}

void BmwPanel::runFamily(const QString& buttonId) {
    const bmw::FamilyButton* b = FindButton(buttonId);
    if (b == nullptr || !canRun()) return;
    setRunning(true);
    engine_->bmw().runFiles(folder_, b->files, bmw::FlagMode::Set);
    setRunning(false);
}

void BmwPanel::Button_BMW_Factory_install_allClick() {
    if (!canRun()) return;
    setRunning(true);
    const bmw::FactoryReport rep = engine_->bmw().factory(folder_);
    // running_ is cleared before the warning is shown, so the buttons are already enabled again
    // when the message box appears.
    lastMissing_ = rep.missing();
    setRunning(false);
    // A package missing from the run is named; the others were installed.
    if (!lastMissing_.empty()) {
        std::string t = std::string(WindowText(winmsg::BmwMissing, lang_));
        for (size_t i = 0; i < lastMissing_.size(); ++i) t += (i ? ", " : "") + lastMissing_[i];
        engine_->session().host.messageBox(t, MsgKind::Warning);
    }
}

void BmwPanel::Button_RD_BMW_DATAClick() {
    if (!canRun()) return;
    Session& s = engine_->session();
    FileDialogRequest req;
    req.filter = "Quentaro binary |*.bn2";
    req.initialDir = folder_;
    const std::optional<FileDialogResult> picked = s.host.openFileDialog(req);
    if (!picked || picked->files.empty()) return;
    setRunning(true);
    // The elapsed time, such as "1250 ms", replaces any text the display hook set during the run.
    const uint64_t t0 = s.clock.nowMs();
    engine_->bmw().Program_BN2(picked->files.front(), bmw::FlagMode::Set);
    display_->setText(Q(std::to_string(s.clock.nowMs() - t0) + " ms"));
    s.views.ItemFAT_OUT();
    setRunning(false);
}

}  // namespace vkm::gui
