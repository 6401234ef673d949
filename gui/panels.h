// The window's panels that hold no logic of their own: the customer four-step
// guide, the engineering manual panel, the debug log and the status lines.
// TForm_MAIN fills them from the session and forwards their buttons.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedLayout;

namespace vkm::gui {

class QcPanel;

// A read-only field with a sunken frame (the original's static texts).
QLabel* MakeField(QWidget* parent, const QString& objectName, int minWidth = 0);
// Sets the text colour of a field from a Windows colour value (0x00BBGGRR).
void SetFieldColour(QLabel* field, uint32_t windowsColour);

// Customer layout: the four step panels (Connecting, Load file, Programming,
// Finish), one shown at a time; the shown one is grey (192, 192, 192), the
// hidden ones white.
class StepPanels final : public QFrame {
    Q_OBJECT
public:
    StepPanels(uint8_t uiLanguage, QWidget* parent = nullptr);

    // Shows step 1..4.
    void showStep(int step);
    int step() const { return step_; }
    QFrame* panel(int step) const { return panels_[static_cast<size_t>(step - 1)]; }
    QLabel* deviceStatus() const { return deviceStatus_; }
    QProgressBar* loadBar() const { return loadBar_; }      // step 2
    QProgressBar* programBar() const { return programBar_; }  // step 3

    // The height the tallest step needs at the given width (texts wrap).
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

    static QColor Silver();

private:
    std::array<QFrame*, 4> panels_{};
    QStackedLayout* stack_;
    QLabel* deviceStatus_;
    QProgressBar* loadBar_;
    QProgressBar* programBar_;
    int step_ = 1;
};

// Engineering layouts: the manual operations, the read range, the
// generation IV-VI range, Write_to_here, the time, size, finish and checksum
// fields and the programming bar.
class ManualPanel final : public QFrame {
    Q_OBJECT
public:
    explicit ManualPanel(uint8_t appMode, uint8_t uiLanguage, QWidget* parent = nullptr);

    // The range spinners' maximum (the start is clamped, the stop wraps).
    void setReadRangeMax(int max);

    QPushButton *detect, *load, *erase, *program, *verify, *check, *autoRun, *read, *reInitialize, *print;
    QSpinBox *readStart, *readStop;                // UpDown_ReadStartAddr / UpDown_ReadStopAddr (hex)
    QLineEdit *vkm4ReadStart, *vkm4ReadStop;       // vkm4_read_sector_start / _stop
    QCheckBox* writeToHere;                        // CheckBox_write_to_here
    QLineEdit* writeToHereSector;
    QLabel *allTime, *eraseTime, *programTime, *verifyTime;  // StaticText_AllTime ...
    QLabel *progSize, *progFinish, *checksum;                // StaticText_PROG_Size / _FINISH
    QLabel *fileName, *softwareId;
    QLabel *deviceStatus, *serial, *aux;
    QProgressBar *programBar, *loadBar;
    QcPanel* qc;  // the quality-control buttons (qc_panel.h)
};

// The debug log: the memo, the "Fillter" check box (ticked at start-up), the
// switch button ("Switch Off" while the log is on) and "Clear".
class DebugPanel final : public QFrame {
    Q_OBJECT
public:
    explicit DebugPanel(QWidget* parent = nullptr);
    QPlainTextEdit* memo;
    QCheckBox* filter;
    QPushButton* switchButton;
    QPushButton* clear;
};

// The two status lines.
class StatusPanel final : public QFrame {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);
    QLabel* line1;
    QLabel* line2;
};

}  // namespace vkm::gui
