// The BMW programming-data installer of the window (the BMW edition): one
// button per chassis family in the "Data Base" group (both button sets and
// the speed buttons), the status texts, the "Complete in" labels and the
// button that installs any .bn2 file; the factory install-all panel in the
// "Update" group (hidden in the edition's layout; Ctrl+Shift+F shows it).
// Runs go through the engine's BmwInstaller on the main thread; its waits
// keep the event loop running, so the window stays responsive.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;
class QProgressBar;

namespace vkm {
class CardEngine;
}

namespace vkm::gui {

class BmwPanel : public QObject {
    Q_OBJECT
public:
    // Adds its widgets to the two group boxes.
    BmwPanel(uint8_t lang, QGroupBox* dataBase, QGroupBox* update, QObject* parent);

    // The engine whose installer the buttons run (after it was created).
    void attach(CardEngine& engine);
    // The package folder (default: the installed BMW package folder, or
    // the program's own).
    void setPackageFolder(const std::string& folder) { folder_ = folder; }
    const std::string& packageFolder() const { return folder_; }

    // The "Complete in" labels of a programming run.
    void setCompleteIn(const std::string& first, const std::string& second);
    // Enables the buttons as the card and the session allow.
    void refresh();

    // For the tests and the screenshot tool.
    QPushButton* button(const QString& objectName) const;
    QLabel* statusLabel() const { return status_; }
    QLabel* displayLabel() const { return display_; }
    QLabel* completeLabel(int i) const { return complete_[i]; }
    QWidget* factoryPanel() const { return factory_; }
    QPushButton* factoryButton() const { return factoryButton_; }
    QPushButton* readBn2Button() const { return readBn2_; }
    // Packages that were missing from the last factory run.
    const std::vector<std::string>& lastMissing() const { return lastMissing_; }

public slots:
    void runFamily(const QString& buttonId);
    void Button_BMW_Factory_install_allClick();
    void Button_RD_BMW_DATAClick();

private:
    bool canRun() const;
    void setRunning(bool on);

    uint8_t lang_;
    CardEngine* engine_ = nullptr;
    std::string folder_;
    std::vector<QPushButton*> familyButtons_;
    QLabel* status_ = nullptr;   // "正在燒錄" + family, the factory's end text
    QLabel* display_ = nullptr;  // BMWProgData_UI
    QLabel* complete_[2] = {nullptr, nullptr};
    QWidget* factory_ = nullptr;
    QPushButton* factoryButton_ = nullptr;
    QPushButton* readBn2_ = nullptr;
    std::vector<std::string> lastMissing_;
    bool running_ = false;
};

}  // namespace vkm::gui
