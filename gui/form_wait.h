// The wait dialog of long operations as a window: 419 x 80 client pixels,
// no border icons, a 400-pixel label (16-pixel Arial) over a 400-pixel bar
// 0..100. Shown without modality while the main window is disabled; every
// show starts empty and every close re-centres it on the main window.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace vkm::gui {

class TForm_Wait final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 419;
    static constexpr int kClientHeight = 80;
    static constexpr int kControlWidth = 400;

    // uiLanguage picks the label's fonts (CJK families for 1..3).
    TForm_Wait(QWidget* mainWindow, uint8_t uiLanguage);

    // Shows the dialog with bar 0 and an empty label, centred on the main window.
    void showEmpty();
    void setLabelText(const QString& text);
    void setPosition(int percent);
    // Hides it and centres it on the main window for the next show.
    void closeAndRecentre();

    QLabel* label() const { return label_; }
    QProgressBar* bar() const { return bar_; }
    // The top-left the dialog takes when centred on the main window.
    QPoint centredPosition() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void recentre();

    QWidget* main_;
    QLabel* label_;
    QProgressBar* bar_;
};

}  // namespace vkm::gui
